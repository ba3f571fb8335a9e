#include "mpcore/speedtest/checker/median.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace mpcore::speedtest::checker {

void Median::Rebalance() {
  while (low_.size() > high_.size() + 1) {
    auto top = std::prev(low_.end());
    high_.insert(*top);
    low_.erase(top);
  }
  while (high_.size() > low_.size()) {
    low_.insert(*high_.begin());
    high_.erase(high_.begin());
  }
}

void Median::AddWindowed(Duration rtt) {
  if (recent_.size() == window_) {
    const Duration old = recent_.front();
    recent_.pop_front();
    if (!low_.empty() && old <= *low_.rbegin()) low_.erase(low_.find(old));
    else high_.erase(high_.find(old));
    Rebalance();
  }
  recent_.push_back(rtt);
  if (low_.empty() || rtt <= *low_.rbegin()) low_.insert(rtt);
  else high_.insert(rtt);
  Rebalance();
  count_ = int(recent_.size());
}

void Median::Add(Duration rtt) {
  if (window_ > 0) {
    AddWindowed(rtt);
    return;
  }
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
  if (window_ > 0) {
    if (low_.empty()) return Duration(0);
    if (low_.size() > high_.size()) return *low_.rbegin();
    return Duration((low_.rbegin()->count() + high_.begin()->count()) / 2);
  }
  if (count_ == 0 || max_heap_.Empty()) return Duration(0);
  if (count_ % 2 == 1) return max_heap_.Top();
  return Duration((max_heap_.Top().count() + min_heap_.Top().count()) / 2);
}

std::string Median::DumpStats() const {
  if (window_ > 0) return fmt::format("count {} maxHeap {} minHeap {}", count_, low_.size(), high_.size());
  return fmt::format("count {} maxHeap {} minHeap {}", count_, max_heap_.Len(), min_heap_.Len());
}

}  // namespace mpcore::speedtest::checker
