/*
 * Grows the window of one path in step with the other paths of its session, so that together they
 * do not take more than their share. In congestion avoidance an acknowledgement first refreshes
 * every sender's epsilon, then sums the paths' rates, and finally turns both into a fractional
 * step that is collected until it makes a whole packet. Slow start, recovery and timeouts act on
 * this path alone. The loss counters, fed by acknowledgements and shifted by losses, tell which
 * path is currently best.
 */
#include "rodudo/congestion/olia_sender.h"

#include <array>

#include "common/uint128.h"

namespace rodudo::congestion {
namespace {

uint64_t OliaOuterGain(double gain) {
  // Only an exact zero selects the default here; a negative gain becomes 0 without an undefined
  // conversion.
  if (gain == 0.0) return 1280;
  return gain > 0 ? uint64_t(gain * 1024) : 0;
}

// bytes * rtt^2 as a 192-bit number (three words, most significant first).
std::array<uint64_t, 3> BytesTimesRttSquared(ByteCount bytes, Duration rtt) {
  const uint64_t r = static_cast<uint64_t>(rtt.count());
  const common::Uint128 sq = common::Mul64(r, r);
  // Long multiplication: the 128-bit square is multiplied by `bytes` one 64-bit half at a time,
  // and the two partial products overlap in the middle word.
  const common::Uint128 lo = common::Mul64(sq.lo, bytes);
  const common::Uint128 hi = common::Mul64(sq.hi, bytes);
  const uint64_t mid = hi.lo + lo.hi;
  // An unsigned sum smaller than one of its operands has wrapped, which is the carry into the top
  // word.
  const uint64_t carry = mid < hi.lo ? 1 : 0;
  return {hi.hi + carry, mid, lo.lo};
}

// bytes_a / rtt_a^2 >= bytes_b / rtt_b^2, compared as bytes_a * rtt_b^2 >= bytes_b * rtt_a^2.
bool AtLeastAsGood(ByteCount bytes_a, Duration rtt_a, ByteCount bytes_b, Duration rtt_b) {
  // Cross-multiplying avoids rounding and division by a zero RTT. 1000 bytes at 10 ms beat 3000
  // bytes at 20 ms, as 1000 * 400 exceeds 3000 * 100. Arrays compare from the first element, hence
  // the most significant word first.
  return BytesTimesRttSquared(bytes_a, rtt_b) >= BytesTimesRttSquared(bytes_b, rtt_a);
}

}  // namespace

// The larger of the bytes acknowledged since the last loss and between the last two. Acknowledging
// 5000, loss, 8000, loss, 1000 leaves 5000, 13000 and 14000, so the result is 8000. The counters
// must be in rising order.
ByteCount Olia::SmoothedBytesBetweenLosses() const { return std::max(loss3_ - loss2_, loss2_ - loss1_); }

PacketCount Olia::CongestionWindowAfterAck(PacketCount window, uint64_t rate, uint64_t scaled_window) {
  uint64_t den = uint64_t(epsilon_den_) * window * rate;
  if (den == 0) den = 1;
  // The counter wraps like the 32-bit signed value it is.
  uint32_t cnt = static_cast<uint32_t>(snd_cwnd_cnt_);
  // The arithmetic is unsigned, so for a negative epsilon the larger side is found first and the
  // difference is added or subtracted accordingly.
  if (epsilon_num_ == -1) {
    const uint64_t x = uint64_t(epsilon_den_) * scaled_window * scaled_window;
    if (x < rate) {
      cnt -= static_cast<uint32_t>(((rate - x) << 10) / den);
    } else {
      cnt += static_cast<uint32_t>(((x - rate) << 10) / den);
    }
  } else {
    const uint64_t num =
        static_cast<uint64_t>(int64_t(epsilon_num_)) * rate + uint64_t(epsilon_den_) * scaled_window * scaled_window;
    // A lone path with window 10 and epsilon 0 has rate 10241^2 and gains 102 per acknowledgement,
    // so the eleventh one passes 1023 and adds a packet.
    cnt += static_cast<uint32_t>((num << 10) / den);
  }
  snd_cwnd_cnt_ = static_cast<int32_t>(cnt);
  if (snd_cwnd_cnt_ >= 1023) {
    snd_cwnd_cnt_ = 0;
    return window + 1;
  }
  if (snd_cwnd_cnt_ <= -1023) {
    snd_cwnd_cnt_ = 0;
    return window > 1 ? window - 1 : 1;
  }
  return window;
}

OliaSender::OliaSender(std::shared_ptr<OliaSenders> senders, RTTStats& rtt_stats, PacketCount initial_window,
                       PacketCount initial_max_window, double gain)
    : WindowSender(rtt_stats, initial_window, initial_max_window, OliaOuterGain(gain)),
      senders_(senders) {}

PacketCount GetMaxCwnd(const OliaSenders& senders) {
  PacketCount max = 0;
  for (const auto& [id, s] : senders) max = std::max(max, s->CongestionWindowPackets());
  return max;
}

uint64_t GetRate(const OliaSenders& senders, Duration rtt) {
  // Starting at 1 keeps the sum from being zero when no sender has an RTT yet.
  uint64_t rate = 1;
  for (const auto& [id, s] : senders) {
    const Duration their = s->SmoothedRTT();
    if (their == Duration(0)) continue;
    // Scales each window to the caller's RTT. With 10 packets at 20 ms and 20 packets at 40 ms,
    // the caller at 20 ms gets 1 + 10240 + 10240 = 20481, squared on return; its own step falls to
    // about a quarter of a lone path's.
    rate += ((s->CongestionWindowPackets() << 10) * static_cast<uint64_t>(rtt.count())) /
            static_cast<uint64_t>(their.count());
  }
  return rate * rate;
}

void OliaSender::GetEpsilon() {
  const auto senders = senders_.lock();
  if (!senders) {
    olia_.SetEpsilon(0, 1);
    return;
  }
  const PacketCount max_window = GetMaxCwnd(*senders);
  Duration ref_rtt{0};
  ByteCount ref_bytes = 0;
  // The zero reference compares as equal to the first sender, which therefore replaces it; later
  // ties replace it too.
  for (const auto& [id, s] : *senders) {
    const ByteCount bytes = s->olia_.SmoothedBytesBetweenLosses();
    if (AtLeastAsGood(bytes, s->SmoothedRTT(), ref_bytes, ref_rtt)) {
      ref_rtt = s->SmoothedRTT();
      ref_bytes = bytes;
    }
  }
  uint8_t n_max = 0, n_best = 0;
  auto is_best = [&](const OliaSender& s) {
    return AtLeastAsGood(s.olia_.SmoothedBytesBetweenLosses(), s.SmoothedRTT(), ref_bytes, ref_rtt);
  };
  for (const auto& [id, s] : *senders) {
    // Best paths that already have the largest window count only as largest, so `n_best` holds
    // just those with room to catch up.
    if (s->congestion_window_ == max_window) {
      ++n_max;
    } else if (is_best(*s)) {
      ++n_best;
    }
  }
  const uint32_t paths = static_cast<uint32_t>(senders->size());
  // Moves growth from the largest windows to better paths that are smaller. With two paths, the
  // larger gets -1/2 and the better, smaller one +1/2; the terms cancel out over the session. A
  // sender reaching a divisor branch was counted above, so no denominator is 0.
  for (const auto& [id, s] : *senders) {
    if (n_best == 0) {
      s->olia_.SetEpsilon(0, 1);
    } else if (s->congestion_window_ < max_window && is_best(*s)) {
      s->olia_.SetEpsilon(1, paths * n_best);
    } else if (s->congestion_window_ == max_window) {
      s->olia_.SetEpsilon(-1, paths * n_max);
    } else {
      s->olia_.SetEpsilon(0, 1);
    }
  }
}

void OliaSender::OnPacketAcked(TimePoint, PacketNumber number, ByteCount acked_bytes, ByteCount bytes_in_flight) {
  largest_acked_packet_number_ = std::max(largest_acked_packet_number_, number);
  if (InRecovery()) {
    prr_.OnPacketAcked(acked_bytes);
    return;
  }
  // Bytes acknowledged during recovery return earlier and do not enter the loss interval.
  olia_.UpdateAckedSinceLastLoss(acked_bytes);
  MaybeIncreaseCwnd(bytes_in_flight);
  if (InSlowStart()) hybrid_slow_start_.OnPacketAcked(number);
}

void OliaSender::MaybeIncreaseCwnd(ByteCount bytes_in_flight) {
  if (!IsCwndLimited(bytes_in_flight)) return;
  if (congestion_window_ >= max_tcp_congestion_window_) return;
  if (InSlowStart()) {
    ++congestion_window_;
    return;
  }
  // Must come before the growth step, which reads the epsilon written here.
  GetEpsilon();
  const auto senders = senders_.lock();
  uint64_t rate = 1;
  if (senders) {
    rate = GetRate(*senders, SmoothedRTT());
  } else if (SmoothedRTT() != Duration(0)) {
    // Without the map the path counts as the only one, matching what GetRate yields for a single
    // sender.
    rate = (congestion_window_ << 10) + 1;
    rate *= rate;
  }
  congestion_window_ = std::min(max_tcp_congestion_window_,
                                olia_.CongestionWindowAfterAck(congestion_window_, rate, congestion_window_ << 10));
}

void OliaSender::OnPacketLost(PacketNumber number, ByteCount lost_bytes, ByteCount bytes_in_flight) {
  if (!BeginLoss(number, lost_bytes, bytes_in_flight)) return;
  // Placed after BeginLoss so that a loss it rejects does not shift the interval counters.
  olia_.OnPacketLost();
  if (slow_start_large_reduction_ && InSlowStart()) {
    if (congestion_window_ > 0) --congestion_window_;
  } else {
    congestion_window_ = PacketCount(float(congestion_window_) * RenoBeta());
  }
  FinishLoss();
}

void OliaSender::OnRetransmissionTimeout(TimePoint, bool packets_retransmitted) {
  largest_sent_at_last_cutback_ = 0;
  if (!packets_retransmitted) return;
  hybrid_slow_start_.Restart();
  // Drops the loss intervals, epsilon and partial step of this path; the other senders keep
  // theirs.
  olia_.Reset();
  slowstart_threshold_ = congestion_window_ / 2;
  congestion_window_ = min_congestion_window_;
}

void OliaSender::Reset(TimePoint) {
  ResetWindowState();
  olia_.Reset();
}

std::shared_ptr<OliaSender> NewOliaSender(std::shared_ptr<OliaSenders> senders, RTTStats& rtt_stats,
                                          PacketCount initial_window, PacketCount initial_max_window, double gain) {
  return std::make_shared<OliaSender>(std::move(senders), rtt_stats, initial_window, initial_max_window, gain);
}

}  // namespace rodudo::congestion
