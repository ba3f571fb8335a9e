/*
 * Paces one path at its estimated bandwidth and bounds the flight by a multiple of bandwidth times
 * minimum RTT. Sent packets are recorded in the sampler; a congestion event turns their
 * acknowledgements into bandwidth and RTT samples, then updates recovery, the gain cycle and the
 * mode, and last computes the rate and both windows, each step reading what earlier ones stored.
 * STARTUP leads through DRAIN to PROBE_BW, and an expired minimum RTT brings in PROBE_RTT. The
 * pacer fetches the rate through a callback.
 */
#include "rodudo/congestion/bbr_sender.h"

#include <fmt/format.h>

#include "common/text.h"

namespace rodudo::congestion {
namespace {

using namespace std::chrono_literals;

constexpr ByteCount kMaxOutgoingPacketSize = 1452;
constexpr ByteCount kSegmentSize = 1460;
constexpr Duration kDefaultMinRtt = 100ms;
constexpr double kHighGain = 2.885;
constexpr double kDerivedHighGain = 2.773;
constexpr double kDerivedHighCwndGain = 2.773;
constexpr double kStartupAfterLossGain = 1.5;
constexpr Duration kMinRttExpiry = 2500ms;
constexpr Duration kProbeRttTime = 200ms;
// The growth STARTUP needs to see to go on; the same factor is the floor of the loss-reduced
// startup rate.
constexpr double kStartupGrowthTarget = 1.25;
constexpr double kModerateProbeRttMultiplier = 0.75;
// RTTs within this factor count as the same delay: with a minimum of 40 ms, anything up to 45 ms.
constexpr double kSimilarMinRttThreshold = 1.125;
constexpr int kGainCycleLength = int(BbrSender::kPacingGainCycle.size());
// Two rounds longer than a gain cycle, so that the maximum found while probing is still held when
// the next probe comes.
constexpr int64_t kBandwidthWindowSize = kGainCycleLength + 2;

// Fixed point in 1/1024 units, so 1.0 becomes 1024. A result of 0 would close the window and is
// replaced by 1280 (1.25).
uint64_t BbrOuterGain(double gain) {
  const uint64_t g = gain > 0 ? uint64_t(gain * 1024) : 0;
  return g == 0 ? 1280 : g;
}

// Converting a negative double to an unsigned count is undefined, so such products become 0.
ByteCount TruncGain(ByteCount v, double gain) {
  const double p = double(v) * gain;
  return p > 0 ? ByteCount(p) : 0;
}

}  // namespace

// The pacer's callback captures this, so the sender must not move. recovery_window_ starts at the
// maximum and therefore limits nothing until a loss starts recovery.
BbrSender::BbrSender(RTTStats& rtt_stats, const BbrConfig& config, common::RandomSource& random)
    : rtt_stats_(&rtt_stats),
      random_(&random),
      sampler_(std::make_unique<BandwidthSampler>()),
      max_bandwidth_(kBandwidthWindowSize, MaxFilter),
      max_ack_height_(kBandwidthWindowSize, MaxFilter),
      congestion_window_(config.initial_window),
      initial_congestion_window_(config.initial_window),
      max_congestion_window_(config.max_window),
      min_congestion_window_(config.min_window),
      high_gain_(kHighGain),
      high_cwnd_gain_(kHighGain),
      drain_gain_(1 / kHighGain),
      pacing_gain_(kHighGain),
      congestion_window_gain_(kHighGain),
      congestion_window_gain_const_(config.window_gain),
      recovery_window_(config.max_window),
      probe_rtt_based_on_bdp_(config.probe_rtt_based_on_bdp),
      outer_gain_(BbrOuterGain(config.outer_gain)),
      pacer_(std::make_unique<Pacer>([this] { return GetPacingRate(); }, outer_gain_)) {}

std::unique_ptr<BbrSender> NewBBRSender(RTTStats& rtt_stats, const BbrConfig& config, common::RandomSource& random) {
  return std::make_unique<BbrSender>(rtt_stats, config, random);
}

Bandwidth BbrSender::BandwidthEstimate() const {
  return Bandwidth::FromBitsPerSecond(static_cast<uint64_t>(max_bandwidth_.GetBest()));
}

// Until an RTT is measured 100 ms stands in, so the BDP is not forced to zero by a missing RTT.
Duration BbrSender::GetMinRtt() const { return min_rtt_ > Duration(0) ? min_rtt_ : kDefaultMinRtt; }

ByteCount BbrSender::Bdp() const { return BytesIn(BandwidthEstimate(), GetMinRtt()); }

// At 12 Mbit/s and 40 ms the BDP is 60,000 bytes, so a gain of 2 gives 120,000. Without a
// bandwidth estimate the initial window takes the place of the BDP.
ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  ByteCount t = TruncGain(Bdp(), gain);
  if (t == 0) t = TruncGain(initial_congestion_window_, gain);
  return std::max(t, min_congestion_window_);
}

