// Packing and opening 1350-byte packets against the AEAD alone, reassembly of 64 KiB messages
// against a memory copy, and small datagram messages per second. Allocations per operation are
// counted by common_alloc_counter.
#include <benchmark/benchmark.h>

#include "common/testing/alloc_counter.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "rodudo/datagram_reassembly.h"
#include "rodudo/packet_packer.h"
#include "rodudo/packet_unpacker.h"
#include "rodudo/test/fake_crypto.h"
#include "rodudo/test/stream_test_support.h"


namespace rodudo {
namespace {

// The keys of one side; the other side's are the same swapped.
std::unique_ptr<crypto::AEAD> Keys(bool peer = false) {
  // Both sides draw on the same two key and IV pairs, and `peer` swaps each pair. What
  // `Keys(true)` seals, `Keys()` can therefore open: MakePacket seals as the peer and the opening
  // benchmarks open with the plain call.
  const std::vector<uint8_t> k1(16, 1), k2(16, 2), iv1(4, 3), iv2(4, 4);
  return std::move(peer ? *crypto::NewAEADAESGCM12(k2, k1, iv2, iv1) : *crypto::NewAEADAESGCM12(k1, k2, iv1, iv2));
}

// Gives the STREAM frames' buffers of a packet back to `pool` and its frame list to the packer's
// pool, as the path's sent-packet handler does once the packet is acknowledged.
void Acknowledge(std::vector<wire::Frame>& frames, wire::StreamFramePool& pool, PacketPacker& packer) {
  // The buffers have to go back before the list does, since the frames that hold them are elements
  // of that list. Frames of other kinds hold nothing from `pool` and simply return with the list.
  for (auto& f : frames) {
    if (auto* s = std::get_if<wire::StreamFrame>(&f)) pool.PutBack(*s);
  }
  packer.FrameLists().PutBack(frames);
}

// One STREAM frame of `size` bytes for every packet, its data copied out of a send buffer into a
// pooled buffer (kept with the packet for retransmission) as a stream does; Acknowledge(frames,
// source.pool) gives it back.
class OneFrameSource final : public testing::NoStreams {
 public:
  // The send buffer is filled once here and only read afterwards, so each frame carries the same
  // `size` bytes.
  explicit OneFrameSource(size_t size) : send_buffer_(size, 0x42) {}
  // The arguments are ignored: a call yields one frame of the full size whatever room the packer
  // has left. The size given to the constructor must therefore fit a packet together with its
  // headers and tag.
  std::vector<wire::StreamFrame> PopStreamFrames(protocol::PathID, protocol::PacketNumber, protocol::PacketNumber,
                                                 protocol::ByteCount) override {
    std::vector<wire::StreamFrame> out;
    out.push_back(Next());
    return out;
  }
  // Builds the frame inside the caller's list, which spares the vector that PopStreamFrames has to
  // create for each call.
  void AppendStreamFrames(protocol::PathID, protocol::PacketNumber, protocol::PacketNumber, protocol::ByteCount,
                          std::vector<wire::Frame>& out) override {
    out.emplace_back(Next());
  }

  // Public because the benchmark loops hand it to Acknowledge; a frame's buffer has to return to
  // the pool it was taken from.
  wire::StreamFramePool pool;

 private:
  // Copies the data into the pooled buffer and then moves the offset on, so successive frames are
  // contiguous: with 1300 bytes per frame the offsets are 0, 1300, 2600 and so on.
  wire::StreamFrame Next() {
    wire::StreamFrame f = pool.Get();
    f.StreamID = 5;
    f.DataLenPresent = true;
    f.Offset = offset_;
    f.Data.assign(send_buffer_.begin(), send_buffer_.end());
    offset_ += send_buffer_.size();
    return f;
  }

