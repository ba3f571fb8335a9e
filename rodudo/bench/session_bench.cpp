// One stream of a session over loopback (real handshake, test CA) against one TCP connection over
// loopback, in the same run and the same single-threaded io_context: throughput in Gbit/s, CPU
// seconds per Gbit, and for the session the heap allocations per sent packet.
#include <benchmark/benchmark.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>

#include "common/testing/alloc_counter.h"
#include "common/testing/pki.h"
#include "rodudo/bench/loopback_session.h"

namespace rodudo {
namespace {

// 67,108,864 bytes, about 0.537 Gbit. It is a multiple of kChunk, so 1024 full writes give exactly
// this total.
constexpr uint64_t kTransferBytes = 64ull << 20;
constexpr size_t kChunk = 64 * 1024;
// Kernel receive buffer of both ends' sockets, as the client's path sockets get it: with the
// default one a burst the other end has not read yet overflows it and the run measures loss
// recovery instead of the cost per packet.
constexpr int kReceiveBuffer = 8 << 20;

// CPU time of the whole process, user and system. Both ends run in it, so the figure covers
// sending and receiving together.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The default initializers read both clocks, so creating an object starts a measurement and `m =
// Measure{}` starts it afresh.
struct Measure {
  std::chrono::steady_clock::time_point wall0 = std::chrono::steady_clock::now();
  double cpu0 = CpuSeconds();
  // The measurement ends at the moment of this call. 64 MiB in 0.25 s of wall time give about 2.15
  // Gbit/s; 0.25 s of CPU time would be about 0.47 s per Gbit. Each call overwrites the counters,
  // so the last iteration's values remain.
  void Report(benchmark::State& state, uint64_t bytes) const {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = CpuSeconds() - cpu0;
    const double gbit = static_cast<double>(bytes) * 8 / 1e9;
    state.counters["Gbit/s"] = gbit / wall;
    state.counters["cpu_s/Gbit"] = cpu / gbit;
  }
};

void BM_SessionStreamLoopback(benchmark::State& state) {
  auto pki = bench::GatewayPki();
  if (!pki) {
    state.SkipWithError("test PKI");
    return;
  }
  for (auto _ : state) {
    uint64_t received = 0, packets = 0, allocs = 0;
    // Stays false on each early exit of the body, so a transfer that broke off is reported and not
    // measured.
    bool ok = false;
    Measure m;
    const bool ran = bench::RunLoopbackIteration(
        state, *pki, kReceiveBuffer, [&](SessionPtr client, SessionPtr server) -> asio::awaitable<void> {
          auto s = client->OpenStream();
          if (!s) co_return;
          state.ResumeTiming();
          // Restarted here to leave the handshake out; the two snapshots that follow do the same
          // for allocations and packets.
          m = Measure{};
          const uint64_t allocs0 = common::testing::AllocationCount();
          const uint64_t packets0 = client->SentPackets();
          // The writer is a coroutine of its own, so that the reader below can drain the stream
          // while it is being filled. It holds its own copy of the stream pointer and does not
          // depend on this body's locals.
          asio::co_spawn(
              client->Executor(),
              [st = *s]() -> asio::awaitable<void> {
                std::vector<uint8_t> chunk(kChunk, 0x5a);
                for (uint64_t done = 0; done < kTransferBytes; done += kChunk) {
                  auto w = co_await st->Write(chunk);
                  if (w.error) co_return;
                }
                (void)st->CloseWrite();
              },
              asio::detached);
          auto a = co_await server->AcceptStream();
          if (!a) co_return;
          std::vector<uint8_t> buf(kChunk);
          for (;;) {
            auto r = co_await (*a)->Read(buf);
            // Both the regular end of the stream and a failure arrive here as an error. The byte
            // count checked below tells them apart.
            if (!r) break;
            received += *r;
          }
          packets = client->SentPackets() - packets0;
          allocs = common::testing::AllocationCount() - allocs0;
          // Pauses before the sessions are closed, as RunLoopbackIteration resumes the timing
          // itself after the tear-down.
          state.PauseTiming();
          ok = received == kTransferBytes;
        });
    // The error has already been reported to `state` in this case.
    if (!ran) return;
    if (!ok) {
      state.SkipWithError("transfer incomplete");
      return;
    }
    m.Report(state, received);
    state.counters["allocs/packet"] = static_cast<double>(allocs) / static_cast<double>(std::max<uint64_t>(packets, 1));
    state.counters["packets"] = static_cast<double>(packets);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
}
// Three transfers, timed by the wall clock; BM_TcpLoopback uses the same settings so that the two
// can be compared.
BENCHMARK(BM_SessionStreamLoopback)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_TcpLoopback(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context ctx;
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    uint64_t received = 0;
    Measure m;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          asio::ip::tcp::socket client(ctx);
          // Can finish before the accept below is called, because the kernel completes the
          // handshake for a listening socket on its own.
          co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
          auto server = co_await acceptor.async_accept(asio::use_awaitable);
          m = Measure{};
          // The writer borrows `client` from the enclosing coroutine, which stays in its read loop
          // until the connection ends.
          asio::co_spawn(
              ctx,
              [&client]() -> asio::awaitable<void> {
                std::vector<uint8_t> chunk(kChunk, 0x5a);
                for (uint64_t done = 0; done < kTransferBytes; done += kChunk) {
                  co_await asio::async_write(client, asio::buffer(chunk), asio::use_awaitable);
                }
                // Ends the sending direction, which the reader sees as end of file; without it the
                // read loop would wait for more data.
                client.shutdown(asio::ip::tcp::socket::shutdown_send);
              },
              asio::detached);
          std::vector<uint8_t> buf(kChunk);
          for (;;) {
            asio::error_code ec;
            // redirect_error puts the end of file into `ec`, where it would otherwise be thrown as
            // an exception.
            const size_t n = co_await server.async_read_some(
                asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            received += n;
          }
        },
        asio::detached);
    ctx.run();
    m.Report(state, received);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
}
BENCHMARK(BM_TcpLoopback)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace rodudo

BENCHMARK_MAIN();
