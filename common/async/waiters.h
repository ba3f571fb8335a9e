// A list of parked asynchronous waiters that another thread can wake.
//
// Used by the bounded channel and the cancellation token: a waiter parks on its own executor and is
// woken (completed with no error) by `WakeAll`, which any thread may call. A waiter whose
// operation is cancelled through its cancellation slot, or whose list is destroyed, completes with
// operation_aborted and leaves the list, so a loop that races a wait against something else never
// makes the list grow. A wake-up is one call posted to the waiter's executor: no timer, and no
// turn of the event loop beyond the one that resumes the waiter.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>
#include <asio/async_result.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace common::async::detail {

// A parked handler. Whoever takes it off its list (a wake-up, its cancellation) completes it,
// once; the end of its executor's context destroys it uncompleted, as it does pending operations.
class ParkedWaiter {
 public:
  virtual ~ParkedWaiter() = default;
  // Posts the handler to its executor with `ec`.
  virtual void Complete(asio::error_code ec) = 0;

 private:
  friend class WaiterList;
  friend class ParkedWaiters;
  bool listed = false;      // guarded by its list's lock
  bool registered = false;  // guarded by the registry's lock
  std::list<std::weak_ptr<ParkedWaiter>>::iterator pos;   // in its list
  std::list<std::shared_ptr<ParkedWaiter>>::iterator reg;  // in its context's registry
  class ParkedWaiters* registry = nullptr;
};

// The parked handlers of one execution context. It owns them: when the context ends (and
// destroys what it still holds), the handlers parked on lists that outlive it go too, so a
// coroutine parked on a list inside an object it keeps alive is freed, as a pending timer's
// would be.
class ParkedWaiters : public asio::detail::execution_context_service_base<ParkedWaiters> {
 public:
  explicit ParkedWaiters(asio::execution_context& ctx) : execution_context_service_base(ctx) {}
  void Add(const std::shared_ptr<ParkedWaiter>& w) {
    std::lock_guard lock(mu_);
    if (ended_) return;  // the context is going: the waiter stays with its list alone
    w->reg = owned_.insert(owned_.end(), w);
    w->registered = true;
    w->registry = this;
  }
  void Remove(ParkedWaiter& w) {
    std::lock_guard lock(mu_);
    if (!w.registered) return;
    owned_.erase(w.reg);
    w.registered = false;
  }

 private:
  void shutdown() override {
    std::list<std::shared_ptr<ParkedWaiter>> owned;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      for (auto& w : owned_) w->registered = false;
      owned.swap(owned_);
    }
    // Destroyed here, outside the lock: a handler's destruction may wake or park elsewhere.
  }
  std::mutex mu_;
  std::list<std::shared_ptr<ParkedWaiter>> owned_;
  bool ended_ = false;
};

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
  // (in the executor's next turn) without parking. While parked the waiter counts as work of its
  // executor's context, as a pending timer does.
  template <typename Handler, typename ReadyFn>
  void Park(asio::any_io_executor fallback, Handler handler, ReadyFn&& ready) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler, fallback);
    auto waiter = std::make_shared<Parked<Handler, decltype(executor)>>(std::move(handler), executor);
    {
      std::lock_guard lock(core_->mu);
      if (!ready()) {
        // Owned by the context's registry; the list only points at it.
        // (Looked up at every park: a context at the address of an ended one is another one.)
        asio::use_service<ParkedWaiters>(asio::query(executor, asio::execution::context)).Add(waiter);
        waiter->pos = core_->waiters.insert(core_->waiters.end(), waiter);
        waiter->listed = true;
        // A cancellation (from the waiter's executor, as an `||` race sends it) takes the waiter
        // off the list unless a wake-up took it first; whichever takes it completes it, once.
        // Installed under the lock: a wake-up from another thread comes only after it.
        if (slot.is_connected()) slot.template emplace<Cancellation>(core_, waiter);
        return;
      }
    }
    waiter->Complete(asio::error_code());
  }

  // Wakes every parked waiter with success; any thread. Each resumes through a call posted to its
  // own executor (never inside this call, also when the caller runs on that executor).
  void WakeAll() { Wake(true); }

  // Parked waiters (for tests and counters).
  size_t Size() const {
    std::lock_guard lock(core_->mu);
    size_t n = 0;
    for (const auto& w : core_->waiters) n += w.expired() ? 0 : 1;
    return n;
  }

  // The lock that `ready` runs under in Park; owners hold it while they change what `ready` reads.
  std::mutex& mutex() const { return core_->mu; }

 private:
  template <typename Handler, typename Executor>
  struct Parked final : ParkedWaiter {
    using Work = std::decay_t<decltype(asio::prefer(std::declval<const Executor&>(),
                                                    asio::execution::outstanding_work.tracked))>;
    Parked(Handler h, const Executor& ex)
        : handler(std::move(h)), work(asio::prefer(ex, asio::execution::outstanding_work.tracked)) {}
    void Complete(asio::error_code ec) override {
      if (registry) registry->Remove(*this);
      // The work guard moves into the posted call: the context keeps running until it ran.
      Work ex = std::move(work);
      asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
    Work work;
  };
  struct Core {
    std::mutex mu;
    std::list<std::weak_ptr<ParkedWaiter>> waiters;
  };
  class Cancellation {
   public:
    Cancellation(std::weak_ptr<Core> core, std::weak_ptr<ParkedWaiter> waiter)
        : core_(std::move(core)), waiter_(std::move(waiter)) {}
    void operator()(asio::cancellation_type_t) {
      auto core = core_.lock();
      auto waiter = waiter_.lock();
      if (!core || !waiter) return;
      {
        std::lock_guard lock(core->mu);
        if (!waiter->listed) return;  // woken already
        core->waiters.erase(waiter->pos);
        waiter->listed = false;
      }
      waiter->Complete(asio::error::operation_aborted);
    }

   private:
    std::weak_ptr<Core> core_;
    std::weak_ptr<ParkedWaiter> waiter_;
  };

  void Wake(bool success) {
    std::vector<std::shared_ptr<ParkedWaiter>> woken;
    {
      std::lock_guard lock(core_->mu);
      woken.reserve(core_->waiters.size());
      for (auto& weak : core_->waiters) {
        // One whose context ended is gone (its handler with it).
        if (auto w = weak.lock()) {
          w->listed = false;
          woken.push_back(std::move(w));
        }
      }
      core_->waiters.clear();
    }
    const asio::error_code ec = success ? asio::error_code() : asio::error_code(asio::error::operation_aborted);
    for (auto& w : woken) w->Complete(ec);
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