ByteCount BbrSender::ProbeRttCongestionWindow() const {
  return probe_rtt_based_on_bdp_ ? GetTargetCongestionWindow(kModerateProbeRttMultiplier) : min_congestion_window_;
}

// In recovery the smaller of the two windows holds and the outer gain is left out. Rate-based
// startup ignores the recovery window, so STARTUP is then held back by pacing rather than by
// losses.
ByteCount BbrSender::GetCongestionWindow() const {
  if (mode_ == BbrMode::kProbeRtt) return ProbeRttCongestionWindow();
  if (!InRecovery() || (rate_based_startup_ && mode_ == BbrMode::kStartup)) {
    return (congestion_window_ * outer_gain_) >> 10;
  }
  return std::min(congestion_window_, recovery_window_);
}

bool BbrSender::HasPacingBudget(TimePoint now) const { return pacer_->Budget(now) >= max_datagram_size_; }

Duration BbrSender::RetransmissionDelay() const {
  if (rtt_stats_->SmoothedRTT() == Duration(0)) return Duration(0);
  return rtt_stats_->SmoothedRTT() + 4 * rtt_stats_->MeanDeviation();
}

void BbrSender::OnApplicationLimited(ByteCount bytes_in_flight) {
  // Only a full window makes the samples true ones. The pipe test cannot decide it: its BDP comes
  // from the very estimate that a path given only a sibling's leftovers lowers to that trickle,
  // so the trickle would always look like a full pipe. (The sending pass does not report the
  // moment between two writes of an application, see PassSends.)
  if (!sampler_ || bytes_in_flight >= GetCongestionWindow()) return;
  sampler_->OnAppLimited();
}

bool BbrSender::IsPipeSufficientlyFull() const { return PipeSufficientlyFull(BytesInFlight()); }

// Full means that the flight is large enough to reveal more bandwidth than the current estimate.
// While probing, that takes the pacing gain itself times the BDP.
bool BbrSender::PipeSufficientlyFull(ByteCount bif) const {
  if (mode_ == BbrMode::kStartup) return bif >= GetTargetCongestionWindow(1.5);
  if (pacing_gain_ > 1) return bif >= GetTargetCongestionWindow(pacing_gain_);
  return bif >= GetTargetCongestionWindow(1.1);
}

// Probing packets make sense only while pacing above the estimate. With flexible_app_limited_ they
// also stop once the pipe is full.
bool BbrSender::ShouldSendProbingPacket() const {
  if (pacing_gain_ <= 1) return false;
  if (flexible_app_limited_) return !IsPipeSufficientlyFull();
  return true;
}

void BbrSender::OnPacketSent(TimePoint sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                             bool is_retransmittable) {
  // Kept even without a sampler, since the mode decisions read it through BytesInFlight.
  bytes_in_flight_ = bytes_in_flight;
  if (is_retransmittable) pacer_->SentPacket(sent_time, bytes);
  last_send_packet_ = number;
  if (!sampler_) return;
  // Nothing in flight during an application-limited phase means the path was idle. The next event
  // may then accept its RTT as the new minimum without going through PROBE_RTT.
  if (bytes_in_flight == 0 && sampler_->IsAppLimited()) exiting_quiescence_ = true;
  // The first send opens the aggregation epoch; otherwise the expected bytes would be counted from
  // the clock's zero.
  if (common::IsZero(aggregation_epoch_start_time_)) aggregation_epoch_start_time_ = sent_time;
  sampler_->OnPacketSent(sent_time, number, bytes, bytes_in_flight, is_retransmittable);
}

void BbrSender::ForgetPacketsBefore(PacketNumber least_unacked) {
  if (sampler_) sampler_->RemoveObsoletePackets(least_unacked);
}

