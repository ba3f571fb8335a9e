#include "mpcore/speedtest/checker/observers.h"

#include <cmath>
#include <cstdlib>

namespace mpcore::speedtest::checker {
namespace {

void Append(Window& w, const MsgRecordStats& r, size_t bound) {
  if (bound > 0 && w.size() >= bound) w.pop_front();
  w.push_back(r);
}

Duration Mean(const Window& w) {
  if (w.empty()) return Duration(0);
  int64_t sum = 0;
  for (const auto& r : w) sum += r.RTT.count();
  return Duration(int64_t(double(sum) / double(w.size())));
}

int64_t Ms(Duration d) { return d.count() / 1'000'000; }

// The streak after a non-loss sample: above the limit continues it, else it restarts.
void OverMax(uint32_t& count, Duration rtt, Duration max_rtt) { count = rtt > max_rtt ? count + 1 : 0; }

// The rtt a sample stands for: a flagged loss at this observer's limit.
Duration SampleRtt(const Sample& s, Duration limit) { return s.lost ? limit : s.rtt; }

}  // namespace

ReportSummaryStats ToReport(const MsgSummaryStats& s) {
  return {s.Tx, s.Rx, s.LossRate, Ms(s.MinRTT), Ms(s.MaxRTT), Ms(s.AvgRTT), Ms(s.SRTT), Ms(s.MdevRTT), Ms(s.MedianRTT)};
}

std::pair<Duration, Duration> CalcSdevRTT(const Window& records) {
  const size_t n = records.size();
  if (n == 0) return {Duration(0), Duration(0)};
  const Duration avg = Mean(records);
  double squares = 0;
  for (size_t i = 1; i < n; ++i) {
    const double d = double((records[i].RTT - avg).count());
    squares += d * d;
  }
  return {avg, Duration(int64_t(std::sqrt(squares / double(n))))};
}

PhyMetricParams CalcPhyMetricParams(const Window& records, Duration loss_limit) {
  PhyMetricParams p;
  if (records.empty()) return p;
  size_t lost = 0;
  int64_t sum = 0;
  std::vector<Duration> valid;
  for (const auto& r : records) {
    if (r.RTT >= loss_limit) {
      ++lost;
      continue;
    }
    sum += r.RTT.count();
    valid.push_back(r.RTT);
    if (p.MdevRTT == Duration(0)) {
      p.SRTT = r.RTT;
      p.MdevRTT = r.RTT / 2;
    } else {
      SmoothRtt(r.RTT, p.SRTT, p.MdevRTT);
    }
  }
  if (!valid.empty()) p.AvgRTT = Duration(int64_t(double(sum) / double(valid.size())));
  p.LossRate = double(lost) / double(records.size());
  if (valid.size() > 1) {
    int64_t jitter = 0;
    for (size_t i = 1; i < valid.size(); ++i) jitter += std::llabs((valid[i] - valid[i - 1]).count());
    p.JitterRTT = Duration(int64_t(double(jitter) / double(valid.size() - 1)));
  }
  return p;
}

MsgTotalStats NewTotals(const Bounds& bounds) {
  MsgTotalStats t;
  t.median = Median(bounds.median_samples);
  return t;
}

void UpdateTotals(MsgTotalStats& totals, const Sample& s, Duration loss_limit) {
  UpdateMetricStats(totals, SampleRtt(s, loss_limit), loss_limit);
}

AccObserver::AccObserver(const config::MsgCheckConfig& check, const config::DisableAccConfig& disable, Bounds bounds)
    : CheckCfg(check), DisableAccCfg(disable), TotalStats(NewTotals(bounds)), bounds_(bounds) {}

void AccObserver::HandleEvent(const Sample& s, WallTime now) {
  const Duration limit = CheckCfg.DetectTimeout;
  const Duration rtt = SampleRtt(s, limit);
  Append(PrimaryWndCheck, {now, rtt}, bounds_.window_records);
  Append(SecondaryWndCheck, {now, rtt}, bounds_.window_records);
  UpdateTotals(TotalStats, s, limit);
  if (s.lost || rtt == limit) {
    ++LossCount;
  } else {
    LossCount = 0;
    OverMax(OverMaxRTTCount, rtt, CheckCfg.MaxDetectRTT);
  }
}

Duration AccObserver::GetPrimaryWndAvgRTT() {
  if (!PrimaryWndCheck.empty()) {
    PrimaryWndAvgRTT = Mean(PrimaryWndCheck);
    ReportPrimaryWndData = std::move(PrimaryWndCheck);
    PrimaryWndCheck = Window{};
  }
  return PrimaryWndAvgRTT;
}

std::pair<Duration, Duration> AccObserver::GetSecondaryWndAvgRTT() {
  if (!SecondaryWndCheck.empty()) {
    std::tie(SecondaryWndAvgRTT, SecondaryWndSdevRTT) = CalcSdevRTT(SecondaryWndCheck);
    SecondaryWndCheck = Window{};
  }
  return {SecondaryWndAvgRTT, SecondaryWndSdevRTT};
}

PhyObserver::PhyObserver(const config::MsgCheckConfig& check, Bounds bounds)
    : CheckCfg(check), TotalStats(NewTotals(bounds)), bounds_(bounds) {}

void PhyObserver::HandleEvent(const Sample& s, WallTime now) {
  const Duration limit = CheckCfg.DetectTimeout;
  const Duration rtt = SampleRtt(s, limit);
  Append(PrimaryWndCheck, {now, rtt}, bounds_.window_records);
  Append(SecondaryWndCheck, {now, rtt}, bounds_.window_records);
  if (s.lost || rtt == limit) {
    ++LossCount;
    RxCount = 0;
  } else {
    LossCount = 0;
    ++RxCount;
    OverMax(OverMaxRTTCount, rtt, CheckCfg.MaxDetectRTT);
  }
  UpdateTotals(TotalStats, s, limit);
}

Duration PhyObserver::GetPrimaryWndAvgRTT() {
  PrimaryWndAvgRTT = Mean(PrimaryWndCheck);
  ReportPrimaryWndData = std::move(PrimaryWndCheck);
  PrimaryWndCheck = Window{};
  return PrimaryWndAvgRTT;
}

std::pair<Duration, Duration> PhyObserver::GetSecondaryWndAvgRTT() {
  std::tie(SecondaryWndAvgRTT, SecondaryWndSdevRTT) = CalcSdevRTT(SecondaryWndCheck);
  SecondaryWndCheck = Window{};
  return {SecondaryWndAvgRTT, SecondaryWndSdevRTT};
}

PhysicalObserver::PhysicalObserver(const config::MsgCheckConfig& check, Bounds bounds)
    : CheckCfg(check), TotalStats(NewTotals(bounds)), bounds_(bounds) {}

void PhysicalObserver::HandleEvent(const Sample& s, WallTime now) {
  const Duration rtt = SampleRtt(s, CheckCfg.DetectTimeout);
  Append(QuicWndCheck, {now, rtt}, bounds_.window_records);
  Append(PrimaryWndCheck, {now, rtt}, bounds_.window_records);
  UpdateTotals(TotalStats, s, CheckCfg.DetectTimeout);
}

void PhysicalObserver::UpdateTotalsOnly(const Sample& s) { UpdateTotals(TotalStats, s, CheckCfg.DetectTimeout); }

T2Observer::T2Observer(const config::MsgCheckConfig& check, Bounds bounds)
    : CheckCfg(check), TotalStats(NewTotals(bounds)) {}

}  // namespace mpcore::speedtest::checker
