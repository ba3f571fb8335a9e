// Running statistics of probe round-trip times: counts, loss rate, extremes, mean, a smoothed
// RTT with its deviation (worked in whole microseconds in single precision), the median and,
// where asked for, the jitter of successive round-trip times. One core for every prober: the
// path metric service's checkers and handler, and dgramprobe. Plain records owned by the caller;
// nothing here takes a lock.
#pragma once

#include <cstdint>
#include <string>

#include "common/clock.h"
#include "mpcore/speedtest/checker/median.h"

namespace mpcore::speedtest::checker {

// Fields in the order of the summary line. Zero MinRTT, MaxRTT or SRTT means "no sample yet".
struct MsgSummaryStats {
  uint32_t Tx = 0;      // probes sent
  uint32_t Rx = 0;      // replies received
  double LossRate = 0;  // a fraction, 0 to 1
  Duration MinRTT{0};
  Duration MaxRTT{0};
  Duration AvgRTT{0};
  Duration SRTT{0};
  Duration MdevRTT{0};
  Duration MedianRTT{0};
  Duration Jitter{0};  // stays zero unless StatsOptions::jitter
  bool operator==(const MsgSummaryStats&) const = default;

  // The record with field names, as "{Tx:5 Rx:4 LossRate:0.2 MinRTT:10.2ms ... Jitter:1.2ms}".
  std::string PlusV() const;
};

struct MsgTotalStats {
  MsgSummaryStats Summary;
  Duration TotalRTT{0};  // sum of the round-trip times taken in
  Duration PrevRTT{0};   // the previous one taken in, for the jitter
  Median median;
  uint32_t Accepted = 0;  // replies whose round-trip time passed the validity test
};

// One smoothing step: the first sample (srtt zero) sets srtt = rtt and mdev = rtt / 2; later ones
// mdev = 1000 * trunc(0.25 * f(|srtt - rtt| / 1000) + 0.75 * f(mdev / 1000)) with the old srtt,
// then srtt = 1000 * trunc(0.125 * f(rtt / 1000) + 0.875 * f(srtt / 1000)), f = float.
void SmoothRtt(Duration rtt, Duration& srtt, Duration& mdev);

// What a prober keeps beyond the common figures.
struct StatsOptions {
  // Jitter: the first accepted round-trip time starts it at zero; each later one moves it by
  // (|rtt - previous rtt| - jitter) / 16 in whole nanoseconds. dgramprobe reports it.
  bool jitter = false;
};

// A probe address's statistics, fed one matched reply at a time (the path metric service's
// probe message handler; dgramprobe, with the jitter). Tx is kept by the caller as it sends.
class MessageStats {
 public:
  explicit MessageStats(StatsOptions options = {}) : options_(options) {}

  MsgTotalStats Total;

  // One matched reply: Rx + 1 first; a non-positive or largest-value rtt is logged at debug
  // ("Ignoring invalid measured rtt: %d", in microseconds) and changes nothing else. Otherwise the
  // extremes, the total, the smoothing, LossRate and AvgRTT = TotalRTT / Rx (only while
  // Rx <= Tx and Tx > 0), the jitter when asked for, and the median.
  void UpdateStats(Duration rtt);

  // The summary as the run stands: LossRate over every probe sent so far and AvgRTT over the
  // accepted round-trip times, whatever came after the last accepted reply (the running record
  // leaves out probes lost after it and divides by refused replies too).
  MsgSummaryStats Summary() const;

  // Every figure back to zero with a new, empty median; the options stay.
  void CleanStats() { Total = MsgTotalStats{}; }

  const StatsOptions& options() const { return options_; }

 private:
  StatsOptions options_;
};

// The checkers' running totals for one sample `rtt` with loss limit `loss_limit` (a sample equal
// to it is a lost probe): Tx + 1, Rx + 1 when rtt < loss_limit, extremes (loss samples included),
// total, smoothing, LossRate and AvgRTT = TotalRTT / Tx, and the median. Every sample counts,
// zero included; there is no jitter.
void UpdateMetricStats(MsgTotalStats& totals, Duration rtt, Duration loss_limit);

}  // namespace mpcore::speedtest::checker
