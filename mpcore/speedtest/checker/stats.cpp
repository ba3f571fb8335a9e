#include "mpcore/speedtest/checker/stats.h"

#include <cstdlib>
#include <limits>

#include "common/log.h"
#include "common/text.h"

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

double LossRateOf(const MsgSummaryStats& s) { return double(s.Tx - s.Rx) / double(s.Tx); }

Duration MeanOf(Duration total, uint32_t count) {
  return Duration(int64_t(double(total.count()) / double(count)));
}

// Folds one round-trip time that counts into the totals, after Tx and Rx were counted: extremes,
// total, smoothing, LossRate and AvgRTT = TotalRTT / `mean_count` (while Rx <= Tx and Tx > 0),
// the jitter when asked for, and the median.
void TakeIn(MsgTotalStats& t, Duration rtt, uint32_t mean_count, bool jitter) {
  auto& s = t.Summary;
  if (s.MinRTT.count() == 0 || rtt < s.MinRTT) s.MinRTT = rtt;
  if (s.MaxRTT.count() == 0 || rtt > s.MaxRTT) s.MaxRTT = rtt;
  t.TotalRTT += rtt;
  SmoothRtt(rtt, s.SRTT, s.MdevRTT);
  if (s.Tx > 0 && s.Rx <= s.Tx) {
    s.LossRate = LossRateOf(s);
    s.AvgRTT = MeanOf(t.TotalRTT, mean_count);
  }
  if (jitter) {
    if (t.PrevRTT.count() == 0) t.PrevRTT = rtt;
    const int64_t delta = std::llabs(rtt.count() - t.PrevRTT.count());
    s.Jitter = Duration(s.Jitter.count() + (delta - s.Jitter.count()) / 16);
    t.PrevRTT = rtt;
  }
  t.median.Add(rtt);
  s.MedianRTT = t.median.Get();
}

}  // namespace

std::string MsgSummaryStats::PlusV() const {
  return common::RecordText()
      .Field("Tx", common::V(Tx))
      .Field("Rx", common::V(Rx))
      .Field("LossRate", common::FormatFloat(LossRate))
      .Field("MinRTT", common::FormatDuration(MinRTT))
      .Field("MaxRTT", common::FormatDuration(MaxRTT))
      .Field("AvgRTT", common::FormatDuration(AvgRTT))
      .Field("SRTT", common::FormatDuration(SRTT))
      .Field("MdevRTT", common::FormatDuration(MdevRTT))
      .Field("MedianRTT", common::FormatDuration(MedianRTT))
      .Field("Jitter", common::FormatDuration(Jitter))
      .PlusV();
}

void MessageStats::UpdateStats(Duration rtt) {
  ++Total.Summary.Rx;
  if (rtt.count() <= 0 || rtt.count() == std::numeric_limits<int64_t>::max()) {
    LOG_DEBUG("Ignoring invalid measured rtt: {}", rtt.count() / 1000);
    return;
  }
  ++Total.Accepted;
  TakeIn(Total, rtt, Total.Summary.Rx, options_.jitter);
}

MsgSummaryStats MessageStats::Summary() const {
  MsgSummaryStats s = Total.Summary;
  if (s.Tx != 0 && s.Tx >= s.Rx) s.LossRate = LossRateOf(s);
  if (Total.Accepted != 0) s.AvgRTT = MeanOf(Total.TotalRTT, Total.Accepted);
  return s;
}

void UpdateMetricStats(MsgTotalStats& totals, Duration rtt, Duration loss_limit) {
  ++totals.Summary.Tx;
  if (rtt < loss_limit) ++totals.Summary.Rx;
  TakeIn(totals, rtt, totals.Summary.Tx, /*jitter=*/false);
}

}  // namespace mpcore::speedtest::checker
