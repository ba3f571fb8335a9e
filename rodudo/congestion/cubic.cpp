/*
 * Decides when slow start should stop because the RTT is rising, and computes the window
 * congestion avoidance aims for after an acknowledgement or a loss. A loss stores the window it
 * hit and clears the epoch; the next full computation opens a new epoch and places the curve's
 * plateau at that stored window. Later computations read the curve at the elapsed time and return
 * at least a Reno-like estimate grown from acknowledgement counts. A zero epoch,
 * application-limited mark or round minimum means "not set".
 */
#include "rodudo/congestion/cubic.h"

#include <cmath>

namespace rodudo::congestion {
namespace {

using namespace std::chrono_literals;

// With t in 1/1024 s, 410 * t^3 >> 40 is about 0.4 * seconds^3 packets: 410/1024 is 0.4004, and
// the other 30 bits cancel the cubed time unit.
constexpr uint64_t kCubeScale = 40;
constexpr uint64_t kCubeCongestionWindowScale = 410;
constexpr uint64_t kCubeFactor = (uint64_t(1) << kCubeScale) / kCubeCongestionWindowScale;
constexpr float kBeta = 0.7f;
constexpr float kBetaLastMax = 0.85f;
constexpr Duration kMaxCubicTimeInterval = 30ms;
constexpr uint32_t kHybridStartMinSamples = 8;
constexpr int64_t kHybridStartDelayMinThresholdUs = 4000;
constexpr int64_t kHybridStartDelayMaxThresholdUs = 16000;
constexpr PacketCount kHybridStartLowWindow = 16;

}  // namespace

void HybridSlowStart::StartReceiveRound(PacketNumber last_sent) {
  end_packet_number_ = last_sent;
  current_min_rtt_ = Duration(0);
  rtt_sample_count_ = 0;
  started_ = true;
}

bool HybridSlowStart::ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt, PacketCount window_packets) {
  // A round opens lazily at the newest sent packet and closes once a packet beyond it is
  // acknowledged.
  if (!started_) StartReceiveRound(last_sent_packet_number_);
  if (hystart_found_) return true;
  ++rtt_sample_count_;
  if (rtt_sample_count_ <= kHybridStartMinSamples &&
      (current_min_rtt_ == Duration(0) || current_min_rtt_ > latest_rtt)) {
    current_min_rtt_ = latest_rtt;
  }
  if (rtt_sample_count_ == kHybridStartMinSamples) {
    // A minimum RTT of 80 ms allows a rise of 10 ms; 20 ms would give 2.5 ms and is raised to 4
    // ms; 200 ms would give 25 ms and is cut to 16 ms.
    int64_t threshold_us = (min_rtt.count() / 1000) >> 3;
    threshold_us = std::min(threshold_us, kHybridStartDelayMaxThresholdUs);
    threshold_us = std::max(threshold_us, kHybridStartDelayMinThresholdUs);
    if (current_min_rtt_ > min_rtt + Duration(threshold_us * 1000)) hystart_found_ = true;
  }
  return hystart_found_ && window_packets >= kHybridStartLowWindow;
}

float Cubic::Beta() const {
  // Models one of n connections backing off to 0.7 while the others keep their share: two give (1
  // + 0.7) / 2 = 0.85. n must not be 0.
  const float n = float(num_connections_);
  return (n - 1 + kBeta) / n;
}

float Cubic::Alpha() const {
  const float b = Beta();
  const float n = float(num_connections_);
  return 3 * n * n * (1 - b) / (1 + b);
}

void Cubic::Reset() {
  epoch_ = TimePoint{};
  app_limited_start_time_ = TimePoint{};
  last_update_time_ = TimePoint{};
  last_congestion_window_ = 0;
  last_max_congestion_window_ = 0;
  acked_packets_count_ = 0;
  estimated_tcp_congestion_window_ = 0;
  origin_point_congestion_window_ = 0;
  time_to_origin_point_ = 0;
  last_target_congestion_window_ = 0;
}

void Cubic::OnApplicationLimited(TimePoint now) {
  if (common::IsZero(app_limited_start_time_)) app_limited_start_time_ = now;
}

PacketCount Cubic::CongestionWindowAfterPacketLoss(PacketCount current) {
  // Losing before the old maximum was regained means capacity shrank, so the plateau is set below
  // the current window: old maximum 100, current 80, stored 68.
  if (current < last_max_congestion_window_) {
    last_max_congestion_window_ = PacketCount(kBetaLastMax * float(current));
  } else {
    last_max_congestion_window_ = current;
  }
  epoch_ = TimePoint{};
  return PacketCount(float(current) * Beta());
}

PacketCount Cubic::CongestionWindowAfterAck(TimePoint now, PacketCount current, Duration delay_min) {
  ++acked_packets_count_;
  // Within 30 ms of the last computation an unchanged window reuses its result. The
  // acknowledgement is already counted above, so the next computation still credits it.
  if (current == last_congestion_window_ && now - last_update_time_ <= kMaxCubicTimeInterval) {
    return std::max(last_target_congestion_window_, estimated_tcp_congestion_window_);
  }
  last_congestion_window_ = current;
  last_update_time_ = now;

  if (common::IsZero(epoch_)) {
    epoch_ = now;
    acked_packets_count_ = 1;
    estimated_tcp_congestion_window_ = current;
    if (last_max_congestion_window_ <= current) {
      time_to_origin_point_ = 0;
      origin_point_congestion_window_ = current;
    } else {
      // Time the curve needs to climb back to the old maximum. For 100 against a current 70 it is
      // cbrt(2681735677 * 30) = 4316, about 4.2 s.
      time_to_origin_point_ =
          uint32_t(uint64_t(std::cbrt(double(kCubeFactor * (last_max_congestion_window_ - current)))));
      origin_point_congestion_window_ = last_max_congestion_window_;
    }
  } else if (!common::IsZero(app_limited_start_time_)) {
    // Shifting the epoch by the time since the mark keeps that time from counting as growth along
    // the curve.
    epoch_ += now - app_limited_start_time_;
    app_limited_start_time_ = TimePoint{};
  }

  // Nanoseconds become 1/1024 s units, so 500 ms gives 512. Adding the minimum RTT aims at the
  // window wanted one round trip ahead.
  const int64_t elapsed = ((now + delay_min - epoch_).count() / 1000) * 1024 / 1'000'000;
  int64_t offset = int64_t(time_to_origin_point_) - elapsed;
  if (offset < 0) offset = -offset;
  const uint64_t uo = uint64_t(offset);
  const int64_t cube = int64_t(kCubeCongestionWindowScale * uo * uo * uo);
  const PacketCount delta = PacketCount(cube >> kCubeScale);
  PacketCount target;
  if (elapsed > int64_t(time_to_origin_point_)) {
    target = origin_point_congestion_window_ + delta;
  } else {
    // The window is unsigned, so a delta larger than the plateau must stop at 0 instead of
    // wrapping.
    target = delta > origin_point_congestion_window_ ? 0 : origin_point_congestion_window_ - delta;
  }

  // Each pass spends about window / Alpha() acknowledgements on one more packet; the remainder
  // stays counted for the next call.
  for (;;) {
    // A window of at least one packet always needs at least one acknowledgement per step.
    const PacketCount required =
        std::max<PacketCount>(1, PacketCount(float(estimated_tcp_congestion_window_) / Alpha()));
    if (acked_packets_count_ < required) break;
    acked_packets_count_ -= required;
    ++estimated_tcp_congestion_window_;
  }
  last_target_congestion_window_ = target;
  return std::max(target, estimated_tcp_congestion_window_);
}

}  // namespace rodudo::congestion
