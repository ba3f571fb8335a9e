/*
 * Sets a one-way flag in shared state, then releases whatever depends on it: blocked threads,
 * parked coroutines, pollers, callbacks and child tokens. The waiter list's mutex guards the flag,
 * so a registration either lands before Cancel collects it or finds the flag set and takes effect
 * at once. Callbacks and children are handled after the mutex is released.
 */
#include "common/async/cancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace common::async {

CancelToken::State::~State() {
  // Stays -1 unless Fd() made a descriptor; it closes with the last token sharing this state.
  if (event_fd >= 0) ::close(event_fd);
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::WithDeadline(SteadyTime deadline) {
  CancelToken t;
  t.state_->deadline = deadline;
  return t;
}

void CancelToken::Cancel() const {
  std::vector<std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(state_->waiters.mutex());
    if (state_->cancelled) return;
    state_->cancelled = true;
    // Emptied under the lock but run after it, since a callback calling Cancelled() here would
    // otherwise deadlock.
    callbacks.swap(state_->callbacks);
    children.swap(state_->children);
    if (state_->event_fd >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(state_->event_fd, &one, sizeof one);
    }
  }
  state_->cv.notify_all();
  state_->waiters.WakeAll();
  for (auto& fn : callbacks) fn();
  for (auto& weak : children) {
    if (auto s = weak.lock()) CancelToken(std::move(s)).Cancel();
  }
}

bool CancelToken::Cancelled() const {
  std::lock_guard lock(state_->waiters.mutex());
  return state_->cancelled;
}

CancelToken CancelToken::Child() const {
  CancelToken child;
  child.state_->deadline = state_->deadline;
  // The parent holds its children weakly and forgets ended ones, so a long-lived parent does not
  // keep them.
  {
    std::lock_guard lock(state_->waiters.mutex());
    if (!state_->cancelled) {
      auto& kids = state_->children;
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(child.state_);
      return child;
    }
  }
  child.Cancel();
  return child;
}

bool CancelToken::WaitUntil(SteadyTime deadline) const {
  std::unique_lock lock(state_->waiters.mutex());
  // A deadline already past still returns true if the token is cancelled.
  return state_->cv.wait_until(lock, deadline, [this] { return state_->cancelled; });
}

void CancelToken::Wait() const {
  std::unique_lock lock(state_->waiters.mutex());
  state_->cv.wait(lock, [this] { return state_->cancelled; });
}

int CancelToken::Fd() const {
  std::lock_guard lock(state_->waiters.mutex());
  if (state_->event_fd < 0) {
    // A starting count of 1 makes a late descriptor readable immediately, as Cancel's write has
    // already been passed.
    state_->event_fd = ::eventfd(state_->cancelled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return state_->event_fd;
}

void CancelToken::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->waiters.mutex());
    if (!state_->cancelled) {
      state_->callbacks.push_back(std::move(fn));
      return;
    }
  }
  // Cancel has already drained the list, so a stored callback would never run.
  fn();
}

}  // namespace common::async