  std::vector<uint8_t> send_buffer_;
  protocol::ByteCount offset_ = 0;
};

// Measured against the 1350 bytes that BM_SealAlone produces, 1300 bytes of stream data leave 50
// for the packet header, the frame header and the tag.
constexpr size_t kStreamBytes = 1300;

// A client packer after the handshake, its packet numbers from a seeded generator, packing for
// path `path_id`.
struct ClientPacker {
  // `path.numbers` points at a member of this same object, so a rig must stay where it was built:
  // a copy or a move would leave the pointer aimed at the old one. The crypto, streams and pool
  // passed in must outlive it.
  ClientPacker(handshake::CryptoSetup& crypto, StreamFrameSource& streams, PacketBufferPool& pool,
               protocol::PathID path_id = 1)
      : packer(1, protocol::PerspectiveClient, protocol::Version512, crypto, streams, pool, false) {
    packer.SetHandshakeComplete(true);
    path.id = path_id;
    path.numbers = &numbers;
  }
  // Declared before `numbers`, which is built from it. The fixed seed gives the same packet
  // numbers in each run, so runs stay comparable.
  common::SeededRandom rng{1};
  PacketNumberGenerator numbers{rng};
  PacketPacker packer;
  PackerPath path;
};

// The baseline for packing: 1338 bytes of plaintext plus 12 of overhead make the 1350 bytes of one
// packet.
void BM_SealAlone(benchmark::State& state) {
  auto aead = Keys();
  std::vector<uint8_t> buf(1452);
  const std::vector<uint8_t> header(12, 7);
  protocol::PacketNumber pn = 1;
  // Read after the set-up, so that only allocations made from the loop onwards are counted; the
  // division by the iterations below turns the difference into a count per operation.
  const uint64_t before = common::testing::AllocationCount();
  for (auto _ : state) {
    // Seals in place: input and output start at the same byte, and the output span is 12 bytes
    // longer for the tag. From the second round on the plaintext is the previous ciphertext, which
    // does not change the amount of work. `pn` advances so that no packet number is used twice
    // under the key.
    auto n = aead->Seal(std::span(buf.data() + 12, 1338 + 12), std::span<const uint8_t>(buf.data() + 12, 1338), pn++,
                        header);
    benchmark::DoNotOptimize(n);
  }
  state.counters["allocs/op"] = double(common::testing::AllocationCount() - before) / double(state.iterations());
}
BENCHMARK(BM_SealAlone);

// Each round returns what it took, the raw buffer to `pool` and the frames to their pools, so
// later rounds can reuse memory as a running session does. The allocations that first fill the
// pools are spread over the iterations in the counter.
void BM_PackAndSeal(benchmark::State& state) {
  testing::FakeCrypto crypto(Keys());
  OneFrameSource streams(kStreamBytes);
  PacketBufferPool pool;
  ClientPacker rig(crypto, streams, pool);
  const uint64_t before = common::testing::AllocationCount();
  for (auto _ : state) {
    auto p = rig.packer.PackPacket(rig.path);
    benchmark::DoNotOptimize(p);
    pool.Put(std::move((*p)->raw));
    Acknowledge((*p)->frames, streams.pool, rig.packer);
  }
  state.counters["allocs/op"] = double(common::testing::AllocationCount() - before) / double(state.iterations());
}
BENCHMARK(BM_PackAndSeal);

// The same with the real stream framer and a stream that always has data: 64 KiB writes, taken
// packet by packet. The session's strand runs whenever the stream has run dry (a write ended and
// the writer starts the next).
void BM_PackAndSealFromStream(benchmark::State& state) {
  testing::StreamWorld w;
  (void)*w.map.OpenStream();  // stream 1, the crypto stream
  // The writer and the packer meet in this stream: the coroutine below fills it, and the rig's
  // framer empties it.
  auto out = *w.map.OpenStream();
  const std::vector<uint8_t> source = testing::Bytes(64 * 1024);
  asio::co_spawn(
      w.session.ctx,
      [&]() -> asio::awaitable<void> {
        // Loops until a Write fails, which the CloseWithError at the end of the benchmark brings
        // about.
        for (;;) {
          if (!(co_await out->Write(source)).ok()) co_return;
        }
      },
      asio::detached);
  // Starts the writer, so that data is already waiting when the first packet is packed.
  w.session.Run();
  testing::FakeCrypto crypto(Keys());
  PacketBufferPool pool;
  ClientPacker rig(crypto, w.framer, pool);
  uint64_t packets = 0, bytes = 0;
  const uint64_t before = common::testing::AllocationCount();
  for (auto _ : state) {
    auto p = rig.packer.PackPacket(rig.path);
    // Two different outcomes are told apart here: no result at all is an error and ends the run,
    // while a result without a packet only means that there was nothing to send.
    if (!p) {
      state.SkipWithError("packing failed");
      break;
    }
    // A dry round packs nothing but still counts as an iteration. That is why the allocation
    // counter divides by `packets` and not by the iterations.
    if (!*p) {
      w.session.Run();
      continue;
    }
    ++packets;
    // The size has to be read before the next line moves the buffer away.
    bytes += (*p)->raw.size();
    pool.Put(std::move((*p)->raw));
    Acknowledge((*p)->frames, w.session.pool, rig.packer);
  }
  state.counters["allocs/packet"] =
      double(common::testing::AllocationCount() - before) / double(std::max<uint64_t>(packets, 1));
  state.SetBytesProcessed(int64_t(bytes));
  // Closing the map makes the writer's Write fail, and the Run after it lets the coroutine leave
  // its loop while `out` and `source`, which it uses by reference, still exist.
  w.map.CloseWithError(common::Error("end"));
  w.session.Run();
}
BENCHMARK(BM_PackAndSealFromStream);

// A sealed packet of one 1300-byte STREAM frame, for the opening benchmarks.
struct SealedPacket {
  std::vector<uint8_t> raw;
  // Splits `raw`: the bytes before it are the header, authenticated but not encrypted, and those
  // from it on are the ciphertext with its tag.
  size_t header_len;
  wire::PublicHeader header;
};

// Seals with the swapped keys, so that a benchmark holding `Keys()` opens the result as the
// receiving side.
SealedPacket MakePacket(PacketBufferPool& pool) {
  testing::FakeCrypto crypto(Keys(true));
  OneFrameSource streams(kStreamBytes);
  ClientPacker rig(crypto, streams, pool, 0);
  auto p = rig.packer.PackPacket(rig.path);
  SealedPacket s;
  // Copied into a vector of its own, so that the packet does not depend on the packer's buffer,
  // which goes away when this function returns.
  s.raw.assign((*p)->raw.begin(), (*p)->raw.end());
  utils::ByteReader r(s.raw);
  s.header = *wire::ParsePublicHeader(r, protocol::PerspectiveClient, protocol::Version512);
  // The reader has just consumed the header and nothing more, so its position is the header's
  // length.
  s.header_len = r.Pos();
  return s;
}

void BM_OpenAlone(benchmark::State& state) {
  testing::FakeCrypto crypto(Keys());
  PacketBufferPool pool;
  auto s = MakePacket(pool);
  std::vector<uint8_t> out(1452);
  // One trial before the loop: with keys or a header length that did not match, the loop would
  // time rejected packets and report a figure that looks too good. The plaintext goes to `out`, so
  // `s.raw` stays intact and can be opened again in each round.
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
  // Besides success this demands exactly one frame, the one MakePacket put in, so that the loop
  // measures both decryption and frame parsing.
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

// Each goal's two sides in one loop, in alternating batches, so that a loaded machine slows both
// alike. The counter "ratio" is packing+sealing (opening+unpacking) over the AEAD alone on the
// same bytes: the packet's payload behind the packet's header.
using Clock = std::chrono::steady_clock;
// The clock is read twice per batch, so its cost is shared by 16 calls instead of weighing on each
// one.
constexpr int kBatch = 16;

// Time summed over all batches of each side. Ratio() divides tick counts of the same unit: 1600 ns
// alone and 2000 ns whole give 1.25, a quarter on top of the cipher.
struct Halves {
  Clock::duration alone{}, whole{};
  double Ratio() const { return double(whole.count()) / double(alone.count()); }
};

// Each iteration runs one batch of both sides, and the order flips between iterations: alone,
// whole, then whole, alone. Neither side thus always profits from what the other left in the
// caches.
template <typename Alone, typename Whole>
void Alternate(benchmark::State& state, Alone&& alone, Whole&& whole) {
  Halves h;
  bool alone_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      // True for the first side when `alone_first` holds and for the second side when it does not,
      // so each iteration runs each side exactly once.
      const bool run_alone = (side == 0) == alone_first;
      const auto t0 = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        if (run_alone) {
          alone();
        } else {
          whole();
        }
      }
      (run_alone ? h.alone : h.whole) += Clock::now() - t0;
    }
    alone_first = !alone_first;
  }
  state.counters["ratio"] = h.Ratio();
  // Each side makes kBatch calls per iteration, so iterations times kBatch is its number of calls
  // and this is the time of one.
  state.counters["alone_ns"] =
      double(std::chrono::duration_cast<std::chrono::nanoseconds>(h.alone).count()) / double(state.iterations() * kBatch);
  state.counters["whole_ns"] =
      double(std::chrono::duration_cast<std::chrono::nanoseconds>(h.whole).count()) / double(state.iterations() * kBatch);
}

