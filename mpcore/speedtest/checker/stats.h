// Running statistics of probe round-trip times: counts, loss rate, extremes, mean, a smoothed
// RTT with its deviation (worked in whole microseconds in single precision) and the median.
// Plain records owned by the caller; nothing here takes a lock.
#pragma once

#include <cstdint>

#include "common/clock.h"
#include "mpcore/speedtest/checker/median.h"

namespace mpcore::speedtest::checker {

// Zero MinRTT, MaxRTT or SRTT means "no sample yet".
struct MsgSummaryStats {
  uint32_t Tx = 0;
  uint32_t Rx = 0;
  double LossRate = 0;  // a fraction, 0 to 1
  Duration MinRTT{0};
  Duration MaxRTT{0};
  Duration AvgRTT{0};
  Duration SRTT{0};
  Duration MdevRTT{0};
  Duration MedianRTT{0};
  bool operator==(const MsgSummaryStats&) const = default;
};

struct MsgTotalStats {
  MsgSummaryStats Summary;
  Duration TotalRTT{0};
  Median median;
};

// One smoothing step: the first sample (srtt zero) sets srtt = rtt and mdev = rtt / 2; later ones
// mdev = 1000 * trunc(0.25 * f(|srtt - rtt| / 1000) + 0.75 * f(mdev / 1000)) with the old srtt,
// then srtt = 1000 * trunc(0.125 * f(rtt / 1000) + 0.875 * f(srtt / 1000)), f = float.
void SmoothRtt(Duration rtt, Duration& srtt, Duration& mdev);

// A probe address's statistics in the probe message handler.
struct MessageStats {
  MsgTotalStats Total;

  // One matched reply: Rx + 1 first; a non-positive or largest-value rtt is logged at debug
  // ("Ignoring invalid measured rtt: %d", in microseconds) and changes nothing else. Otherwise the
  // extremes, the total, the smoothing, LossRate and AvgRTT = TotalRTT / Rx (only while
  // Rx <= Tx and Tx > 0), and the median.
  void UpdateStats(Duration rtt);
  // Every field back to zero with a new, empty median.
  void CleanStats() { Total = MsgTotalStats{}; }
};

// The checkers' running totals for one sample `rtt` with loss limit `loss_limit` (a sample equal
// to it is a lost probe): Tx + 1, Rx + 1 when rtt < loss_limit, extremes (loss samples included),
// total, smoothing, LossRate and AvgRTT = TotalRTT / Tx, and the median.
void UpdateMetricStats(MsgTotalStats& totals, Duration rtt, Duration loss_limit);

}  // namespace mpcore::speedtest::checker
