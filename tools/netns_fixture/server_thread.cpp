/*
 * Runs a server's loop on its own thread: Start blocks until the loop has reported its port or an
 * error, and Stop wakes it through the eventfd and joins it.
 */
#include "tools/netns_fixture/server_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <future>

#include "tools/netns_fixture/netns.h"

namespace tools::netns {

common::Result<uint16_t> ServerThread::Start(const std::string& netns, Body body) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return common::Fail("eventfd failed");
  std::promise<common::Result<uint16_t>> ready;
  auto fut = ready.get_future();
  thread_ = std::thread([this, &ready, &netns, body = std::move(body)] {
    if (!netns.empty()) {
      if (auto r = EnterNamespace(netns); !r) {
        ready.set_value(common::Fail(r.error()));
        return;
      }
    }
    body(stop_fd_, [&ready](common::Result<uint16_t> port) { ready.set_value(std::move(port)); });
  });
  return fut.get();
}

void ServerThread::Stop() {
  const uint64_t one = 1;
  if (stop_fd_ >= 0) [[maybe_unused]]
    ssize_t n = ::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // Closed only after the join, as the body polls this descriptor. The -1 lets a later Stop, such
  // as the destructor's, do nothing.
  if (stop_fd_ >= 0) ::close(stop_fd_);
  stop_fd_ = -1;
}

}  // namespace tools::netns
