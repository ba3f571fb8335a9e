/*
 * Sorts second-tier samples by mode into two running totals and hands out their summaries.
 * Feeding, clearing and reading all take the same lock, so they may come from different threads.
 */
#include "mpcore/speedtest/t2acc_checker.h"

#include "common/log.h"
#include "common/text.h"

namespace mpcore::speedtest {

T2AccModeChecker::T2AccModeChecker(const config::MetricConfigStore& store, checker::Bounds bounds)
    : bounds_(bounds),
      acc_(store.GetUserConfig("T2ACC").CheckCfg, bounds),
      master_(store.GetUserConfig("T2ACC").CheckCfg, bounds) {}

bool T2AccModeChecker::HandleSample(const RTTStats& s, const std::string& master_if) {
  const checker::Sample sample{s.RTT, s.Lost};
  std::lock_guard lock(mu_);
  if (s.Mode == "Direct") {
    // With no master known, or a sample from another interface, nothing is counted, yet the result
    // is still true: false is kept for unknown modes.
    if (!master_if.empty() && s.Name == master_if) master_.HandleEvent(sample);
    return true;
  }
  if (s.Mode == "Bonding" || s.Mode == "Redundant" || s.Mode == "FastSwitching") {
    acc_.HandleEvent(sample);
    return true;
  }
  LOG_ERROR("[Metric] T2ACCModeChecker rcv invalid event: {{Mode:{} Name:{} RTT:{}}}", s.Mode, s.Name,
            common::FormatDuration(s.RTT));
  return false;
}

void T2AccModeChecker::ClearStats() {
  std::lock_guard lock(mu_);
  // Only the totals are replaced; the observers themselves stay.
  acc_.TotalStats = checker::NewTotals(bounds_);
  master_.TotalStats = checker::NewTotals(bounds_);
}

std::map<std::string, checker::MsgSummaryStats> T2AccModeChecker::GetMetricSummary() const {
  // Both summaries are copied under one hold of the lock, so a clear cannot fall between them.
  std::lock_guard lock(mu_);
  return {{Mode, acc_.TotalStats.Summary}, {"master", master_.TotalStats.Summary}};
}

}  // namespace mpcore::speedtest
