// Stream benchmarks: the framer's cost per packet as the number of active streams grows, and the
// whole in-memory path Write -> frame -> sort -> Read, with allocations per packet counted by a
// replaced global operator new.
#include <benchmark/benchmark.h>

#include "common/testing/alloc_counter.h"

#include <cstdlib>

#include "rodudo/test/stream_test_support.h"


namespace rodudo {
namespace {

using namespace rodudo::testing;

// N streams that always have data: each writes the same shared source again and again.
void BM_FramingPerPacket(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  StreamWorld w;
  w.max_outgoing = static_cast<uint32_t>(n + 10);
  const std::vector<uint8_t> source = Bytes(1 << 20);
  std::vector<StreamPtr> streams;
  (void)*w.map.OpenStream();  // stream 1, the crypto stream, is framed apart
  for (size_t i = 0; i < n; ++i) {
    streams.push_back(*w.map.OpenStream());
    asio::co_spawn(
        w.session.ctx,
        [s = streams.back(), &source]() -> asio::awaitable<void> {
          for (;;) {
            auto r = co_await s->Write(source);
            if (!r.ok()) co_return;
          }
        },
        asio::detached);
  }
  w.session.Run();
  protocol::PacketNumber pn = 0;
  uint64_t bytes = 0;
  const uint64_t allocs_before = common::testing::AllocationCount();
  for (auto _ : state) {
    auto frames = w.framer.PopStreamFrames(0, 0, ++pn, 1300);
    for (const auto& f : frames) bytes += f.DataLen();
    benchmark::DoNotOptimize(frames.data());
    while (w.framer.PopBlockedFrame()) {
    }
    if ((pn & 63) == 0) w.session.Run();  // writers whose write completed start the next one
  }
  state.counters["allocs/packet"] =
      benchmark::Counter(static_cast<double>(common::testing::AllocationCount() - allocs_before) / static_cast<double>(pn));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  w.map.CloseWithError(common::Error("end"));
  w.session.Run();
}
BENCHMARK(BM_FramingPerPacket)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// One stream end to end: 64 KiB writes, batches of 16 packets of 1300 bytes, sorter, 64 KiB reads.
void BM_WriteFrameSortRead(benchmark::State& state) {
  StreamWorld sender(protocol::PerspectiveClient), receiver(protocol::PerspectiveServer);
  (void)*sender.map.OpenStream();
  StreamPtr out = *sender.map.OpenStream();
  const std::vector<uint8_t> source = Bytes(64 * 1024);
  asio::co_spawn(
      sender.session.ctx,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          if (!(co_await out->Write(source)).ok()) co_return;
        }
      },
      asio::detached);
  StreamPtr in = *receiver.map.GetOrOpenStream(3);
  uint64_t read_bytes = 0;
  std::vector<uint8_t> buf(64 * 1024);
  asio::co_spawn(
      receiver.session.ctx,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto n = co_await in->Read(buf);
          if (!n) co_return;
          read_bytes += *n;
        }
      },
      asio::detached);
  sender.session.Run();
  protocol::PacketNumber pn = 0;
  const uint64_t allocs_before = common::testing::AllocationCount();
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) {
      auto frames = sender.framer.PopStreamFrames(0, 0, ++pn, 1300);
      for (auto& f : frames) {
        if (!in->AddStreamFrame(std::move(f))) state.SkipWithError("frame refused");
      }
    }
    receiver.session.Run();
    sender.session.Run();
  }
  state.counters["allocs/packet"] =
      benchmark::Counter(static_cast<double>(common::testing::AllocationCount() - allocs_before) / static_cast<double>(pn));
  state.SetBytesProcessed(static_cast<int64_t>(read_bytes));
  receiver.map.CloseWithError(common::Error("end"));
  sender.map.CloseWithError(common::Error("end"));
  receiver.session.Run();
  sender.session.Run();
}
BENCHMARK(BM_WriteFrameSortRead);

}  // namespace
}  // namespace rodudo

BENCHMARK_MAIN();
