// BBRv2 network model of one path: bandwidth and minimum-RTT filters, round trips, the BDP and
// the bounds on bytes in flight. Shared by the BBRv2 controller and its modes.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "rodudo/congestion/bandwidth_sampler.h"
#include "rodudo/congestion/rtt_stats.h"

namespace rodudo::congestion {

inline constexpr ByteCount kUnsetByteCount = UINT64_MAX;

// The tunables of a BBRv2 controller; one record shared by the controller, model and modes.
struct Bbr2Params {
  double StartupCwndGain = 2.0;
  double StartupPacingGain = 2.885;
  double FullBwThreshold = 0.25;
  int32_t StartupFullBwRounds = 3;
  int32_t StartupFullLossCount = 8;
  double DrainCwndGain = 2.0;
  double DrainPacingGain = 0.3466204506065858;
  double ProbeBwCwndGain = 2.0;
  double ProbeBwUpPacingGain = 1.25;
  double ProbeBwDownPacingGain = 0.91;
  double ProbeBwCruisePacingGain = 1.0;
  uint64_t ProbeBwMaxProbeRandRounds = 2;
  uint64_t ProbeBwProbeMaxRounds = 63;
  double ProbeBwProbeRenoGain = 1.0;
  Duration ProbeBwProbeBaseDuration = std::chrono::seconds(2);
  Duration ProbeBwProbeMaxRandDuration = std::chrono::seconds(1);
  bool ProbeUpIgnoreInflightHi = true;
  bool ProbeUpSimplifyInflightHi = false;
  int64_t MaxProbeUpQueueRounds = 0;
  bool AddAckHeightToQueueingThreshold = true;
  bool EnableRenoCoexistence = true;
  bool LimitInflightHiByMaxDelivered = false;
  Duration ProbeRttDuration = std::chrono::milliseconds(200);
  Duration ProbeRttPeriod = std::chrono::seconds(10);
  double ProbeRttCwndGain = 0.5;
  double LossThreshold = 0.02;
  double Beta = 0.3;
  double InflightHiHeadroom = 0.15;
};

std::shared_ptr<Bbr2Params> DefaultBbr2Params();

// What one ACK did, as the controller hands it to the modes.
struct Bbr2CongestionEvent {
  TimePoint EventTime{};
  ByteCount PriorCwnd = 0;
  ByteCount PriorBytesInFlight = 0;
  ByteCount AckedBytes = 0;
  ByteCount LostBytes = 0;
  bool EndOfRoundTrip = false;
  ByteCount InFlight = 0;
  Duration SampleMinRtt{0};
};

struct Limits {
  ByteCount Min = 0;
  ByteCount Max = 0;
  ByteCount ApplyLimits(ByteCount v) const {
    if (v < Min) return Min;
    if (v > Max) return Max;
    return v;
  }
};

// Maximum bandwidth over the latest two rounds that produced samples.
class Bbr2MaxBandwidthFilter {
 public:
  void Update(Bandwidth bw, int64_t round);
  Bandwidth Get() const { return std::max(max_bw_[0], max_bw_[1]); }
  void Reset() { *this = Bbr2MaxBandwidthFilter{}; }

 private:
  Bandwidth max_bw_[2];
  int64_t max_bw_round_[2] = {0, 0};
  int64_t cur_round_ = 0;
};

class MinRttFilter {
 public:
  explicit MinRttFilter(Duration window) : filter_window_(window) {}
  // Keeps the smallest sample with its time stamp. An expired minimum is not replaced by a larger
  // sample; only a smaller sample or ForceUpdate renews it.
  void Update(Duration rtt, TimePoint now);
  void ForceUpdate(Duration rtt, TimePoint now) {
    min_rtt_ = rtt;
    min_rtt_time_ = now;
  }
  // The minimum, or the infinite RTT while unset.
  Duration Get() const { return common::IsZero(min_rtt_time_) ? common::kInfiniteDuration : min_rtt_; }
  bool HasExpired(TimePoint now) const {
    return !common::IsZero(min_rtt_time_) && min_rtt_time_ + filter_window_ < now;
  }
  TimePoint MinRttTime() const { return min_rtt_time_; }
  Duration FilterWindow() const { return filter_window_; }

