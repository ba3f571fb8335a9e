#include "mpcore/speedtest/checker/median.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace mpcore::speedtest::checker {

void Median::Add(Duration rtt) {
  if (count_ % 2 == 1) {
    if (rtt < max_heap_.Top()) {
      min_heap_.Push(max_heap_.Pop());
      max_heap_.Push(rtt);
    } else {
      min_heap_.Push(rtt);
    }
  } else {
    if (!min_heap_.Empty() && rtt > min_heap_.Top()) {
      max_heap_.Push(min_heap_.Pop());
      min_heap_.Push(rtt);
    } else {
      max_heap_.Push(rtt);
    }
  }
  ++count_;
}

Duration Median::Get() const {
  if (count_ == 0 || max_heap_.Empty()) return Duration(0);
  if (count_ % 2 == 1) return max_heap_.Top();
  return Duration((max_heap_.Top().count() + min_heap_.Top().count()) / 2);
}

std::string Median::DumpStats() const {
  return fmt::format("count {} maxHeap {} minHeap {}", count_, max_heap_.Len(), min_heap_.Len());
}

}  // namespace mpcore::speedtest::checker