void BbrSender::OnCongestionEvent(const CongestionEvent& event) {
  // Set before the early returns so that the flight stays current for events that bring no
  // samples.
  bytes_in_flight_ = event.bytes_in_flight;
  if (!sampler_) return;
  // CLOSE_PATH acknowledgements carry no timing; ForgetPacketsBefore drops their records.
  if (event.from_close_path) return;
  const ByteCount prior_in_flight = event.prior_in_flight;
  const TimePoint event_time = event.now;
  const std::span<const protocol::Packet> acked = event.acked;
  const std::span<const protocol::Packet> lost = event.lost;
  // Taken before any packet is handled: later differences give the bytes this event acknowledged.
  const ByteCount before = sampler_->TotalBytesAcked();
  bool is_round_start = false;
  bool min_rtt_expired = false;
  ByteCount excess_acked = 0;
  if (!lost.empty()) DiscardLostPackets(lost);
  event_sample_min_rtt_ = common::kInfiniteDuration;
  if (!acked.empty()) {
    // The last entry is taken as the newest, so acknowledgements should arrive in ascending order
    // or a round start may be missed.
    const PacketNumber last = acked.back().packet_number;
    largest_acked_packet_ = std::max(largest_acked_packet_, last);
    // The order matters: the bandwidth filter stamps its samples with the round just counted, and
    // the aggregation step compares against the estimate just updated.
    is_round_start = UpdateRoundTripCounter(last);
    min_rtt_expired = UpdateBandwidthAndMinRtt(event_time, acked);
    excess_acked = UpdateAckAggregationBytes(event_time, sampler_->TotalBytesAcked() - before);
  }
  const bool has_losses = !lost.empty();
  if (!acked.empty() || has_losses) {
    // An event with losses alone must reach recovery too.
    UpdateRecoveryState(acked.empty() ? last_send_packet_ : acked.back().packet_number, has_losses, is_round_start);
  }
  if (mode_ == BbrMode::kProbeBw) UpdateGainCyclePhase(event_time, prior_in_flight, has_losses);
  // Checked once per round, and before the mode step so that the same event can leave STARTUP.
  if (is_round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain(event_time);
  if (min_rtt_expired) ++min_rtt_expired_stats_;
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);

  const ByteCount bytes_acked = sampler_->TotalBytesAcked() - before;
  ByteCount bytes_lost = 0;
  for (const auto& p : lost) bytes_lost += p.length;
  // From here on the mode and its gains are settled for this event.
  CalculatePacingRate();
  CalculateCongestionWindow(bytes_acked, excess_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);
}

// Takes lost packets out of the sampler. Their bytes are summed only in STARTUP with rate
// reduction on, where CalculatePacingRate uses the total.
void BbrSender::DiscardLostPackets(std::span<const protocol::Packet> lost) {
  for (const auto& p : lost) {
    sampler_->OnPacketLost(p.packet_number);
    if (mode_ == BbrMode::kStartup && startup_rate_reduction_multiplier_ != 0) startup_bytes_lost_ += p.length;
  }
}

// A round starts when an acknowledgement passes the stored end, which then moves to that packet.
// With the end at 10, packet 12 starts a round and a late 11 does not. Zero means no round has
// been counted yet; UpdateRecoveryState may push the end further ahead.
bool BbrSender::UpdateRoundTripCounter(PacketNumber last_acked) {
  if (current_round_trip_end_ == 0 || last_acked > current_round_trip_end_) {
    current_round_trip_end_ = last_acked;
    ++round_trip_count_;
    return true;
  }
  return false;
}

