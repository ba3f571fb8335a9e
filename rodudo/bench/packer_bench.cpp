// Packing and opening 1350-byte packets against the AEAD alone, reassembly of 64 KiB messages
// against a memory copy, and small datagram messages per second. Allocations per operation are
// counted by common_alloc_counter.
#include <benchmark/benchmark.h>

#include "common/testing/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "rodudo/datagram_reassembly.h"
#include "rodudo/packet_packer.h"
#include "rodudo/packet_unpacker.h"
#include "rodudo/test/fake_crypto.h"


namespace rodudo {
namespace {

// The keys of one side; the other side's are the same swapped.
std::unique_ptr<crypto::AEAD> Keys(bool peer = false) {
  const std::vector<uint8_t> k1(16, 1), k2(16, 2), iv1(4, 3), iv2(4, 4);
  return std::move(peer ? *crypto::NewAEADAESGCM12(k2, k1, iv2, iv1) : *crypto::NewAEADAESGCM12(k1, k2, iv1, iv2));
}

// One STREAM frame of `size` bytes, as a framer would hand out for every packet.
class OneFrameSource final : public StreamFrameSource {
 public:
  explicit OneFrameSource(size_t size) {
    frame_.StreamID = 5;
    frame_.DataLenPresent = true;
    frame_.Data.assign(size, 0x42);
  }
  bool HasCryptoStreamFrame(protocol::PathID) override { return false; }
  std::optional<wire::StreamFrame> PopCryptoStreamFrame(protocol::PathID, protocol::PacketNumber,
                                                        protocol::ByteCount) override {
    return std::nullopt;
  }
  std::vector<wire::StreamFrame> PopStreamFrames(protocol::PathID, protocol::PacketNumber, protocol::PacketNumber,
                                                 protocol::ByteCount) override {
    frame_.Offset += frame_.Data.size();
    return {frame_};
  }
  std::optional<wire::BlockedFrame> PopBlockedFrame() override { return std::nullopt; }
  void ReturnStreamFrames(std::vector<wire::StreamFrame>) override {}

