// The thread of a test server (dnsfake, udpreflector): it runs the server's loop, inside a
// network namespace when one is named, and is stopped through an eventfd the loop polls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "common/error.h"

namespace tools::netns {

class ServerThread {
 public:
  // Reports the bound port, or why the server could not start. Called exactly once by a body.
  using Ready = std::function<void(common::Result<uint16_t>)>;
  // Opens the server's sockets, calls `ready`, and on success serves until `stop_fd` becomes
  // readable, then closes its sockets and returns. On failure it calls `ready` with the error
  // and returns at once.
  using Body = std::function<void(int stop_fd, const Ready& ready)>;

  ServerThread() = default;
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  ~ServerThread() { Stop(); }

  // Starts `body` on a new thread after entering `netns` (none when empty) and waits until the
  // body calls `ready`. Returns the port it reported, or the error of the namespace or the body.
  // Call once.
  [[nodiscard]] common::Result<uint16_t> Start(const std::string& netns, Body body);

  // Signals the body to stop and joins the thread. Safe to call more than once and before Start.
  void Stop();

 private:
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace tools::netns