// Feeds every sample to the bandwidth filter and the smallest RTT of the event to the minimum.
// Returns true when the minimum had expired and was not extended, which makes
// MaybeEnterOrExitProbeRtt start a probe unless the path was idle.
bool BbrSender::UpdateBandwidthAndMinRtt(TimePoint now, std::span<const protocol::Packet> acked) {
  Duration sample_min = common::kInfiniteDuration;
  for (const auto& p : acked) {
    if (p.length == 0) continue;
    const BandwidthSample s = sampler_->OnPacketAcked(now, p.packet_number);
    curr_bandwidth_sample_ = s.bandwidth;
    last_sample_is_app_limited_ = s.state_at_send.is_app_limited;
    if (!s.state_at_send.is_app_limited) has_no_app_limited_sample_ = true;
    if (s.rtt > Duration(0) && s.rtt <= sample_min) sample_min = s.rtt;
    // An application-limited sample shows what was offered, not what the path can carry, so it
    // counts only when it beats the estimate: with 50 Mbit/s known, 20 is ignored and 60 is taken.
    if (!s.state_at_send.is_app_limited || s.bandwidth > BandwidthEstimate()) {
      max_bandwidth_.Update(static_cast<int64_t>(s.bandwidth.BitsPerSecond()), round_trip_count_);
    }
  }
  event_sample_min_rtt_ = sample_min;
  // No packet gave a usable RTT; the minimum and its age stay untouched.
  if (sample_min == common::kInfiniteDuration) return false;
  min_rtt_since_last_probe_rtt_ = std::min(min_rtt_since_last_probe_rtt_, sample_min);

  bool expired = min_rtt_ > Duration(0) && now > min_rtt_timestamp_ + kMinRttExpiry;
  if (expired) {
    if (ShouldExtendMinRttExpiry()) {
      expired = false;
    } else if (exiting_quiescence_) {
      // The path was idle: nothing is queued, so this sample is the path's delay.
      min_rtt_ = sample_min_rtt_ = sample_min;
      SetCongestionMinRTT(sample_min);
    }
    // Otherwise the expired minimum stays until PROBE_RTT has drained the queue and measured the
    // path again (MaybeEnterOrExitProbeRtt). Taking this sample instead would take the standing
    // queue for path delay: the BDP, the window and the BDP-sized probe window would all grow with
    // it, so the probe could never drain the queue and every expiry would raise the RTT further.
  } else {
    // A sample that is not smaller leaves the time stamp alone, so the minimum keeps ageing. Zero
    // means unset and accepts any sample.
    if (sample_min >= min_rtt_ && min_rtt_ != Duration(0)) return false;
    min_rtt_ = sample_min_rtt_ = sample_min;
    SetCongestionMinRTT(sample_min);
  }
  // Also reached when an expired minimum was kept: restarting its age reports the expiry once per
  // period instead of at each later acknowledgement.
  min_rtt_timestamp_ = now;
  min_rtt_since_last_probe_rtt_ = common::kInfiniteDuration;
  app_limited_since_last_probe_rtt_ = false;
  return expired;
}

bool BbrSender::ShouldExtendMinRttExpiry() const {
  if (probe_rtt_disabled_if_app_limited_ && app_limited_since_last_probe_rtt_) return true;
  const Duration similar = Duration(int64_t(double(min_rtt_.count()) * kSimilarMinRttThreshold));
  return probe_rtt_skipped_if_similar_rtt_ && app_limited_since_last_probe_rtt_ &&
         min_rtt_since_last_probe_rtt_ <= similar;
}

// Measures how far acknowledgements run ahead of the estimated bandwidth. If 15,000 bytes are
// expected since the epoch began, the epoch holds 20,000 and 5,000 more arrive, the excess is
// 10,000. CalculateCongestionWindow adds room for such bursts.
ByteCount BbrSender::UpdateAckAggregationBytes(TimePoint ack_time, ByteCount newly_acked) {
  const ByteCount expected = BytesIn(BandwidthEstimate(), ack_time - aggregation_epoch_start_time_);
  last_expected_acked_bytes_ = expected;
  // The burst is over, so a new epoch starts with this event. Past this test the epoch exceeds the
  // expectation, so the subtraction below cannot wrap.
  if (aggregation_epoch_bytes_ <= expected) {
    aggregation_epoch_bytes_ = newly_acked;
    aggregation_epoch_start_time_ = ack_time;
    last_excess_acked_bytes_ = 0;
    return 0;
  }
  aggregation_epoch_bytes_ += newly_acked;
  const ByteCount excess = aggregation_epoch_bytes_ - expected;
  max_ack_height_.Update(static_cast<int64_t>(excess), round_trip_count_);
  last_excess_acked_bytes_ = excess;
  return excess;
}

void BbrSender::UpdateRecoveryState(PacketNumber, bool has_losses, bool is_round_start) {
  // Each further loss moves the end of recovery to the newest packet sent.
  if (has_losses) end_recovery_at_ = last_send_packet_;
  switch (recovery_state_) {
    case BbrRecoveryState::kNotInRecovery:
      if (has_losses) {
        recovery_state_ = BbrRecoveryState::kConservation;
        // Zero asks CalculateRecoveryWindow to seed the window from the flight at the end of this
        // event.
        recovery_window_ = 0;
        // Conservation lasts a whole round: the round is extended to the newest packet sent. Only
        // when no earlier extension is still pending, though: recovery ends at the next event
        // without losses, so under steady random loss every few packets would start recovery
        // again and push the round's end ahead before it is ever reached. No round would then
        // end, STARTUP would never see the bandwidth plateau and the sender would keep pacing
        // at the startup gain.
        if (current_round_trip_end_ <= largest_acked_packet_) current_round_trip_end_ = last_send_packet_;
      }
      break;
    case BbrRecoveryState::kConservation:
      if (is_round_start) recovery_state_ = BbrRecoveryState::kGrowth;
      // The event that ends conservation may also end recovery, so the exit test below has to run
      // for it.
      [[fallthrough]];
    case BbrRecoveryState::kGrowth:
      // Leaving takes an event without losses after something newer than the last loss mark was
      // sent; that packet need not be acknowledged yet.
      if (!has_losses && last_send_packet_ > end_recovery_at_) recovery_state_ = BbrRecoveryState::kNotInRecovery;
      break;
  }
}

