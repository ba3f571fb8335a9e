// One wait over a queue, a timer and a cancellation that takes one item and loses none.
//
// The waits raced here only signal readiness and never take anything, so whichever branch wins,
// nothing another branch had already received is dropped. After a wake-up the sources are checked
// in a fixed order: cancellation first, then one item of the queue, then the timer's expiry, then
// the queue's close.
//
//   for (;;) {
//     auto ev = co_await common::async::WaitAny(events, &timer, &cancel);
//     switch (ev.reason) { case WakeReason::kItem: handle(*ev.item); break; ... }
//   }
//
// A timer is any type with `AsyncWait(token)` (signals a waiting expiry, void(asio::error_code))
// and `bool TryReceive()` (takes it), as rodudo's re-armable Timer and DeadlineSignal below have.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <optional>

#include "common/async/cancel.h"
#include "common/async/channel.h"
#include "common/clock.h"

namespace common::async {

enum class WakeReason : uint8_t {
  kItem,       // `item` holds the one item taken from the queue
  kTimer,      // the timer's expiry was taken
  kCancelled,  // the cancellation token is cancelled
  kClosed,     // the queue is closed and drained
};

template <typename T>
struct Wake {
  WakeReason reason;
  std::optional<T> item;
};

// A timer for WaitAny that fires once at an absolute deadline (zero: never). Re-arming replaces
// the deadline; an expiry is taken with TryReceive. One owner: use it from one strand.
class DeadlineSignal {
 public:
  explicit DeadlineSignal(asio::any_io_executor ex) : timer_(ex) { Arm(TimePoint{}); }

  void Arm(TimePoint deadline) {
    deadline_ = deadline;
    fired_ = false;
    if (IsZero(deadline)) {
      timer_.expires_at(asio::steady_timer::time_point::max());
    } else {
      const auto wait = deadline - MonoTime::now();
      timer_.expires_after(wait.count() > 0 ? std::chrono::duration_cast<asio::steady_timer::duration>(wait)
                                            : asio::steady_timer::duration::zero());
    }
  }
  TimePoint Deadline() const { return deadline_; }

  template <typename CompletionToken>
  auto AsyncWait(CompletionToken&& token) {
    return timer_.async_wait(std::forward<CompletionToken>(token));
  }
  // True once, when the deadline has passed.
  bool TryReceive() {
    if (fired_ || IsZero(deadline_) || MonoTime::now() < deadline_) return false;
    fired_ = true;
    timer_.expires_at(asio::steady_timer::time_point::max());  // later waits park until re-armed
    return true;
  }

 private:
  asio::steady_timer timer_;
  TimePoint deadline_{};
  bool fired_ = false;
};

namespace detail {
struct NoTimer {
  template <typename CompletionToken>
  auto AsyncWait(CompletionToken&&) = delete;
  bool TryReceive() { return false; }
};
}  // namespace detail

// Waits until one of the given sources is ready and returns what woke it. `timer` and `cancel`
// may be null. Run it on the executor (strand) that owns the timer and consumes the queue.
template <typename T, typename TimerT = detail::NoTimer>
asio::awaitable<Wake<T>> WaitAny(BoundedChannel<T>& queue, TimerT* timer = nullptr,
                                 const CancelToken* cancel = nullptr) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);
  for (;;) {
    if (cancel && cancel->Cancelled()) co_return Wake<T>{WakeReason::kCancelled, std::nullopt};
    if (auto item = queue.TryTake()) co_return Wake<T>{WakeReason::kItem, std::move(item)};
    if constexpr (!std::is_same_v<TimerT, detail::NoTimer>) {
      if (timer && timer->TryReceive()) co_return Wake<T>{WakeReason::kTimer, std::nullopt};
    }
    if (queue.Drained()) co_return Wake<T>{WakeReason::kClosed, std::nullopt};

    if constexpr (!std::is_same_v<TimerT, detail::NoTimer>) {
      if (timer && cancel) {
        co_await (queue.AsyncWaitReady(kTok) || timer->AsyncWait(kTok) || cancel->AsyncWait(kTok));
        continue;
      }
      if (timer) {
        co_await (queue.AsyncWaitReady(kTok) || timer->AsyncWait(kTok));
        continue;
      }
    }
    if (cancel) {
      co_await (queue.AsyncWaitReady(kTok) || cancel->AsyncWait(kTok));
    } else {
      co_await queue.AsyncWaitReady(kTok);
    }
  }
}

}  // namespace common::async
