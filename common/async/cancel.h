// A cancellation signal shared by the tasks of one job.
//
// Cancel once from any thread; every holder sees it. Coroutines wait for it with `AsyncWait`
// (it races timers and queues in WaitAny), plain threads with `WaitUntil` or by polling `Fd()`
// together with a socket. A token may carry a deadline for operations that take one from it, and
// a child token is cancelled with its parent (or on its own).
#pragma once

#include <asio/async_result.hpp>
#include <asio/system_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async/waiters.h"

namespace common::async {

class CancelToken {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A new token, not cancelled, without a deadline.
  CancelToken();
  // A new token that also carries `deadline` (see Deadline); reaching it does not cancel.
  static CancelToken WithDeadline(SteadyTime deadline);

  // Copies share one state.
  CancelToken(const CancelToken&) = default;
  CancelToken& operator=(const CancelToken&) = default;

  // Cancels this token and its children; later calls do nothing. Any thread.
  void Cancel() const;
  bool Cancelled() const;

  // The deadline the token was made with, if any.
  std::optional<SteadyTime> Deadline() const { return state_->deadline; }

  // A token cancelled when this one is (at once if it already is) or by its own Cancel.
  CancelToken Child() const;

  // Blocking waits for plain threads: true when cancelled, false when `deadline` came first.
  bool WaitUntil(SteadyTime deadline) const;
  void Wait() const;

  // A descriptor that becomes readable once the token is cancelled, for poll(); made on first
  // use and owned by the token's state. -1 when the process has no descriptors left.
  int Fd() const;

  // Completes with no error once cancelled (at once if it already is); with operation_aborted
  // when the operation is cancelled through its cancellation slot. Signature:
  // void(asio::error_code). Start it from the waiter's executor (strand or one-thread context).
  template <typename CompletionToken>
  auto AsyncWait(CompletionToken&& token) const {
    return asio::async_initiate<CompletionToken, void(asio::error_code)>(
        [state = state_](auto handler) {
          state->waiters.Park(asio::system_executor(), std::move(handler),
                              [&state] { return state->cancelled; });
        },
        token);
  }

  // Runs `fn` once when the token is cancelled (at once, on the caller's thread, if it already
  // is); otherwise on the thread that cancels. Keep it short and never block in it.
  void OnCancel(std::function<void()> fn) const;

  bool operator==(const CancelToken& o) const { return state_ == o.state_; }

 private:
  struct State {
    ~State();
    // Guarded by waiters.mutex():
    bool cancelled = false;
    std::vector<std::function<void()>> callbacks;
    std::vector<std::weak_ptr<State>> children;  // pruned of ended children as new ones come
    int event_fd = -1;
    std::condition_variable cv;
    std::optional<SteadyTime> deadline;
    detail::WaiterList waiters;
  };
  explicit CancelToken(std::shared_ptr<State> s) : state_(std::move(s)) {}

  std::shared_ptr<State> state_;
};

}  // namespace common::async