// A phase normally lasts one minimum RTT, with two exceptions. Above gain 1 it goes on until the
// flight before the event reached its target or a loss occurred: with a BDP of 60,000 and a gain
// of 1.25 that is 75,000 bytes. Below gain 1 it ends early once the flight is down to one BDP.
void BbrSender::UpdateGainCyclePhase(TimePoint now, ByteCount prior_in_flight, bool has_losses) {
  const ByteCount bif = BytesInFlight();
  bool advance = now - last_cycle_start_ > GetMinRtt();
  if (pacing_gain_ > 1 && !has_losses && prior_in_flight < GetTargetCongestionWindow(pacing_gain_)) advance = false;
  if (pacing_gain_ < 1 && bif <= GetTargetCongestionWindow(1)) advance = true;
  if (!advance) return;
  cycle_current_offset_ = (cycle_current_offset_ + 1) % kGainCycleLength;
  last_cycle_start_ = now;
  // With drain_to_target_ the low gain stays although the offset has moved on, as going to gain 1
  // now would leave the queue standing.
  if (drain_to_target_ && pacing_gain_ < 1 && kPacingGainCycle[size_t(cycle_current_offset_)] == 1 &&
      bif > GetTargetCongestionWindow(1)) {
    return;
  }
  pacing_gain_ = kPacingGainCycle[size_t(cycle_current_offset_)];
}

// Compares the estimate with the one at the last real growth, not with the last round: from 40
// Mbit/s it must reach 50, and several slow rounds may add up to that. The first check passes
// against a zero baseline.
void BbrSender::CheckIfFullBandwidthReached() {
  // Such a sample says nothing about whether the path is full.
  if (last_sample_is_app_limited_) return;
  const Bandwidth target = bandwidth_at_last_round_.Scaled(kStartupGrowthTarget);
  if (BandwidthEstimate() >= target) {
    bandwidth_at_last_round_ = BandwidthEstimate();
    rounds_without_bandwidth_gain_ = 0;
    // Heights measured at the lower bandwidth no longer fit the higher one.
    if (expire_ack_aggregation_in_startup_) max_ack_height_.Reset(0, round_trip_count_);
    return;
  }
  ++rounds_without_bandwidth_gain_;
  if (rounds_without_bandwidth_gain_ >= num_startup_rtts_ || (exit_startup_on_loss_ && InRecovery())) {
    is_at_full_bandwidth_ = true;
  }
}

// The tests run one after the other so that one event can pass from STARTUP through DRAIN to
// PROBE_BW when the flight is already within a BDP.
void BbrSender::MaybeExitStartupOrDrain(TimePoint now) {
  if (mode_ == BbrMode::kStartup && is_at_full_bandwidth_) {
    ++enter_mode_stats_[1];
    mode_ = BbrMode::kDrain;
    pacing_gain_ = drain_gain_;
    // The window stays large in DRAIN; the low pacing gain alone empties the queue.
    congestion_window_gain_ = high_cwnd_gain_;
  }
  if (mode_ == BbrMode::kDrain && BytesInFlight() <= GetTargetCongestionWindow(1)) EnterProbeBandwidthMode(now);
}

void BbrSender::EnterStartupMode(TimePoint) {
  ++enter_mode_stats_[0];
  mode_ = BbrMode::kStartup;
  pacing_gain_ = high_gain_;
  congestion_window_gain_ = high_cwnd_gain_;
}

void BbrSender::EnterProbeBandwidthMode(TimePoint now) {
  ++enter_mode_stats_[2];
  mode_ = BbrMode::kProbeBw;
  congestion_window_gain_ = congestion_window_gain_const_;
  // A random start keeps flows from probing in step. Index 1 is left out: for a cycle of 8 entries
  // the draws 0 to 6 become 0 and 2 to 7.
  int offset = int(random_->Uint64() % uint64_t(kGainCycleLength - 1));
  if (offset > 0) ++offset;
  cycle_current_offset_ = offset;
  last_cycle_start_ = now;
  pacing_gain_ = kPacingGainCycle[size_t(cycle_current_offset_)];
}

