#include "rodudo/internal/utils/timer.h"

#include <chrono>

namespace rodudo::utils {

Timer::Timer(asio::any_io_executor executor, const common::Clock& clock)
    : clock_(clock), state_(std::make_shared<State>(executor)) {
  state_->wake.expires_at(asio::steady_timer::time_point::max());
}

Timer::~Timer() {
  // Wake pending AsyncWait callers with operation_aborted; the steady timers' destructors
  // would cancel them as well, this only makes the order plain.
  state_->timer.cancel();
  state_->wake.cancel();
}

void Timer::Reset(common::TimePoint deadline) {
  State& s = *state_;
  if (deadline == s.deadline && !s.read) return;

  const bool was_running = s.running;
  Stop();
  if (!was_running && !s.read) {
    ++s.drain;
    s.pending = false;
  }
  if (!common::IsZero(deadline)) Arm(deadline);
  s.read = false;
  s.deadline = deadline;
}

void Timer::Stop() {
  State& s = *state_;
  ++s.generation;  // a handler already queued for the old arming must not deliver
  s.timer.cancel();
  s.running = false;
}

void Timer::Arm(common::TimePoint deadline) {
  State& s = *state_;
  const common::Duration wait = deadline - clock_.Now();
  s.timer.expires_after(wait.count() > 0 ? std::chrono::duration_cast<asio::steady_timer::duration>(wait)
                                         : asio::steady_timer::duration::zero());
  s.running = true;
  const uint64_t generation = ++s.generation;
  std::weak_ptr<State> weak = state_;
  s.timer.async_wait([weak, generation](asio::error_code ec) {
    auto st = weak.lock();
    if (!st || ec || st->generation != generation) return;  // stopped, re-armed or gone
    st->running = false;
    st->pending = true;  // a queue of one: an expiry already waiting absorbs this one
    ++st->expiries;
    st->wake.cancel();
  });
}

}  // namespace rodudo::utils
