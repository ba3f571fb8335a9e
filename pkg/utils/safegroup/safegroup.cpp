/*
 * Runs tasks on their own threads and turns a thrown exception into an ordinary error. Spawn wraps
 * a task, Record keeps the first error and triggers cancel, and Wait joins the threads and
 * reports. The mutex guards the thread list and the error, and is released before cancel or a
 * join.
 */
#include "pkg/utils/safegroup/safegroup.h"

#include <exception>
#include <string>
#include <typeinfo>

namespace pkg::utils::safegroup {

// Wait calls cancel again here, so cancel must tolerate repeated calls and whatever it uses must
// outlive the group.
Group::~Group() { (void)Wait(); }

void Group::Record(common::Error e) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(e);
    cancel = cancel_;
  }
  // Called without the lock, so cancel may itself use Spawn.
  if (cancel) cancel();
}

void Group::Spawn(std::function<common::Result<void>()> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    common::Result<void> r;
    try {
      r = task();
    } catch (const std::exception& e) {
      r = common::Fail(std::string("recover panic: ") + e.what() + "; stack: task of " + typeid(e).name());
    } catch (...) {
      r = common::Fail("recover panic: unknown exception; stack: task");
    }
    if (!r) Record(r.error());
  });
}

common::Result<void> Group::Wait() {
  // Joining happens outside the lock, because a running task may need it for Record or Spawn. The
  // loop repeats until no thread was added meanwhile.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  std::function<void()> cancel;
  std::optional<common::Error> err;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
    err = err_;
  }
  if (cancel) cancel();
  // The error is copied, not cleared, so a later Wait returns it again.
  if (err) return std::unexpected(*err);
  return {};
}

}  // namespace pkg::utils::safegroup