// PROBE_RTT has two stages. First the flight must fall to the probe window, and then the exit time
// is set and RTTs are collected until the time is up or a sample confirms the old minimum, in both
// cases after a new round has started.
void BbrSender::MaybeEnterOrExitProbeRtt(TimePoint now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != BbrMode::kProbeRtt) {
    ++enter_mode_stats_[3];
    mode_ = BbrMode::kProbeRtt;
    pacing_gain_ = 1;
    // Zero marks that the flight has not drained yet.
    exit_probe_rtt_at_ = TimePoint{};
  }
  if (mode_ == BbrMode::kProbeRtt) {
    // Samples taken under the small window must not pass for the path's capacity.
    sampler_->OnAppLimited();
    if (common::IsZero(exit_probe_rtt_at_)) {
      // One packet of slack, as the flight need not land exactly on the window.
      if (BytesInFlight() < ProbeRttCongestionWindow() + kMaxOutgoingPacketSize) {
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
        probe_rtt_min_sample_ = common::kInfiniteDuration;
      }
    } else {
      if (is_round_start) probe_rtt_round_passed_ = true;
      probe_rtt_min_sample_ = std::min(probe_rtt_min_sample_, event_sample_min_rtt_);
      // A sample near the kept minimum after the drain shows the queue is gone and the path's
      // delay unchanged: nothing is left to learn by holding the small window for the rest of
      // the 200 ms (which cost about 2 % of a path's rate every 2.5 s).
      const bool confirmed = min_rtt_ > Duration(0) && probe_rtt_min_sample_ != common::kInfiniteDuration &&
                             probe_rtt_min_sample_ <= min_rtt_ * kSimilarMinRttThreshold;
      if ((now >= exit_probe_rtt_at_ || confirmed) && probe_rtt_round_passed_) {
        // The samples since the flight fell to the probe window saw no standing queue: their
        // least is the path's minimum RTT now, also when the path's delay grew.
        if (probe_rtt_min_sample_ != common::kInfiniteDuration) {
          min_rtt_ = sample_min_rtt_ = probe_rtt_min_sample_;
          SetCongestionMinRTT(probe_rtt_min_sample_);
        }
        min_rtt_timestamp_ = now;
        // A probe may interrupt STARTUP, which then has to resume its search for bandwidth.
        if (is_at_full_bandwidth_) {
          EnterProbeBandwidthMode(now);
        } else {
          EnterStartupMode(now);
        }
      }
    }
  }
  // Idle exit counts for one event only. Both readers of the flag have run by now.
  exiting_quiescence_ = false;
}

// Once full bandwidth was seen the rate follows the estimate both ways. Before that it normally
// only rises, so that a weak sample does not slow STARTUP; the two loss options are the
// exceptions.
void BbrSender::CalculatePacingRate() {
  const Bandwidth best = BandwidthEstimate();
  if (best.IsZero()) return;
  const Bandwidth target = best.Scaled(pacing_gain_);
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target;
    return;
  }
  // The first rate is one initial window per minimum RTT: 146,000 bytes in 50 ms are 23.36 Mbit/s.
  if (pacing_rate_.IsZero() && rtt_stats_->MinRTT() > Duration(0)) {
    pacing_rate_ = BandwidthFromDelta(initial_congestion_window_, rtt_stats_->MinRTT());
    return;
  }
  const bool has_ever_detected_loss = end_recovery_at_ != 0;
  if (slower_startup_ && has_ever_detected_loss && has_no_app_limited_sample_) {
    pacing_rate_ = best.Scaled(kStartupAfterLossGain);
    return;
  }
  if (startup_rate_reduction_multiplier_ != 0 && has_ever_detected_loss && has_no_app_limited_sample_) {
    // With 10,000 bytes lost, a multiplier of 2 and a window of 100,000 the factor is 0.8. The
    // floor that follows is 1.25 times the bandwidth, so STARTUP can still discover growth.
    const double factor = 1 - double(startup_bytes_lost_) * double(startup_rate_reduction_multiplier_) /
                                  double(congestion_window_);
    pacing_rate_ = target.Scaled(factor);
    pacing_rate_ = std::max(pacing_rate_, best.Scaled(kStartupGrowthTarget));
    return;
  }
  pacing_rate_ = std::max(pacing_rate_, target);
}

