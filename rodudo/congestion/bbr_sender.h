// BBR (version 1 state machine) controller of a path: STARTUP, DRAIN, PROBE_BW and PROBE_RTT.
//
// Differences from the published BBRv1, on purpose: the PROBE_BW gain cycle is 1.15, 0.85 and six
// times 1; the minimum RTT is stale after 2.5 s; a round starts whenever an event's largest
// acknowledged packet passes the previous round-start acknowledgement; an outer gain scales the
// window and the pacing rate; a retransmission timeout sends the controller back to STARTUP.
// A loss that starts recovery extends the current round to the newest packet sent only when no
// such extension is pending (see UpdateRecoveryState). An expired minimum RTT is kept until
// PROBE_RTT has drained the queue; the least sample taken after the drain replaces it then, and
// a drained sample that confirms the kept minimum ends PROBE_RTT before its 200 ms.
// Paths report application-limited periods (OnApplicationLimited) when the session runs out of
// data, so the rate of such periods does not lower the bandwidth estimate.
//
// Acknowledgements and losses arrive as congestion events; the bytes in flight are those the last
// event or sent packet reported.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>

#include "common/random.h"
#include "rodudo/congestion/bandwidth_sampler.h"
#include "rodudo/congestion/pacer.h"
#include "rodudo/congestion/rtt_stats.h"
#include "rodudo/congestion/send_algorithm.h"
#include "rodudo/congestion/windowed_filter.h"

namespace rodudo::congestion {

enum class BbrMode : int { kStartup = 0, kDrain = 1, kProbeBw = 2, kProbeRtt = 3 };
enum class BbrRecoveryState : int { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };

struct BbrConfig {
  ByteCount initial_window = 186'880;
  ByteCount max_window = 29'200'000;
  ByteCount min_window = 5'840;
  double outer_gain = 0;  // 1/1024 form 0 means 1.25
  // PROBE_BW's window is this gain times the BDP plus the acknowledgement height, and the outer
  // gain (1.25 by default) scales it again while the pacer sends above the estimated rate: the
  // path's queue holds the window less one BDP. With 2.0 that is 1.5 BDP and the height; with 2.5
  // it was 2.1 BDP, which left a deep link queue (1 MB on a 50 Mbit/s, 60 ms link) no room for the
  // height that acknowledgements taken in bunches add, and the queue overflowed.
  double window_gain = 2.0;
  bool probe_rtt_based_on_bdp = true;
};

class BbrSender final : public SendAlgorithm {
 public:
  // `rtt_stats` is the path's; it and `random` (the PROBE_BW starting phase) must outlive the sender.
  BbrSender(RTTStats& rtt_stats, const BbrConfig& config, common::RandomSource& random);

  void OnCongestionEvent(const CongestionEvent& event) override;
  void OnPacketSent(TimePoint now, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool is_retransmittable) override;
  ByteCount GetCongestionWindow() const override;
  Bandwidth BandwidthEstimate() const override;
  Bandwidth PacingRate() const override { return Bandwidth::FromBytesPerSecond(pacer_->AdjustedBytesPerSecond()); }
  bool HasPacingBudget(TimePoint now) const override;
  TimePoint TimeUntilSend() const override { return pacer_->TimeUntilSend(); }
  Duration RetransmissionDelay() const override;
  void OnRetransmissionTimeout(TimePoint now, bool packets_retransmitted) override;
  void Reset(TimePoint now) override;
  // Drops the sampler's records of packets below `least_unacked` (none once the sampler is freed).
  void ForgetPacketsBefore(PacketNumber least_unacked) override;
  void FreeBandwidthSampler() override { sampler_.reset(); }
  // Starts an application-limited phase of the sampler unless the window is full or the flight
  // already fills the pipe (IsPipeSufficientlyFull with `bytes_in_flight`).
  void OnApplicationLimited(ByteCount bytes_in_flight) override;
  void SetFromConfig(const ConnectionOptions& options, protocol::Perspective perspective) override;
  ControllerStatistics Statistics(TimePoint now, ByteCount bytes_in_flight) const override;

  // The state line of the statistics output.
  std::string GetCongestionInfo(TimePoint now, ByteCount bytes_in_flight) const;
  bool InRecovery() const { return recovery_state_ != BbrRecoveryState::kNotInRecovery; }
  Duration SmoothedRTT() const { return rtt_stats_->SmoothedRTT(); }
  bool InSlowStart() const { return mode_ == BbrMode::kStartup; }
  Bandwidth GetPacingRate() const { return pacing_rate_; }
  // The minimum RTT, or 100 ms while none is measured.
  Duration GetMinRtt() const;
  ByteCount GetTargetCongestionWindow(double gain) const;
  ByteCount ProbeRttCongestionWindow() const;
  bool CanSend(ByteCount bytes_in_flight) const { return bytes_in_flight < GetCongestionWindow(); }
  void SetCongestionMinRTT(Duration d) { rtt_stats_->SetCongestionMinRTT(d); }
  bool IsPipeSufficientlyFull() const;
  bool ShouldSendProbingPacket() const;

