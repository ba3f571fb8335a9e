// The control socket of a running emulator: a Unix stream socket (mode 0600) that takes one
// command line per connection and answers with the Controller's reply, then closes. The client
// side sends one line and returns the reply.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "tools/linkemu/controller.h"

namespace linkemu {

class ControlServer {
 public:
  static constexpr size_t kMaxLineBytes = 4096;

  // Listens on `path`. Fails when another process serves that path; a stale socket file is
  // replaced.
  [[nodiscard]] static common::Result<std::unique_ptr<ControlServer>> Listen(const std::string& path,
                                                                             Controller& controller);
  ~ControlServer();  // closes the socket and removes its file

  // Serves requests one by one until Stop(); a client that sends nothing is dropped after a
  // second, a line longer than kMaxLineBytes is refused.
  void Run();
  void Stop();

 private:
  ControlServer(std::string path, Controller& controller) : path_(std::move(path)), controller_(controller) {}
  void Serve(int fd);

  std::string path_;
  Controller& controller_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
};

// Sends `line` to the emulator at `path` and returns its reply ("ok\n..." or "error: ...\n").
// Fails when the socket cannot be reached or no reply comes within `limit`.
[[nodiscard]] common::Result<std::string> SendControl(
    const std::string& path, const std::string& line,
    std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace linkemu