void BM_PackVersusSeal(benchmark::State& state) {
  testing::FakeCrypto crypto(Keys());
  OneFrameSource streams(kStreamBytes);
  PacketBufferPool pool;
  ClientPacker rig(crypto, streams, pool);
  // Packed only to learn the sizes, so that the bare seal works on as many bytes as the packer's
  // own.
  auto probe = rig.packer.PackPacket(rig.path);
  if (!probe || !*probe) {
    state.SkipWithError("nothing packed");
    return;
  }
  utils::ByteReader r((*probe)->raw);
  (void)wire::ParsePublicHeader(r, protocol::PerspectiveClient, protocol::Version512);
  const size_t header_len = r.Pos();
  // What is left is the plaintext: a packet of 1350 bytes with a 12-byte header and 12 bytes of
  // overhead would give 1326.
  const size_t plain_len = (*probe)->raw.size() - header_len - crypto.aead->Overhead();
  pool.Put(std::move((*probe)->raw));
  std::vector<uint8_t> buf(protocol::MaxReceivePacketSize, 0x42);
  protocol::PacketNumber pn = 1;
  Alternate(
      state,
      [&] {
        auto n = crypto.aead->Seal(std::span(buf.data() + header_len, plain_len + crypto.aead->Overhead()),
                                   std::span<const uint8_t>(buf.data() + header_len, plain_len), pn++,
                                   std::span<const uint8_t>(buf.data(), header_len));
        benchmark::DoNotOptimize(n);
      },
      [&] {
        auto p = rig.packer.PackPacket(rig.path);
        benchmark::DoNotOptimize(p);
        pool.Put(std::move((*p)->raw));
        Acknowledge((*p)->frames, streams.pool, rig.packer);
      });
}
BENCHMARK(BM_PackVersusSeal);

