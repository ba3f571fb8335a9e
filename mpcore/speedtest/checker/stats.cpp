#include "mpcore/speedtest/checker/stats.h"

#include <cstdlib>
#include <limits>

#include "common/log.h"

namespace mpcore::speedtest::checker {

void SmoothRtt(Duration rtt, Duration& srtt, Duration& mdev) {
  if (srtt.count() == 0) {
    srtt = rtt;
    mdev = Duration(rtt.count() / 2);
    return;
  }
  const int64_t diff_us = std::llabs(srtt.count() - rtt.count()) / 1000;
  const float mdev_f = 0.25f * float(diff_us) + 0.75f * float(mdev.count() / 1000);
  mdev = Duration(int64_t(mdev_f) * 1000);
  const float srtt_f = 0.125f * float(rtt.count() / 1000) + 0.875f * float(srtt.count() / 1000);
  srtt = Duration(int64_t(srtt_f) * 1000);
}

namespace {

void UpdateExtremes(MsgSummaryStats& s, Duration rtt) {
  if (s.MinRTT.count() == 0 || rtt < s.MinRTT) s.MinRTT = rtt;
  if (s.MaxRTT.count() == 0 || rtt > s.MaxRTT) s.MaxRTT = rtt;
}

}  // namespace

void MessageStats::UpdateStats(Duration rtt) {
  auto& s = Total.Summary;
  ++s.Rx;
  if (rtt.count() <= 0 || rtt.count() == std::numeric_limits<int64_t>::max()) {
    LOG_DEBUG("Ignoring invalid measured rtt: {}", rtt.count() / 1000);
    return;
  }
  UpdateExtremes(s, rtt);
  Total.TotalRTT += rtt;
  SmoothRtt(rtt, s.SRTT, s.MdevRTT);
  if (s.Tx > 0 && s.Rx <= s.Tx) {
    s.LossRate = double(s.Tx - s.Rx) / double(s.Tx);
    s.AvgRTT = Duration(int64_t(double(Total.TotalRTT.count()) / double(s.Rx)));
  }
  Total.median.Add(rtt);
  s.MedianRTT = Total.median.Get();
}

void UpdateMetricStats(MsgTotalStats& totals, Duration rtt, Duration loss_limit) {
  auto& s = totals.Summary;
  ++s.Tx;
  if (rtt < loss_limit) ++s.Rx;
  UpdateExtremes(s, rtt);
  totals.TotalRTT += rtt;
  SmoothRtt(rtt, s.SRTT, s.MdevRTT);
  if (s.Tx > 0 && s.Rx <= s.Tx) {
    s.LossRate = double(s.Tx - s.Rx) / double(s.Tx);
    s.AvgRTT = Duration(int64_t(double(totals.TotalRTT.count()) / double(s.Tx)));
  }
  totals.median.Add(rtt);
  s.MedianRTT = totals.median.Get();
}

}  // namespace mpcore::speedtest::checker
