// One datagram flow of a session over loopback (real handshake, test CA): messages of one size
// written as fast as the session's queue takes them, read whole at the peer. Reports messages per
// second, Gbit/s of message bytes, the share that arrived, and heap allocations per message.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "common/testing/alloc_counter.h"
#include "rodudo/bench/loopback_session.h"

namespace rodudo {
namespace {

constexpr uint64_t kMessageBytes = 32ull << 20;  // per iteration

constexpr int kReceiveBuffer = 8 << 20;

void BM_DatagramFlowLoopback(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint64_t messages = kMessageBytes / size;
  auto pki = bench::GatewayPki();
  if (!pki) {
    state.SkipWithError("test PKI");
    return;
  }
  for (auto _ : state) {
    uint64_t received = 0, allocs = 0;
    double seconds = 0;
    bool ok = false;
    const bool ran = bench::RunLoopbackIteration(
        state, *pki, kReceiveBuffer, [&](SessionPtr client, SessionPtr server) -> asio::awaitable<void> {
          auto flow = client->OpenDatagramFlow();
          if (!flow) co_return;
          state.ResumeTiming();
          const auto t0 = std::chrono::steady_clock::now();
          const uint64_t allocs0 = common::testing::AllocationCount();
          asio::co_spawn(
              client->Executor(),
              [f = *flow, size, messages]() -> asio::awaitable<void> {
                std::vector<uint8_t> msg(size, 0x5a);
                for (uint64_t i = 0; i < messages;) {
                  if (f->Write(msg)) {
                    ++i;
                  } else {
                    // The session's queue is full: let it send.
                    co_await asio::post(asio::use_awaitable);
                  }
                }
              },
              asio::detached);
          (void)(*flow)->Write(std::vector<uint8_t>{0});  // announces the flow to the peer
          auto peer = co_await server->AcceptDatagramFlow();
          if (!peer) co_return;
          std::vector<uint8_t> buf(kMaxDatagramMessageSize);
          // Datagrams may be lost: the reading ends when all came or none came for a while.
          for (;;) {
            (*peer)->SetReadDeadline(common::MonoTime::now() + std::chrono::milliseconds(500));
            auto r = co_await (*peer)->ReadMessage(buf);
            if (!r) break;
            if (*r == size && ++received == messages) break;
          }
          allocs = common::testing::AllocationCount() - allocs0;
          seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          state.PauseTiming();
          ok = received > 0;
        });
    if (!ran) return;
    if (!ok) {
      state.SkipWithError("nothing arrived");
      return;
    }
    state.counters["msgs/s"] = static_cast<double>(received) / seconds;
    state.counters["Gbit/s"] = static_cast<double>(received * size) * 8 / 1e9 / seconds;
    state.counters["arrived"] = static_cast<double>(received) / static_cast<double>(messages);
    state.counters["allocs/msg"] = static_cast<double>(allocs) / static_cast<double>(messages);
  }
}
BENCHMARK(BM_DatagramFlowLoopback)
    ->Arg(1200)
    ->Arg(kMaxDatagramMessageSize)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
}  // namespace rodudo

BENCHMARK_MAIN();
