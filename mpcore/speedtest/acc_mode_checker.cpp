/*
 * Judges one acceleration mode against the direct links and asks for it to be disabled when it
 * does worse. HandleSample sorts each measurement into the observer for the accelerated path, the
 * master link or one of the slave links, and checks for runs of loss or slow replies at once. The
 * primary and secondary ticks compare window averages instead. All of them work under mu_, collect
 * their requests in a local list and pass it to Send after the lock is released. OnReset empties
 * the windows and makes the next tick of each kind do nothing.
 */
#include "mpcore/speedtest/acc_mode_checker.h"

#include <fmt/format.h>

#include <ctime>

#include "common/json_text.h"
#include "common/log.h"
#include "common/text.h"

namespace mpcore::speedtest {
namespace {

using common::FormatDuration;
using common::FormatFloat;

std::string CheckerName(const std::string& mode) { return mode + "ModeChecker"; }
std::string LowerFirst(std::string s) {
  // The cast matters: tolower is undefined for negative char values. Only the first letter
  // changes, so "FastSwitching" becomes "fastSwitching".
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Truncates toward zero: 5 ticks times 1.5 gives 7. A small duration or factor can therefore yield
// 0.
Duration Scale(Duration d, double factor) { return Duration(int64_t(double(d.count()) * factor)); }

// An absent window becomes null and an empty one [], so a reader can tell the two apart.
common::OrderedJson WindowJson(const std::optional<checker::Window>& w) {
  if (!w) return nullptr;
  common::OrderedJson a = common::OrderedJson::array();
  for (const auto& r : *w) {
    common::OrderedJson o;
    o["Time"] = Rfc3339Nano(r.Time);
    o["RTT"] = r.RTT.count();
    a.push_back(std::move(o));
  }
  return a;
}

}  // namespace

// Formats UTC time with as many fraction digits as needed, and none for a whole second.
std::string Rfc3339Nano(checker::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ns, 0
  // s and -1 become -1 s and 999999999, printed as 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = std::time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5 ms is "005000000", trimmed to ".005". As
    // frac is not 0, at least one digit survives the trimming.
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

// The parameter is moved into Mode first, so the later initialisers read the member; Mode must
// stay declared before them. Either sink may be null, and Send then skips it.
AccModeChecker::AccModeChecker(std::string mode, const config::MetricConfigStore& store, AccNotifySink* notify,
                               ReportSink* reports, checker::Bounds bounds)
    : Mode(std::move(mode)),
      store_(store),
      cfg_(store.GetUserConfig(Mode)),
      notify_(notify),
      reports_(reports),
      bounds_(bounds),
      mode_number_(config::ModeNumber(Mode)),
      acc_(cfg_.CheckCfg, cfg_.DisableAcc, bounds),
      master_(cfg_.CheckCfg, bounds) {
  LOG_INFO("[Metric] {} start", CheckerName(Mode));
}

// Fires only while the master link still receives, so a general outage is not blamed on
// acceleration. With a limit of 5, five lost accelerated samples and only four received on the
// master give no verdict.
DisableVerdict AccModeChecker::CheckLossDetect() const {
  const uint32_t n = cfg_.DisableAcc.LossCount;
  if (acc_.LossCount >= n && master_.RxCount >= n)
    return {true, -6, fmt::format("Continuous Packet Loss {}", acc_.LossCount)};
  return {};
}

// The master must be at least two below the limit. With a limit of 3, three slow accelerated
// samples fire if the master has 0 or 1, but not if it has 2.
DisableVerdict AccModeChecker::CheckMaxRTTDetect() const {
  const uint32_t n = cfg_.DisableAcc.MaxRTTCount;
  if (acc_.OverMaxRTTCount >= n && master_.OverMaxRTTCount < uint32_t(n - 1))
    return {true, -7, fmt::format("Continuous Abnormal RTT {}", acc_.OverMaxRTTCount)};
  return {};
}

// True only if there is at least one slave, each has samples in its primary window, and none of
// those is below DetectTimeout. One quicker sample or one empty window is enough for false.
bool AccModeChecker::IfSlavePhyCheckAllLoss() const {
  if (slaves_.empty()) return false;
  for (const auto& [name, s] : slaves_) {
    if (s.PrimaryWndCheck.empty()) return false;
    for (const auto& r : s.PrimaryWndCheck)
      if (r.RTT < cfg_.CheckCfg.DetectTimeout) return false;
  }
  return true;
}

// Keeps the finished window for RttDataLocked and starts a new one. The explicit assignment is
// needed because a moved-from window has no guaranteed content. Run it after
// IfSlavePhyCheckAllLoss, which reads the same windows.
void AccModeChecker::ResetSlavePrimary() {
  for (auto& [name, s] : slaves_) {
    s.ReportPrimaryWndData = std::move(s.PrimaryWndCheck);
    s.PrimaryWndCheck = checker::Window{};
  }
}

// The caller must hold mu_. Going through a std::map puts the keys in byte order, since
// OrderedJson by itself keeps insertion order.
std::string AccModeChecker::RttDataLocked() const {
  std::map<std::string, common::OrderedJson> keyed;
  keyed[Mode] = WindowJson(acc_.ReportPrimaryWndData);
  keyed["master"] = WindowJson(master_.ReportPrimaryWndData);
  for (const auto& [name, s] : slaves_) keyed[name] = WindowJson(s.ReportPrimaryWndData);
  common::OrderedJson o = common::OrderedJson::object();
  for (auto& [k, v] : keyed) o[k] = std::move(v);
  return common::DumpCompact(o, false);
}

// The locking entry for outside callers. Mandatory runs with mu_ already held and so calls
// RttDataLocked directly.
std::string AccModeChecker::ReportCheckWindowRTT() const {
  std::lock_guard lock(mu_);
  return RttDataLocked();
}

// Needs mu_ held. The report adds the window data to the reason, whereas Optional reports the bare
// reason with the flag false and code 2.
AccModeChecker::Request AccModeChecker::Mandatory(int code, const std::string& reason) const {
  LOG_WARN("[Metric] Notify Disable {}, Reason: {}", Mode, reason);
  return {{mode_number_, true, code, reason}, fmt::format("Reason:{} RTT Data:{}", reason, RttDataLocked())};
}

AccModeChecker::Request AccModeChecker::Optional(const std::string& reason) const {
  LOG_WARN("[Metric] Notify Disable {}, Reason: {}", Mode, reason);
  return {{mode_number_, false, 2, reason}, reason};
}

// Call it without mu_, so that a slow sink, or one that calls back into the checker, does not
// block on the lock. A refused report is only logged; the disable event is still sent.
void AccModeChecker::Send(std::vector<Request> requests) {
  for (auto& r : requests) {
    if (reports_ && !reports_->Offer(r.report)) LOG_WARN("[Metric] Report telvane chan is full,drop msg: {}", r.report);
    if (notify_) notify_->NotifyDisableAcc(r.event);
  }
}

// Returns false only for a sample of some other mode. Direct samples just feed their observer; a
// verdict is sought only after an accelerated sample, when the counters of both paths can be
// compared.
bool AccModeChecker::HandleSample(const RTTStats& s, const std::string& master_if, checker::WallTime now) {
  std::vector<Request> out;
  {
    std::lock_guard lock(mu_);
    const checker::Sample sample{s.RTT, s.Lost};
    if (s.Mode == "Direct") {
      // With no master interface known, each direct sample counts as a slave's. A slave's observer
      // is created at its first sample.
      if (!master_if.empty() && s.Name == master_if) {
        master_.HandleEvent(sample, now);
      } else {
        auto it = slaves_.find(s.Name);
        if (it == slaves_.end()) it = slaves_.emplace(s.Name, checker::PhyObserver(cfg_.CheckCfg, bounds_)).first;
        it->second.HandleEvent(sample, now);
      }
      return true;
    }
    if (s.Mode != Mode) {
      LOG_ERROR("[Metric] {} rcv invalid event: {{Mode:{} Name:{} RTT:{}}}", CheckerName(Mode), s.Mode, s.Name,
                FormatDuration(s.RTT));
      return false;
    }
    acc_.HandleEvent(sample, now);
    const auto& d = cfg_.DisableAcc;
    DisableVerdict v;
    // Enhanced mode obeys the two switches. Otherwise they are ignored: loss is always checked and
    // slow replies only for "Redundant". Loss comes first, and one sample yields at most one
    // request.
    if (Enhanced()) {
      if (d.EnableLossDetect) v = CheckLossDetect();
      if (!v.fires && d.EnableMaxRTTDetect) v = CheckMaxRTTDetect();
    } else {
      v = CheckLossDetect();
      if (!v.fires && Mode == "Redundant") v = CheckMaxRTTDetect();
    }
    if (v.fires) out.push_back(Mandatory(v.code, v.reason));
  }
  Send(std::move(out));
  return true;
}

void AccModeChecker::OnSecondaryTick(const std::string& master_if, bool enabled) {
  std::vector<Request> out;
  {
    std::lock_guard lock(mu_);
    // The first tick after OnReset would judge a window that covers only part of the period, so it
    // is dropped.
    if (skip_secondary_) {
      skip_secondary_ = false;
      return;
    }
    if (master_if.empty() || !enabled) return;
    const auto [acc_avg, acc_dev] = acc_.GetSecondaryWndAvgRTT();
    const auto [m_avg, m_dev] = master_.GetSecondaryWndAvgRTT();
    // Slave windows are not compared on this tick; emptying them keeps them from growing.
    for (auto& [name, s] : slaves_) s.SecondaryWndCheck = checker::Window{};
    const Duration period = cfg_.CheckCfg.SecondaryDetectTime;
    LOG_INFO("[Metric] {} SecondWnd Acc RTT {} {} Master RTT {} {} in {}", LowerFirst(Mode), FormatDuration(acc_avg),
             FormatDuration(acc_dev), FormatDuration(m_avg), FormatDuration(m_dev), FormatDuration(period));
    // Without a master average there is nothing to compare with, and m_spread below divides by it.
    if (m_avg == Duration(0)) return;
    const bool enh = Enhanced();
    // Bonding needs both enhanced mode and the switch. Other modes run the check when not
    // enhanced, and otherwise follow the switch.
    const bool gate = Mode == "Bonding" ? (enh && cfg_.DisableAcc.EnableSecondaryDetect)
                                        : (!enh || cfg_.DisableAcc.EnableSecondaryDetect);
    bool fired = false;
    if (gate) {
      // Both the average and the relative spread must be worse. Say the master has 40 ms with
      // deviation 4 and the accelerated path 70 ms with deviation 21: at rates 1.5 and 2, 70 > 60
      // and 0.3 > 2 * 0.1, so it fires. A steady 70 ms would not.
      const Duration threshold = Scale(m_avg, cfg_.DisableAcc.SecondaryToleranceRate);
      const double acc_spread = acc_avg.count() ? double(acc_dev.count()) / double(acc_avg.count()) : 0;
      const double m_spread = double(m_dev.count()) / double(m_avg.count());
      if (acc_avg > threshold && acc_spread > cfg_.DisableAcc.SecondaryJitterRate * m_spread) {
        fired = true;
        out.push_back(Optional(fmt::format("Acc RTT {} over Master {} * {} in {}", FormatDuration(acc_avg),
                                           FormatDuration(m_avg), FormatFloat(cfg_.DisableAcc.SecondaryToleranceRate),
                                           FormatDuration(period))));
      }
    }
    if (!fired && Mode == "FastSwitching")
      LOG_INFO("[Metric] ACC Second Check FastSwitching {}: Acc RTT {} Master {}, Acc SdevRTT {} Master {}", Mode,
               FormatDuration(acc_avg), FormatDuration(m_avg), FormatDuration(acc_dev), FormatDuration(m_dev));
  }
  Send(std::move(out));
}

// Tries three grounds in order and sends at most one request: all slaves timing out, the
// accelerated average above a fixed limit (-9), then above a multiple of the master's (-8).
void AccModeChecker::OnPrimaryTick(const std::string& master_if, bool enabled) {
  std::vector<Request> out;
  {
    std::lock_guard lock(mu_);
    if (skip_primary_) {
      skip_primary_ = false;
      return;
    }
    if (master_if.empty() || !enabled) return;
    const Duration acc_avg = acc_.GetPrimaryWndAvgRTT();
    const Duration m_avg = master_.GetPrimaryWndAvgRTT();
    const Duration period = cfg_.CheckCfg.PrimaryDetectTime;
    const auto& d = cfg_.DisableAcc;
    const bool enh = Enhanced();
    const auto log_line = [&] {
      LOG_INFO("[Metric]  {} PrimaryWnd Acc RTT {} Master RTT {} in {}", LowerFirst(Mode), FormatDuration(acc_avg),
               FormatDuration(m_avg), FormatDuration(period));
    };
    if (Mode == "FastSwitching") log_line();
    // FastSwitching makes this check by default and follows the switch only when enhanced; the
    // other modes need both.
    const bool slave_gate = Mode == "FastSwitching" ? (!enh || d.EnableSlaveLossDetect) : (enh && d.EnableSlaveLossDetect);
    // The check has to come before the reset, which empties the windows it reads. Both branches
    // reset, so each evaluated tick starts a new slave window.
    if (slave_gate && IfSlavePhyCheckAllLoss()) {
      ResetSlavePrimary();
      out.push_back(Optional("All Slave Phy link Lossrate overThreshold"));
    } else {
      ResetSlavePrimary();
      if (Mode != "FastSwitching") log_line();
      // FastSwitching tests the scaled average, which truncation can bring to 0 even if the
      // master's average is not.
      const bool evaluate = Mode == "FastSwitching" ? Scale(m_avg, d.ToleranceRate) != Duration(0) : m_avg != Duration(0);
      if (evaluate) {
        if (enh && d.EnablePrimaryAvgRTTDetect && acc_avg > d.AvgRTT) {
          out.push_back(Mandatory(-9, fmt::format("Acc RTT {} over {} in {}, Master RTT {}", FormatDuration(acc_avg),
                                                  FormatDuration(d.AvgRTT), FormatDuration(period), FormatDuration(m_avg))));
        } else {
          const bool rel_gate = Mode == "Bonding" ? (enh && d.EnablePrimaryDetect) : (!enh || d.EnablePrimaryDetect);
          // MinAvgRTT is a floor that keeps fast links from firing on tiny differences: with a
          // master at 4 ms, rate 2 and floor 20 ms, an accelerated 10 ms exceeds 8 ms but is left
          // alone.
          if (rel_gate && acc_avg > d.MinAvgRTT && acc_avg > Scale(m_avg, d.ToleranceRate)) {
            // The wording differs by mode, so the format is chosen at run time and needs
            // fmt::runtime to pass the compile-time check.
            const char* form = Mode == "FastSwitching" ? "Acc RTT {} over Master {} * {} in {}"
                                                       : "Acc RTT {} over Master RTT {} * {} in {}";
            out.push_back(Mandatory(-8, fmt::format(fmt::runtime(form), FormatDuration(acc_avg), FormatDuration(m_avg),
                                                    FormatFloat(d.ToleranceRate), FormatDuration(period))));
          }
        }
      }
    }
  }
  Send(std::move(out));
}

// Starts the accelerated and master measurements afresh but leaves slaves and totals alone. The
// skip flags go up under the same lock, so no tick can come between the clearing and the skipping.
void AccModeChecker::OnReset() {
  std::lock_guard lock(mu_);
  LOG_INFO("[Metric] {} rcv reset{}WindowChan", CheckerName(Mode), Mode);
  acc_.LossCount = acc_.OverMaxRTTCount = 0;
  master_.LossCount = master_.RxCount = master_.OverMaxRTTCount = 0;
  acc_.PrimaryWndCheck.clear();
  acc_.SecondaryWndCheck.clear();
  master_.PrimaryWndCheck.clear();
  master_.SecondaryWndCheck.clear();
  skip_primary_ = skip_secondary_ = true;
}

// Unlike OnReset this also restarts the totals, slaves included, and leaves the skip flags as they
// are, so the next ticks are evaluated as usual.
void AccModeChecker::ClearStats() {
  std::lock_guard lock(mu_);
  acc_.LossCount = acc_.OverMaxRTTCount = 0;
  acc_.PrimaryWndAvgRTT = acc_.SecondaryWndAvgRTT = acc_.SecondaryWndSdevRTT = Duration(0);
  acc_.PrimaryWndCheck = checker::Window{};
  acc_.SecondaryWndCheck = checker::Window{};
  acc_.TotalStats = checker::NewTotals(bounds_);
  master_.LossCount = master_.OverMaxRTTCount = 0;
  master_.TotalStats = checker::NewTotals(bounds_);
  for (auto& [name, s] : slaves_) s.TotalStats = checker::NewTotals(bounds_);
}

// Returns copies taken under one lock, so the summaries belong to the same moment and the caller
// needs no lock to read them.
std::map<std::string, checker::MsgSummaryStats> AccModeChecker::GetMetricSummary() const {
  std::lock_guard lock(mu_);
  std::map<std::string, checker::MsgSummaryStats> out;
  out[Mode] = acc_.TotalStats.Summary;
  out["master"] = master_.TotalStats.Summary;
  for (const auto& [name, s] : slaves_) out[name] = s.TotalStats.Summary;
  return out;
}

// The mode decides how much is shown: Redundant prints both averages and both counters,
// FastSwitching only primary averages and the loss count, and other modes primary averages without
// a master line. Doubled braces print as single ones.
std::string AccModeChecker::DumpWindows() const {
  using common::FormatDuration;
  std::lock_guard lock(mu_);
  std::string out = Mode + ":\n";
  if (Mode == "Redundant") {
    out += fmt::format("\tAcc:{{PrimaryRTT:{} SecondaryRTT:{} Loss:{} MaxRTT:{}}}\n", FormatDuration(acc_.PrimaryWndAvgRTT),
                       FormatDuration(acc_.SecondaryWndAvgRTT), acc_.LossCount, acc_.OverMaxRTTCount);
    out += fmt::format("\tMaster:{{PrimaryRTT:{} SecondaryRTT:{}}}\n", FormatDuration(master_.PrimaryWndAvgRTT),
                       FormatDuration(master_.SecondaryWndAvgRTT));
    for (const auto& [name, o] : slaves_)
      out += fmt::format("\t{}:{{PrimaryRTT:{} SecondaryRTT:{}}}\n", name, FormatDuration(o.PrimaryWndAvgRTT),
                         FormatDuration(o.SecondaryWndAvgRTT));
  } else if (Mode == "FastSwitching") {
    out += fmt::format("\tAcc:{{PrimaryRTT:{} Loss:{}}}\n", FormatDuration(acc_.PrimaryWndAvgRTT), acc_.LossCount);
    out += fmt::format("\tMaster:{{PrimaryRTT:{}}}\n", FormatDuration(master_.PrimaryWndAvgRTT));
    for (const auto& [name, o] : slaves_)
      out += fmt::format("\t{}:{{PrimaryRTT:{}}}\n", name, FormatDuration(o.PrimaryWndAvgRTT));
  } else {
    out += fmt::format("\tAcc:{{PrimaryRTT:{}}}\n", FormatDuration(acc_.PrimaryWndAvgRTT));
    for (const auto& [name, o] : slaves_)
      out += fmt::format("\t{}:{{PrimaryRTT:{}}}\n", name, FormatDuration(o.PrimaryWndAvgRTT));
  }
  return out + "\n";
}

}  // namespace mpcore::speedtest
