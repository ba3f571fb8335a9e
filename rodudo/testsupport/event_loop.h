// Discrete-event core of the link simulator: a simulated clock and a queue of timed callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_set>
#include <vector>

#include "common/clock.h"

namespace rodudo::testsupport {

using common::Duration;
using common::TimePoint;

// Runs callbacks in time order (ties in scheduling order). The clock shows each callback's time
// while it runs, so code under test that reads the clock sees simulated time.
class EventLoop {
 public:
  explicit EventLoop(TimePoint start = TimePoint(std::chrono::seconds(1))) : clock_(start) {}

  const common::ManualClock& Clock() const { return clock_; }
  TimePoint Now() const { return clock_.Now(); }

  // Schedules `fn` at `at` (the past counts as now); returns an id for Cancel.
  uint64_t Schedule(TimePoint at, std::function<void()> fn);
  void Cancel(uint64_t id) { cancelled_.insert(id); }
  // Runs every callback due up to and including `end`, then sets the clock to `end`.
  void RunUntil(TimePoint end);
  uint64_t EventsRun() const { return events_run_; }

 private:
  struct Event {
    TimePoint at;
    uint64_t id;
    std::function<void()> fn;
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : id > o.id; }
  };
  common::ManualClock clock_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> queue_;
  std::unordered_set<uint64_t> cancelled_;
  uint64_t next_id_ = 1;
  uint64_t events_run_ = 0;
};

}  // namespace rodudo::testsupport
