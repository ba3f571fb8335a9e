// A simulated day of probing every 200 ms on virtual time, with an acceleration mode that is off
// and no master interface, so no checker ever takes a window step: the windows, the medians and
// the probe histories must stay at their bounds. Reports their sizes as counters, and the cost
// of one probe round (send, reply or loss, observers).
#include <benchmark/benchmark.h>

#include "mpcore/speedtest/checker/observers.h"
#include "mpcore/speedtest/msg_handler.h"

namespace {

using namespace mpcore::speedtest;
using std::chrono::milliseconds;

void BM_ProbingDay(benchmark::State& state) {
  const checker::Bounds bounds{.window_records = 4096, .median_samples = 4096};
  const config::MsgCheckConfig check{.MaxDetectRTT = milliseconds(400), .DetectTimeout = milliseconds(2000)};
  const int64_t rounds = 24 * 3600 * 5;  // one probe every 200 ms
  for (auto _ : state) {
    MsgHandler h({"Bonding", "Bonding", "10.0.0.1:1011", 2}, check, nullptr, {.bounds = bounds});
    auto events = std::make_shared<ConcreteObserver>("Bonding");
    h.AttachObserver(events);
    h.SetProbeAddrs({"192.0.2.1:9000"});
    h.SetNormalProbeStartMsgID("192.0.2.1:9000");
    checker::AccObserver acc(check, {}, bounds);
    checker::PhysicalObserver phy(check, bounds);
    const TimePoint t0(std::chrono::seconds(1));
    const std::string addr = "192.0.2.1:9000";
    for (int64_t i = 0; i < rounds; ++i) {
      const TimePoint now = t0 + milliseconds(200 * i);
      const uint64_t id = h.GenerateMsgID(addr);
      h.WriteMsgHandler(addr, {id, WallTime{}, now, false}, now, addr);
      if (i % 20 != 7) h.HandleReply({now + milliseconds(20 + i % 13), addr, id, false, ""}, addr);
      while (auto e = events->TryPop()) {
        acc.HandleEvent({e->RTT, e->Lost}, WallTime{});
        phy.HandleEvent({e->RTT, e->Lost}, WallTime{});
      }
    }
    state.counters["acc_primary_window"] = double(acc.PrimaryWndCheck.size());
    state.counters["acc_secondary_window"] = double(acc.SecondaryWndCheck.size());
    state.counters["acc_median_samples"] = double(acc.TotalStats.median.count());
    state.counters["phy_quic_window"] = double(phy.QuicWndCheck.size());
    state.counters["handler_pending"] = double(h.PendingCount(addr));
    state.counters["handler_tx"] = double(h.GetStats(addr)->Tx);
    state.counters["handler_rx"] = double(h.GetStats(addr)->Rx);
    state.counters["ns_per_round"] =
        benchmark::Counter(double(rounds), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    if (acc.PrimaryWndCheck.size() > bounds.window_records || acc.TotalStats.median.count() > int(bounds.median_samples))
      state.SkipWithError("a window or median outgrew its bound");
  }
}
BENCHMARK(BM_ProbingDay)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
