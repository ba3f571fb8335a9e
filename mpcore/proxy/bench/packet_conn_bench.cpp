// A 1,400-byte datagram through PacketConn: written by the device end (a relay UDP frame over an
// OutboundConn) and read by the gateway end (over an InboundConn) through an in-memory stream
// that itself never allocates. Reports the heap allocations per datagram in steady state
// (counted by the replaced global operator new of common_alloc_counter).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstring>

#include "common/testing/alloc_counter.h"
#include "mpcore/proxy/packet_conn.h"
#include "mpcore/proxy/settings.h"

namespace {

using namespace mpcore::proxy;

// One direction of bytes in a fixed ring; reads and writes complete at once.
struct Ring {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(1 << 20);
  size_t head = 0, size = 0;
};

class LoopConn final : public mpcore::transport::Connection {
 public:
  LoopConn(Ring& in, Ring& out) : in_(in), out_(out) {}
  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> b) override {
    const size_t n = std::min(b.size(), in_.size);
    if (n == 0) co_return common::Fail(common::Error::EndOfInput());
    const size_t cap = in_.bytes.size();
    const size_t first = std::min(n, cap - in_.head);
    std::memcpy(b.data(), in_.bytes.data() + in_.head, first);
    std::memcpy(b.data() + first, in_.bytes.data(), n - first);
    in_.head = (in_.head + n) % cap;
    in_.size -= n;
    co_return n;
  }
  asio::awaitable<common::conn::WriteResult> Write(std::span<const uint8_t> b) override {
    const size_t cap = out_.bytes.size();
    const size_t tail = (out_.head + out_.size) % cap;
    const size_t first = std::min(b.size(), cap - tail);
    std::memcpy(out_.bytes.data() + tail, b.data(), first);
    std::memcpy(out_.bytes.data(), b.data() + first, b.size() - first);
    out_.size += b.size();
    co_return common::conn::WriteResult{b.size(), std::nullopt};
  }
  void Close() override {}
  void SetReadDeadline(common::TimePoint) override {}
  void SetWriteDeadline(common::TimePoint) override {}
  common::conn::Endpoint LocalAddr() const override { return {}; }
  common::conn::Endpoint RemoteAddr() const override { return {}; }
  uint64_t AssociatedCID() const override { return 1; }
  uint32_t ConnID() const override { return 4; }
  mpcore::transport::PathStats GetPathStats() const override { return {}; }

 private:
  Ring& in_;
  Ring& out_;
};

asio::awaitable<void> Run(benchmark::State& state, PacketConn& dev, PacketConn& gw) {
  std::vector<uint8_t> payload(1400, 0x7E);
  std::vector<uint8_t> buf(65514);
  // Warm up: the header, the pool's read-ahead buffer, the send buffer's capacity.
  for (int i = 0; i < 100; ++i) {
    (void)co_await dev.Write(payload);
    (void)co_await gw.ReadFrom(buf);
  }
  const uint64_t before = common::testing::AllocationCount();
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto w = co_await dev.Write(payload);
    auto r = co_await gw.ReadFrom(buf);
    if (!w || !r || r->bytes != payload.size()) {
      state.SkipWithError("datagram lost");
      break;
    }
    bytes += r->bytes;
  }
  const uint64_t allocs = common::testing::AllocationCount() - before;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["allocs_per_datagram"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

void BM_PacketConnDatagram1400(benchmark::State& state) {
  SetUdpBatching({});  // every frame is written at once
  Ring up, down;
  const common::conn::Endpoint dst(asio::ip::make_address("198.51.100.7"), 4433);
  auto out = std::make_unique<OutboundConn>(std::make_unique<LoopConn>(down, up), Target{Network::kUdp, dst},
                                            ConnType::kStream);
  PacketConn dev(ConnType::kStream, std::move(out), dst);
  auto in = std::make_unique<InboundConn>(std::make_unique<LoopConn>(up, down), InboundOptions{});
  PacketConn gw(ConnType::kStream, std::move(in));
  asio::io_context io;
  asio::co_spawn(io, Run(state, dev, gw), asio::detached);
  io.run();
}
BENCHMARK(BM_PacketConnDatagram1400);

}  // namespace

BENCHMARK_MAIN();
