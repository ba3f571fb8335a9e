// The deadline of one direction of a connection, for connection implementations.
//
// `Wait` completes when the deadline passes or when `Set` changes it, so a pending operation
// that races `Wait` against its own readiness re-checks the deadline after every change.
// One owner: use it from the connection's executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <utility>

#include "common/clock.h"

namespace common::conn {

class DeadlineTimer {
 public:
  explicit DeadlineTimer(asio::any_io_executor ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }

  // Stores `deadline` (zero: none) and wakes a pending Wait.
  void Set(TimePoint deadline) {
    deadline_ = deadline;
    if (IsZero(deadline)) {
      timer_.expires_at(asio::steady_timer::time_point::max());
    } else {
      const auto wait = deadline - MonoTime::now();
      timer_.expires_after(wait.count() > 0 ? std::chrono::duration_cast<asio::steady_timer::duration>(wait)
                                            : asio::steady_timer::duration::zero());
    }
  }
  TimePoint Get() const { return deadline_; }
  bool Passed() const { return !IsZero(deadline_) && MonoTime::now() >= deadline_; }

  // void(asio::error_code): completes at the deadline, when it is changed, or when cancelled.
  template <typename CompletionToken>
  auto Wait(CompletionToken&& token) {
    return timer_.async_wait(std::forward<CompletionToken>(token));
  }

 private:
  asio::steady_timer timer_;
  TimePoint deadline_{};
};

}  // namespace common::conn
