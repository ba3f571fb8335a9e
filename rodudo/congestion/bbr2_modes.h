// The four modes of the BBRv2 controller behind one interface.
#pragma once

#include "common/random.h"
#include "rodudo/congestion/bbr2_network_model.h"

namespace rodudo::congestion {

// OnCongestionEvent returns one of these as the mode to run next; returning its own value means
// staying.
enum class Bbr2Mode : int { kStartup = 0, kDrain = 1, kProbeBw = 2, kProbeRtt = 3 };

// The event may be null (a reset passes none).
class Bbr2ModeBase {
 public:
  virtual ~Bbr2ModeBase() = default;
  // Resets what the mode measures for itself; DRAIN keeps no such state and does nothing here.
  virtual void Enter(TimePoint now, const Bbr2CongestionEvent* event) = 0;
  virtual double GetCwndGain() const = 0;
  // The implementations below set the lower limit to 0 and differ only in the upper one.
  virtual Limits GetCwndLimits() const = 0;
  virtual double GetPacingGain() const = 0;
  virtual bool IsProbingForBandwidth() const = 0;
  virtual void Leave(TimePoint now, const Bbr2CongestionEvent* event) = 0;
  // Startup reads only the lost packets and the event, while DRAIN and PROBE_RTT decide on
  // prior_in_flight. Implementations must cope with a null event.
  virtual Bbr2Mode OnCongestionEvent(ByteCount prior_in_flight, TimePoint event_time,
                                     std::span<const protocol::Packet> acked, std::span<const protocol::Packet> lost,
                                     const Bbr2CongestionEvent* event) = 0;
};

// The gains come from the shared parameters (their defaults are the fixed BBRv2 gains), so the
// startup and probe-RTT options take effect.
class Bbr2StartupMode final : public Bbr2ModeBase {
 public:
  // Keeps a plain pointer to the model, which must outlive the mode, and shares ownership of the
  // parameters. The getters dereference params without a check, so it must not be null.
  Bbr2StartupMode(Bbr2NetworkModel& model, std::shared_ptr<Bbr2Params> params) : model_(&model), params_(params) {}
  void Enter(TimePoint, const Bbr2CongestionEvent*) override;
  double GetCwndGain() const override { return params_->StartupCwndGain; }
  Limits GetCwndLimits() const override { return Limits{0, model_->InflightLo()}; }
  double GetPacingGain() const override { return params_->StartupPacingGain; }
  bool IsProbingForBandwidth() const override { return true; }
  // Marks the bandwidth as reached whichever way startup ended, so FullBwReached stays true until
  // the next Enter.
  void Leave(TimePoint, const Bbr2CongestionEvent*) override { full_bw_reached_ = true; }
  Bbr2Mode OnCongestionEvent(ByteCount prior_in_flight, TimePoint event_time, std::span<const protocol::Packet> acked,
                             std::span<const protocol::Packet> lost, const Bbr2CongestionEvent* event) override;

  bool FullBwReached() const { return full_bw_reached_; }
  int32_t FullBwCount() const { return full_bw_count_; }
  int32_t LossEvents() const { return loss_events_; }

