/*
 * Turns sent, acknowledged and lost packets into the path estimates that the modes steer by. Sent
 * packets go to the sampler and the round counter; on a congestion event the sampler's results
 * feed the maximum-bandwidth and minimum-RTT filters. BDP combines the two filters, and the
 * in-flight targets build on it. The inflight bounds are stored here but chosen by the callers,
 * and ResetForStartup discards the path history.
 */
#include "rodudo/congestion/bbr2_network_model.h"

namespace rodudo::congestion {
namespace {
using namespace std::chrono_literals;

// A probe period of 0 selects a window of 10 seconds.
Duration FilterWindowOf(const Bbr2Params& p) { return p.ProbeRttPeriod == Duration(0) ? 10s : p.ProbeRttPeriod; }

ByteCount TruncGain(ByteCount v, double gain) {
  const double p = double(v) * gain;
  return p > 0 ? ByteCount(p) : 0;
}
}  // namespace

std::shared_ptr<Bbr2Params> DefaultBbr2Params() { return std::make_shared<Bbr2Params>(); }

// Slot 0 holds the best sample of the newest round and slot 1 that of the round sampled before it.
// After 100 in round 5 and 60 in round 6 the slots are 60 and 100; the first sample of round 7
// pushes the 100 out.
void Bbr2MaxBandwidthFilter::Update(Bandwidth bw, int64_t round) {
  if (cur_round_ < round) {
    max_bw_[1] = max_bw_[0];
    max_bw_round_[1] = max_bw_round_[0];
    max_bw_[0] = bw;
    max_bw_round_[0] = round;
    cur_round_ = round;
  } else if (bw > max_bw_[0]) {
    max_bw_[0] = bw;
    max_bw_round_[0] = round;
  }
}

// Takes the first sample and any strictly smaller one. An expired minimum is kept, not replaced by
// a larger (possibly queue-inflated) sample: it stays expired until a smaller sample arrives or
// PROBE_RTT refreshes it through MaybeExpireMinRtt, so the expiry test that leads to PROBE_RTT can pass.
void MinRttFilter::Update(Duration rtt, TimePoint now) {
  if (common::IsZero(min_rtt_time_) || rtt < min_rtt_) {
    min_rtt_ = rtt;
    min_rtt_time_ = now;
  }
}

bool RoundTripCounter::OnAck(PacketNumber number) {
  if (current_round_trip_end_ == 0 || number >= current_round_trip_end_) {
    ++round_count_;
    is_round_start_ = true;
  } else {
    is_round_start_ = false;
  }
  return is_round_start_;
}

// The filter window is read from params_, not from the moved-from argument, so params_ must be
// declared before min_rtt_filter_ in the class.
Bbr2NetworkModel::Bbr2NetworkModel(std::shared_ptr<Bbr2Params> params)
    : params_(params ? std::move(params) : DefaultBbr2Params()),
      sampler_(std::make_unique<BandwidthSampler>()),
      min_rtt_filter_(FilterWindowOf(*params_)) {}

void Bbr2NetworkModel::OnPacketSent(TimePoint sent_time, PacketNumber number, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool retransmittable) {
  sampler_->OnPacketSent(sent_time, number, bytes, bytes_in_flight, retransmittable);
  // The round counter is told of packets without retransmittable data too, although the sampler
  // does not track them.
  round_counter_.OnPacketSent(number);
}

std::optional<BandwidthSample> Bbr2NetworkModel::OnCongestionEvent(ByteCount prior_in_flight, TimePoint event_time,
                                                                   std::span<const protocol::Packet> acked,
                                                                   std::span<const protocol::Packet> lost) {
  std::optional<BandwidthSample> result;
  for (const auto& p : acked) {
    const BandwidthSample sample = sampler_->OnPacketAcked(event_time, p.packet_number);
    if (!sample.bandwidth.IsZero()) {
      // Runs before OnAck, so the sample of a packet that starts a new round is still filed under
      // the round before it.
      max_bw_filter_.Update(sample.bandwidth, round_counter_.Count());
      // The last non-zero sample wins, not the largest; an event without one returns nullopt.
      result = sample;
    }
    if (round_counter_.OnAck(p.packet_number)) loss_in_round_ = 0;
    // An untracked packet yields an infinite RTT, and a zero RTT would stay the minimum because no
    // later sample could be smaller.
    if (sample.rtt > Duration(0) && sample.rtt < common::kInfiniteDuration) {
      min_rtt_filter_.Update(sample.rtt, event_time);
    }
    max_bytes_delivered_in_round_ = std::max(max_bytes_delivered_in_round_, p.length);
  }
  // Losses come after the acknowledgements, so a round starting in this event does not wipe out
  // the losses reported with it.
  for (const auto& p : lost) {
    sampler_->OnPacketLost(p.packet_number);
    ++loss_in_round_;
  }
  if (is_inflight_hi_valid_ && prior_in_flight >= inflight_hi_) inflight_hi_limited_in_round_ = true;
  return result;
}

ByteCount Bbr2NetworkModel::BDP() const {
  const Bandwidth bw = MaxBandwidth();
  const Duration rtt = MinRtt();
  // A result of 0 means that no estimate exists yet. Otherwise 10 Mbit/s over 40 ms gives 50000
  // bytes.
  if (bw.IsZero() || rtt <= Duration(0) || rtt == common::kInfiniteDuration) return 0;
  return BytesIn(bw, rtt);
}

ByteCount Bbr2NetworkModel::TargetInflight(double gain) const {
  const ByteCount bdp = BDP();
  return bdp == 0 ? 0 : TruncGain(bdp, gain);
}

ByteCount Bbr2NetworkModel::InflightHiWithHeadroom() const {
  if (!is_inflight_hi_valid_ || inflight_hi_ == kUnsetByteCount) return kUnsetByteCount;
  const ByteCount headroom = TruncGain(inflight_hi_, params_->InflightHiHeadroom);
  // A bound of 10000 with a headroom of 0.25 gives 7500; a headroom of 1 or more gives 0 instead
  // of underflowing.
  return headroom >= inflight_hi_ ? 0 : inflight_hi_ - headroom;
}

bool Bbr2NetworkModel::IsInflightTooHigh(ByteCount inflight, ByteCount lost) const {
  if (inflight == 0) return false;
  return double(lost) / double(inflight) > params_->LossThreshold;
}

bool Bbr2NetworkModel::MaybeExpireMinRtt(const Bbr2CongestionEvent* event, TimePoint now) {
  // An unset filter (zero time stamp) always passes this test.
  if (!common::IsZero(min_rtt_filter_.MinRttTime()) && now < min_rtt_filter_.MinRttTime() + params_->ProbeRttPeriod) {
    return false;
  }
  // Without a usable sample the old minimum stays, still expired, and a later call can try again.
  if (event == nullptr || event->SampleMinRtt == Duration(0) || event->SampleMinRtt == common::kInfiniteDuration) {
    return false;
  }
  // Replaces the minimum even with a larger RTT, which Update would refuse.
  min_rtt_filter_.ForceUpdate(event->SampleMinRtt, now);
  return true;
}

void Bbr2NetworkModel::CapInflightHi(ByteCount cap) {
  // Only tightens an existing bound; without a valid one the cap becomes the bound.
  if (!is_inflight_hi_valid_ || cap < inflight_hi_) SetInflightHi(cap);
}

// Counts consecutive calls that find a queue, and one call below the target starts over. The count
// means rounds only if it is called once per round, as UpdateUp does.
void Bbr2NetworkModel::CheckPersistentQueue(const Bbr2CongestionEvent* event, double gain) {
  if (event == nullptr) return;
  const ByteCount bdp = BDP();
  const ByteCount target = bdp == 0 ? 0 : TruncGain(bdp, gain);
  if (event->InFlight >= target) {
    ++rounds_with_queueing_;
  } else {
    rounds_with_queueing_ = 0;
  }
}

void Bbr2NetworkModel::ResetForStartup() {
  // The new sampler has no record of packets already in flight, so their acknowledgements yield
  // empty samples.
  sampler_ = std::make_unique<BandwidthSampler>();
  max_bw_filter_.Reset();
  min_rtt_filter_ = MinRttFilter(FilterWindowOf(*params_));
  round_counter_ = RoundTripCounter{};
  inflight_hi_ = kUnsetByteCount;
  is_inflight_hi_valid_ = false;
  inflight_lo_ = 0;
}

}  // namespace rodudo::congestion
