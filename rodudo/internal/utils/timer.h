// A re-armable deadline timer that never leaves a stale expiry behind.
//
// The timer sits on an Asio executor. When its deadline passes, one expiry is put into its
// expiry queue (which holds at most one; further expiries while one waits are dropped). The
// owner waits for an expiry together with its other events, takes it with `TryReceive` and then
// calls `SetRead`:
//
//   auto r = co_await (events.async_receive(asio::use_awaitable) ||
//                      timer.AsyncWait(asio::use_awaitable));
//   if (timer.TryReceive()) { timer.SetRead(); ...handle the deadline... }
//
// `AsyncWait` only signals that an expiry is waiting; it never takes it, so losing a race
// (for example as the cancelled branch of `operator||`) loses nothing.
//
// One owner: every call, and the executor running the timer's handlers, must be on the owner's
// strand. The timer may be destroyed with operations pending; they then complete with
// `asio::error::operation_aborted` and touch nothing.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/clock.h"

namespace rodudo::utils {

class Timer {
 public:
  // A timer that is running but never fires by itself (armed for the largest duration); no
  // deadline, nothing read, nothing drained. `clock` converts deadlines to waiting times and
  // must outlive the timer.
  explicit Timer(asio::any_io_executor executor,
                 const common::Clock& clock = common::DefaultClock());
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Re-arms the timer for `deadline`:
  //  1. the same deadline while nothing was read: no change;
  //  2. stops the timer; when it was not running any more (it fired or was stopped) and the
  //     owner has not read, counts one drain and discards a waiting expiry;
  //  3. a non-zero deadline arms the timer (a deadline in the past fires at once); the zero
  //     time leaves it stopped;
  //  4. clears `read` and stores the deadline.
  void Reset(common::TimePoint deadline);

  // Stops the timer; read, drain and deadline stay.
  void Stop();

  // The owner has taken the last expiry.
  void SetRead() { state_->read = true; }
  bool HasRead() const { return state_->read; }
  // How many times Reset had to discard an expiry that was never read.
  uint64_t DrainCounter() const { return state_->drain; }
  // The deadline last set; the zero time when none.
  common::TimePoint Deadline() const { return state_->deadline; }

  // True when an expiry waits in the queue.
  bool Expired() const { return state_->pending; }
  // Takes the waiting expiry; false when none waits. Does not set `read`.
  bool TryReceive() {
    const bool had = state_->pending;
    state_->pending = false;
    return had;
  }

  // Completes with no error once an expiry waits in the queue (at once if one already
  // does), without taking it; completes with operation_aborted when the operation is cancelled
  // through its cancellation slot or the timer is destroyed. A completion may be spurious when
  // the owner took the expiry in between; check `TryReceive`. Signature: void(asio::error_code).
  template <typename CompletionToken>
  auto AsyncWait(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(asio::error_code)>(
        [this](auto handler) { StartWait(std::move(handler)); }, token);
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : timer(ex), wake(ex) {}
    asio::steady_timer timer;  // the system timer
    asio::steady_timer wake;   // never expires; cancelled to wake AsyncWait callers
    uint64_t generation = 0;   // bumped on each arm and stop; stale handlers compare it
    uint64_t expiries = 0;     // bumped on each expiry; AsyncWait callers compare it
    bool running = true;       // a new timer counts as running (armed "forever")
    bool pending = false;      // one expiry waits in the queue
    uint64_t drain = 0;
    bool read = false;
    common::TimePoint deadline{};
  };

  void Arm(common::TimePoint deadline);

  template <typename Handler>
  void StartWait(Handler handler) {
    State& s = *state_;
    auto executor = asio::get_associated_executor(handler, s.wake.get_executor());
    if (s.pending) {
      asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(asio::error_code()); });
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::weak_ptr<State> weak = state_;
    const uint64_t seen = s.expiries;
    auto done = [weak, seen, h = std::move(handler)](asio::error_code ec) mutable {
      auto st = weak.lock();
      // Woken by an expiry: success. Otherwise the wait was cancelled (or the timer is gone).
      ec = (st && st->expiries != seen) ? asio::error_code() : asio::error::operation_aborted;
      std::move(h)(ec);
    };
    s.wake.async_wait(asio::bind_cancellation_slot(slot, asio::bind_executor(executor, std::move(done))));
  }

  const common::Clock& clock_;
  std::shared_ptr<State> state_;
};

}  // namespace rodudo::utils