void BbrSender::CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked) {
  // The window from before the probe is kept and taken up again afterwards.
  if (mode_ == BbrMode::kProbeRtt) return;
  ByteCount target = GetTargetCongestionWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) {
    target += static_cast<ByteCount>(max_ack_height_.GetBest());
  } else if (enable_ack_aggregation_during_startup_) {
    target += excess_acked;
  }
  if (is_at_full_bandwidth_) {
    // Growth is limited to the acknowledged bytes while a fall is immediate: from 100,000 with
    // 3,000 acknowledged, a target of 120,000 gives 103,000 and one of 90,000 gives 90,000.
    congestion_window_ = std::min(target, congestion_window_ + bytes_acked);
  } else if (!InRecovery() &&
             (congestion_window_ < target || sampler_->TotalBytesAcked() < initial_congestion_window_)) {
    // Before full bandwidth the window only grows, and until a whole initial window was delivered
    // it does so regardless of the target, since the early estimate is weak.
    congestion_window_ += bytes_acked;
  }
  congestion_window_ = std::max(congestion_window_, min_congestion_window_);
  congestion_window_ = std::min(congestion_window_, max_congestion_window_);
}

void BbrSender::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  if ((rate_based_startup_ && mode_ == BbrMode::kStartup) || !InRecovery()) return;
  const ByteCount bif = BytesInFlight();
  if (recovery_window_ == 0) {
    // First event of recovery: start from what is in flight plus what was just acknowledged.
    recovery_window_ = std::max(bif + bytes_acked, min_congestion_window_);
    return;
  }
  // The counts are unsigned, so a loss larger than the window falls back to one segment instead of
  // wrapping.
  recovery_window_ = recovery_window_ >= bytes_lost ? recovery_window_ - bytes_lost : kSegmentSize;
  // Growth returns the acknowledged bytes as well: 50,000 less 3,000 lost plus 4,000 acknowledged
  // is 51,000. In conservation only the floors below can raise the window.
  if (recovery_state_ == BbrRecoveryState::kGrowth) recovery_window_ += bytes_acked;
  // Allows at least one byte out for each byte acknowledged, so recovery cannot stall the sender.
  recovery_window_ = std::max(recovery_window_, bif + bytes_acked);
  recovery_window_ = std::max(recovery_window_, min_congestion_window_);
}

// Starts the search over from the minimum window but keeps the bandwidth filter and the minimum
// RTT. The zero pacing rate lets CalculatePacingRate begin again from the initial window, and
// clearing end_recovery_at_ makes earlier losses no longer count for the startup options.
void BbrSender::OnRetransmissionTimeout(TimePoint, bool packets_retransmitted) {
  if (!packets_retransmitted) return;
  ++enter_mode_stats_[0];
  mode_ = BbrMode::kStartup;
  pacing_gain_ = high_gain_;
  congestion_window_gain_ = high_cwnd_gain_;
  congestion_window_ = min_congestion_window_;
  pacing_rate_ = Bandwidth::Zero();
  is_at_full_bandwidth_ = false;
  rounds_without_bandwidth_gain_ = 0;
  cycle_current_offset_ = 0;
  last_cycle_start_ = TimePoint{};
  recovery_state_ = BbrRecoveryState::kNotInRecovery;
  recovery_window_ = max_congestion_window_;
  end_recovery_at_ = 0;
}

void BbrSender::Reset(TimePoint) {
  mode_ = BbrMode::kStartup;
  pacing_gain_ = high_gain_;
  congestion_window_gain_ = high_cwnd_gain_;
  congestion_window_ = min_congestion_window_;
  pacing_rate_ = Bandwidth::Zero();
  // Zero is the unset value, so the next RTT sample becomes the minimum whatever its size.
  min_rtt_ = sample_min_rtt_ = Duration(0);
  min_rtt_timestamp_ = TimePoint{};
  min_rtt_since_last_probe_rtt_ = common::kInfiniteDuration;
  max_bandwidth_.Reset(0, 0);
  max_ack_height_.Reset(0, 0);
}

