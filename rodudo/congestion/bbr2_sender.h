// BBRv2 controller of a path: STARTUP, DRAIN, PROBE_BW (DOWN, CRUISE, REFILL, UP) and PROBE_RTT
// over a shared network model. Acknowledgements and losses arrive only through OnCongestionEvent.
//
// As this system runs it: a round ends only when the newest packet sent is acknowledged, and the
// window is set to its target at once rather than grown step by step.
#pragma once

#include <memory>
#include <string>

#include "common/random.h"
#include "rodudo/congestion/bbr2_modes.h"
#include "rodudo/congestion/pacer.h"
#include "rodudo/congestion/send_algorithm.h"

namespace rodudo::congestion {

struct Bbr2Config {
  ByteCount initial_window = 186'880;
  ByteCount max_window = 29'200'000;
  ByteCount min_window = 5'840;  // 2920 for "bbr2-normal"
  double outer_gain = 1.0;       // 1/1024 form 0 means 1.25
};

class Bbr2Sender final : public SendAlgorithm {
 public:
  // `rtt_stats` is the path's; it and `random` (the PROBE_BW cycle) must outlive the sender.
  Bbr2Sender(RTTStats& rtt_stats, const Bbr2Config& config, common::RandomSource& random);

  void OnCongestionEvent(const CongestionEvent& event) override;
  void OnPacketSent(TimePoint now, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool is_retransmittable) override;
  ByteCount GetCongestionWindow() const override;
  Bandwidth BandwidthEstimate() const override { return model_.MaxBandwidth(); }
  Bandwidth PacingRate() const override { return Bandwidth::FromBytesPerSecond(pacer_->AdjustedBytesPerSecond()); }
  bool HasPacingBudget(TimePoint now) const override;
  TimePoint TimeUntilSend() const override { return pacer_->TimeUntilSend(); }
  Duration RetransmissionDelay() const override;
  void OnRetransmissionTimeout(TimePoint now, bool packets_retransmitted) override;
  // Back to STARTUP; also resets the path's RTT statistics.
  void Reset(TimePoint now) override;
  // Drops the sampler's records of packets below `least_unacked`.
  void ForgetPacketsBefore(PacketNumber least_unacked) override;
  // Starts an application-limited phase of the sampler unless the window is full or the flight
  // is a BDP or more.
  void OnApplicationLimited(ByteCount bytes_in_flight) override;
  void SetFromConfig(const ConnectionOptions& options, protocol::Perspective perspective) override;
  ControllerStatistics Statistics(TimePoint now, ByteCount bytes_in_flight) const override;

  // The state line of the statistics output.
  std::string GetCongestionInfo(TimePoint now, ByteCount bytes_in_flight) const;
  Duration SmoothedRTT() const { return rtt_stats_->SmoothedRTT(); }
  Bandwidth GetPacingRate() const;

  Bbr2Mode Mode() const { return mode_; }
  ByteCount CongestionWindowBytes() const { return congestion_window_; }
  const Bbr2NetworkModel& Model() const { return model_; }
  Bbr2NetworkModel& MutableModel() { return model_; }
  const Bbr2Params& Params() const { return *params_; }
  const Bbr2ProbeBwMode& ProbeBw() const { return probe_bw_; }
  Bbr2ProbeBwMode& MutableProbeBw() { return probe_bw_; }
  const Bbr2StartupMode& Startup() const { return startup_; }
  const Bbr2ProbeRttMode& ProbeRtt() const { return probe_rtt_; }
  uint64_t OuterGain() const { return outer_gain_; }
  const Pacer& GetPacer() const { return *pacer_; }
  // Switches mode as a congestion event would (Leave, then Enter with no event).
  void SwitchModeForTest(Bbr2Mode mode, TimePoint now) { SwitchMode(mode, now, nullptr); }

 private:
  Bbr2ModeBase& ModeObject(Bbr2Mode mode);
  const Bbr2ModeBase& ModeObject(Bbr2Mode mode) const;
  void SwitchMode(Bbr2Mode mode, TimePoint now, const Bbr2CongestionEvent* event);
  void UpdateCongestionWindow(const Bbr2CongestionEvent* event);
  void ResetToStartup(TimePoint now);

  RTTStats* rtt_stats_;
  std::shared_ptr<Bbr2Params> params_;
  Bbr2NetworkModel model_;
  Bbr2Mode mode_ = Bbr2Mode::kStartup;
  Bbr2StartupMode startup_;
  Bbr2DrainMode drain_;
  Bbr2ProbeBwMode probe_bw_;
  Bbr2ProbeRttMode probe_rtt_;
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  ByteCount max_congestion_window_;
  ByteCount min_congestion_window_;
  ByteCount max_datagram_size_ = Pacer::kInitialMaxDatagramSize;
  uint64_t outer_gain_;
  TimePoint last_probe_rtt_entry_time_{};
  std::unique_ptr<Pacer> pacer_;
};

std::unique_ptr<Bbr2Sender> NewBBR2Sender(RTTStats& rtt_stats, const Bbr2Config& config,
                                          common::RandomSource& random);

}  // namespace rodudo::congestion
