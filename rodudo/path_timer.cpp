/*
 * Chooses a path's next wake-up from its deadlines, arms the underlying timer with it and
 * remembers the last ordinary firing.
 */
#include "rodudo/path_timer.h"

#include <algorithm>

namespace rodudo {

common::TimePoint PathTimer::Choose(common::TimePoint now, common::TimePoint idle, common::TimePoint ack_alarm,
                                    common::TimePoint loss_alarm) {
  common::TimePoint choice = idle;
  if (!common::IsZero(ack_alarm) && ack_alarm < choice) choice = ack_alarm;
  if (!common::IsZero(loss_alarm) && loss_alarm < choice) choice = loss_alarm;
  // With now at 1000 ms, an alarm at 1002 ms is moved to 1005 ms.
  choice = std::max(choice, now + kMinWait);
  choice = std::min(choice, now + kMaxWait);
  return choice;
}

void PathTimer::SetTimer(common::TimePoint idle, common::TimePoint ack_alarm, common::TimePoint loss_alarm) {
  timer_.Reset(Choose(clock_.Now(), idle, ack_alarm, loss_alarm));
}

void PathTimer::SetRead() {
  // The deadline is read before the timer is marked as read below.
  if (timer_.Deadline() != kImmediateSendDeadline) last_ = timer_.Deadline();
  timer_.SetRead();
}

}  // namespace rodudo
