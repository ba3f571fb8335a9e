// Hybrid slow start and the Cubic window function (windows in packets).
#pragma once

#include <cstdint>

#include "common/clock.h"
#include "rodudo/congestion/bandwidth.h"

namespace rodudo::congestion {

// Ends slow start when the RTT of a round's first 8 samples rises above the minimum by
// minRTT/8, clamped to 4..16 ms.
class HybridSlowStart {
 public:
  void StartReceiveRound(PacketNumber last_sent);
  // True when `acked` is beyond the round's end.
  bool IsEndOfRound(PacketNumber acked) const { return end_packet_number_ < acked; }
  bool ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt, PacketCount window_packets);
  void OnPacketSent(PacketNumber number) { last_sent_packet_number_ = number; }
  void OnPacketAcked(PacketNumber acked) {
    if (IsEndOfRound(acked)) started_ = false;
  }
  bool Started() const { return started_; }
  void Restart() {
    started_ = false;
    hystart_found_ = false;
  }

  PacketNumber EndPacketNumber() const { return end_packet_number_; }
  PacketNumber LastSentPacketNumber() const { return last_sent_packet_number_; }
  Duration CurrentMinRTT() const { return current_min_rtt_; }
  uint32_t RTTSampleCount() const { return rtt_sample_count_; }
  bool HystartFound() const { return hystart_found_; }
  void SetStarted(bool started) { started_ = started; }

 private:
  PacketNumber end_packet_number_ = 0;
  PacketNumber last_sent_packet_number_ = 0;
  bool started_ = false;
  Duration current_min_rtt_{0};
  uint32_t rtt_sample_count_ = 0;
  bool hystart_found_ = false;
};

// The Cubic window function of an emulated set of TCP connections (default 2).
class Cubic {
 public:
  // Zeroes the time points and counters; the connection count stays.
  void Reset();
  // Marks the start of an application-limited period at `now` (the epoch moves by its length later).
  void OnApplicationLimited(TimePoint now);
  PacketCount CongestionWindowAfterPacketLoss(PacketCount current);
  PacketCount CongestionWindowAfterAck(TimePoint now, PacketCount current, Duration delay_min);
  void SetNumConnections(int n) { num_connections_ = n; }
  float Alpha() const;
  float Beta() const;

  TimePoint Epoch() const { return epoch_; }
  TimePoint AppLimitedStartTime() const { return app_limited_start_time_; }
  PacketCount LastMaxCongestionWindow() const { return last_max_congestion_window_; }
  PacketCount EstimatedTCPCongestionWindow() const { return estimated_tcp_congestion_window_; }
  PacketCount OriginPointCongestionWindow() const { return origin_point_congestion_window_; }
  uint32_t TimeToOriginPoint() const { return time_to_origin_point_; }
  PacketCount AckedPacketsCount() const { return acked_packets_count_; }

 private:
  int num_connections_ = 2;
  TimePoint epoch_{};
  TimePoint app_limited_start_time_{};
  TimePoint last_update_time_{};
  PacketCount last_congestion_window_ = 0;
  PacketCount last_max_congestion_window_ = 0;
  PacketCount acked_packets_count_ = 0;
  PacketCount estimated_tcp_congestion_window_ = 0;
  PacketCount origin_point_congestion_window_ = 0;
  uint32_t time_to_origin_point_ = 0;
  PacketCount last_target_congestion_window_ = 0;
};

}  // namespace rodudo::congestion