 private:
  Duration min_rtt_ = common::kInfiniteDuration;
  TimePoint min_rtt_time_{};
  Duration filter_window_;
};

class RoundTripCounter {
 public:
  void OnPacketSent(PacketNumber number) { current_round_trip_end_ = number; }
  // True when `number` starts a new round: it is the newest packet sent (or nothing was sent).
  bool OnAck(PacketNumber number);
  int64_t Count() const { return round_count_; }
  bool IsRoundStart() const { return is_round_start_; }

 private:
  PacketNumber current_round_trip_end_ = 0;
  int64_t round_count_ = 0;
  bool is_round_start_ = false;
};

class Bbr2NetworkModel {
 public:
  // `params` may be null (the defaults).
  explicit Bbr2NetworkModel(std::shared_ptr<Bbr2Params> params);

  void OnPacketSent(TimePoint sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool retransmittable);
  // The last sample of the event with a bandwidth, if any.
  std::optional<BandwidthSample> OnCongestionEvent(ByteCount prior_in_flight, TimePoint event_time,
                                                   std::span<const protocol::Packet> acked,
                                                   std::span<const protocol::Packet> lost);

  Bandwidth MaxBandwidth() const { return max_bw_filter_.Get(); }
  Duration MinRtt() const { return min_rtt_filter_.Get(); }
  // Bytes; 0 while the bandwidth or the minimum RTT is unknown.
  ByteCount BDP() const;
  ByteCount TargetInflight(double gain) const;
  ByteCount InflightHiWithHeadroom() const;
  bool IsInflightTooHigh(ByteCount inflight, ByteCount lost) const;
  bool MaybeExpireMinRtt(const Bbr2CongestionEvent* event, TimePoint now);
  bool MinRttExpired(TimePoint now) const { return min_rtt_filter_.HasExpired(now); }
  void CapInflightHi(ByteCount cap);
  void SetInflightHi(ByteCount v) {
    inflight_hi_ = v;
    is_inflight_hi_valid_ = true;
  }
  void RestoreInflightHi() {
    inflight_hi_ = kUnsetByteCount;
    is_inflight_hi_valid_ = false;
  }
  void CheckPersistentQueue(const Bbr2CongestionEvent* event, double gain);
  ByteCount QueueingThresholdExtraBytes() const { return 2920; }
  ByteCount MaxAckHeight() const { return 2920; }
  void AdvanceMaxBandwidthFilter() {}
  // Fresh sampler, filters and round counter; inflight bounds cleared (reset to startup).
  void ResetForStartup();

  ByteCount InflightHi() const { return inflight_hi_; }
  ByteCount InflightLo() const { return inflight_lo_; }
  void SetInflightLo(ByteCount v) { inflight_lo_ = v; }
  bool IsInflightHiValid() const { return is_inflight_hi_valid_; }
  int64_t RoundCount() const { return round_counter_.Count(); }
  bool IsRoundStart() const { return round_counter_.IsRoundStart(); }
  int32_t LossEventsInRound() const { return loss_in_round_; }
  ByteCount MaxBytesDeliveredInRound() const { return max_bytes_delivered_in_round_; }
  int64_t RoundsWithQueueing() const { return rounds_with_queueing_; }
  bool InflightHiLimitedInRound() const { return inflight_hi_limited_in_round_; }
  const Bbr2Params& Params() const { return *params_; }
  const BandwidthSampler& Sampler() const { return *sampler_; }
  BandwidthSampler& MutableSampler() { return *sampler_; }
  const MinRttFilter& GetMinRttFilter() const { return min_rtt_filter_; }

 private:
  std::shared_ptr<Bbr2Params> params_;
  std::unique_ptr<BandwidthSampler> sampler_;
  Bbr2MaxBandwidthFilter max_bw_filter_;
  MinRttFilter min_rtt_filter_;
  RoundTripCounter round_counter_;
  ByteCount inflight_hi_ = kUnsetByteCount;
  ByteCount inflight_lo_ = 0;
  bool is_inflight_hi_valid_ = false;
  int32_t loss_in_round_ = 0;
  ByteCount max_bytes_delivered_in_round_ = 0;
  int64_t rounds_with_queueing_ = 0;
  bool inflight_hi_limited_in_round_ = false;
};

}  // namespace rodudo::congestion
