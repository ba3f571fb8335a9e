/*
 * Turns round-trip samples of Direct interfaces into requests to enable acceleration modes.
 * HandleSample feeds the windows and totals, and EnableAccPass later asks CheckIfEnableAcc about
 * each eligible mode that is off, collecting the verdicts that fire. Window results are stored in
 * master_ and shared by all modes, while the thresholds come from the store for each mode. No lock
 * is taken here, so the driving task must not let calls overlap.
 */
#include "mpcore/speedtest/physical_checker.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"

namespace mpcore::speedtest {

using common::FormatDuration;
using common::FormatFloat;

// master_ is built from direct_, so direct_ has to stay declared before it in the class.
PhysicalChecker::PhysicalChecker(const config::MetricConfigStore& store, checker::Bounds bounds)
    : store_(store), direct_(store.GetMsgCheckConfig("Direct")), bounds_(bounds), master_(direct_, bounds) {
  IQRAlpha = direct_.IQRAlpha;
}

bool PhysicalChecker::HandleSample(const RTTStats& s, const std::string& master_if, checker::WallTime now) {
  if (s.Mode != "Direct") {
    LOG_ERROR("[Metric] DirectModeChecker rcv invalid event: {{Mode:{} Name:{} RTT:{}}}", s.Mode, s.Name,
              FormatDuration(s.RTT));
    return false;
  }
  const checker::Sample sample{s.RTT, s.Lost};
  // With an empty master_if no sample reaches the windows; each goes to the totals of its own
  // interface, whose observer is created at its first sample.
  if (!master_if.empty() && s.Name == master_if) {
    master_.HandleEvent(sample, now);
    return true;
  }
  auto it = others_.find(s.Name);
  if (it == others_.end()) it = others_.emplace(s.Name, checker::PhysicalObserver(direct_, bounds_)).first;
  it->second.UpdateTotalsOnly(sample);
  return true;
}

EnableVerdict PhysicalChecker::CheckIfEnableAcc(int kind, TimePoint changed_at, const std::string& mode,
                                                TimePoint now) {
  const config::EnableAccConfig en = store_.GetEnableAccConfig(mode);
  if (kind == 1) {
    if (now - changed_at < direct_.QuicDetectTime) return {};
    // The first mode to get here turns the collected samples into a result and clears them; later
    // modes in the same pass find the window empty and are judged by that stored result. An empty
    // window keeps the previous result.
    if (!master_.QuicWndCheck.empty()) {
      master_.QuicWndResult = checker::CalcPhyMetricParams(master_.QuicWndCheck, direct_.DetectTimeout);
      master_.QuicWndCheck.clear();
    }
    const auto& r = master_.QuicWndResult;
    // The comparison is strict, so an average equal to the threshold does not fire.
    if (!en.DisableQuicWndDetect && r.AvgRTT > en.QuicRTT)
      return {true, 1, fmt::format("RTT {} over {} in quic window", FormatDuration(r.AvgRTT), FormatDuration(en.QuicRTT))};
    return {};
  }
  if (kind != 2) return {};
  if (now - changed_at < direct_.PrimaryDetectTime) return {};
  if (!master_.PrimaryWndCheck.empty()) {
    master_.PrimaryWndResult = checker::CalcPhyMetricParams(master_.PrimaryWndCheck, direct_.DetectTimeout);
    master_.PrimaryWndCheck.clear();
  }
  const auto& r = master_.PrimaryWndResult;
  // The tests run in the order RTT, loss, jitter and the first to fire decides the code. If both
  // RTT and loss are over their limits, the verdict is code 1 and the loss goes unmentioned,
  // unless DisableAvgRTTDetect is set.
  if (!en.DisableAvgRTTDetect && r.AvgRTT > en.AvgRTT)
    return {true, 1, fmt::format("RTT {} over {} in primary window", FormatDuration(r.AvgRTT), FormatDuration(en.AvgRTT))};
  if (!en.DisableLossDetect && r.LossRate > en.LossRate)
    return {true, 2, fmt::format("Loss {} over {} in primary window", FormatFloat(r.LossRate), FormatFloat(en.LossRate))};
  if (!en.DisableJitterDetect && r.JitterRTT > en.JitterRTT)
    return {true, 3,
            fmt::format("Jitter {} over {} in primary window", FormatDuration(r.JitterRTT), FormatDuration(en.JitterRTT))};
  return {};
}

std::vector<EnableAccEvent> PhysicalChecker::EnableAccPass(int kind, const std::vector<AccModeState>& modes,
                                                           const std::string& metric_events, TimePoint now,
                                                           AccNotifySink* sink) {
  std::vector<EnableAccEvent> out;
  for (const auto& m : modes) {
    if (m.enabled) continue;
    // Other modes are skipped before the check, so they never use up a window.
    if (m.name != "Bonding" && m.name != "Redundant" && m.name != "FastSwitching") continue;
    EnableVerdict v = CheckIfEnableAcc(kind, m.changed_at, m.name, now);
    if (!v.fires) continue;
    LOG_WARN("[Metric] Notify Enable {}, Code:{} Reason:{}, MetricEvent:{}", m.name, v.code, v.reason, metric_events);
    EnableAccEvent e{config::ModeNumber(m.name), false, v.code, v.reason, metric_events};
    // The sink has to see the event before the move below empties its strings.
    if (sink) sink->NotifyEnableAcc(e);
    out.push_back(std::move(e));
  }
  return out;
}

// Only the samples go, so until new ones arrive CheckIfEnableAcc keeps judging by the last
// results.
void PhysicalChecker::ResetCheckWindow() {
  master_.QuicWndCheck.clear();
  master_.PrimaryWndCheck.clear();
}

std::map<std::string, checker::MsgSummaryStats> PhysicalChecker::GetMetricSummary() const {
  std::map<std::string, checker::MsgSummaryStats> out;
  out["master"] = master_.TotalStats.Summary;
  for (const auto& [name, o] : others_) out[name] = o.TotalStats.Summary;
  return out;
}

namespace {

std::string WindowText(const checker::PhyMetricParams& p) {
  return common::RecordText()
      .Field("LossRate", common::FormatFloat(p.LossRate))
      .Field("AvgRTT", common::FormatDuration(p.AvgRTT))
      .Field("JitterRTT", common::FormatDuration(p.JitterRTT))
      .Field("SRTT", common::FormatDuration(p.SRTT))
      .Field("MdevRTT", common::FormatDuration(p.MdevRTT))
      .PlusV();
}

// The closing brace ends the "{" that DumpWindows writes after the interface name, so the two must
// change together.
std::string ObserverWindows(const checker::PhysicalObserver& o) {
  return "QuicWindow:" + WindowText(o.QuicWndResult) + " PrimaryWindow:" + WindowText(o.PrimaryWndResult) + "}\n";
}

}  // namespace

std::string PhysicalChecker::DumpWindows() const {
  std::string out = "\tMaster:{" + ObserverWindows(master_);
  for (const auto& [name, o] : others_) out += "\t" + name + ":{" + ObserverWindows(o);
  return out;
}

}  // namespace mpcore::speedtest
