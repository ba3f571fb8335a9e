/*
 * Models the link by arithmetic on times instead of simulating a queue: a forward datagram is
 * admitted or dropped, given its transmission slot and its loss decided within one call, and a
 * surviving one leaves a single arrival event on the loop. The time the link next falls idle is
 * the shared state that start times, queue delays and the buffer check derive from. Scheduled
 * arrivals hold a pointer to the path, so it must stay alive and in place until they have run.
 */
#include "rodudo/testsupport/sim_path.h"

#include <algorithm>
#include <cmath>

namespace rodudo::testsupport {

Duration PathStats::MeanQueueDelay() const {
  if (queue_delays.empty()) return Duration(0);
  long double sum = 0;
  for (Duration d : queue_delays) sum += d.count();
  return Duration(int64_t(sum / queue_delays.size()));
}

Duration PathStats::P95QueueDelay() const {
  if (queue_delays.empty()) return Duration(0);
  std::vector<Duration> sorted = queue_delays;
  // With 10 samples the rank is ceil(9.5) = 10, so index 9, the largest delay.
  const size_t rank = size_t(std::ceil(0.95 * double(sorted.size())));
  const size_t index = std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1);
  std::nth_element(sorted.begin(), sorted.begin() + ptrdiff_t(index), sorted.end());
  return sorted[index];
}

SimPath::SimPath(EventLoop& loop, PathConfig config)
    : loop_(&loop),
      config_(std::move(config)),
      random_(config_.seed),
      burst_random_(config_.seed ^ 0x9e3779b97f4a7c15ULL) {
  if (config_.buffer_bytes == 0) config_.buffer_bytes = std::max<ByteCount>(BdpBytes(), 1500);
}

ByteCount SimPath::BdpBytes() const {
  // 50 Mbit/s at 20 ms gives 6,250,000 x 20,000,000 / 1e9 = 125,000 bytes.
  return config_.rate.BitsPerSecond() / 8 * static_cast<uint64_t>(config_.rtt.count()) / 1'000'000'000;
}

// Busy time is booked in full on acceptance, so the part past `end` is taken off; this holds only
// if the link has no idle gap between `end` and `busy_until_`.
Duration SimPath::BusyTimeUntil(TimePoint end) const {
  const Duration beyond = busy_until_ > end ? busy_until_ - end : Duration(0);
  return stats_.busy_time - beyond;
}

Duration SimPath::TransmitTime(ByteCount size) const {
  const uint64_t bps = std::max<uint64_t>(config_.rate.BitsPerSecond(), 1);
  return Duration(int64_t(size * 8 * 1'000'000'000ULL / bps));
}

ByteCount SimPath::QueuedBytes() {
  const TimePoint now = loop_->Now();
  // Start times never decrease along the deque, so checking the front is enough.
  while (!waiting_.empty() && waiting_.front().first <= now) {
    waiting_bytes_ -= waiting_.front().second;
    waiting_.pop_front();
  }
  return waiting_bytes_;
}

bool SimPath::SendForward(Datagram d) {
  const TimePoint now = loop_->Now();
  const ByteCount queued = QueuedBytes();
  const bool link_busy = busy_until_ > now;
  // An idle link takes a datagram of any size, since it starts at once and needs no buffer.
  if (link_busy && queued + d.size > config_.buffer_bytes) {
    ++stats_.buffer_drops;
    return false;
  }
  const TimePoint start = std::max(now, busy_until_);
  const Duration tx = TransmitTime(d.size);
  busy_until_ = start + tx;
  stats_.busy_time += tx;
  stats_.queue_delays.push_back(start - now);
  ++stats_.forwarded_packets;
  if (start > now) {
    waiting_.emplace_back(start, d.size);
    waiting_bytes_ += d.size;
  }
  const bool lost_independent = config_.loss_rate > 0 && random_.Float64() < config_.loss_rate;
  // The bursty model steps for every datagram past the queue, lost independently or not.
  const bool lost_burst = config_.burst_loss.has_value() && BurstLost();
  if (lost_independent || lost_burst) {
    ++stats_.random_losses;
    if (!lost_independent) ++stats_.burst_losses;
    return true;
  }
  // The delay is fixed here, so after SetRtt lowers it a later datagram can arrive first.
  const TimePoint arrival = busy_until_ + config_.rtt / 2;
  loop_->Schedule(arrival, [this, d = std::move(d)]() mutable {
    ++stats_.delivered_packets;
    stats_.delivered_bytes += d.size;
    if (on_forward_) on_forward_(std::move(d));
  });
  return true;
}

bool SimPath::BurstLost() {
  const BurstLoss& b = *config_.burst_loss;
  if (burst_bad_) {
    if (burst_random_.Float64() < b.leave_bad) burst_bad_ = false;
  } else if (burst_random_.Float64() < b.enter_bad) {
    burst_bad_ = true;
  }
  const double loss = burst_bad_ ? b.loss_in_bad : b.loss_in_good;
  return loss > 0 && burst_random_.Float64() < loss;
}

void SimPath::SendReverse(Datagram d) {
  TimePoint arrival = loop_->Now() + config_.rtt / 2;
  if (const Duration period = config_.reverse_bunching; period > Duration(0)) {
    // Periods count from the clock's epoch: with 10 ms, an arrival at 23 ms moves to 30 ms, and
    // one at exactly 30 ms stays.
    const Duration late = arrival.time_since_epoch() % period;
    if (late > Duration(0)) arrival += period - late;
  }
  loop_->Schedule(arrival, [this, d = std::move(d)]() mutable {
    if (on_reverse_) on_reverse_(std::move(d));
  });
}

}  // namespace rodudo::testsupport
