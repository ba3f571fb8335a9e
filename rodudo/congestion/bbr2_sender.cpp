/*
 * Drives one path's window and pacing rate from a shared network model and four mode objects, of
 * which mode_ names the active one. Each congestion event updates the model first, then goes to
 * the active mode, which answers with the mode to be in next, and last the window is set from the
 * model and the settled mode. Sent packets go to the pacer and the model, and the pacer asks back
 * for the rate through a callback. Resets run through the same Leave and Enter steps, but without
 * an event.
 */
#include "rodudo/congestion/bbr2_sender.h"

#include <fmt/format.h>

#include <cassert>

#include "common/text.h"

namespace rodudo::congestion {
namespace {

using namespace std::chrono_literals;

// The gain in 1/1024 units: 1.0 gives 1024. Zero, negative and anything below 1/1024 would come
// out as 0 and close the window, so they become 1280, that is 1.25.
uint64_t Bbr2OuterGain(double gain) {
  const uint64_t g = gain > 0 ? uint64_t(gain * 1024) : 0;
  return g == 0 ? 1280 : g;
}

}  // namespace

// The model and the modes receive the same params_ pointer, so params_ must be declared before
// them. The pacer's callback captures this, so the sender must stay at its address.
Bbr2Sender::Bbr2Sender(RTTStats& rtt_stats, const Bbr2Config& config, common::RandomSource& random)
    : rtt_stats_(&rtt_stats),
      params_(DefaultBbr2Params()),
      model_(params_),
      startup_(model_, params_),
      drain_(model_, params_),
      probe_bw_(model_, params_, random),
      probe_rtt_(model_, params_),
      congestion_window_(config.initial_window),
      initial_congestion_window_(config.initial_window),
      max_congestion_window_(config.max_window),
      min_congestion_window_(config.min_window),
      outer_gain_(Bbr2OuterGain(config.outer_gain)),
      pacer_(std::make_unique<Pacer>([this] { return GetPacingRate(); }, outer_gain_)) {}

std::unique_ptr<Bbr2Sender> NewBBR2Sender(RTTStats& rtt_stats, const Bbr2Config& config,
                                          common::RandomSource& random) {
  return std::make_unique<Bbr2Sender>(rtt_stats, config, random);
}

// Dropping const is valid here because this overload is called on a non-const sender.
Bbr2ModeBase& Bbr2Sender::ModeObject(Bbr2Mode mode) {
  return const_cast<Bbr2ModeBase&>(static_cast<const Bbr2Sender*>(this)->ModeObject(mode));
}

const Bbr2ModeBase& Bbr2Sender::ModeObject(Bbr2Mode mode) const {
  switch (mode) {
    case Bbr2Mode::kStartup:
      return startup_;
    case Bbr2Mode::kDrain:
      return drain_;
    case Bbr2Mode::kProbeBw:
      return probe_bw_;
    case Bbr2Mode::kProbeRtt:
      return probe_rtt_;
  }
  // Reached only by a value outside the enum; with asserts compiled out, STARTUP serves as the
  // fallback.
  assert(false && "unknown BBR2 mode");
  return startup_;
}

// The PROBE_RTT target is used as it is; other modes apply the outer gain, for example 186,880 *
// 1280 / 1024 = 233,600 bytes.
ByteCount Bbr2Sender::GetCongestionWindow() const {
  if (mode_ == Bbr2Mode::kProbeRtt) return probe_rtt_.GetInflightTarget();
  return (congestion_window_ * outer_gain_) >> 10;
}

bool Bbr2Sender::HasPacingBudget(TimePoint now) const { return pacer_->Budget(now) >= max_datagram_size_; }

Bandwidth Bbr2Sender::GetPacingRate() const {
  const double gain = ModeObject(mode_).GetPacingGain();
  Bandwidth bw = model_.MaxBandwidth();
  // Before the first bandwidth sample the rate is one initial window per smoothed RTT, or per 100
  // ms when there is no RTT either: 186,880 bytes in 100 ms give 14,950,400 bit/s before the gain.
  if (bw.IsZero()) {
    Duration rtt = SmoothedRTT();
    if (rtt == Duration(0)) rtt = 100ms;
    bw = Bandwidth::FromBitsPerSecond(initial_congestion_window_ * 1'000'000'000ULL /
                                      static_cast<uint64_t>(rtt.count()) * 8);
  }
  return bw.Scaled(gain);
}

void Bbr2Sender::OnPacketSent(TimePoint sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                              bool is_retransmittable) {
  // Other packets use no pacing budget, but the model still has to see every number sent.
  if (is_retransmittable) pacer_->SentPacket(sent_time, bytes);
  model_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, is_retransmittable);
}

