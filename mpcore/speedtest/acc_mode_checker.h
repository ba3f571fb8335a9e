// The checker of one accelerated mode (Bonding, FastSwitching or Redundant): it compares the
// mode's accelerated path with the master interface per sample, per primary window and per
// secondary window, and asks for the mode to be switched off. The timers and the sample queue
// belong to the task that drives it; this core is fed samples, ticks and resets.
//
// Its own lock lets the service's event task clear the statistics and the summaries read them
// while the checker task runs; requests and report lines leave after the lock is released.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mpcore/speedtest/acc_notify.h"
#include "mpcore/speedtest/checker/observers.h"
#include "mpcore/speedtest/config/metric_config.h"
#include "mpcore/speedtest/msg_handler.h"

namespace mpcore::speedtest {

struct DisableVerdict {
  bool fires = false;
  int code = 0;
  std::string reason;
  bool operator==(const DisableVerdict&) const = default;
};

// RFC 3339 text of a wall-clock instant in UTC with up to nine fractional digits.
std::string Rfc3339Nano(checker::WallTime t);

class AccModeChecker {
 public:
  // `mode` is "Bonding", "FastSwitching" or "Redundant"; its settings are read from `store` now
  // and kept, except the enhanced-checks flag, read at every test it gates.
  AccModeChecker(std::string mode, const config::MetricConfigStore& store, AccNotifySink* notify,
                 ReportSink* reports, checker::Bounds bounds = {});

  // One sample; the accelerated path's are followed by the per-sample tests. False when the
  // sample's mode is neither "Direct" nor this checker's.
  bool HandleSample(const RTTStats& s, const std::string& master_if, checker::WallTime now);
  void OnPrimaryTick(const std::string& master_if, bool mode_enabled);
  void OnSecondaryTick(const std::string& master_if, bool mode_enabled);
  // Streaks and the windows of the accelerated path and the master start again; the next tick
  // of each window only clears its skip mark.
  void OnReset();
  // When the mode is switched on or off.
  void ClearStats();

  std::string ReportCheckWindowRTT() const;
  // The mode's section of the checker dump: "<mode>:\n", the accelerated path's and the
  // interfaces' window averages (and streaks), then an empty line.
  std::string DumpWindows() const;
  std::map<std::string, checker::MsgSummaryStats> GetMetricSummary() const;

  const std::string Mode;

 private:
  struct Request {
    DisableAccEvent event;
    std::string report;
  };
  DisableVerdict CheckLossDetect() const;
  DisableVerdict CheckMaxRTTDetect() const;
  bool IfSlavePhyCheckAllLoss() const;
  void ResetSlavePrimary();
  std::string RttDataLocked() const;
  Request Mandatory(int code, const std::string& reason) const;
  Request Optional(const std::string& reason) const;
  void Send(std::vector<Request> requests);
  bool Enhanced() const { return store_.GetIsEnhancedVersion(); }

  const config::MetricConfigStore& store_;
  const config::MetricUserConfig cfg_;
  AccNotifySink* const notify_;
  ReportSink* const reports_;
  const checker::Bounds bounds_;
  const int mode_number_;
  mutable std::mutex mu_;
  checker::AccObserver acc_;
  checker::PhyObserver master_;
  std::map<std::string, checker::PhyObserver> slaves_;
  bool skip_primary_ = false;
  bool skip_secondary_ = false;
};

}  // namespace mpcore::speedtest
