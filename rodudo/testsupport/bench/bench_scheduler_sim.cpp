// Every scheduling policy on the two reference link pairs (A: 50 Mbit/s 20 ms + 10 Mbit/s
// 60 ms; B: 2 x 50 Mbit/s at 20 and 60 ms, one-BDP buffers, BBR): bulk goodput, per-path share,
// switches and redundant overhead; median object completion times from 128 KB to 4 MB; then the
// redundant allowance runs at 20, 50 and 150 Mbit/s. Then the CPU cost of one selection.
//
//   bench_scheduler_sim [--table_only] [--seed=N]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "rodudo/scheduler.h"
#include "rodudo/test/fake_scheduler.h"
#include "rodudo/testsupport/multipath_sim.h"

namespace rodudo::testsupport {
namespace {

using namespace std::chrono_literals;
using namespace congestion::literals;

// Seed shared by both tables. It must be set before they run, because they read it while building
// links and scenarios.
uint64_t g_seed = 1;

// The order here is the row order within each link of the policy table.
const std::vector<SchPolicy> kPolicies = {
    SchPolicy::kLowerRTTFirst, SchPolicy::kRR,         SchPolicy::kHighRemain,
    SchPolicy::kECF,           SchPolicy::kBLEST,      SchPolicy::kFastSwitching,
    SchPolicy::kPriorityBasedBonding, SchPolicy::kPriorityBasedFastSwitching, SchPolicy::kRedundant};

double Mbps(Bandwidth b) { return double(b.BitsPerSecond()) / 1e6; }
double Ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs five simulations for each row: one bulk transfer for goodput, shares, switches and
// overhead, and one for each of the four object sizes. Two links and nine policies give 2 x 9 x 5
// = 90 runs of 20 simulated seconds, so another size adds 18 runs and another policy adds 10.
void PrintPolicies() {
  const std::pair<const char*, std::vector<PathConfig>> links[] = {{"A", MultipathLinksA(g_seed)},
                                                                    {"B", MultipathLinksB(g_seed)}};
  const protocol::ByteCount sizes[] = {128 * 1024, 512 * 1024, 1024 * 1024, 4 * 1024 * 1024};
  std::printf("seed %llu; bulk 20 s; objects: closed loop, median write-to-delivery time over 20 s\n",
              static_cast<unsigned long long>(g_seed));
  std::printf("%-4s %-27s %9s %13s %8s %9s %9s %9s %9s %9s\n", "link", "policy", "goodput", "share p1/p2",
              "switches", "overhead", "128KB", "512KB", "1MB", "4MB");
  for (const auto& [link_name, link] : links) {
    for (SchPolicy policy : kPolicies) {
      // The same seed and links serve every policy, so rows of one link differ by policy and not
      // by input.
      const MpResult bulk = RunMultipath(MpScenario{.paths = link, .policy = policy, .duration = 20s, .seed = g_seed});
      std::string times;
      // A separate run for each size, so objects of one size never compete with those of another.
      for (protocol::ByteCount size : sizes) {
        const MpResult obj = RunMultipath(MpScenario{
            .paths = link,
            .policy = policy,
            .duration = 20s,
            .seed = g_seed,
            .workload = {.kind = MpWorkload::Kind::kObjects, .object_bytes = size}});
        char buf[32];
        // Each time is appended to one string because the row is printed only once, after all
        // sizes have run; snprintf cuts off an oversized value instead of overrunning the buffer.
        std::snprintf(buf, sizeof buf, " %8.1fms", Ms(obj.MedianObjectTime()));
        times += buf;
      }
      // Reads paths 0 and 1 directly, so each link set must hold at least two paths.
      std::printf("%-4s %-27s %6.1fMb/s %5.1f%%/%5.1f%% %8llu %8.3fx%s\n", link_name, ToString(policy).c_str(),
                  Mbps(bulk.goodput), 100 * bulk.paths[0].share, 100 * bulk.paths[1].share,
                  static_cast<unsigned long long>(bulk.switches), bulk.Overhead(), times.c_str());
    }
  }
  std::fflush(stdout);
}

// Varies only the rate, with round-trip times fixed at 20 and 60 ms, to show how the redundant
// policy's allowance, copies and drops change with speed. Path 0 is the fast one, and its
// allowance is the one printed.
void PrintAllowanceRuns() {
  std::printf("\nredundant allowance runs: two paths of the same rate at 20 ms and 60 ms, bulk 20 s\n");
  std::printf("%-10s %9s %10s %10s %12s %12s %9s %9s %7s/%5s/%5s\n", "rate", "goodput", "allowance", "stall",
              "p2 copies", "p2 drops", "overhead", "lost", "early", "all", "block");
  for (uint64_t mbps : {20, 50, 150}) {
    const Bandwidth rate = Bandwidth::FromBitsPerSecond(mbps * 1'000'000);
    // The slow path takes the next seed, so the two paths are not given equal ones: with --seed=5
    // they use 5 and 6.
    const std::vector<PathConfig> paths = {
        PathConfig{.name = "fast", .rate = rate, .rtt = 20ms, .seed = g_seed},
        PathConfig{.name = "slow", .rate = rate, .rtt = 60ms, .seed = g_seed + 1}};
    const MpResult r = RunMultipath(MpScenario{.paths = paths, .policy = SchPolicy::kRedundant, .duration = 20s,
                                               .seed = g_seed});
    // Payload carried by the slow path as a fraction of the bytes delivered: 40 MB against 100 MB
    // gives 0.4, printed as 40.0%. A run that delivered nothing yields 0 instead of dividing by
    // zero.
    const double copies = r.delivered_bytes == 0 ? 0 : double(r.paths[1].payload_bytes) / double(r.delivered_bytes);
    std::printf("%4lluMbit/s %6.1fMb/s %10lld %8.1fms %11.1f%% %12llu %8.3fx %9llu %7llu/%5llu/%5llu\n",
                static_cast<unsigned long long>(mbps), Mbps(r.goodput), static_cast<long long>(r.paths[0].allowance),
                Ms(r.longest_stall), 100 * copies, static_cast<unsigned long long>(r.paths[1].buffer_drops),
                r.Overhead(), static_cast<unsigned long long>(r.paths[0].declared_lost + r.paths[1].declared_lost),
                static_cast<unsigned long long>(r.early_done), static_cast<unsigned long long>(r.all_done),
                static_cast<unsigned long long>(r.block_done));
  }
  std::fflush(stdout);
}

// One lowest-latency selection over four paths.
void BM_SelectLowLatency4Paths(benchmark::State& state) {
  // Path 0 is added without a round-trip time; paths 1 to 4 get 10, 20, 30 and 40 ms.
  rodudo::testing::FakeSession session;
  session.Add(0);
  for (protocol::PathID id = 1; id <= 4; ++id) session.Add(id).Rtt(std::chrono::milliseconds(10 * id));
  // Built once outside the timed loop, so its construction is not measured and whatever state it
  // keeps carries over between iterations.
  Scheduler s = rodudo::testing::MakeScheduler(session, SchPolicy(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(s.SelectPath(session, {}));
}
// These are raw SchPolicy values, cast without a check, so renumbering that enum changes what is
// measured.
BENCHMARK(BM_SelectLowLatency4Paths)->Arg(0)->Arg(3)->Arg(6)->Arg(255);

}  // namespace
}  // namespace rodudo::testsupport

int main(int argc, char** argv) {
  bool table_only = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--table_only") == 0) {
      table_only = true;
    } else if (std::strncmp(argv[i], "--seed=", 7) == 0) {
      // Skips the seven characters of the prefix and reads decimal digits up to the first other
      // character: "--seed=12x" gives 12, and a value without digits gives 0.
      rodudo::testsupport::g_seed = std::strtoull(argv[i] + 7, nullptr, 10);
    } else {
      args.push_back(argv[i]);
    }
  }
  // Must follow the argument loop, since the seed may come last on the command line.
  rodudo::testsupport::PrintPolicies();
  rodudo::testsupport::PrintAllowanceRuns();
  if (table_only) return 0;
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
