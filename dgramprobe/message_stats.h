// dgramprobe's statistics of one probe connection: counts, loss rate, extremes, mean, smoothed
// RTT with deviation, the jitter of successive round-trip times and the running median. Owned by
// the connection's handler and read and written only under its lock.
#pragma once

#include <cstdint>
#include <string>

#include "common/clock.h"
#include "mpcore/speedtest/checker/median.h"

namespace dgramprobe {

using common::Duration;

// The tool's median: with an odd count the min-heap holds the extra sample, and the median is
// its top; with an even count the truncated mean of both tops; 0 without samples.
class Median {
 public:
  void Add(Duration sample);
  Duration Get() const;
  int count() const { return count_; }

 private:
  mpcore::speedtest::checker::MaxHeap max_heap_;  // lower half
  mpcore::speedtest::checker::MinHeap min_heap_;  // upper half
  int count_ = 0;
};

// Fields in the order of the summary line. Zero MinRTT, MaxRTT and SRTT mean "no sample yet".
struct MsgSummaryStats {
  uint32_t Tx = 0;      // probes recorded as sent
  uint32_t Rx = 0;      // replies matched to a pending probe
  double LossRate = 0;  // fraction, 0 to 1
  Duration MinRTT{0};
  Duration MaxRTT{0};
  Duration AvgRTT{0};
  Duration SRTT{0};
  Duration MdevRTT{0};
  Duration MedianRTT{0};
  Duration Jitter{0};
  bool operator==(const MsgSummaryStats&) const = default;

  // The record with field names, as "{Tx:5 Rx:4 LossRate:0.2 MinRTT:10.2ms ... Jitter:1.2ms}".
  std::string PlusV() const;
};

struct MsgTotalStats {
  MsgSummaryStats Summary;
  Duration TotalRTT{0};  // sum of the accepted round-trip times
  Duration PrevRTT{0};   // the previous accepted one, for the jitter
  Median median;
  uint32_t accepted = 0;  // round-trip times that passed the validity test
};

struct MessageStats {
  MsgTotalStats Total;

  // One matched reply. Rx + 1 first; a non-positive or largest-value rtt is logged at debug and
  // changes nothing else. Otherwise extremes, total, smoothing, the live LossRate and AvgRTT
  // (while Tx >= Rx and Tx > 0), jitter and median.
  void UpdateStats(Duration rtt);

  // The summary as the run stands: LossRate over every probe sent so far and AvgRTT over the
  // accepted round-trip times, whatever came after the last accepted reply.
  MsgSummaryStats Summary() const;
};

}  // namespace dgramprobe
