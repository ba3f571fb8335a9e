// The path metric service as other parts of a tunnel child hold it (MetricServer), the sink it
// reports its outcomes to (AccNotifyService), and the records that pass between them. Modes are
// the acceleration mode numbers: Global 0, Bonding 1, Redundant 2, FastSwitching 3, Direct 100,
// T2ACC 101.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mpcore/speedtest/acc_notify.h"
#include "mpcore/speedtest/checker/observers.h"
#include "mpcore/speedtest/msg_handler.h"

namespace mpcore::speedtest {

struct MetricAccEvent {
  int Mode = 0;
  bool Status = false;  // true: the mode is now on
  int NetworkType = 0;
  bool EnableSocksProxy = false;
  std::string SocksProxyServer;  // host:port
  std::string SocksUser;         // credential: never logged
  std::string SocksPass;         // credential: never logged
};

struct MetricPhyEvent {
  bool IsMaster = false;
  std::string IfName;
  bool Status = false;  // true: up
  std::string Ip;
  int NetworkType = 0;
};

// The running totals of one probed path, in milliseconds.
using checker::ReportSummaryStats;

// The metric service as the local control service, the debug command socket and the child's
// start-up use it. Every call may come from any thread; none waits on the service's tasks.
class MetricServer {
 public:
  virtual ~MetricServer() = default;
  virtual std::map<std::string, ReportSummaryStats> GetMetricSummary(const std::string& mode) = 0;
  virtual bool IsRunning() = 0;
  // Queue an event for the event loop without waiting; a full queue drops it with a warning.
  virtual void SentMetricAccEvent(const MetricAccEvent& event) = 0;
  virtual void SentMetricPhyEvent(const MetricPhyEvent& event) = 0;
  virtual void SetProbeAddrs(const std::vector<std::string>& addrs) = 0;
  virtual void SetT2AccProbeAddr(const std::string& addr) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Registers one mode, or with an empty name every mode of the speed-mode rules.
  virtual void UpdateAccMode(const std::string& mode) = 0;
  // The debug command socket's two text dumps; empty when there is nothing to show.
  virtual std::string DumpProbeStats() { return {}; }
  // The probe address the first connection chose since the probe addresses were last set; empty
  // while none has chosen.
  virtual std::string GetBestProbeAddr() { return {}; }
  virtual std::string DumpCheckerStats() { return {}; }
  // Registers every mode of the speed-mode rules, then queues an up event for each registered
  // mode (its number; -1 for a name without one). Nothing of the daemon calls it.
  virtual void StartAccProbe() {}
};

// The sink of the metric service's outcomes. Called from the service's tasks, several at once;
// an implementation never waits.
class AccNotifyService {
 public:
  virtual ~AccNotifyService() = default;
  virtual void NotifyBestProbeAddr(const BestProbeAddrEvent& event) = 0;
  virtual void NotifyDisableAcc(const DisableAccEvent& event) = 0;
  virtual void NotifyEnableAcc(const EnableAccEvent& event) = 0;
  virtual void NotifyMetricOutput(const MetricOutput& output) = 0;
  virtual void NotifyStatus(int code, const std::string& message) = 0;
};

}  // namespace mpcore::speedtest
