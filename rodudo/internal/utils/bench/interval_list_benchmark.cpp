// Interval list churn as the ACK generator and the frame sorter use it: insert in the middle,
// remove at the front.
#include <benchmark/benchmark.h>

#include "rodudo/internal/utils/interval_list.h"

namespace {

using rodudo::utils::PacketInterval;
using rodudo::utils::PacketIntervalList;

void BM_IntervalListChurn(benchmark::State& state) {
  const int64_t len = state.range(0);
  PacketIntervalList l;
  for (int64_t i = 0; i < len; ++i) l.PushBack(PacketInterval{.Start = uint64_t(i) * 4, .End = uint64_t(i) * 4 + 1});
  uint64_t next = uint64_t(len) * 4;
  for (auto _ : state) {
    auto* mid = l.Front();
    for (int k = 0; k < 4 && mid->Next() != nullptr; ++k) mid = mid->Next();
    l.InsertAfter(PacketInterval{.Start = mid->Value.End + 1, .End = mid->Value.End + 1}, mid);
    l.Remove(l.Front());
    l.PushBack(PacketInterval{.Start = next, .End = next + 1});
    l.Remove(l.Front());
    next += 4;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntervalListChurn)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
