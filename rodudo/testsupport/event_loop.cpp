/*
 * Timed callbacks wait in a heap ordered by time, then id; a cancelled id stays queued and is
 * discarded when popped, before the clock moves to its time.
 */
#include "rodudo/testsupport/event_loop.h"

namespace rodudo::testsupport {

uint64_t EventLoop::Schedule(TimePoint at, std::function<void()> fn) {
  const uint64_t id = next_id_++;
  queue_.push(Event{std::max(at, clock_.Now()), id, std::move(fn)});
  return id;
}

void EventLoop::RunUntil(TimePoint end) {
  while (!queue_.empty() && queue_.top().at <= end) {
    Event e = std::move(const_cast<Event&>(queue_.top()));
    queue_.pop();
    if (cancelled_.erase(e.id) > 0) continue;
    clock_.Set(e.at);
    ++events_run_;
    e.fn();
  }
  clock_.Set(std::max(end, clock_.Now()));
}

}  // namespace rodudo::testsupport
