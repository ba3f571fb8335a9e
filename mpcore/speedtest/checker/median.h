// The running median of probe round-trip times: a max-heap with the lower half of the samples
// and a min-heap with the upper half. No window: every sample of a run is kept.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"

namespace mpcore::speedtest::checker {

using common::Duration;

// Durations in heap order: `Before` = std::less<> puts the greatest on top, std::greater<> the
// smallest. Equal values come out in any order.
template <typename Before>
class DurationHeap {
 public:
  void Push(Duration d) {
    items_.push_back(d);
    std::push_heap(items_.begin(), items_.end(), Before{});
  }
  // Removes and returns the top. Precondition: not empty.
  Duration Pop() {
    std::pop_heap(items_.begin(), items_.end(), Before{});
    Duration top = items_.back();
    items_.pop_back();
    return top;
  }
  Duration Top() const { return items_.front(); }
  size_t Len() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }

 private:
  std::vector<Duration> items_;
};

using MaxHeap = DurationHeap<std::less<>>;
using MinHeap = DurationHeap<std::greater<>>;

// The path metric service's median: with an odd count the max-heap holds the extra sample, and
// the median is its top; with an even count the truncated mean of both tops.
class Median {
 public:
  void Add(Duration rtt);
  // 0 without samples.
  Duration Get() const;
  // "count %d maxHeap %d minHeap %d".
  std::string DumpStats() const;
  int count() const { return count_; }

 private:
  MaxHeap max_heap_;
  MinHeap min_heap_;
  int count_ = 0;
};

}  // namespace mpcore::speedtest::checker
