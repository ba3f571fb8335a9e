/*
 * Decides when the controller leaves startup, probe-RTT and probe-bandwidth operation. Each
 * OnCongestionEvent reads the shared network model and returns the mode to run next; it does not
 * call Enter or Leave on another mode itself. PROBE_BW also runs a cycle of its own: DOWN leads to
 * CRUISE or straight to REFILL, then UP, then DOWN again. The EnterProbe functions set the
 * counters and time stamps that the Update functions test on later events. Probing writes
 * InflightHi back into the model, where the PROBE_RTT limits read it too.
 */
#include "rodudo/congestion/bbr2_modes.h"

namespace rodudo::congestion {
namespace {

constexpr ByteCount kProbeRttMaxInflight = 5400;
constexpr ByteCount kSegmentSize = 1460;

// Drops the fraction, so 1001 bytes at gain 0.5 give 500; a product that is not positive gives 0.
ByteCount TruncGain(ByteCount v, double gain) {
  const double p = double(v) * gain;
  return p > 0 ? ByteCount(p) : 0;
}

}  // namespace

// ---- STARTUP ----

void Bbr2StartupMode::Enter(TimePoint, const Bbr2CongestionEvent*) {
  // Cleared on each entry, so a second startup measures its plateau afresh; Leave sets
  // full_bw_reached_ to true.
  full_bw_reached_ = false;
  full_bw_count_ = 0;
  full_bw_last_ = Bandwidth::Zero();
  loss_events_ = 0;
}

Bbr2Mode Bbr2StartupMode::OnCongestionEvent(ByteCount, TimePoint, std::span<const protocol::Packet>,
                                            std::span<const protocol::Packet> lost, const Bbr2CongestionEvent* event) {
  const Bandwidth bw = model_->MaxBandwidth();
  // Rounds that end before the first bandwidth estimate do not count towards the plateau.
  if (full_bw_last_.IsZero()) {
    if (!bw.IsZero()) {
      full_bw_last_ = bw;
      full_bw_count_ = 0;
    }
  } else if (bw >= full_bw_last_.Scaled(1 + params_->FullBwThreshold)) {
    // Enough growth moves the baseline and restarts the count. With a threshold of 0.25 and a
    // baseline of 100, an estimate of 125 does so, while 120 leaves the baseline at 100, so slow
    // growth over several rounds can still add up to 125.
    full_bw_last_ = bw;
    full_bw_count_ = 0;
  } else if (event != nullptr && event->EndOfRoundTrip) {
    // Counts only at a round's end, so several events within one round without growth cost a
    // single step.
    if (++full_bw_count_ >= params_->StartupFullBwRounds) full_bw_reached_ = true;
  }
  if (!lost.empty()) {
    // Counts events that carry a loss, not lost packets, and nothing but Enter resets it. Startup
    // can therefore end on losses spread over many rounds, even while bandwidth still grows.
    if (++loss_events_ >= params_->StartupFullLossCount) full_bw_reached_ = true;
  }
  return full_bw_reached_ ? Bbr2Mode::kDrain : Bbr2Mode::kStartup;
}

// ---- PROBE_RTT ----

ByteCount Bbr2ProbeRttMode::GetInflightTarget() const { return std::min(model_->BDP() >> 1, kProbeRttMaxInflight); }

void Bbr2ProbeRttMode::Enter(TimePoint now, const Bbr2CongestionEvent*) {
  exit_time_ = now + params_->ProbeRttDuration;
  // A snapshot: the exit test compares with the target at entry, while GetCwndLimits recomputes it
  // from the current BDP.
  inflight_target_ = GetInflightTarget();
}

Limits Bbr2ProbeRttMode::GetCwndLimits() const {
  ByteCount max = GetInflightTarget();
  max = std::min(max, model_->InflightHiWithHeadroom());
  max = std::min(max, model_->InflightLo());
  return Limits{0, max};
}

Bbr2Mode Bbr2ProbeRttMode::OnCongestionEvent(ByteCount prior_in_flight, TimePoint event_time,
                                             std::span<const protocol::Packet>, std::span<const protocol::Packet>,
                                             const Bbr2CongestionEvent*) {
  // Three conditions must hold together: Enter has run, the probe duration is over, and the data
  // in flight has drained to the target. With a BDP of 8000 the target is 4000; from 10800 upwards
  // it stays at 5400.
  const bool ready = !common::IsZero(exit_time_) && event_time >= exit_time_ && prior_in_flight <= inflight_target_;
  return ready ? Bbr2Mode::kProbeBw : Bbr2Mode::kProbeRtt;
}

// ---- PROBE_BW ----

double Bbr2ProbeBwMode::GetPacingGain() const {
  switch (phase_) {
    case ProbeBwPhase::kDown:
      return params_->ProbeBwDownPacingGain;
    case ProbeBwPhase::kUp:
      return params_->ProbeBwUpPacingGain;
    case ProbeBwPhase::kCruise:
    case ProbeBwPhase::kRefill:
      break;
  }
  return params_->ProbeBwCruisePacingGain;
}

Limits Bbr2ProbeBwMode::GetCwndLimits() const {
  // CRUISE stays below InflightHi by the headroom; DOWN, REFILL and normally UP may use the whole
  // of it.
  if (phase_ == ProbeBwPhase::kCruise) {
    return Limits{0, std::min(model_->InflightLo(), model_->InflightHiWithHeadroom())};
  }
  if (phase_ == ProbeBwPhase::kUp && params_->ProbeUpIgnoreInflightHi) return Limits{0, model_->InflightLo()};
  return Limits{0, std::min(model_->InflightLo(), model_->InflightHi())};
}

// Restarts whatever phase phase_ holds, which is not necessarily DOWN: after a detour through
// PROBE_RTT it is the phase chosen when DOWN ended, unless TransitionToPhase changed it. Only
// EnterProbeDown stamps CycleStartTime, so the other phases continue the old cycle's clock.
void Bbr2ProbeBwMode::Enter(TimePoint now, const Bbr2CongestionEvent*) {
  switch (phase_) {
    case ProbeBwPhase::kDown:
      EnterProbeDown(false, false, now);
      break;
    case ProbeBwPhase::kCruise:
      EnterProbeCruise(now);
      break;
    case ProbeBwPhase::kRefill:
      EnterProbeRefill(now);
      break;
    case ProbeBwPhase::kUp:
      EnterProbeUp(now);
      break;
  }
}

Bbr2Mode Bbr2ProbeBwMode::OnCongestionEvent(ByteCount prior_in_flight, TimePoint event_time,
                                            std::span<const protocol::Packet>, std::span<const protocol::Packet>,
                                            const Bbr2CongestionEvent* event) {
  // Runs before the phase update, so UpdateDown sees RoundsInPhase equal to 1 at the first round
  // end. An event with the same time stamp as the start of the phase or cycle is not counted as a
  // round of it.
  if (event != nullptr && event->EndOfRoundTrip) {
    if (cycle_.CycleStartTime != event_time) ++cycle_.RoundsSinceProbe;
    if (cycle_.PhaseStartTime != event_time) ++cycle_.RoundsInPhase;
  }
  const ProbeBwPhase before = phase_;
  switch (phase_) {
    case ProbeBwPhase::kDown:
      UpdateDown(prior_in_flight, event);
      break;
    case ProbeBwPhase::kCruise:
      UpdateCruise(event);
      break;
    case ProbeBwPhase::kRefill:
      UpdateRefill(event);
      break;
    case ProbeBwPhase::kUp:
      UpdateUp(prior_in_flight, event);
      break;
  }
  // MaybeExpireMinRtt overwrites the minimum when it returns true, so it must come last in the
  // condition and run only on the event that ends DOWN. The new phase is already set at this point
  // and is kept for the return to PROBE_BW.
  if (before == ProbeBwPhase::kDown && phase_ != ProbeBwPhase::kDown &&
      model_->MaybeExpireMinRtt(event, event_time)) {
    return Bbr2Mode::kProbeRtt;
  }
  return Bbr2Mode::kProbeBw;
}

// Starts a new cycle. IsSampleFromProbing is deliberately not touched by this function: losses
// caused by the end of UP are reported during the first round of DOWN, and may still adjust
// InflightHi then.
void Bbr2ProbeBwMode::EnterProbeDown(bool probed_too_high, bool stopped_risky_probe, TimePoint now) {
  last_cycle_probed_too_high_ = probed_too_high;
  last_cycle_stopped_risky_probe_ = stopped_risky_probe;
  cycle_.CycleStartTime = now;
  cycle_.PhaseStartTime = now;
  cycle_.RoundsInPhase = 0;
  // A random head start shortens the number of rounds until the Reno-coexistence test passes, so
  // the cycles vary in length.
  cycle_.RoundsSinceProbe =
      params_->ProbeBwMaxProbeRandRounds == 0 ? 0 : int64_t(random_->Uint64n(params_->ProbeBwMaxProbeRandRounds));
  Duration wait = params_->ProbeBwProbeBaseDuration;
  if (params_->ProbeBwProbeMaxRandDuration > Duration(0)) {
    wait += Duration(random_->Int63n(params_->ProbeBwProbeMaxRandDuration.count()));
  }
  // With a base of 2 s and a draw of 300 ms, HasCycleLasted turns true once more than 2.3 s have
  // passed.
  cycle_.ProbeWaitTime = wait;
  cycle_.ProbeUpBytes = kUnsetByteCount;
  cycle_.ProbeUpAcked = 0;
  phase_ = ProbeBwPhase::kDown;
}

void Bbr2ProbeBwMode::EnterProbeCruise(TimePoint now) {
  // Keeps InflightLo from standing above InflightHi when cruising begins.
  model_->SetInflightLo(std::min(model_->InflightLo(), model_->InflightHi()));
  phase_ = ProbeBwPhase::kCruise;
  cycle_.RoundsInPhase = 0;
  cycle_.PhaseStartTime = now;
  cycle_.IsSampleFromProbing = false;
}

void Bbr2ProbeBwMode::EnterProbeRefill(TimePoint now) {
  phase_ = ProbeBwPhase::kRefill;
  cycle_.RoundsInPhase = 0;
  cycle_.PhaseStartTime = now;
  cycle_.IsSampleFromProbing = false;
  // Cleared so that one risky stop triggers only one early refill. last_cycle_probed_too_high_ is
  // left alone, because UpdateUp still needs it to judge the coming probe.
  last_cycle_stopped_risky_probe_ = false;
  model_->SetInflightLo(0);
  // EnterProbeUp relies on this reset: its call to RaiseInflightHighSlope then starts at the
  // slowest growth.
  cycle_.ProbeUpRounds = 0;
  cycle_.ProbeUpAcked = 0;
}

void Bbr2ProbeBwMode::EnterProbeUp(TimePoint now) {
  phase_ = ProbeBwPhase::kUp;
  cycle_.RoundsInPhase = 0;
  cycle_.PhaseStartTime = now;
  // Arms MaybeAdaptUpperBounds, which ignores excessive loss for InflightHi unless this flag is
  // set.
  cycle_.IsSampleFromProbing = true;
  RaiseInflightHighSlope();
}

void Bbr2ProbeBwMode::UpdateDown(ByteCount, const Bbr2CongestionEvent* event) {
  if (event == nullptr) return;
  // One round after UP the feedback no longer stems from the probe. If that probe was stopped only
  // as risky, a new one starts without cruising; EnterProbeDown has cleared the too-high flag by
  // then, so UpdateUp will not stop the retry as risky.
  if (cycle_.RoundsInPhase == 1 && event->EndOfRoundTrip) {
    cycle_.IsSampleFromProbing = false;
    if (last_cycle_stopped_risky_probe_ && !last_cycle_probed_too_high_) {
      EnterProbeRefill(event->EventTime);
      return;
    }
  }
  MaybeAdaptUpperBounds(event);
  if (IsTimeToProbeBandwidth(event)) {
    EnterProbeRefill(event->EventTime);
    return;
  }
  // Bounds DOWN to about one minimum RTT, even when the queue has not drained.
  if (HasPhaseLasted(model_->MinRtt(), event)) {
    EnterProbeCruise(event->EventTime);
    return;
  }
  // Otherwise both bounds must be met: with a BDP of 10000 and 10200 left after headroom, 10100 in
  // flight stays in DOWN and 9900 moves on to CRUISE.
  if (event->InFlight > model_->InflightHiWithHeadroom()) return;
  if (event->InFlight < model_->BDP()) EnterProbeCruise(event->EventTime);
}

void Bbr2ProbeBwMode::UpdateCruise(const Bbr2CongestionEvent* event) {
  if (event == nullptr) return;
  MaybeAdaptUpperBounds(event);
  if (IsTimeToProbeBandwidth(event)) EnterProbeRefill(event->EventTime);
}

void Bbr2ProbeBwMode::UpdateRefill(const Bbr2CongestionEvent* event) {
  if (event == nullptr) return;
  MaybeAdaptUpperBounds(event);
  // The entering event leaves RoundsInPhase at 0, so REFILL lasts until a later event ends a
  // round.
  if (cycle_.RoundsInPhase > 0 && event->EndOfRoundTrip) EnterProbeUp(event->EventTime);
}

void Bbr2ProbeBwMode::UpdateUp(ByteCount prior_in_flight, const Bbr2CongestionEvent* event) {
  if (event == nullptr) return;
  // Loss is judged first, so a probe that went too high ends before InflightHi can be raised
  // further.
  if (MaybeAdaptUpperBounds(event) == AdaptResult::kProbedTooHigh) {
    EnterProbeDown(true, false, event->EventTime);
    return;
  }
  ProbeInflightHighUpward(event);
  // After a cycle that probed too high, reaching InflightHi again is enough to stop. The
  // comparison uses the bound as ProbeInflightHighUpward may just have raised it.
  const bool risky = last_cycle_probed_too_high_ && prior_in_flight >= model_->InflightHi();
  bool queuing = false;
  if (!risky && cycle_.RoundsInPhase > 0) {
    if (params_->MaxProbeUpQueueRounds > 0) {
      if (event->EndOfRoundTrip) {
        model_->CheckPersistentQueue(event, params_->FullBwThreshold);
        queuing = model_->RoundsWithQueueing() >= params_->MaxProbeUpQueueRounds;
      }
    } else {
      ByteCount threshold = TruncGain(model_->BDP(), params_->FullBwThreshold) + model_->QueueingThresholdExtraBytes();
      if (params_->AddAckHeightToQueueingThreshold) threshold += model_->MaxAckHeight();
      queuing = event->InFlight >= threshold;
    }
  }
  if (risky || queuing) EnterProbeDown(false, risky, event->EventTime);
}

Bbr2ProbeBwMode::AdaptResult Bbr2ProbeBwMode::MaybeAdaptUpperBounds(const Bbr2CongestionEvent* event) {
  if (event == nullptr) return AdaptResult::kNoEvent;
  // Falls back to the current amount when no prior value was recorded, as 0 would disable the loss
  // test.
  const ByteCount inflight_at_send = event->PriorBytesInFlight != 0 ? event->PriorBytesInFlight : event->InFlight;
  const bool too_high =
      inflight_at_send > 0 && double(event->LostBytes) / double(inflight_at_send) > params_->LossThreshold;
  if (too_high) {
    // Heavy loss outside a probe leaves InflightHi unchanged, yet still reports kAdapted.
    if (!cycle_.IsSampleFromProbing) return AdaptResult::kAdapted;
    // Disarmed here so that one probe sets the bound from loss at most once.
    cycle_.IsSampleFromProbing = false;
    // Acts as a floor for the new bound. With a BDP of 10000, a cwnd gain of 2 and a Beta of 0.25
    // it is 15000, so loss at 12000 in flight still leaves a bound of 15000.
    const ByteCount target = TruncGain(TruncGain(model_->BDP(), params_->ProbeBwCwndGain), 1 - params_->Beta);
    ByteCount bound = std::max(inflight_at_send, target);
    if (params_->LimitInflightHiByMaxDelivered) bound = std::max(bound, model_->MaxBytesDeliveredInRound());
    model_->SetInflightHi(bound);
    return AdaptResult::kProbedTooHigh;
  }
  if (model_->InflightHi() == kUnsetByteCount) return AdaptResult::kInflightHiNotSet;
  // Carrying more than the bound with acceptable loss shows that the bound was too low, so it is
  // raised and never lowered here.
  if (inflight_at_send > model_->InflightHi()) model_->SetInflightHi(inflight_at_send);
  return AdaptResult::kAdapted;
}

void Bbr2ProbeBwMode::ProbeInflightHighUpward(const Bbr2CongestionEvent* event) {
  if (params_->ProbeUpIgnoreInflightHi) return;
  if (params_->ProbeUpSimplifyInflightHi) {
    cycle_.ProbeUpAcked += event->AckedBytes;
    if (!event->EndOfRoundTrip) return;
    // Credit counts only for a round that was held back by InflightHi and had no loss; otherwise
    // the round's acknowledged bytes are discarded.
    if (!model_->InflightHiLimitedInRound() || model_->LossEventsInRound() > 0) {
      cycle_.ProbeUpAcked = 0;
      return;
    }
  } else {
    // Requires a full congestion window that is at least as large as InflightHi; otherwise the
    // acknowledgements say nothing about a higher bound.
    if (event->PriorBytesInFlight < event->PriorCwnd || model_->InflightHi() > event->PriorCwnd) return;
    cycle_.ProbeUpAcked += event->AckedBytes;
  }
  if (cycle_.ProbeUpBytes == 0) return;
  if (cycle_.ProbeUpAcked >= cycle_.ProbeUpBytes) {
    // Each full ProbeUpBytes buys one segment and the rest is carried over: 9000 acknowledged at
    // 4000 per step gives 2 steps, 2920 more bytes and 1000 left.
    const ByteCount steps = cycle_.ProbeUpAcked / cycle_.ProbeUpBytes;
    cycle_.ProbeUpAcked -= steps * cycle_.ProbeUpBytes;
    const ByteCount raised = model_->InflightHi() + steps * kSegmentSize;
    if (raised > model_->InflightHi()) model_->SetInflightHi(raised);
  }
  if (event->EndOfRoundTrip) RaiseInflightHighSlope();
}

ByteCount Bbr2ProbeBwMode::ProbeTarget() const {
  const ByteCount bdp = model_->BDP();
  return bdp == 0 ? 0 : TruncGain(bdp, params_->ProbeBwCwndGain);
}

// Halves the bytes needed per segment each round, so InflightHi grows twice as fast, down to one
// segment's worth. A target of 29200 gives 29200, 14600, 7300, 3650, 1825 and then 1460. The cap
// of 30 keeps the shift within 64 bits.
void Bbr2ProbeBwMode::RaiseInflightHighSlope() {
  const uint64_t growth = uint64_t(1) << cycle_.ProbeUpRounds;
  cycle_.ProbeUpRounds = std::min<uint64_t>(cycle_.ProbeUpRounds + 1, 30);
  ByteCount base = ProbeTarget();
  if (base == 0) base = kSegmentSize;
  cycle_.ProbeUpBytes = std::max(base / growth, kSegmentSize);
}

bool Bbr2ProbeBwMode::IsTimeToProbeBandwidth(const Bbr2CongestionEvent* event) const {
  return HasCycleLasted(cycle_.ProbeWaitTime, event) || IsTimeToProbeForRenoCoexistence(1.0);
}

// Passes once the rounds since the last probe reach the BDP in segments times the gain, capped by
// ProbeBwProbeMaxRounds. A BDP of 146000 at gain 1 gives 100 rounds, or 63 under a cap of 63. With
// a positive gain, a BDP of 0 gives 0 rounds and passes at once.
bool Bbr2ProbeBwMode::IsTimeToProbeForRenoCoexistence(double fraction) const {
  if (!params_->EnableRenoCoexistence) return false;
  uint64_t rounds = params_->ProbeBwProbeMaxRounds;
  if (params_->ProbeBwProbeRenoGain > 0) {
    const double reno = double(model_->BDP()) * params_->ProbeBwProbeRenoGain / double(kSegmentSize);
    rounds = std::min(rounds, reno > 0 ? uint64_t(reno) : uint64_t(0));
  }
  if (rounds == 0) return true;
  const uint64_t target = std::max<uint64_t>(uint64_t(fraction * double(rounds)), 1);
  // The sign is tested first because a negative count would turn into a huge unsigned number and
  // pass.
  return cycle_.RoundsSinceProbe >= 0 && uint64_t(cycle_.RoundsSinceProbe) >= target;
}

// False before the phase has a start time, and also when exactly d has passed.
bool Bbr2ProbeBwMode::HasPhaseLasted(Duration d, const Bbr2CongestionEvent* event) const {
  if (event == nullptr || common::IsZero(cycle_.PhaseStartTime)) return false;
  return event->EventTime - cycle_.PhaseStartTime > d;
}

bool Bbr2ProbeBwMode::HasCycleLasted(Duration d, const Bbr2CongestionEvent* event) const {
  if (event == nullptr || common::IsZero(cycle_.CycleStartTime)) return false;
  return event->EventTime - cycle_.CycleStartTime > d;
}

}  // namespace rodudo::congestion
