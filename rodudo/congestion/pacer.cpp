/*
 * Spreads packets over time with a byte budget, and limits sending during loss recovery by what
 * has been delivered. The pacer stores only the budget left after the last packet and that
 * packet's time, and derives the present budget from them when asked. The bandwidth callback is
 * read afresh on each calculation, so a rate change applies at once, even to time already passed.
 * The rate reduction counts restart with each reported loss.
 */
#include "rodudo/congestion/pacer.h"

#include <cmath>

#include "common/uint128.h"

namespace rodudo::congestion {
namespace {
using namespace std::chrono_literals;
constexpr ByteCount kPrrSegment = 1460;
}  // namespace

Pacer::Pacer(std::function<Bandwidth()> bandwidth, uint64_t gain)
    : bandwidth_(std::move(bandwidth)), gain_(gain) {
  // This already calls the bandwidth callback, so whatever it reads must be usable before the
  // pacer is constructed.
  budget_at_last_sent_ = MaxBurstSize();
}

uint64_t Pacer::AdjustedBytesPerSecond() const {
  const uint64_t bytes_per_second = bandwidth_().BytesPerSecond();
  if (gain_ == 1024) return bytes_per_second * 2;
  return (bytes_per_second * gain_) >> 10;
}

ByteCount Pacer::MaxBurstSize() const {
  const uint64_t rate = AdjustedBytesPerSecond();
  // Two milliseconds' worth of bytes: 10,000,000 bytes/s gives 20,000, while 1,000,000 gives 2,000
  // and the ten-datagram floor of 12,520 applies.
  const ByteCount rate_part = rate == 0 ? 0 : common::MulDiv64(2'000'000, rate, 1'000'000'000);
  return std::max(rate_part, 10 * max_datagram_size_);
}

ByteCount Pacer::Budget(TimePoint now) const {
  const uint64_t rate = AdjustedBytesPerSecond();
  // With no known rate the full burst is allowed, so sending cannot stall.
  if (common::IsZero(last_sent_time_) || rate == 0) return MaxBurstSize();
  const Duration delta = now - last_sent_time_;
  // A negative interval would turn into a huge unsigned one below. The cap is applied again
  // because the burst may have shrunk with the rate.
  if (delta <= Duration(0)) return std::min(MaxBurstSize(), budget_at_last_sent_);
  const uint64_t added = common::MulDiv64(rate, static_cast<uint64_t>(delta.count()), 1'000'000'000);
  const ByteCount budget =
      budget_at_last_sent_ > UINT64_MAX - added ? UINT64_MAX : budget_at_last_sent_ + added;
  return std::min(budget, MaxBurstSize());
}

void Pacer::SentPacket(TimePoint send_time, ByteCount size) {
  // The budget has to be read before the send time moves, or the bytes earned since the last
  // packet would be lost. An oversized packet leaves 0, not a debt.
  const ByteCount budget = Budget(send_time);
  budget_at_last_sent_ = size > budget ? 0 : budget - size;
  last_sent_time_ = send_time;
}

TimePoint Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return TimePoint{};
  const uint64_t rate = AdjustedBytesPerSecond();
  Duration wait = 1ms;
  if (rate != 0) {
    // Rounding up avoids waking before the bytes are there: 1000 missing bytes at 100,000 bytes/s
    // take 10 ms.
    const double ns = std::ceil(double(max_datagram_size_ - budget_at_last_sent_) * 1e9 / double(rate));
    wait = std::max(Duration(static_cast<int64_t>(ns)), Duration(1ms));
  }
  return last_sent_time_ + wait;
}

void PrrSender::OnPacketLost(ByteCount bytes_in_flight) {
  bytes_sent_since_loss_ = 0;
  bytes_delivered_since_loss_ = 0;
  ack_count_since_loss_ = 0;
  bytes_in_flight_before_loss_ = bytes_in_flight;
}

void PrrSender::OnPacketAcked(ByteCount acked_bytes) {
  bytes_delivered_since_loss_ += acked_bytes;
  ++ack_count_since_loss_;
}

Duration PrrSender::TimeUntilSend(ByteCount cwnd, ByteCount bytes_in_flight, ByteCount ssthresh) const {
  if (bytes_sent_since_loss_ == 0 || bytes_in_flight < kPrrSegment) return Duration(0);
  if (cwnd > bytes_in_flight) {
    // With room in the window, sending may exceed delivery by one segment per acknowledgement:
    // 2920 bytes over 2 acknowledgements allow sending until 5840 is reached.
    if (bytes_delivered_since_loss_ + ack_count_since_loss_ * kPrrSegment <= bytes_sent_since_loss_)
      return common::kInfiniteDuration;
    return Duration(0);
  }
  // Sending follows delivery in the ratio of threshold to the flight before the loss. With 100,000
  // in flight, a threshold of 70,000 and 10,000 delivered, it may go on below 7,000 sent.
  // Multiplying avoids dividing by a zero flight.
  if (bytes_delivered_since_loss_ * ssthresh > bytes_sent_since_loss_ * bytes_in_flight_before_loss_)
    return Duration(0);
  return common::kInfiniteDuration;
}

}  // namespace rodudo::congestion