void BM_UnpackVersusOpen(benchmark::State& state) {
  testing::FakeCrypto crypto(Keys());
  PacketBufferPool pool;
  auto s = MakePacket(pool);
  CryptoSetupOpener opener(crypto);
  PacketUnpacker u(protocol::Version512, opener, pool);
  std::vector<uint8_t> out(protocol::MaxReceivePacketSize);
  // Views into `s.raw`, shared by both sides of the comparison, so the cipher alone and the
  // unpacker get identical bytes.
  const auto header = std::span(s.raw).first(s.header_len);
  const auto payload = std::span(s.raw).subspan(s.header_len);
  if (auto r = u.Unpack(header, s.header, payload); !r || r->frames.size() != 1) {
    state.SkipWithError("packet does not unpack");
    return;
  }
  Alternate(
      state,
      [&] {
        auto r = crypto.aead->Open(out, payload, s.header.PacketNumber, header);
        benchmark::DoNotOptimize(r);
      },
      [&] {
        auto r = u.Unpack(header, s.header, payload);
        benchmark::DoNotOptimize(r);
      });
}
BENCHMARK(BM_UnpackVersusOpen);

// A cipher that does nothing, to show the packer's own cost.
class NopAEAD final : public crypto::AEAD {
 public:
  // Has to agree with the 12 that Seal adds and Open removes, since this class reports the same
  // tag length in all three places.
  size_t Overhead() const override { return 12; }
  // Writes no output and only returns the length a real cipher would, 1350 for 1338 bytes.
  common::Result<size_t> Seal(std::span<uint8_t> out, std::span<const uint8_t> src, protocol::PacketNumber,
                              std::span<const uint8_t>) override {
    benchmark::DoNotOptimize(out.data());
    return src.size() + 12;
  }
  // Returns a view into `src` and leaves the output buffer unused. `src` must hold at least 12
  // bytes, or the unsigned subtraction wraps round.
  common::Result<std::span<const uint8_t>> Open(std::span<uint8_t>, std::span<const uint8_t> src,
                                                protocol::PacketNumber, std::span<const uint8_t>) override {
    return src.first(src.size() - 12);
  }
};