  BbrMode Mode() const { return mode_; }
  BbrRecoveryState RecoveryState() const { return recovery_state_; }
  ByteCount RecoveryWindow() const { return recovery_window_; }
  ByteCount CongestionWindowBytes() const { return congestion_window_; }
  ByteCount MinCongestionWindow() const { return min_congestion_window_; }
  double PacingGain() const { return pacing_gain_; }
  double CongestionWindowGain() const { return congestion_window_gain_; }
  int CycleCurrentOffset() const { return cycle_current_offset_; }
  bool IsAtFullBandwidth() const { return is_at_full_bandwidth_; }
  int64_t RoundTripCount() const { return round_trip_count_; }
  PacketNumber CurrentRoundTripEnd() const { return current_round_trip_end_; }
  Duration MinRtt() const { return min_rtt_; }
  uint64_t OuterGain() const { return outer_gain_; }
  double HighGain() const { return high_gain_; }
  double HighCwndGain() const { return high_cwnd_gain_; }
  double DrainGain() const { return drain_gain_; }
  int64_t NumStartupRtts() const { return num_startup_rtts_; }
  const WindowedFilter& MaxAckHeightFilter() const { return max_ack_height_; }
  const std::array<uint64_t, 4>& EnterModeStats() const { return enter_mode_stats_; }
  const Pacer& GetPacer() const { return *pacer_; }
  const BandwidthSampler* Sampler() const { return sampler_.get(); }

  // The gains of the PROBE_BW cycle, by offset.
  static constexpr std::array<double, 8> kPacingGainCycle = {1.15, 0.85, 1, 1, 1, 1, 1, 1};

 private:
  ByteCount BytesInFlight() const { return bytes_in_flight_; }
  bool PipeSufficientlyFull(ByteCount bytes_in_flight) const;
  ByteCount Bdp() const;
  void DiscardLostPackets(std::span<const protocol::Packet> lost);
  bool UpdateRoundTripCounter(PacketNumber last_acked);
  bool UpdateBandwidthAndMinRtt(TimePoint now, std::span<const protocol::Packet> acked);
  bool ShouldExtendMinRttExpiry() const;
  ByteCount UpdateAckAggregationBytes(TimePoint ack_time, ByteCount newly_acked);
  void UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start);
  void UpdateGainCyclePhase(TimePoint now, ByteCount prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(TimePoint now);
  void EnterStartupMode(TimePoint now);
  void EnterProbeBandwidthMode(TimePoint now);
  void MaybeEnterOrExitProbeRtt(TimePoint now, bool is_round_start, bool min_rtt_expired);
  void CalculatePacingRate();
  void CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked);
  void CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);

  BbrMode mode_ = BbrMode::kStartup;
  RTTStats* rtt_stats_;
  ByteCount bytes_in_flight_ = 0;  // as the last event or sent packet reported it
  common::RandomSource* random_;
  std::unique_ptr<BandwidthSampler> sampler_;
  Bandwidth curr_bandwidth_sample_;
  int64_t round_trip_count_ = 0;
  PacketNumber last_send_packet_ = 0;
  PacketNumber current_round_trip_end_ = 0;
  PacketNumber largest_acked_packet_ = 0;  // largest packet number acknowledged so far
  WindowedFilter max_bandwidth_;
  WindowedFilter max_ack_height_;
  TimePoint aggregation_epoch_start_time_{};
  ByteCount aggregation_epoch_bytes_ = 0;
  ByteCount last_expected_acked_bytes_ = 0;
  ByteCount last_excess_acked_bytes_ = 0;
  Duration min_rtt_{0};
  Duration sample_min_rtt_{0};
  TimePoint min_rtt_timestamp_{};
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  ByteCount max_congestion_window_;
  ByteCount min_congestion_window_;
  double high_gain_;
  double high_cwnd_gain_;
  double drain_gain_;
  Bandwidth pacing_rate_;
  double pacing_gain_;
  double congestion_window_gain_;
  double congestion_window_gain_const_;
  int64_t num_startup_rtts_ = 3;
  bool exit_startup_on_loss_ = false;
  int cycle_current_offset_ = 0;
  TimePoint last_cycle_start_{};
  bool is_at_full_bandwidth_ = false;
  int64_t rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_;
  bool exiting_quiescence_ = false;
  TimePoint exit_probe_rtt_at_{};
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  bool has_no_app_limited_sample_ = false;
  bool flexible_app_limited_ = false;
  BbrRecoveryState recovery_state_ = BbrRecoveryState::kNotInRecovery;
  PacketNumber end_recovery_at_ = 0;
  ByteCount recovery_window_;
  bool is_app_limited_recovery_ = false;
  bool slower_startup_ = false;
  bool rate_based_startup_ = false;
  int64_t startup_rate_reduction_multiplier_ = 0;
  ByteCount startup_bytes_lost_ = 0;
  bool enable_ack_aggregation_during_startup_ = false;
  bool expire_ack_aggregation_in_startup_ = false;
  bool drain_to_target_ = false;
  bool probe_rtt_based_on_bdp_;
  bool probe_rtt_skipped_if_similar_rtt_ = false;
  bool probe_rtt_disabled_if_app_limited_ = false;
  bool app_limited_since_last_probe_rtt_ = false;
  Duration min_rtt_since_last_probe_rtt_ = common::kInfiniteDuration;
  Duration event_sample_min_rtt_ = common::kInfiniteDuration;  // least RTT sample of the current event
  Duration probe_rtt_min_sample_ = common::kInfiniteDuration;  // least sample since PROBE_RTT drained
  bool always_get_bw_sample_when_acked_ = false;
  ByteCount max_datagram_size_ = Pacer::kInitialMaxDatagramSize;
  std::array<uint64_t, 4> enter_mode_stats_{};
  uint64_t min_rtt_expired_stats_ = 0;
  uint64_t outer_gain_;
  std::unique_ptr<Pacer> pacer_;
};

std::unique_ptr<BbrSender> NewBBRSender(RTTStats& rtt_stats, const BbrConfig& config, common::RandomSource& random);

}  // namespace rodudo::congestion
