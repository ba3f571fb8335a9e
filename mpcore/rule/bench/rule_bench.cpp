// MatchRule over a table of 1,000 rules: the cost of a walk to the last rule, and the heap
// allocations per match (counted by the replaced global operator new of common_alloc_counter).
#include <benchmark/benchmark.h>

#include <string>

#include "common/log.h"
#include "common/testing/alloc_counter.h"
#include "mpcore/rule/rules.h"

namespace {

using namespace mpcore::rule;

void BM_MatchRule1000(benchmark::State& state) {
  common::log::SetLevel(common::log::Level::kWarning);
  RuleTables tables;
  std::vector<NativeRule> rules;
  for (uint32_t i = 0; i < 1000; ++i) {
    NativeRule r;
    r.Key.Priority = i;
    r.Key.DstIPCIDR = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24";
    r.Key.DstPortRange = std::to_string(1000 + i) + "-" + std::to_string(2000 + i);
    r.Key.SrcIPCIDR = "192.168.0.0/16";
    r.Key.Proto = "TCP";
    r.Action = NativeRuleAction::kBonding;
    rules.push_back(r);
  }
  if (!tables.AddRules(rules).ok) state.SkipWithError("rules not added");
  Metadata flow;
  flow.DstType = DstKind::kIPv4;
  flow.SrcIP = {192, 168, 1, 2};
  flow.DstIP = {10, 3, 249, 9};  // only the last rule's prefix holds it
  flow.SrcPort = 40000;
  flow.DstPort = 2500;
  flow.Protocol = IPProto::kTcp;
  const uint64_t before = common::testing::AllocationCount();
  uint64_t matched = 0;
  for (auto _ : state) {
    auto m = tables.MatchRule(flow);
    matched += m.has_value();
    benchmark::DoNotOptimize(m);
  }
  const uint64_t allocs = common::testing::AllocationCount() - before;
  if (matched != static_cast<uint64_t>(state.iterations())) state.SkipWithError("the last rule did not match");
  state.counters["allocs_per_match"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MatchRule1000);

}  // namespace

BENCHMARK_MAIN();
