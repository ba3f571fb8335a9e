// The timer of one path: wakes the path's handler for the earliest of its idle deadline, ACK
// alarm and loss alarm, never sooner than 5 ms and never later than 200 ms after it was set.
//
// Everything runs on the session strand (the path "task" is the handler of this timer), so
// arming is never raced by two callers and needs no lock.
#pragma once

#include <chrono>

#include "common/clock.h"
#include "rodudo/internal/utils/timer.h"

namespace rodudo {

// The deadline the session uses for "send at once": the zero time plus 42 ms.
inline constexpr common::TimePoint kImmediateSendDeadline{std::chrono::milliseconds(42)};

class PathTimer {
 public:
  static constexpr common::Duration kMinWait = std::chrono::milliseconds(5);
  static constexpr common::Duration kMaxWait = std::chrono::milliseconds(200);

  // `timer` and `clock` must outlive the path timer.
  PathTimer(utils::Timer& timer, const common::Clock& clock) : timer_(timer), clock_(clock) {}

  // Re-arms for the earliest non-zero of the three deadlines (the idle deadline always counts),
  // clamped to [now + 5 ms, now + 200 ms]. The same deadline while unread leaves the timer as it is.
  void SetTimer(common::TimePoint idle, common::TimePoint ack_alarm, common::TimePoint loss_alarm);
  // Records a taken firing: its deadline becomes `Last()` unless it is the immediate-send one.
  void SetRead();
  void Stop() { timer_.Stop(); }

  common::TimePoint Last() const { return last_; }
  utils::Timer& Underlying() { return timer_; }

  // The deadline SetTimer would choose at `now` (exposed for tests and the report line).
  static common::TimePoint Choose(common::TimePoint now, common::TimePoint idle, common::TimePoint ack_alarm,
                                  common::TimePoint loss_alarm);

 private:
  utils::Timer& timer_;
  const common::Clock& clock_;
  common::TimePoint last_{};
};

}  // namespace rodudo
