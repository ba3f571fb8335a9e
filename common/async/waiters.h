// A list of parked asynchronous waiters that another thread can wake.
//
// Used by the bounded channel and the cancellation token: a waiter parks on its own executor and is
// woken (completed with no error) by `WakeAll`, which any thread may call. A waiter whose
// operation is cancelled through its cancellation slot, or whose list is destroyed, completes with
// operation_aborted and leaves the list, so a loop that races a wait against something else never
// makes the list grow.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_executor.hpp>
#include <asio/async_result.hpp>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace common::async::detail {

class WaiterList {
 public:
  WaiterList() : core_(std::make_shared<Core>()) {}
  ~WaiterList() { Wake(false); }
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;

  // Parks `handler` (signature void(asio::error_code)) until WakeAll, its cancellation or the
  // list's end. Call it from the waiter's executor (a strand or a one-thread context): the
  // waiter's timer is only touched there. `ready` is evaluated under `mutex()` together with the
  // registration, so a wake-up between the caller's own check and the park is never missed: when
  // it returns true the handler completes at once without parking.
  template <typename Handler, typename ReadyFn>
  void Park(asio::any_io_executor fallback, Handler handler, ReadyFn&& ready) {
    auto executor = asio::get_associated_executor(handler, fallback);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter>(executor);
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    std::weak_ptr<Core> weak = core_;
    auto done = [weak, waiter, h = std::move(handler)](asio::error_code) mutable {
      if (auto core = weak.lock()) {
        std::lock_guard lock(core->mu);
        if (waiter->listed) {
          core->waiters.erase(waiter->pos);
          waiter->listed = false;
        }
      }
      std::move(h)(waiter->woken.load() ? asio::error_code() : asio::error::operation_aborted);
    };
    std::lock_guard lock(core_->mu);
    if (ready()) {
      waiter->woken = true;
      waiter->timer.expires_at(asio::steady_timer::time_point::min());  // completes at once
    } else {
      waiter->pos = core_->waiters.insert(core_->waiters.end(), waiter);
      waiter->listed = true;
    }
    // Started under the lock: a WakeAll from another thread posts its cancel only after this.
    waiter->timer.async_wait(
        asio::bind_cancellation_slot(slot, asio::bind_executor(executor, std::move(done))));
  }

  // Wakes every parked waiter with success; any thread.
  void WakeAll() { Wake(true); }

  // Parked waiters (for tests and counters).
  size_t Size() const {
    std::lock_guard lock(core_->mu);
    return core_->waiters.size();
  }

  // The lock that `ready` runs under in Park; owners hold it while they change what `ready` reads.
  std::mutex& mutex() const { return core_->mu; }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    std::atomic<bool> woken{false};
    bool listed = false;  // guarded by the core's lock
    std::list<std::shared_ptr<Waiter>>::iterator pos;
  };
  struct Core {
    std::mutex mu;
    std::list<std::shared_ptr<Waiter>> waiters;
  };

  void Wake(bool success) {
    std::list<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(core_->mu);
      for (auto& w : core_->waiters) w->listed = false;
      woken.swap(core_->waiters);
    }
    for (auto& w : woken) {
      w->woken = success;
      // The timer belongs to the waiter's executor: cancel it there, at once when the caller runs
      // on it (the waiter then resumes in the executor's next turn), else through a posted call.
      // The reference moves into that call, so another thread never drops the last one: the
      // timer must not be destroyed there after its owner's io_context is gone.
      auto ex = w->timer.get_executor();
      asio::dispatch(ex, [w = std::move(w)] { w->timer.cancel(); });
    }
  }

  std::shared_ptr<Core> core_;
};

}  // namespace common::async::detail

namespace common::async::detail {

// Parks on `list` until woken (or `ready()` already holds): void(asio::error_code).
template <typename ReadyFn, typename CompletionToken>
auto AsyncPark(WaiterList& list, ReadyFn ready, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(asio::error_code)>(
      [&list](auto handler, ReadyFn r) { list.Park(asio::system_executor(), std::move(handler), r); }, token,
      std::move(ready));
}

}  // namespace common::async::detail
