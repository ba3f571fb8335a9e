// A monitoring sink for tests: an HTTP server that records the JSON bodies POSTed to "/collect"
// and answers each with a scripted status. Serves on its own thread, optionally inside a network
// namespace, until destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace tools::monitorsink {

struct Options {
  std::string netns;
  std::string bind_ip = "127.0.0.1";
  int port = 0;  // 0: chosen by the system
  int status = 200;
};

class MonitorSink {
 public:
  virtual ~MonitorSink() = default;
  virtual uint16_t port() const = 0;
  virtual std::vector<std::string> Bodies() const = 0;
  // Waits until `n` bodies arrived; false after `limit`.
  virtual bool WaitBodies(size_t n, std::chrono::milliseconds limit) = 0;
};

[[nodiscard]] common::Result<std::unique_ptr<MonitorSink>> StartMonitorSink(const Options& options);

}  // namespace tools::monitorsink
