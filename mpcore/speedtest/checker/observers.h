// What the checkers compute from probe samples: window records, window statistics (loss rate,
// mean, jitter, smoothed RTT), the mean and deviation of a secondary window, and the observers
// that turn each sample into window records, streaks and running totals.
//
// A sample says itself whether it is a lost probe (its RTT is then the sender's detect timeout),
// so an observer whose detect timeout differs from the sender's still counts the loss. Windows
// and the running median keep at most `Bounds` records, dropping the oldest. Plain records owned
// by one checker task; nothing here takes a lock or reads a clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mpcore/speedtest/checker/stats.h"
#include "mpcore/speedtest/config/metric_config.h"

namespace mpcore::speedtest::checker {

using WallTime = std::chrono::system_clock::time_point;

// One window record.
struct MsgRecordStats {
  WallTime Time{};
  Duration RTT{0};
  bool operator==(const MsgRecordStats&) const = default;
};
using Window = std::deque<MsgRecordStats>;

// One probe result as the message handler delivers it.
struct Sample {
  Duration rtt{0};
  bool lost = false;  // a probe without reply; rtt is the sender's detect timeout
};

// Statistics of one window.
struct PhyMetricParams {
  double LossRate = 0;
  Duration AvgRTT{0};
  Duration JitterRTT{0};
  Duration SRTT{0};
  Duration MdevRTT{0};
  bool operator==(const PhyMetricParams&) const = default;
};

// The running totals as reported outward: durations in whole milliseconds (truncated).
struct ReportSummaryStats {
  uint32_t Tx = 0;
  uint32_t Rx = 0;
  double LossRate = 0;
  int64_t MinRTT = 0;
  int64_t MaxRTT = 0;
  int64_t AvgRTT = 0;
  int64_t Srtt = 0;
  int64_t MdevRTT = 0;
  int64_t MedianRTT = 0;
  bool operator==(const ReportSummaryStats&) const = default;
};
ReportSummaryStats ToReport(const MsgSummaryStats& s);

// Most records a window or running median keeps. The defaults hold a five-minute window of
// probes every 200 ms with room to spare.
struct Bounds {
  size_t window_records = 4096;
  size_t median_samples = 4096;
};

// Average (sum / n, truncated) and deviation sqrt(sum over records 2..n of (rtt - avg)^2 / n),
// truncated: the first record takes part in the average only. (0, 0) for an empty list.
std::pair<Duration, Duration> CalcSdevRTT(const Window& records);

// Statistics of a window with loss limit `loss_limit` (rtt >= limit is lost): loss rate over all
// records, mean and jitter of the valid ones, and the smoothing over the valid ones, started
// afresh whenever the deviation is zero.
PhyMetricParams CalcPhyMetricParams(const Window& records, Duration loss_limit);

// Running totals with a bounded median.
MsgTotalStats NewTotals(const Bounds& bounds);

// The running totals for one sample: a flagged loss counts at the observer's limit.
void UpdateTotals(MsgTotalStats& totals, const Sample& s, Duration loss_limit);

// Accelerated path of a mode checker.
class AccObserver {
 public:
  AccObserver(const config::MsgCheckConfig& check, const config::DisableAccConfig& disable, Bounds bounds = {});
  void HandleEvent(const Sample& s, WallTime now);
  // Mean of the primary window; only a non-empty window replaces the stored mean and report data.
  Duration GetPrimaryWndAvgRTT();
  // (average, deviation) of the secondary window; only a non-empty window replaces them.
  std::pair<Duration, Duration> GetSecondaryWndAvgRTT();

  config::MsgCheckConfig CheckCfg;
  config::DisableAccConfig DisableAccCfg;
  uint32_t LossCount = 0;
  uint32_t OverMaxRTTCount = 0;
  Duration PrimaryWndAvgRTT{0};
  Duration SecondaryWndAvgRTT{0};
  Duration SecondaryWndSdevRTT{0};
  Window PrimaryWndCheck;
  Window SecondaryWndCheck;
  MsgTotalStats TotalStats;
  std::optional<Window> ReportPrimaryWndData;

 private:
  Bounds bounds_;
};

// Master and slave interfaces of a mode checker.
class PhyObserver {
 public:
  explicit PhyObserver(const config::MsgCheckConfig& check, Bounds bounds = {});
  void HandleEvent(const Sample& s, WallTime now);
  // Always: the mean (0 when empty) is stored, the window copied to the report data and emptied.
  Duration GetPrimaryWndAvgRTT();
  std::pair<Duration, Duration> GetSecondaryWndAvgRTT();

  config::MsgCheckConfig CheckCfg;
  uint32_t LossCount = 0;
  uint32_t RxCount = 0;
  uint32_t OverMaxRTTCount = 0;
  Duration PrimaryWndAvgRTT{0};
  Duration SecondaryWndAvgRTT{0};
  Duration SecondaryWndSdevRTT{0};
  Window PrimaryWndCheck;
  Window SecondaryWndCheck;
  MsgTotalStats TotalStats;
  std::optional<Window> ReportPrimaryWndData;

 private:
  Bounds bounds_;
};

// Interfaces of the Direct checker.
class PhysicalObserver {
 public:
  explicit PhysicalObserver(const config::MsgCheckConfig& check, Bounds bounds = {});
  void HandleEvent(const Sample& s, WallTime now);
  // Only the running totals (observers of interfaces other than the master).
  void UpdateTotalsOnly(const Sample& s);

  config::MsgCheckConfig CheckCfg;
  PhyMetricParams QuicWndResult;
  PhyMetricParams PrimaryWndResult;
  Window QuicWndCheck;
  Window PrimaryWndCheck;
  MsgTotalStats TotalStats;

 private:
  Bounds bounds_;
};

// The second-tier checker's observers: running totals only.
class T2Observer {
 public:
  explicit T2Observer(const config::MsgCheckConfig& check, Bounds bounds = {});
  void HandleEvent(const Sample& s) { UpdateTotals(TotalStats, s, CheckCfg.DetectTimeout); }

  config::MsgCheckConfig CheckCfg;
  MsgTotalStats TotalStats;
};
using T2AccObserver = T2Observer;
using T2PhyObserver = T2Observer;

}  // namespace mpcore::speedtest::checker
