// The packet-window skeleton shared by the Cubic/Reno and the OLIA controllers: slow start with
// hybrid slow start, one window cut per loss event (NewReno), PRR counts, an outer gain on the
// window and a pacer over the window's rate.
#pragma once

#include <memory>

#include "common/clock.h"
#include "rodudo/congestion/cubic.h"
#include "rodudo/congestion/pacer.h"
#include "rodudo/congestion/rtt_stats.h"
#include "rodudo/congestion/send_algorithm.h"

namespace rodudo::congestion {

inline constexpr ByteCount kWindowSegmentSize = 1460;

struct SlowStartLossStats {
  PacketNumber slowstart_packets_lost = 0;
  ByteCount slowstart_bytes_lost = 0;
};

class WindowSender : public SendAlgorithmWithDebugInfo {
 public:
  // Windows in packets; `outer_gain` in 1/1024 units.
  WindowSender(const common::Clock& clock, std::shared_ptr<RTTStats> rtt_stats, PacketNumber initial_window,
               PacketNumber initial_max_window, uint64_t outer_gain);

  // Congestion window in bytes: packets x 1460 x outer gain / 1024.
  Bandwidth BandwidthEstimate() const override;
  void FreeBandwidthSampler() override {}
  ByteCount GetCongestionWindow() const override;
  bool HasPacingBudget() const override;
  void MaybeExitSlowStart() override;
  // Every retransmittable packet is charged to the pacer, so the window is spread over the RTT
  // at 1.25 times (the outer gain) its rate once the RTT is known.
  bool OnPacketSent(TimePoint sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool is_retransmittable) override;
  Duration RetransmissionDelay() const override;
  void SetFromConfig(const ConnectionOptions&, protocol::Perspective) override {}
  void SetSlowStartLargeReduction(bool on) override { slow_start_large_reduction_ = on; }
  Duration SmoothedRTT() const override { return rtt_stats_->SmoothedRTT(); }
  TimePoint TimeUntilSend(ByteCount) const override { return pacer_.TimeUntilSend(); }

  const HybridSlowStart* GetHybridSlowStart() const override { return &hybrid_slow_start_; }
  bool InRecovery() const override;
  float RenoBeta() const override;
  PacketNumber SlowstartThreshold() const override { return slowstart_threshold_; }

  bool InSlowStart() const;
  ByteCount GetSlowStartThreshold() const { return slowstart_threshold_ * kWindowSegmentSize; }
  void ExitSlowstart() { slowstart_threshold_ = congestion_window_; }
  PacketNumber CongestionWindowPackets() const { return congestion_window_; }
  uint64_t OuterGain() const { return outer_gain_; }
  const PrrSender& Prr() const { return prr_; }
  const SlowStartLossStats& Stats() const { return stats_; }
  const RTTStats& GetRTTStats() const { return *rtt_stats_; }
  const Pacer& GetPacer() const { return pacer_; }

 protected:
  // The sender is window-limited with `bytes_in_flight`.
  bool IsCwndLimited(ByteCount bytes_in_flight) const;
  // Steps 1 and 3 of a loss: false when the loss belongs to an event already answered.
  bool BeginLoss(PacketNumber number, ByteCount lost_bytes, ByteCount bytes_in_flight);
  // Step 5 of a loss: floor, threshold and the cutback mark.
  void FinishLoss();
  // Shared part of the retransmission timeout and the migration reset.
  void ResetWindowState();
  std::string InfoText(const char* name, const char* gain_key) const;

  HybridSlowStart hybrid_slow_start_;
  PrrSender prr_;
  std::shared_ptr<RTTStats> rtt_stats_;
  SlowStartLossStats stats_;
  const common::Clock* clock_;
  PacketNumber largest_sent_packet_number_ = 0;
  PacketNumber largest_acked_packet_number_ = 0;
  PacketNumber largest_sent_at_last_cutback_ = 0;
  PacketNumber congestion_window_;
  PacketNumber slowstart_threshold_;
  bool last_cutback_exited_slowstart_ = false;
  bool slow_start_large_reduction_ = false;
  PacketNumber min_congestion_window_ = 2;
  PacketNumber max_tcp_congestion_window_;
  int num_connections_ = 2;
  ByteCount congestion_window_count_ = 0;
  ByteCount max_datagram_size_ = Pacer::kInitialMaxDatagramSize;
  PacketNumber initial_congestion_window_;
  PacketNumber initial_max_congestion_window_;
  uint64_t outer_gain_;
  Pacer pacer_;  // last: its constructor reads the window
};

}  // namespace rodudo::congestion