// The order of the tests decides between overlapping options: where both are given, two startup
// rounds win over one, multiplier 2 over 1 and the longer aggregation window over the shorter.
void BbrSender::SetFromConfig(const ConnectionOptions& options, protocol::Perspective perspective) {
  auto has = [&](std::string_view name) { return options.HasClientRequestedIndependentOption(name, perspective); };
  if (has("exitStartupOnLoss")) exit_startup_on_loss_ = true;
  if (has("numStartup1Rtts")) num_startup_rtts_ = 1;
  if (has("numStartup2Rtts")) num_startup_rtts_ = 2;
  if (has("slowerStartup")) slower_startup_ = true;
  if (has("drainToTarget")) drain_to_target_ = true;
  if (has("rateBasedStartup")) rate_based_startup_ = true;
  if (has("startupRateReductionMultiplier1")) {
    rate_based_startup_ = true;
    startup_rate_reduction_multiplier_ = 1;
  }
  if (has("startupRateReductionMultiplier2")) {
    rate_based_startup_ = true;
    startup_rate_reduction_multiplier_ = 2;
  }
  if (has("ackAggregation20Rtts")) max_ack_height_.SetWindowLength(2 * kBandwidthWindowSize);
  if (has("ackAggregation40Rtts")) max_ack_height_.SetWindowLength(4 * kBandwidthWindowSize);
  if (has("probeRttBasedOnBdp")) probe_rtt_based_on_bdp_ = true;
  if (has("probeRttSkippedIfSimilarRtt")) probe_rtt_skipped_if_similar_rtt_ = true;
  if (has("probeRttDisabledIfAppLimited")) probe_rtt_disabled_if_app_limited_ = true;
  if (has("flexibleAppLimited")) flexible_app_limited_ = true;
  if (has("derivedHighGain")) {
    high_gain_ = kDerivedHighGain;
    high_cwnd_gain_ = kDerivedHighGain;
    drain_gain_ = 1 / kDerivedHighGain;
  }
  // Must follow derivedHighGain, which sets this gain too.
  if (has("derivedHighCWNDGain")) high_cwnd_gain_ = kDerivedHighCwndGain;
  if (has("enableAckAggregationDuringStartup")) enable_ack_aggregation_during_startup_ = true;
  if (has("moderateProbeRttMultiplier")) drain_gain_ = kModerateProbeRttMultiplier;
  if (has("expireAckAggregationInStartup")) expire_ack_aggregation_in_startup_ = true;
  // This floor also bounds the target, the recovery window and the window after a timeout.
  if (has("minCwnd1MSS")) min_congestion_window_ = kSegmentSize;
}

ControllerStatistics BbrSender::Statistics(TimePoint now, ByteCount bytes_in_flight) const {
  return {.info = GetCongestionInfo(now, bytes_in_flight),
          .congestion_window = GetCongestionWindow(),
          .bandwidth_estimate = BandwidthEstimate(),
          .pacing_rate = PacingRate(),
          .in_slow_start = InSlowStart(),
          .in_recovery = InRecovery()};
}

// The arguments must keep the order of the placeholders, since a swap of two numbers would go
// unnoticed. minRtt shows 100 ms while nothing is measured, outerGain is in 1/1024 units, and the
// last four numbers count entries into STARTUP, DRAIN, PROBE_BW and PROBE_RTT.
std::string BbrSender::GetCongestionInfo(TimePoint now, ByteCount bytes_in_flight) const {
  const auto& bw = max_bandwidth_.Estimates();
  return fmt::format(
      "bbr:(bw:{}Mbps,minRtt:{}(sampleMinRtt:{}),cwndGain:{},inflight:{},cwnd:{},targetCwnd:{},pacingGain:{},"
      "pacingRate:{}Mbps {}Mbps,budget:{},budgetAtLastSent:{},outerGain:{},mode:{},atFullBw:{},recovery({},{}),"
      "appLimited:{},lastSampleIsAppLimited:{},lastSendPacket:{},roundTrip({} {}),estimates({};{} {} {}),"
      "ackAgg(height:{},excess:{},expected:{},epoch:{}),minRttExpired:{} ({} {} {} {})",
      Bps2Mbps(BandwidthEstimate()), common::FormatDuration(GetMinRtt()), common::FormatDuration(sample_min_rtt_),
      common::FormatFloat(congestion_window_gain_), bytes_in_flight, GetCongestionWindow(),
      GetTargetCongestionWindow(congestion_window_gain_), common::FormatFloat(pacing_gain_), Bps2Mbps(pacing_rate_),
      Bps2Mbps(Bandwidth::FromBytesPerSecond(pacer_->AdjustedBytesPerSecond())), pacer_->Budget(now),
      pacer_->BudgetAtLastSent(), outer_gain_, int(mode_), is_at_full_bandwidth_, int(recovery_state_),
      recovery_window_, sampler_ && sampler_->IsAppLimited(), last_sample_is_app_limited_, last_send_packet_,
      round_trip_count_, current_round_trip_end_, curr_bandwidth_sample_.BitsPerSecond(), bw[0].sample,
      bw[1].sample, bw[2].sample, max_ack_height_.GetBest(), last_excess_acked_bytes_, last_expected_acked_bytes_,
      aggregation_epoch_bytes_, min_rtt_expired_stats_, enter_mode_stats_[0], enter_mode_stats_[1],
      enter_mode_stats_[2], enter_mode_stats_[3]);
}

}  // namespace rodudo::congestion
