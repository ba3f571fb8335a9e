// The running median of probe round-trip times: a max-heap with the lower half of the samples
// and a min-heap with the upper half. No window: every sample of a run is kept.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <set>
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
//
// Made with a window N > 0 it is the median of the latest N samples only (the older ones leave
// as new ones come), so a prober that runs for days keeps N samples, not all of them; the lower
// and upper halves are then ordered sets so that the oldest sample can leave.
class Median {
 public:
  Median() = default;
  explicit Median(size_t window) : window_(window) {}

  void Add(Duration rtt);
  // 0 without samples.
  Duration Get() const;
  // "count %d maxHeap %d minHeap %d".
  std::string DumpStats() const;
  // Samples the median is taken over (all of them without a window).
  int count() const { return count_; }
  size_t window() const { return window_; }

 private:
  void AddWindowed(Duration rtt);
  void Rebalance();

  MaxHeap max_heap_;
  MinHeap min_heap_;
  int count_ = 0;
  size_t window_ = 0;
  std::deque<Duration> recent_;         // windowed: the samples in arrival order
  std::multiset<Duration> low_, high_;  // windowed: lower half (one more when odd), upper half
};

}  // namespace mpcore::speedtest::checker
