// The second-tier checker: running totals of the second-tier probes, one set for the
// accelerated paths (Bonding, Redundant and FastSwitching together) and one for the master
// interface. It decides nothing. Its own lock lets the service clear the totals and the
// summaries read them while the checker task feeds samples.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "mpcore/speedtest/checker/observers.h"
#include "mpcore/speedtest/config/metric_config.h"
#include "mpcore/speedtest/msg_handler.h"

namespace mpcore::speedtest {

class T2AccModeChecker {
 public:
  // The settings of "T2ACC" (the store's fallback values); only DetectTimeout is used.
  explicit T2AccModeChecker(const config::MetricConfigStore& store, checker::Bounds bounds = {});

  // A Direct sample of the master goes to the master totals, other interfaces' are dropped;
  // a mode sample to the accelerated totals; any other mode is refused (false). A sample flagged
  // lost counts as lost whatever this checker's limit.
  bool HandleSample(const RTTStats& s, const std::string& master_if);
  // Both totals start again from zero with new, empty medians.
  void ClearStats();
  // "T2ACC" with the accelerated totals and "master" with the master's.
  std::map<std::string, checker::MsgSummaryStats> GetMetricSummary() const;

  const std::string Mode = "T2ACC";

 private:
  checker::Bounds bounds_;
  mutable std::mutex mu_;
  checker::T2AccObserver acc_;
  checker::T2PhyObserver master_;
};

}  // namespace mpcore::speedtest
