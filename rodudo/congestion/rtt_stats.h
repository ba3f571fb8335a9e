// Round-trip-time statistics of one path.
//
// Every path owns one RTTStats, shared (std::shared_ptr) by its sent- and received-packet handlers,
// its congestion controller and the flow controllers. Besides the classic minimum, smoothed RTT and
// mean deviation it keeps a jitter figure, a histogram of samples, a second set of smoothed values
// that restarts every sample interval, and three loss-detection settings.
//
// Not locked: all writers run on the session's task; readers elsewhere may see older values.
#pragma once

#include <array>
#include <cstdint>

#include "common/clock.h"

namespace rodudo::congestion {

using common::Duration;
using common::TimePoint;

// Histogram of RTT samples: <=50ms, <=100ms, <=200ms, <=300ms, <=500ms, <=1s, <=2s, >2s.
using RTTRanges = std::array<uint64_t, 8>;

// Loss detection's number rule: a packet is lost once a packet sent this many numbers after it on
// the same path is acknowledged, however young it is. A path mostly delivers in order, so that gap
// is a loss and not a reordering; waiting for the delay instead costs a quarter RTT and more
// behind a deep queue, where the RTT is largely the queue's. A path that is seen to reorder
// further (a packet lost by this rule is acknowledged after all) raises its own threshold.
inline constexpr uint64_t kLossReorderingThreshold = 3;
// The largest threshold a path raises its own to.
inline constexpr uint64_t kMaxLossReorderingThreshold = 256;

// Whether the packet numbered `number` is lost by the number rule once `largest_acked` (0: none
// yet) is acknowledged.
constexpr bool LostByNumber(uint64_t number, uint64_t largest_acked, uint64_t threshold = kLossReorderingThreshold) {
  return largest_acked != 0 && number + threshold <= largest_acked;
}

class RTTStats {
 public:
  // Every figure zero except LatestRecordRTT and CongestionMinRTT, which start at 60 s.
  RTTStats();

  Duration MinRTT() const { return min_rtt_; }
  Duration LatestRTT() const { return latest_rtt_; }
  // 0 until the first sample: that zero marks the record as not initialised.
  Duration SmoothedRTT() const { return smoothed_rtt_; }
  Duration MeanDeviation() const { return mean_deviation_; }
  Duration Jitter() const { return jitter_; }

  Duration LatestSmoothedRTT() const { return latest_smoothed_rtt_; }
  TimePoint LatestSmoothedRTTTime() const { return latest_smoothed_rtt_time_; }
  Duration LatestMeanDeviation() const { return latest_mean_deviation_; }
  Duration LatestJitter() const { return latest_jitter_; }
  Duration LatestSampleRTT() const { return latest_sample_rtt_; }
  uint64_t LatestSampleCount() const { return latest_sample_count_; }
  Duration LatestRecordRTT() const { return latest_record_rtt_; }
  void SetLatestRecordRTT(Duration d) { latest_record_rtt_ = d; }
  Duration LatestRTTSampleInterval() const { return latest_sample_interval_; }
  void SetLatestRTTSampleInterval(Duration d) { latest_sample_interval_ = d; }

  Duration MaxDelayUntilFailed() const { return max_delay_until_failed_; }
  void SetMaxDelayUntilFailed(Duration d) { max_delay_until_failed_ = d; }
  Duration MinDelayUntilLost() const { return min_delay_until_lost_; }
  void SetMinDelayUntilLost(Duration d) { min_delay_until_lost_ = d; }
  double TimeReorderingFraction() const { return time_reordering_fraction_; }
  void SetTimeReorderingFraction(double f) { time_reordering_fraction_ = f; }
  // Loss detection's delay: a packet older than this whose successors were acknowledged is lost.
  // The fraction of the larger of the latest and the smoothed RTT plus four mean deviations; 1.25
  // times that RTT when the sum passes MaxDelayUntilFailed; at least MinDelayUntilLost.
  Duration LossDelay() const;

  // First sample after creation or the last reset; a BBR controller keeps its own minimum here.
  Duration CongestionMinRTT() const { return congestion_min_rtt_; }
  void SetCongestionMinRTT(Duration d) { congestion_min_rtt_ = d; }

  RTTRanges GetRTTRanges() const { return rtt_ranges_; }
  // Overwrites the smoothed RTT (the session raises path 0's record to the largest path RTT).
  void UpdateSessionRTT(Duration d) { smoothed_rtt_ = d; }

  // Adds one sample: `send_delta` from sending a packet to receiving its acknowledgement, `ack_delay`
  // as the peer reported it (0 for ping replies). Infinite, zero and negative deltas are ignored
  // (logged at debug level). The ack delay is taken off only when the rest stays >= MinRTT.
  void UpdateRTT(Duration send_delta, Duration ack_delay, TimePoint now);
  // Counts `d` in its histogram bucket (negative values in bucket 0).
  void StatRTTRanges(Duration d);
  // Resets the RTT figures after a path change; jitter, histogram, interval mean deviation and
  // count, the sample interval and the loss settings stay.
  void OnConnectionMigration();
  // Raises MeanDeviation to |SmoothedRTT - LatestRTT| and SmoothedRTT to LatestRTT when lower.
  void ExpireSmoothedMetrics();

 private:
  void UpdateInterval(Duration sample, TimePoint now);

  Duration min_rtt_{0};
  Duration latest_rtt_{0};
  Duration smoothed_rtt_{0};
  Duration mean_deviation_{0};
  Duration jitter_{0};
  RTTRanges rtt_ranges_{};
  Duration latest_record_rtt_;
  Duration latest_smoothed_rtt_{0};
  TimePoint latest_smoothed_rtt_time_{};
  Duration latest_sample_rtt_{0};
  Duration latest_jitter_{0};
  Duration latest_mean_deviation_{0};
  Duration latest_sample_interval_{0};
  uint64_t latest_sample_count_ = 0;
  Duration congestion_min_rtt_;
  Duration max_delay_until_failed_{0};
  Duration min_delay_until_lost_{0};
  double time_reordering_fraction_ = 0;
};

}  // namespace rodudo::congestion