// The same loop as BM_PackAndSeal with the cipher replaced, so the gap between the two times is
// roughly the cost of sealing.
void BM_PackWithoutCipher(benchmark::State& state) {
  testing::FakeCrypto crypto(std::make_unique<NopAEAD>());
  OneFrameSource streams(kStreamBytes);
  PacketBufferPool pool;
  ClientPacker rig(crypto, streams, pool);
  for (auto _ : state) {
    auto p = rig.packer.PackPacket(rig.path);
    benchmark::DoNotOptimize(p);
    pool.Put(std::move((*p)->raw));
    Acknowledge((*p)->frames, streams.pool, rig.packer);
  }
}
BENCHMARK(BM_PackWithoutCipher);

void BM_Memcpy64K(benchmark::State& state) {
  std::vector<uint8_t> a(65536, 1), b(65536);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    // Makes the compiler assume that the copied bytes are read, so it cannot drop the memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 65536);
}
BENCHMARK(BM_Memcpy64K);

// Fragments of a 64 KiB message (1300 bytes each) through the sorter until whole, then freed.
void BM_Reassemble64K(benchmark::State& state) {
  constexpr size_t kMsg = 65536;
  std::vector<wire::DatagramFlowFrame> frags;
  // 65536 bytes make 51 fragments: 50 of 1300 bytes and a last one of 536 at offset 65000.
  // FragPresent is true on all but that last one, where 65000 + 536 reaches kMsg.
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
  // A clock moved by hand, so expiry in the sorter depends on the message count and not on the
  // speed of the machine.
  common::TimePoint now(std::chrono::seconds(1));
  uint32_t seq = 0;
  for (auto _ : state) {
    ++seq;
    // Copied by value because Push consumes its frame while `frags` is needed again for the next
    // message. The copy is part of the measured time.
    for (auto f : frags) {
      f.SeqNum = seq;
      (void)sorter.Push(std::move(f), now);
    }
    auto m = sorter.Pop(seq, pool);
    benchmark::DoNotOptimize(m);
    pool.FreeBuffer(std::move(m->Data));
    // Time has to move before the collection, or nothing would have aged. Doing it once per 1024
    // messages keeps its share of the measured time small.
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
  // The fragment fields keep their defaults, so each frame is a whole message and one Push is
  // enough for the Pop that follows.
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