 private:
  Bbr2NetworkModel* model_;
  std::shared_ptr<Bbr2Params> params_;
  bool full_bw_reached_ = false;
  int32_t full_bw_count_ = 0;
  // Baseline for the growth test, zero until the first estimate; it moves only when growth passes
  // the threshold.
  Bandwidth full_bw_last_;
  // Events with at least one loss since Enter.
  int32_t loss_events_ = 0;
};

// Holds the drain gains until the data in flight fits into the BDP, then hands over to PROBE_BW.
// It keeps no state between events.
class Bbr2DrainMode final : public Bbr2ModeBase {
 public:
  Bbr2DrainMode(Bbr2NetworkModel& model, std::shared_ptr<Bbr2Params> params) : model_(&model), params_(params) {}
  void Enter(TimePoint, const Bbr2CongestionEvent*) override {}
  double GetCwndGain() const override { return params_->DrainCwndGain; }
  Limits GetCwndLimits() const override { return Limits{0, model_->InflightLo()}; }
  double GetPacingGain() const override { return params_->DrainPacingGain; }
  bool IsProbingForBandwidth() const override { return false; }
  void Leave(TimePoint, const Bbr2CongestionEvent*) override {}
  Bbr2Mode OnCongestionEvent(ByteCount prior_in_flight, TimePoint, std::span<const protocol::Packet>,
                             std::span<const protocol::Packet>, const Bbr2CongestionEvent*) override {
    // Equality is enough: with a BDP of 50000, 50000 in flight ends the mode. While the BDP is
    // unknown and reads 0, only an empty pipe does.
    return prior_in_flight <= model_->BDP() ? Bbr2Mode::kProbeBw : Bbr2Mode::kDrain;
  }

 private:
  Bbr2NetworkModel* model_;
  std::shared_ptr<Bbr2Params> params_;
};

// Keeps little data in flight for a set time so that queues can empty. Enter fixes the exit time
// and target; OnCongestionEvent returns PROBE_BW once both are met.
class Bbr2ProbeRttMode final : public Bbr2ModeBase {
 public:
  Bbr2ProbeRttMode(Bbr2NetworkModel& model, std::shared_ptr<Bbr2Params> params) : model_(&model), params_(params) {}
  void Enter(TimePoint now, const Bbr2CongestionEvent*) override;
  double GetCwndGain() const override { return params_->ProbeRttCwndGain; }
  Limits GetCwndLimits() const override;
  double GetPacingGain() const override { return 1.0; }
  bool IsProbingForBandwidth() const override { return false; }
  void Leave(TimePoint, const Bbr2CongestionEvent*) override {}
  Bbr2Mode OnCongestionEvent(ByteCount prior_in_flight, TimePoint event_time, std::span<const protocol::Packet>,
                             std::span<const protocol::Packet>, const Bbr2CongestionEvent*) override;
  // The smaller of half the BDP and 5400 bytes (0 while the BDP is 0).
  ByteCount GetInflightTarget() const;
  TimePoint ExitTime() const { return exit_time_; }

 private:
  Bbr2NetworkModel* model_;
  std::shared_ptr<Bbr2Params> params_;
  // Zero means that Enter has not run, which blocks the exit. Leave does not clear it.
  TimePoint exit_time_{};
  ByteCount inflight_target_ = 0;
};

// DOWN goes to CRUISE, or directly to REFILL when a probe is due or a risky one is retried. CRUISE
// goes to REFILL, REFILL to UP, and UP back to DOWN.
enum class ProbeBwPhase : int { kDown = 0, kCruise = 1, kRefill = 2, kUp = 3 };

// PROBE_BW: DOWN drains the queue of the last probe, CRUISE holds the rate, REFILL refills the
// pipe for one round and UP probes for more bandwidth.
class Bbr2ProbeBwMode final : public Bbr2ModeBase {
 public:
  // Mixes two lifetimes: CycleStartTime, RoundsSinceProbe and ProbeWaitTime are set when DOWN
  // starts a cycle, while RoundsInPhase and PhaseStartTime restart with every phase.
  struct Cycle {
    TimePoint CycleStartTime{};
    uint64_t RoundsInPhase = 0;
    TimePoint PhaseStartTime{};
    // Starts at a random value rather than 0, so it can exceed the rounds really passed.
    int64_t RoundsSinceProbe = 0;
    Duration ProbeWaitTime{0};
    uint64_t ProbeUpRounds = 0;
    // Acknowledged bytes needed to raise InflightHi by one segment; unset from DOWN until UP
    // computes it.
    ByteCount ProbeUpBytes = kUnsetByteCount;
    ByteCount ProbeUpAcked = 0;
    // True from the start of UP until loss has set InflightHi, the first round of DOWN ends, or
    // another phase begins.
    bool IsSampleFromProbing = false;
  };
  // Only kProbedTooHigh changes the phase, and only in UP; the other phases ignore the result.
  enum class AdaptResult : int { kAdapted = 0, kProbedTooHigh = 1, kInflightHiNotSet = 2, kNoEvent = 3 };