void Bbr2Sender::ForgetPacketsBefore(PacketNumber least_unacked) {
  model_.MutableSampler().RemoveObsoletePackets(least_unacked);
}

void Bbr2Sender::OnApplicationLimited(ByteCount bytes_in_flight) {
  // Only a full window makes the samples true ones (see BbrSender).
  if (bytes_in_flight >= GetCongestionWindow()) return;
  model_.MutableSampler().OnAppLimited();
}

// Zero means no RTT has been measured yet. A smoothed RTT of 50 ms with a deviation of 5 ms gives
// 70 ms.
Duration Bbr2Sender::RetransmissionDelay() const {
  if (rtt_stats_->SmoothedRTT() == Duration(0)) return Duration(0);
  return rtt_stats_->SmoothedRTT() + 4 * rtt_stats_->MeanDeviation();
}

void Bbr2Sender::OnCongestionEvent(const CongestionEvent& e) {
  // CLOSE_PATH acknowledgements carry no timing; ForgetPacketsBefore drops their records.
  if (e.from_close_path) return;
  const ByteCount prior_in_flight = e.prior_in_flight;
  const TimePoint event_time = e.now;
  const std::span<const protocol::Packet> acked = e.acked;
  const std::span<const protocol::Packet> lost = e.lost;
  ByteCount acked_bytes = 0, lost_bytes = 0;
  for (const auto& p : acked) acked_bytes += p.length;
  for (const auto& p : lost) lost_bytes += p.length;
  // Must come before the event record and the modes: IsRoundStart describes this event only after
  // this call.
  const std::optional<BandwidthSample> sample = model_.OnCongestionEvent(prior_in_flight, event_time, acked, lost);
  const Bbr2CongestionEvent event{
      .EventTime = event_time,
      .PriorCwnd = congestion_window_,
      .PriorBytesInFlight = prior_in_flight,
      .AckedBytes = acked_bytes,
      .LostBytes = lost_bytes,
      .EndOfRoundTrip = model_.IsRoundStart(),
      .InFlight = prior_in_flight,
      .SampleMinRtt = sample ? sample->rtt : Duration(0),
  };
  // One event may carry the sender through several modes, as a mode just entered can ask to move
  // on at once. The bound ends the loop even if modes keep handing over to each other.
  for (int i = 0; i < 4; ++i) {
    const Bbr2Mode next = ModeObject(mode_).OnCongestionEvent(prior_in_flight, event_time, acked, lost, &event);
    if (next == mode_) break;
    SwitchMode(next, event_time, &event);
  }
  // Runs after the last switch so that the window uses the new mode's gain.
  UpdateCongestionWindow(&event);
}

// Leave must run while mode_ still names the old mode. The event is null when the switch comes
// from a reset, so modes must accept that.
void Bbr2Sender::SwitchMode(Bbr2Mode mode, TimePoint now, const Bbr2CongestionEvent* event) {
  ModeObject(mode_).Leave(now, event);
  mode_ = mode;
  if (mode == Bbr2Mode::kProbeRtt) last_probe_rtt_entry_time_ = now;
  ModeObject(mode_).Enter(now, event);
}

// InflightLo raises the target and InflightHi then caps it, so the cap wins: a target of 60,000
// with bounds 80,000 and 70,000 ends at 70,000. The configured minimum and maximum are applied
// last and override both.
void Bbr2Sender::UpdateCongestionWindow(const Bbr2CongestionEvent* event) {
  if (mode_ == Bbr2Mode::kProbeRtt) {
    congestion_window_ = probe_rtt_.GetInflightTarget();
    return;
  }
  ByteCount target = model_.TargetInflight(ModeObject(mode_).GetCwndGain());
  // Zero means the BDP is still unknown; the current window is kept.
  if (target == 0) target = congestion_window_;
  if (model_.InflightLo() > 0) target = std::max(target, model_.InflightLo());
  if (model_.IsInflightHiValid() && model_.InflightHi() != kUnsetByteCount) {
    target = std::min(target, model_.InflightHi());
  }
  // An event that neither acknowledged nor lost bytes must not shrink the window.
  if (event != nullptr && event->AckedBytes == 0 && event->LostBytes == 0) {
    target = std::max(target, congestion_window_);
  }
  target = std::max(target, min_congestion_window_);
  congestion_window_ = std::min(target, max_congestion_window_);
}