 private:
  wire::StreamFrame frame_;
};

constexpr size_t kStreamBytes = 1300;

void BM_SealAlone(benchmark::State& state) {
  auto aead = Keys();
  std::vector<uint8_t> buf(1452);
  const std::vector<uint8_t> header(12, 7);
  protocol::PacketNumber pn = 1;
  const uint64_t before = common::testing::AllocationCount();
  for (auto _ : state) {
    auto n = aead->Seal(std::span(buf.data() + 12, 1338 + 12), std::span<const uint8_t>(buf.data() + 12, 1338), pn++,
                        header);
    benchmark::DoNotOptimize(n);
  }
  state.counters["allocs/op"] = double(common::testing::AllocationCount() - before) / double(state.iterations());
}
BENCHMARK(BM_SealAlone);

void BM_PackAndSeal(benchmark::State& state) {
  testing::FakeCrypto crypto(Keys());
  OneFrameSource streams(kStreamBytes);
  PacketBufferPool pool;
  common::SeededRandom rng(1);
  PacketNumberGenerator numbers(rng);
  PacketPacker packer(1, protocol::PerspectiveClient, protocol::Version512, crypto, streams, pool, false);
  packer.SetHandshakeComplete(true);
  PackerPath path;
  path.id = 1;
  path.numbers = &numbers;
  const uint64_t before = common::testing::AllocationCount();
  for (auto _ : state) {
    auto p = packer.PackPacket(path);
    benchmark::DoNotOptimize(p);
    pool.Put(std::move((*p)->raw));
  }
  state.counters["allocs/op"] = double(common::testing::AllocationCount() - before) / double(state.iterations());
}
BENCHMARK(BM_PackAndSeal);

// A sealed packet of one 1300-byte STREAM frame, for the opening benchmarks.
struct SealedPacket {
  std::vector<uint8_t> raw;
  size_t header_len;
  wire::PublicHeader header;
};

SealedPacket MakePacket(PacketBufferPool& pool) {
  testing::FakeCrypto crypto(Keys(true));
  OneFrameSource streams(kStreamBytes);
  common::SeededRandom rng(1);
  PacketNumberGenerator numbers(rng);
  PacketPacker packer(1, protocol::PerspectiveClient, protocol::Version512, crypto, streams, pool, false);
  packer.SetHandshakeComplete(true);
  PackerPath path;
  path.numbers = &numbers;
  auto p = packer.PackPacket(path);
  SealedPacket s;
  s.raw.assign((*p)->raw.begin(), (*p)->raw.end());
  utils::ByteReader r(s.raw);
  s.header = *wire::ParsePublicHeader(r, protocol::PerspectiveClient, protocol::Version512);
  s.header_len = r.Pos();
  return s;
}

void BM_OpenAlone(benchmark::State& state) {
  testing::FakeCrypto crypto(Keys());
  PacketBufferPool pool;
  auto s = MakePacket(pool);
  std::vector<uint8_t> out(1452);
  if (!crypto.aead->Open(out, std::span(s.raw).subspan(s.header_len), s.header.PacketNumber,
                         std::span(s.raw).first(s.header_len))) {
    state.SkipWithError("packet does not open");
    return;
  }
  const uint64_t before = common::testing::AllocationCount();
  for (auto _ : state) {
    auto r = crypto.aead->Open(out, std::span(s.raw).subspan(s.header_len), s.header.PacketNumber,
                               std::span(s.raw).first(s.header_len));
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs/op"] = double(common::testing::AllocationCount() - before) / double(state.iterations());
}
BENCHMARK(BM_OpenAlone);

void BM_OpenAndUnpack(benchmark::State& state) {
  testing::FakeCrypto crypto(Keys());
  PacketBufferPool pool;
  auto s = MakePacket(pool);
  CryptoSetupOpener opener(crypto);
  PacketUnpacker u(protocol::Version512, opener, pool);
  if (auto r = u.Unpack(std::span(s.raw).first(s.header_len), s.header, std::span(s.raw).subspan(s.header_len));
      !r || r->frames.size() != 1) {
    state.SkipWithError("packet does not unpack");
    return;
  }
  const uint64_t before = common::testing::AllocationCount();
  for (auto _ : state) {
    auto r = u.Unpack(std::span(s.raw).first(s.header_len), s.header, std::span(s.raw).subspan(s.header_len));
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs/op"] = double(common::testing::AllocationCount() - before) / double(state.iterations());
}
BENCHMARK(BM_OpenAndUnpack);

void BM_Memcpy64K(benchmark::State& state) {
  std::vector<uint8_t> a(65536, 1), b(65536);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 65536);
}
BENCHMARK(BM_Memcpy64K);

// Fragments of a 64 KiB message (1300 bytes each) through the sorter until whole, then freed.
void BM_Reassemble64K(benchmark::State& state) {
  constexpr size_t kMsg = 65536;
  std::vector<wire::DatagramFlowFrame> frags;
  for (size_t o = 0; o < kMsg; o += 1300) {
    wire::DatagramFlowFrame f;
    f.FragOffset = o;
    const size_t n = std::min<size_t>(1300, kMsg - o);
    f.FragPresent = o + n < kMsg;
    f.Data.assign(n, uint8_t(o));
    frags.push_back(std::move(f));
  }
  SizeClassPool pool;
  DatagramFlowFrameSorter sorter(1);
  common::TimePoint now(std::chrono::seconds(1));
  uint32_t seq = 0;
  for (auto _ : state) {
    ++seq;
    for (auto f : frags) {
      f.SeqNum = seq;
      (void)sorter.Push(std::move(f), now);
    }
    auto m = sorter.Pop(seq, pool);
    benchmark::DoNotOptimize(m);
    pool.FreeBuffer(std::move(m->Data));
    if (seq % 1024 == 0) {
      now += std::chrono::seconds(3);
      sorter.CollectGarbage(now);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMsg));
}
BENCHMARK(BM_Reassemble64K);

// Whole 100-byte messages through the sorter.
void BM_SmallMessages(benchmark::State& state) {
  wire::DatagramFlowFrame f;
  f.DataLenPresent = true;
  f.Data.assign(100, 9);
  SizeClassPool pool;
  DatagramFlowFrameSorter sorter(1);
  common::TimePoint now(std::chrono::seconds(1));
  uint32_t seq = 0;
  for (auto _ : state) {
    f.SeqNum = ++seq;
    (void)sorter.Push(f, now);
    auto m = sorter.Pop(seq, pool);
    benchmark::DoNotOptimize(m);
    if (seq % 4096 == 0) {
      now += std::chrono::seconds(3);
      sorter.CollectGarbage(now);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SmallMessages);

}  // namespace
}  // namespace rodudo

BENCHMARK_MAIN();