  // `random` chooses the rounds and wait time of each cycle and must outlive the mode.
  Bbr2ProbeBwMode(Bbr2NetworkModel& model, std::shared_ptr<Bbr2Params> params, common::RandomSource& random)
      : model_(&model), params_(params), random_(&random) {}

  void Enter(TimePoint now, const Bbr2CongestionEvent* event) override;
  double GetCwndGain() const override { return params_->ProbeBwCwndGain; }
  Limits GetCwndLimits() const override;
  double GetPacingGain() const override;
  // REFILL counts as probing although it paces at the cruise gain, because it prepares the pipe
  // for UP.
  bool IsProbingForBandwidth() const override {
    return phase_ == ProbeBwPhase::kRefill || phase_ == ProbeBwPhase::kUp;
  }
  void Leave(TimePoint, const Bbr2CongestionEvent*) override {}
  Bbr2Mode OnCongestionEvent(ByteCount prior_in_flight, TimePoint event_time, std::span<const protocol::Packet> acked,
                             std::span<const protocol::Packet> lost, const Bbr2CongestionEvent* event) override;

  ProbeBwPhase CurrentPhase() const { return phase_; }
  // Sets the phase alone and leaves counters and time stamps as they were; a following Enter runs
  // that phase's setup.
  void TransitionToPhase(ProbeBwPhase phase) { phase_ = phase; }
  const Cycle& GetCycle() const { return cycle_; }
  bool LastCycleProbedTooHigh() const { return last_cycle_probed_too_high_; }
  bool LastCycleStoppedRiskyProbe() const { return last_cycle_stopped_risky_probe_; }
  bool IsTimeToProbeBandwidth(const Bbr2CongestionEvent* event) const;
  // Changes state despite its query-like result: it may set the model's InflightHi and clears the
  // probing flag on excessive loss. A second call with the same event can therefore return
  // kAdapted after kProbedTooHigh.
  AdaptResult MaybeAdaptUpperBounds(const Bbr2CongestionEvent* event);

 private:
  void EnterProbeDown(bool probed_too_high, bool stopped_risky_probe, TimePoint now);
  void EnterProbeCruise(TimePoint now);
  void EnterProbeRefill(TimePoint now);
  void EnterProbeUp(TimePoint now);
  void UpdateDown(ByteCount prior_in_flight, const Bbr2CongestionEvent* event);
  void UpdateCruise(const Bbr2CongestionEvent* event);
  void UpdateRefill(const Bbr2CongestionEvent* event);
  void UpdateUp(ByteCount prior_in_flight, const Bbr2CongestionEvent* event);
  void ProbeInflightHighUpward(const Bbr2CongestionEvent* event);
  // Advances ProbeUpRounds on each call, so it must run once on entering UP and then at most once
  // per round.
  void RaiseInflightHighSlope();
  bool IsTimeToProbeForRenoCoexistence(double fraction) const;
  bool HasPhaseLasted(Duration d, const Bbr2CongestionEvent* event) const;
  bool HasCycleLasted(Duration d, const Bbr2CongestionEvent* event) const;
  ByteCount ProbeTarget() const;

  Bbr2NetworkModel* model_;
  std::shared_ptr<Bbr2Params> params_;
  common::RandomSource* random_;
  // Survives leaving the mode, so Enter resumes from it.
  ProbeBwPhase phase_ = ProbeBwPhase::kDown;
  Cycle cycle_;
  // Set by EnterProbeDown and kept through the next cycle, where it makes UP stop on reaching
  // InflightHi.
  bool last_cycle_probed_too_high_ = false;
  bool last_cycle_stopped_risky_probe_ = false;
};

}  // namespace rodudo::congestion
