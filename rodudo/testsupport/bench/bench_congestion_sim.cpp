// Prints, for every controller and standard link, what 30 simulated seconds give (utilisation,
// goodput, queueing delay, losses), then measures the CPU cost of simulating them.
//
//   bench_congestion_sim [--table_only] [google-benchmark flags]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>

#include "rodudo/testsupport/link_simulator.h"

namespace rodudo::testsupport {
namespace {

using namespace std::chrono_literals;

// Crosses each controller kind with the three single links, then adds one two-path run that uses
// OLIA only. With seven kinds that makes 7 x 3 + 1 = 22 scenarios, and the table keeps this order.
std::vector<Scenario> StandardScenarios() {
  std::vector<Scenario> out;
  for (ControllerKind kind : AllControllerKinds()) {
    for (const PathConfig& link : {StandardLinkA(), StandardLinkB(), StandardLinkC()}) {
      out.push_back(Scenario{.name = link.name, .paths = {link}, .controller = kind, .duration = 30s});
    }
  }
  out.push_back(Scenario{.name = "two paths 10+30Mbit/s", .paths = StandardTwoPaths(), .controller = ControllerKind::kOlia,
                         .duration = 30s});
  return out;
}

// Converts through a floating-point duration, so fractions of a millisecond survive until
// rounding: 12.345 ms prints as 12.3.
std::string Ms(Duration d) { return fmt::format("{:.1f}", std::chrono::duration<double, std::milli>(d).count()); }

void PrintTable() {
  fmt::print("{:<12} {:<26} {:>6} {:>9} {:>9} {:>9} {:>7} {:>7} {:>7} {:>4}\n", "controller", "link", "util%",
             "goodput", "qdelay", "q95", "drops", "rndloss", "lost", "rto");
  fmt::print("{:<12} {:<26} {:>6} {:>9} {:>9} {:>9} {:>7} {:>7} {:>7} {:>4}\n", "", "", "", "Mbit/s", "mean ms",
             "ms", "", "", "", "");
  for (const Scenario& s : StandardScenarios()) {
    // Each scenario is simulated afresh and yields one row per path, so a two-path run takes two
    // rows before its total.
    const ScenarioResult r = RunScenario(s);
    for (const PathResult& p : r.paths) {
      fmt::print("{:<12} {:<26} {:>6.1f} {:>9.2f} {:>9} {:>9} {:>7} {:>7} {:>7} {:>4}\n",
                 ControllerName(s.controller), p.name, p.utilisation * 100, double(p.goodput.BitsPerSecond()) / 1e6,
                 Ms(p.mean_queue_delay), Ms(p.p95_queue_delay), p.buffer_drops, p.random_losses, p.declared_lost,
                 p.retransmission_timeouts);
    }
    // A single path's row already shows the whole goodput; only multi-path runs need a sum. The
    // utilisation cell stays blank.
    if (r.paths.size() > 1) {
      fmt::print("{:<12} {:<26} {:>6} {:>9.2f}\n", ControllerName(s.controller), "  all paths", "",
                 double(r.goodput.BitsPerSecond()) / 1e6);
    }
  }
  std::fflush(stdout);
}

// CPU cost of 30 simulated seconds of link (b), 50 Mbit/s.
void BM_Simulate50Mbps30s(benchmark::State& state) {
  // The benchmark argument is an unchecked index into the kinds list.
  const auto kind = AllControllerKinds()[size_t(state.range(0))];
  uint64_t events = 0;
  for (auto _ : state) {
    const ScenarioResult r = RunScenario(Scenario{.paths = {StandardLinkB()}, .controller = kind, .duration = 30s});
    // Overwritten in each iteration, so the counter reports the events of the last run, not a sum
    // over iterations.
    events = r.events;
    benchmark::DoNotOptimize(r.goodput);
  }
  state.SetLabel(std::string(ControllerName(kind)));
  state.counters["events"] = double(events);
}
// Passes the indexes 0 to 6 inclusive, so the kinds list must hold at least seven entries; a kind
// added beyond that needs a wider range to be measured.
BENCHMARK(BM_Simulate50Mbps30s)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rodudo::testsupport

int main(int argc, char** argv) {
  bool table_only = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // Held back from the arguments that go to the benchmark library, which gets the rest in their
    // original order, program name first.
    if (std::strcmp(argv[i], "--table_only") == 0) {
      table_only = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  // Runs before the benchmark flags are parsed, so the table appears whatever filter is given.
  rodudo::testsupport::PrintTable();
  if (table_only) return 0;
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