// In STARTUP the mode is only entered again, without Leave. The model is cleared last, so Leave
// and Enter still see the old estimates.
void Bbr2Sender::ResetToStartup(TimePoint now) {
  if (mode_ == Bbr2Mode::kStartup) {
    startup_.Enter(now, nullptr);
  } else {
    SwitchMode(Bbr2Mode::kStartup, now, nullptr);
  }
  congestion_window_ = min_congestion_window_;
  model_.ResetForStartup();
}

void Bbr2Sender::OnRetransmissionTimeout(TimePoint now, bool packets_retransmitted) {
  if (packets_retransmitted) ResetToStartup(now);
}

void Bbr2Sender::Reset(TimePoint now) {
  ResetToStartup(now);
  rtt_stats_->OnConnectionMigration();
}

// Writes through the shared record, so the model and modes work with the same values. The options
// touch separate fields and can be combined in any order.
void Bbr2Sender::SetFromConfig(const ConnectionOptions& options, protocol::Perspective perspective) {
  auto has = [&](std::string_view name) { return options.HasClientRequestedIndependentOption(name, perspective); };
  Bbr2Params& p = *params_;
  (void)has("BBR2");
  if (has("B2S1")) {
    p.FullBwThreshold = 0.2;
    p.StartupFullBwRounds = 2;
  }
  if (has("B2S2")) {
    p.StartupPacingGain = 2.0;
    p.StartupCwndGain = 1.5;
    p.StartupFullLossCount = 4;
  }
  if (has("B2PB")) {
    p.ProbeBwUpPacingGain = 1.5;
    p.ProbeBwDownPacingGain = 0.85;
    p.ProbeBwCruisePacingGain = 1.1;
  }
  if (has("B2PR")) {
    p.ProbeRttDuration = 150ms;
    p.ProbeRttPeriod = 8s;
    p.ProbeRttCwndGain = 0.6;
  }
  if (has("B2LO")) {
    p.LossThreshold = 0.015;
    p.Beta = 0.25;
    p.InflightHiHeadroom = 0.1;
  }
}

ControllerStatistics Bbr2Sender::Statistics(TimePoint now, ByteCount bytes_in_flight) const {
  return {.info = GetCongestionInfo(now, bytes_in_flight),
          .congestion_window = GetCongestionWindow(),
          .bandwidth_estimate = BandwidthEstimate(),
          .pacing_rate = PacingRate(),
          .in_slow_start = mode_ == Bbr2Mode::kStartup,
          .in_recovery = false};
}

std::string Bbr2Sender::GetCongestionInfo(TimePoint now, ByteCount bytes_in_flight) const {
  const Bbr2ModeBase& m = ModeObject(mode_);
  const bool probe_bw = mode_ == Bbr2Mode::kProbeBw;
  const auto& cycle = probe_bw_.GetCycle();
  std::string last_probe_rtt = "-";
  if (!common::IsZero(last_probe_rtt_entry_time_)) {
    // Nanoseconds are cut to microseconds, then shown in milliseconds: 12,345,678 ns prints as
    // 12.3ms.
    const int64_t us = (now - last_probe_rtt_entry_time_).count() / 1000;
    last_probe_rtt = fmt::format("{:.1f}ms", double(us) / 1000);
  }
  const Limits limits = m.GetCwndLimits();
  const std::string inflight_hi =
      model_.InflightHi() == kUnsetByteCount ? std::string("inf") : std::to_string(model_.InflightHi());
  return fmt::format(
      "bbr2:(mode:{},bw:{},minRtt:{},cwnd:{},pacingGain:{:.3f},cwndGain:{:.3f},inflight:{},inflightHi:{},"
      "inflightLo:{},roundsInPhase:{},roundsSinceProbe:{},probeWaitTime:{},lastProbeRttAt:{},cwndMin:{},cwndMax:{})",
      int(mode_), model_.MaxBandwidth().BitsPerSecond(), common::FormatDuration(model_.MinRtt()), GetCongestionWindow(),
      m.GetPacingGain(), m.GetCwndGain(), bytes_in_flight, inflight_hi, model_.InflightLo(),
      probe_bw ? cycle.RoundsInPhase : 0, probe_bw ? cycle.RoundsSinceProbe : 0,
      common::FormatDuration(probe_bw ? cycle.ProbeWaitTime : Duration(0)), last_probe_rtt, limits.Min, limits.Max);
}

}  // namespace rodudo::congestion
