// The packet-window skeleton shared by the Cubic/Reno and the OLIA controllers: slow start with
// hybrid slow start, one window cut per loss event (NewReno), PRR counts, an outer gain on the
// window and a pacer over the window's rate.
#pragma once

#include <memory>
#include <string>

#include "rodudo/congestion/cubic.h"
#include "rodudo/congestion/pacer.h"
#include "rodudo/congestion/rtt_stats.h"
#include "rodudo/congestion/send_algorithm.h"

namespace rodudo::congestion {

inline constexpr ByteCount kWindowSegmentSize = 1460;

struct SlowStartLossStats {
  PacketCount slowstart_packets_lost = 0;
  ByteCount slowstart_bytes_lost = 0;
};

class WindowSender : public SendAlgorithm {
 public:
  // Windows in packets; `outer_gain` in 1/1024 units. `rtt_stats` is the path's and must outlive
  // the sender.
  WindowSender(RTTStats& rtt_stats, PacketCount initial_window, PacketCount initial_max_window,
               uint64_t outer_gain);

  // ---- SendAlgorithm ----
  // Per acknowledged packet OnPacketAcked, then per lost packet OnPacketLost, each with the bytes
  // in flight once that packet left; hybrid slow start looks at the largest packet's RTT first.
  void OnCongestionEvent(const CongestionEvent& event) override;
  // Every retransmittable packet is charged to the pacer, so the window is spread over the RTT
  // at 1.25 times (the outer gain) its rate once the RTT is known.
  void OnPacketSent(TimePoint now, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool is_retransmittable) override;
  // Congestion window in bytes: packets x 1460 x outer gain / 1024.
  ByteCount GetCongestionWindow() const override;
  Bandwidth BandwidthEstimate() const override;
  Bandwidth PacingRate() const override { return Bandwidth::FromBytesPerSecond(pacer_.AdjustedBytesPerSecond()); }
  bool HasPacingBudget(TimePoint now) const override;
  TimePoint TimeUntilSend() const override { return pacer_.TimeUntilSend(); }
  Duration RetransmissionDelay() const override;
  ControllerStatistics Statistics(TimePoint now, ByteCount bytes_in_flight) const override;

  // ---- the steps an event is made of ----
  // One newly acknowledged packet; `bytes_in_flight` after it left.
  virtual void OnPacketAcked(TimePoint now, PacketNumber number, ByteCount acked_bytes,
                             ByteCount bytes_in_flight) = 0;
  // One lost packet; `bytes_in_flight` after it left.
  virtual void OnPacketLost(PacketNumber number, ByteCount lost_bytes, ByteCount bytes_in_flight) = 0;
  // Hybrid slow start after the RTT sample of an ACK's largest packet.
  void MaybeExitSlowStart(Duration latest_rtt, Duration min_rtt);
  // The state line of the statistics output.
  virtual std::string GetCongestionInfo() const = 0;

  virtual void SetNumEmulatedConnections(int n) = 0;
  void SetSlowStartLargeReduction(bool on) { slow_start_large_reduction_ = on; }
  Duration SmoothedRTT() const { return rtt_stats_->SmoothedRTT(); }

  const HybridSlowStart* GetHybridSlowStart() const { return &hybrid_slow_start_; }
  bool InRecovery() const;
  float RenoBeta() const;
  PacketCount SlowstartThreshold() const { return slowstart_threshold_; }

  bool InSlowStart() const;
  ByteCount GetSlowStartThreshold() const { return slowstart_threshold_ * kWindowSegmentSize; }
  void ExitSlowstart() { slowstart_threshold_ = congestion_window_; }
  PacketCount CongestionWindowPackets() const { return congestion_window_; }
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
  RTTStats* rtt_stats_;
  SlowStartLossStats stats_;
  PacketNumber largest_sent_packet_number_ = 0;
  PacketNumber largest_acked_packet_number_ = 0;
  PacketNumber largest_sent_at_last_cutback_ = 0;
  PacketCount congestion_window_;
  PacketCount slowstart_threshold_;
  bool last_cutback_exited_slowstart_ = false;
  bool slow_start_large_reduction_ = false;
  PacketCount min_congestion_window_ = 2;
  PacketCount max_tcp_congestion_window_;
  int num_connections_ = 2;
  PacketCount congestion_window_count_ = 0;
  ByteCount max_datagram_size_ = Pacer::kInitialMaxDatagramSize;
  PacketCount initial_congestion_window_;
  PacketCount initial_max_congestion_window_;
  uint64_t outer_gain_;
  Pacer pacer_;  // last: its constructor reads the window
};

}  // namespace rodudo::congestion
