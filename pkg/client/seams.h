// What the supervisor and the start-up need of components that live elsewhere (the callback
// component and its metric pumps, business routes, WireGuard tunnels, the speed-mode rule store,
// the local control link, policy routing, the controller stream and the system check). Each is a
// narrow interface; Null* implementations stand in until the component is wired in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "pkg/model/models.h"

namespace pkg::client {

// How long a producer without a deadline of its own waits for room in an event queue.
inline constexpr std::chrono::milliseconds kEventQueueWait{2000};

// An event handed to the callback component, as its producer may wait for it.
struct QueuedEvent {
  enum class State { kNothingToWait, kQueued, kDropped };
  State state = State::kNothingToWait;
  int queue = 0;     // which queue (the component's own numbering)
  uint64_t seq = 0;  // its number in that queue
};

// The callback component as the supervisor uses it.
class CallbackInterface {
 public:
  virtual ~CallbackInterface() = default;
  // The customer callback record; an error when the file exists but cannot be read.
  [[nodiscard]] virtual common::Result<model::Callback> GetCallback() = 0;
  // Queue an event, waiting at most `wait` for room (then it is dropped with a log line).
  virtual QueuedEvent SetAccEvent(const model::MetricAccEvent& e, std::chrono::milliseconds wait) = 0;
  virtual QueuedEvent SetPhyEvent(const model::MetricPhyEvent& e, std::chrono::milliseconds wait) = 0;
  [[nodiscard]] virtual common::Result<void> SetMetricProbeAddrs(const std::vector<std::string>& addrs) = 0;
  // Waits until the queued event has been handled (applied, or given up after its last try):
  // true at once when there is nothing to wait for, false when it was dropped or `limit`
  // passed first.
  virtual bool WaitFinished(const QueuedEvent& e, std::chrono::milliseconds limit) = 0;
  // Whether the running core has its metric service: without it events are not queued (they
  // could only fail), and waiting for them is nothing to wait for.
  virtual void SetMetricServiceRunning(bool running) = 0;
};

// Business routes (iptables chains and the stored route list).
class BizRouteService {
 public:
  virtual ~BizRouteService() = default;
  [[nodiscard]] virtual common::Result<void> AddBizRoute() = 0;
  [[nodiscard]] virtual common::Result<void> DelBizRouteAll() = 0;
  [[nodiscard]] virtual common::Result<void> AddBizRouteConf(const std::vector<model::BusinessRoute>& r) = 0;
  [[nodiscard]] virtual common::Result<void> DelBizRouteConf(const std::vector<model::BusinessRoute>& r) = 0;
};

class WireGuardService {
 public:
  virtual ~WireGuardService() = default;
  virtual void DeleteAllWireguardIntf() = 0;
};

class SpeedModeRuleSource {
 public:
  virtual ~SpeedModeRuleSource() = default;
  virtual std::vector<model::SpeedModeRule> GetSpeedModeRuleList() = 0;
};

// The policy-route manager as the configuration update uses it.
class PolicyRouteService {
 public:
  virtual ~PolicyRouteService() = default;
  virtual bool Enabled() = 0;
  [[nodiscard]] virtual common::Result<void> DeletePolicyRouteForIfs(const std::string& ifname) = 0;
  virtual void AddIfRuleWithRetry(const std::string& ifname) = 0;
};

// Stand-ins: a callback component that reads the callback file and drops events, and components
// that do nothing.
class FileCallback final : public CallbackInterface {
 public:
  explicit FileCallback(std::string callback_file) : file_(std::move(callback_file)) {}
  common::Result<model::Callback> GetCallback() override;
  QueuedEvent SetAccEvent(const model::MetricAccEvent&, std::chrono::milliseconds) override { return {}; }
  QueuedEvent SetPhyEvent(const model::MetricPhyEvent&, std::chrono::milliseconds) override { return {}; }
  common::Result<void> SetMetricProbeAddrs(const std::vector<std::string>&) override { return {}; }
  bool WaitFinished(const QueuedEvent&, std::chrono::milliseconds) override { return true; }
  void SetMetricServiceRunning(bool) override {}

 private:
  std::string file_;
};

class NullBizRoutes final : public BizRouteService {
 public:
  common::Result<void> AddBizRoute() override { return {}; }
  common::Result<void> DelBizRouteAll() override { return {}; }
  common::Result<void> AddBizRouteConf(const std::vector<model::BusinessRoute>&) override { return {}; }
  common::Result<void> DelBizRouteConf(const std::vector<model::BusinessRoute>&) override { return {}; }
};

class NullWireGuard final : public WireGuardService {
 public:
  void DeleteAllWireguardIntf() override {}
};

class NullRuleSource final : public SpeedModeRuleSource {
 public:
  std::vector<model::SpeedModeRule> GetSpeedModeRuleList() override { return {}; }
};

class NullPolicyRoutes final : public PolicyRouteService {
 public:
  bool Enabled() override { return false; }
  common::Result<void> DeletePolicyRouteForIfs(const std::string&) override { return {}; }
  void AddIfRuleWithRetry(const std::string&) override {}
};

}  // namespace pkg::client
