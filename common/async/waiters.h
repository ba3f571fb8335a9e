// A list of parked asynchronous waiters that another thread can wake.
//
// Used by the bounded channel and the cancellation token: a waiter parks on its own executor and is
// woken (completed with no error) by `WakeAll`, which any thread may call. A waiter whose
// operation is cancelled through its cancellation slot, or whose list is destroyed, completes with
// operation_aborted and leaves the list, so a loop that races a wait against something else never
// makes the list grow.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_executor.hpp>
#include <atomic>
#include <cstddef>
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
  // list's end. Call it from the waiter's executor (a strand or a one-thread context). `ready` is
  // evaluated under `mutex()` together with the registration, so a wake-up between the caller's
  // own check and the park is never missed: when it returns true the handler completes at once
  // (posted, never inside this call) without parking. A parked handler counts as work of its
  // executor's context, as a pending operation does: that context's run() does not return while
  // it waits.
  template <typename Handler, typename ReadyFn>
  void Park(asio::any_io_executor fallback, Handler handler, ReadyFn&& ready) {
    asio::any_io_executor executor = asio::get_associated_executor(handler, fallback);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Parked<Handler>>(std::move(executor), std::move(handler), slot);
    {
      std::lock_guard lock(core_->mu);
      if (!ready()) {
        // Registered under the lock: a WakeAll from another thread takes the waiter only after
        // this, and its completion runs on the waiter's executor, after the caller returns.
        if (slot.is_connected()) slot.template emplace<CancelHandler>(core_, waiter);
        Link(*core_, waiter);
        return;
      }
    }
    waiter->success = true;
    Post(std::move(waiter));
  }

  // Wakes every parked waiter with success; any thread.
  void WakeAll() { Wake(true); }

  // Parked waiters (for tests and counters).
  size_t Size() const {
    std::lock_guard lock(core_->mu);
    return core_->size;
  }

  // The lock that `ready` runs under in Park; owners hold it while they change what `ready` reads.
  std::mutex& mutex() const { return core_->mu; }

 private:
  // One parked handler. While listed, `keep` holds it; a completion takes that reference into the
  // call posted to the waiter's executor, which then holds the only one: the waking thread never
  // drops the last reference to a waiter of another thread's context.
  struct Waiter {
    Waiter(asio::any_io_executor ex)
        : executor(std::move(ex)), work(asio::prefer(executor, asio::execution::outstanding_work.tracked)) {}
    virtual ~Waiter() = default;
    // On the waiter's executor: clears the cancellation slot and calls the handler.
    virtual void Finish() = 0;

    asio::any_io_executor executor;
    asio::any_io_executor work;  // keeps the executor's context running while parked
    Waiter* prev = nullptr;      // the list's links, guarded by the core's lock
    Waiter* next = nullptr;
    bool listed = false;
    std::shared_ptr<Waiter> keep;
    bool success = false;  // written before the completion is posted
  };

  template <typename Handler>
  struct Parked final : Waiter {
    Parked(asio::any_io_executor ex, Handler h, asio::cancellation_slot s)
        : Waiter(std::move(ex)), handler(std::move(h)), slot(s) {}
    void Finish() override {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(success ? asio::error_code() : asio::error::operation_aborted);
    }
    Handler handler;
    asio::cancellation_slot slot;
  };

  struct Core {
    std::mutex mu;
    Waiter* head = nullptr;
    Waiter* tail = nullptr;
    size_t size = 0;
  };

  // Installed in a parked waiter's cancellation slot; runs on the waiter's executor.
  struct CancelHandler {
    CancelHandler(const std::shared_ptr<Core>& c, const std::shared_ptr<Waiter>& w) : core(c), waiter(w) {}
    void operator()(asio::cancellation_type_t) {
      auto c = core.lock();
      auto w = waiter.lock();
      if (!c || !w) return;
      std::shared_ptr<Waiter> taken;
      {
        std::lock_guard lock(c->mu);
        if (!w->listed) return;  // already woken: it completes with success
        taken = Unlink(*c, *w);
      }
      taken->success = false;
      Post(std::move(taken));
    }
    std::weak_ptr<Core> core;
    std::weak_ptr<Waiter> waiter;
  };

  static void Link(Core& c, const std::shared_ptr<Waiter>& w) {
    w->prev = c.tail;
    w->next = nullptr;
    (c.tail ? c.tail->next : c.head) = w.get();
    c.tail = w.get();
    w->listed = true;
    w->keep = w;
    ++c.size;
  }

  static std::shared_ptr<Waiter> Unlink(Core& c, Waiter& w) {
    (w.prev ? w.prev->next : c.head) = w.next;
    (w.next ? w.next->prev : c.tail) = w.prev;
    w.prev = w.next = nullptr;
    w.listed = false;
    --c.size;
    return std::move(w.keep);
  }

  // Completes `w` on its executor; the posted call holds the last reference.
  static void Post(std::shared_ptr<Waiter> w) {
    Waiter& ref = *w;
    asio::post(ref.executor, [w = std::move(w)] { w->Finish(); });
  }

  void Wake(bool success) {
    Waiter* chain = nullptr;
    {
      std::lock_guard lock(core_->mu);
      chain = core_->head;
      for (Waiter* w = chain; w != nullptr; w = w->next) {
        w->listed = false;
        w->success = success;
      }
      core_->head = core_->tail = nullptr;
      core_->size = 0;
    }
    // Unlisted, each is held by its `keep` alone; nothing else touches its links any more.
    while (chain != nullptr) {
      Waiter* next = chain->next;
      std::shared_ptr<Waiter> w = std::move(chain->keep);
      Post(std::move(w));
      chain = next;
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
