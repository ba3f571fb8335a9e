/*
 * Keeps one cancellation in two forms: a flag under a mutex, with a condition variable for
 * sleeping threads, and an eventfd for pollers. The first Cancel sets both, and nothing here
 * resets either.
 */
#include "mpcore/utils/cancel_context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace mpcore::utils {

CancelContext::CancelContext() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (event_fd_ < 0) std::abort();
}

CancelContext::~CancelContext() { ::close(event_fd_); }

void CancelContext::Cancel() {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
  }
  const uint64_t one = 1;
  // Nothing here reads the counter back, so one write leaves the descriptor readable for later
  // polls too.
  [[maybe_unused]] ssize_t n = ::write(event_fd_, &one, sizeof one);
  cv_.notify_all();
}

bool CancelContext::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool CancelContext::WaitUntil(SteadyTime deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return cancelled_; });
}

void CancelContext::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return cancelled_; });
}

}  // namespace mpcore::utils
