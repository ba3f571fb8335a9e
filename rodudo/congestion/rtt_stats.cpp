/*
 * Turns round-trip measurements into smoothed RTT, deviation, jitter and a histogram, and derives
 * the loss delay from them. UpdateRTT filters a measurement, corrects it for the acknowledgement
 * delay and updates the long-term values, then hands the same sample to UpdateInterval, which
 * keeps a second set that restarts periodically. Zero marks a value as having no sample yet, so
 * clearing a field makes the next sample seed it again.
 */
#include "rodudo/congestion/rtt_stats.h"

#include <algorithm>

#include "common/log.h"

namespace rodudo::congestion {
namespace {

using namespace std::chrono_literals;

constexpr Duration kInitialRecordRTT = 60s;

Duration Abs(Duration d) { return d < Duration(0) ? -d : d; }

int64_t Micros(Duration d) { return d.count() / 1000; }

// 0.75 * deviation + 0.25 * |smoothed - sample|, in whole microseconds and 32-bit floats.
Duration SmoothDeviation(Duration deviation, Duration smoothed, Duration sample) {
  // Deviation 10 ms, smoothed 50 ms and sample 70 ms give 7.5 + 5 = 12.5 ms.
  const float v = 0.75f * float(Micros(deviation)) + 0.25f * float(Micros(Abs(smoothed - sample)));
  return Duration(int64_t(v) * 1000);
}

// 0.875 * smoothed + 0.125 * sample, in whole microseconds and 32-bit floats.
Duration SmoothRTT(Duration smoothed, Duration sample) {
  const float v = 0.875f * float(Micros(smoothed)) + 0.125f * float(Micros(sample));
  return Duration(int64_t(v) * 1000);
}

}  // namespace

RTTStats::RTTStats() : latest_record_rtt_(kInitialRecordRTT), congestion_min_rtt_(kInitialRecordRTT) {}

Duration RTTStats::LossDelay() const {
  const Duration max_rtt = std::max(latest_rtt_, smoothed_rtt_);
  Duration delay = Duration(int64_t(time_reordering_fraction_ * double(max_rtt.count()))) + 4 * mean_deviation_;
  // An overlong delay falls back to 1.25 times the larger RTT, which may itself exceed the
  // maximum: 400 ms gives 500 ms. The minimum is applied last and so holds even without samples.
  if (delay > max_delay_until_failed_) delay = Duration(int64_t(1.25 * double(max_rtt.count())));
  if (delay < min_delay_until_lost_) delay = min_delay_until_lost_;
  return delay;
}

void RTTStats::StatRTTRanges(Duration d) {
  static constexpr Duration kBounds[] = {50ms, 100ms, 200ms, 300ms, 500ms, 1s, 2s};
  // Bounds are inclusive: 50 ms falls in bucket 0, 60 ms in 1, and anything over 2 s in 7, so the
  // array needs eight entries.
  size_t bucket = 0;
  while (bucket < std::size(kBounds) && d > kBounds[bucket]) ++bucket;
  ++rtt_ranges_[bucket];
}

void RTTStats::UpdateRTT(Duration send_delta, Duration ack_delay, TimePoint now) {
  if (send_delta == common::kInfiniteDuration || send_delta <= Duration(0)) {
    LOG_DEBUG("Ignoring measured sendDelta, because it's is either infinite, zero, or negative: {}",
              Micros(send_delta));
    return;
  }
  // The minimum uses the raw measurement, before the reported delay is taken off, and must be
  // current for the test below.
  if (min_rtt_ == Duration(0) || send_delta < min_rtt_) min_rtt_ = send_delta;

  Duration sample = send_delta;
  // The delay is subtracted only if the sample stays at or above the minimum. With a minimum of 40
  // ms and a measurement of 50 ms, a delay of 5 ms gives 45 ms, but one of 15 ms is ignored.
  if (sample - min_rtt_ >= ack_delay) sample -= ack_delay;
  StatRTTRanges(sample);

  if (smoothed_rtt_ == Duration(0)) {
    smoothed_rtt_ = sample;
    mean_deviation_ = sample / 2;
  } else {
    // The deviation comes first because it measures the sample against the smoothed RTT from
    // before this sample.
    mean_deviation_ = SmoothDeviation(mean_deviation_, smoothed_rtt_, sample);
    smoothed_rtt_ = SmoothRTT(smoothed_rtt_, sample);
  }

  // Makes the first difference zero, so the jitter gets no jump from a missing predecessor.
  if (latest_rtt_ == Duration(0)) latest_rtt_ = sample;
  jitter_ += (Abs(latest_rtt_ - sample) - jitter_) / 16;
  latest_rtt_ = sample;

  UpdateInterval(sample, now);
}

void RTTStats::UpdateInterval(Duration sample, TimePoint now) {
  // Seeds the first interval, then falls through to the interval check with the same sample.
  if (latest_smoothed_rtt_ == Duration(0) || latest_record_rtt_ == Duration(0)) {
    latest_smoothed_rtt_ = sample;
    latest_smoothed_rtt_time_ = now;
    latest_mean_deviation_ = sample / 2;
    latest_record_rtt_ = sample;
    congestion_min_rtt_ = sample;
    latest_sample_rtt_ = Duration(0);
    latest_jitter_ = Duration(0);
  }
  if (now < latest_smoothed_rtt_time_ + latest_sample_interval_) {
    latest_mean_deviation_ = SmoothDeviation(latest_mean_deviation_, latest_smoothed_rtt_, sample);
    latest_smoothed_rtt_ = SmoothRTT(latest_smoothed_rtt_, sample);
    if (latest_sample_rtt_ == Duration(0)) {
      latest_jitter_ = Duration(0);
      latest_sample_rtt_ = sample;
    }
    latest_jitter_ += (Abs(latest_sample_rtt_ - sample) - latest_jitter_) / 16;
    latest_sample_rtt_ = sample;
    return;
  }
  // The interval is over: its smoothed RTT is kept as the record, and this sample alone starts the
  // next one.
  ++latest_sample_count_;
  latest_record_rtt_ = latest_smoothed_rtt_;
  latest_smoothed_rtt_ = sample;
  latest_smoothed_rtt_time_ = now;
  latest_mean_deviation_ = sample / 2;
  latest_sample_rtt_ = Duration(0);
  latest_jitter_ = Duration(0);
}

void RTTStats::OnConnectionMigration() {
  // The old path's RTTs say nothing about the new one; zeros send the next sample down the
  // first-sample branches. Jitter, histogram and interval count stay.
  min_rtt_ = Duration(0);
  latest_rtt_ = Duration(0);
  smoothed_rtt_ = Duration(0);
  mean_deviation_ = Duration(0);
  latest_record_rtt_ = kInitialRecordRTT;
  latest_smoothed_rtt_ = Duration(0);
  latest_smoothed_rtt_time_ = TimePoint{};
  latest_sample_rtt_ = Duration(0);
  latest_jitter_ = Duration(0);
  congestion_min_rtt_ = kInitialRecordRTT;
}

void RTTStats::ExpireSmoothedMetrics() {
  // Both values can only rise. Smoothed 50 ms, latest 80 ms and deviation 10 ms become 80 and 30;
  // the deviation goes first, as it needs the old smoothed value.
  mean_deviation_ = std::max(mean_deviation_, Abs(smoothed_rtt_ - latest_rtt_));
  smoothed_rtt_ = std::max(smoothed_rtt_, latest_rtt_);
}

}  // namespace rodudo::congestion
