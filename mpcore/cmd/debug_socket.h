// The debug command socket: a plain-text TCP socket on the loopback address; one command line
// per connection, one text reply, then the connection closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "mpcore/speedtest/metric_server.h"

namespace mpcore::cmd {

// What the commands read and act on. Every call answers std::nullopt (or nullptr) while its object
// does not exist in this process; the defaults are those of a process that has none of them (the
// main process). Calls come from many connections at once; implementations guard themselves.
class DebugSources {
 public:
  virtual ~DebugSources() = default;
  // The acceleration client's dump of `kind` ("CID", "path", "stream"), filtered by a hexadecimal
  // connection ID when `filter` is not empty.
  virtual std::optional<std::string> InstanceDump(const std::string& kind, const std::string& filter);
  virtual std::optional<std::string> RuleDump();
  // The client's status record as indented JSON.
  virtual std::optional<std::string> InstanceStatus();
  // Stops the client's sessions.
  virtual std::optional<common::Result<void>> StopInstance();
  virtual speedtest::MetricServer* Metric();
  virtual std::optional<std::string> DumpProbeStats();
  virtual std::optional<std::string> DumpCheckerStats();
  // The user-space stack's counters, each with its name.
  virtual std::optional<std::string> StackStats();
  // The metric configuration text (empty when no mode is configured).
  virtual std::string MetricConfig();
  // Starts the profiling endpoint on port 6061 without waiting for its pages to be asked for:
  // success once the endpoint is bound (or already serving), else why it could not be. The
  // default has no endpoint.
  virtual common::Result<void> StartProfiling();
};

struct DebugSocketOptions {
  std::string gatewayList;  // the configured `Server`, for "showConfig" without a client
  std::chrono::milliseconds readTimeout{5000};  // a client that sends no full line by then is dropped
  std::size_t maxLine = 16384;                  // longer lines are refused without a reply
  int maxConnections = 32;                      // more at once are closed at once
};

// Runs one command line (line feeds already removed) and returns the reply text.
std::string HandleDebugCommand(const std::string& line, DebugSources& sources,
                               const std::string& gatewayList);

// The line as it may be logged: a "setAccMetric" event loses its SOCKS credentials.
std::string DebugLineForLog(const std::string& line);

// The eight-line memory report.
std::string DumpMemStats();

// A listening command socket; accepting ends when it is destroyed.
class DebugSocket {
 public:
  ~DebugSocket();
  DebugSocket(const DebugSocket&) = delete;
  DebugSocket& operator=(const DebugSocket&) = delete;

  // Listens on host:port (port 0: any free port) and serves until destroyed.
  [[nodiscard]] static common::Result<std::unique_ptr<DebugSocket>> Listen(
      const std::string& host, int port, std::shared_ptr<DebugSources> sources,
      DebugSocketOptions options);
  int Port() const { return port_; }

  struct State;

 private:
  DebugSocket() = default;
  std::shared_ptr<State> state_;
  std::thread acceptor_;
  int port_ = 0;
};

// Opens the process's command socket on 127.0.0.1:port for the rest of the process; a failure to
// listen is logged and the process goes on without one.
void StartCliSock(int port, std::shared_ptr<DebugSources> sources, DebugSocketOptions options);

}  // namespace mpcore::cmd

namespace mpcore::cmd {

// Sources that pass every call on to a target installed later: a tunnel child's command socket
// opens before the child's objects exist, and the child installs itself once they do. Without a
// target the calls go to `fallback`. SetTarget(nullptr) waits for no call; a target must stay
// valid as long as a call may hold it (the shared pointer keeps it).
class ForwardingDebugSources final : public DebugSources {
 public:
  explicit ForwardingDebugSources(std::shared_ptr<DebugSources> fallback) : fallback_(std::move(fallback)) {}
  void SetTarget(std::shared_ptr<DebugSources> target);

  std::optional<std::string> InstanceDump(const std::string& kind, const std::string& filter) override;
  std::optional<std::string> RuleDump() override;
  std::optional<std::string> InstanceStatus() override;
  std::optional<common::Result<void>> StopInstance() override;
  speedtest::MetricServer* Metric() override;
  std::optional<std::string> DumpProbeStats() override;
  std::optional<std::string> DumpCheckerStats() override;
  std::optional<std::string> StackStats() override;
  std::string MetricConfig() override;
  common::Result<void> StartProfiling() override;

 private:
  std::shared_ptr<DebugSources> Current();
  std::mutex mu_;
  std::shared_ptr<DebugSources> fallback_;
  std::shared_ptr<DebugSources> target_;
};

}  // namespace mpcore::cmd
