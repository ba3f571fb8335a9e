// The Direct checker's judgement: the master interface's quic and primary windows, judged
// against the enable thresholds of each acceleration mode that is off, and the enable requests
// that follow. The timers and the queue of samples belong to the task that drives it; this core
// takes the current time as an argument.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "mpcore/speedtest/acc_notify.h"
#include "mpcore/speedtest/checker/observers.h"
#include "mpcore/speedtest/config/metric_config.h"
#include "mpcore/speedtest/msg_handler.h"

namespace mpcore::speedtest {

// The verdict of one window test.
struct EnableVerdict {
  bool fires = false;
  int code = 0;
  std::string reason;
  bool operator==(const EnableVerdict&) const = default;
};

// A registered acceleration mode as the checker sees it.
struct AccModeState {
  std::string name;
  bool enabled = false;
  TimePoint changed_at{};  // last switched on or off, or registered
};

class PhysicalChecker {
 public:
  // `direct` is the Direct check settings, read once; `store` gives each mode's thresholds at
  // every test.
  PhysicalChecker(const config::MetricConfigStore& store, checker::Bounds bounds = {});

  // One sample: the master's goes into its windows and totals; another interface's into its
  // totals only. Samples of another mode are dropped (false).
  bool HandleSample(const RTTStats& s, const std::string& master_if, checker::WallTime now);

  // Quic (1) or primary (2) window test for mode `mode`, last changed at `changed_at`.
  EnableVerdict CheckIfEnableAcc(int kind, TimePoint changed_at, const std::string& mode, TimePoint now);

  // One pass over the registered modes: every disabled Bonding, Redundant or FastSwitching mode
  // that fires gives an enable request to `sink` (when given). Returns the requests.
  std::vector<EnableAccEvent> EnableAccPass(int kind, const std::vector<AccModeState>& modes,
                                            const std::string& metric_events, TimePoint now,
                                            AccNotifySink* sink);

  // Empties the master's windows (the results stay).
  void ResetCheckWindow();

  // "master" and every other interface's name with their running totals.
  std::map<std::string, checker::MsgSummaryStats> GetMetricSummary() const;

  // "\tMaster:{QuicWindow:{...} PrimaryWindow:{...}}\n", then one such line per other interface
  // under its name.
  std::string DumpWindows() const;

  const checker::PhysicalObserver& master() const { return master_; }
  double IQRAlpha = 0;

 private:
  const config::MetricConfigStore& store_;
  const config::MsgCheckConfig direct_;
  checker::Bounds bounds_;
  checker::PhysicalObserver master_;
  std::map<std::string, checker::PhysicalObserver> others_;
};

}  // namespace mpcore::speedtest
