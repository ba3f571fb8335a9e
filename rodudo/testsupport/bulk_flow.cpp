/*
 * Moves an endless stream of chunks over simulated paths, driven by events on one loop. The sender
 * takes a chunk id from the source, records a numbered packet in its history and puts it on the
 * path; the receiver marks the chunk in the sink and returns batches of packet numbers.
 * Acknowledgements, a periodic check and an alarm can each take packets out of the history, inform
 * the controller and try to send again. A lost chunk goes back to the source and leaves under a
 * new packet number, so recovery works on packets while delivery is counted in chunks.
 */
#include "rodudo/testsupport/bulk_flow.h"

#include <algorithm>

namespace rodudo::testsupport {

using namespace std::chrono_literals;
using protocol::ByteCount;

namespace {
constexpr Duration kAckDelay = 25ms;
constexpr Duration kLossCheckInterval = 50ms;
constexpr Duration kMinDelayUntilLost = 150ms;
constexpr Duration kMaxDelayUntilFailed = 460ms;
constexpr double kTimeReorderingFraction = 1.25;
// Size given to the path for each acknowledgement, however many packet numbers it lists.
constexpr ByteCount kAckSize = 40;
}  // namespace

uint64_t DataSource::Next() {
  if (!retransmit_.empty()) {
    const uint64_t id = retransmit_.front();
    retransmit_.pop_front();
    return id;
  }
  return next_++;
}

bool DataSink::Receive(uint64_t id) {
  // Grows at least twofold, so ascending ids do not resize on each arrival: ids 0, 1 and 2 bring
  // the size to 1, 2 and 4. Existing marks are kept.
  if (id >= seen_.size()) seen_.resize(std::max<size_t>(id + 1, seen_.size() * 2), false);
  if (seen_[id]) return false;
  seen_[id] = true;
  ++unique_;
  return true;
}

BulkSender::BulkSender(EventLoop& loop, SimPath& path, DataSource& source, const ControllerFactory& make_controller,
                       ByteCount packet_size)
    : loop_(&loop), path_(&path), source_(&source), packet_size_(packet_size) {
  // The statistics are configured before the factory runs, because the controller is built over
  // this very object.
  rtt_stats_.SetMinDelayUntilLost(kMinDelayUntilLost);
  rtt_stats_.SetMaxDelayUntilFailed(kMaxDelayUntilFailed);
  rtt_stats_.SetTimeReorderingFraction(kTimeReorderingFraction);
  rtt_stats_.SetLatestRTTSampleInterval(3s);
  controller_ = make_controller(rtt_stats_);
  // The callback holds `this`, so the sender must stay at its address while the path can deliver.
  // A payload of another type makes the cast throw.
  path_->OnReverseArrival([this](Datagram d) { OnAck(std::any_cast<const SimAck&>(d.payload)); });
}

void BulkSender::Start() {
  TrySend();
  loop_->Schedule(loop_->Now() + kLossCheckInterval, [this] { PeriodicLossCheck(); });
}

void BulkSender::Observe() {
  stats_.min_cwnd = std::min(stats_.min_cwnd, controller_->GetCongestionWindow());
  const uint64_t rate = controller_->PacingRate().BytesPerSecond();
  if (rate > 0) stats_.had_pacing_rate = true;
  // A controller that has not yet had a rate is left out of the pacing figures; otherwise its
  // initial zero would become the minimum.
  if (!stats_.had_pacing_rate) return;
  stats_.min_pacing_bytes_per_second = std::min(stats_.min_pacing_bytes_per_second, rate);
  const TimePoint now = loop_->Now();
  if (rate == 0) {
    if (common::IsZero(stats_.zero_pacing_since)) stats_.zero_pacing_since = now;
    stats_.longest_zero_pacing = std::max(stats_.longest_zero_pacing, now - stats_.zero_pacing_since);
  } else {
    stats_.zero_pacing_since = TimePoint{};
  }
}

void BulkSender::WakeAt(TimePoint at) {
  // An earlier wake-up already covers this one, since TrySend asks again if it is still blocked. A
  // superseded later event still fires, but clears the marker only when the times match.
  if (wake_pending_ && *wake_pending_ <= at) return;
  wake_pending_ = at;
  loop_->Schedule(at, [this, at] {
    if (wake_pending_ == at) wake_pending_.reset();
    TrySend();
  });
}

void BulkSender::TrySend() {
  auto& cc = *controller_;
  for (int burst = 0; burst < 64; ++burst) {
    Observe();
    // Equality still sends, so the flight may exceed the window by up to one packet: with a window
    // of 10000 and 10000 in flight, one more leaves.
    if (bytes_in_flight_ > cc.GetCongestionWindow()) return;  // an ACK will wake us
    if (!cc.HasPacingBudget(loop_->Now())) {
      TimePoint next = cc.TimeUntilSend();
      // A missing or past time would wake the sender at the same instant with the clock unmoved,
      // possibly forever; 100 us guarantees progress.
      if (common::IsZero(next) || next <= loop_->Now()) next = loop_->Now() + 100us;
      WakeAt(next);
      return;
    }
    const TimePoint now = loop_->Now();
    if (!common::IsZero(last_sent_time_)) stats_.max_send_gap = std::max(stats_.max_send_gap, now - last_sent_time_);
    last_sent_time_ = now;
    const PacketNumber pn = next_number_++;
    const uint64_t data_id = source_->Next();
    history_.emplace(pn, Sent{packet_size_, now, data_id});
    bytes_in_flight_ += packet_size_;
    ++stats_.packets_sent;
    // The flight passed here already includes this packet.
    cc.OnPacketSent(now, bytes_in_flight_, pn, packet_size_, true);
    path_->SendForward(Datagram{packet_size_, SimPacket{pn, data_id}});
    ArmAlarm();
  }
  WakeAt(loop_->Now());  // let other events run between long bursts
}

std::vector<protocol::Packet> BulkSender::DetectLosses(TimePoint now) {
  std::vector<protocol::Packet> lost;
  const Duration delay = rtt_stats_.LossDelay();
  // Cleared first and set again only if a packet is still waiting to age out; zero makes ArmAlarm
  // choose the retransmission timeout.
  loss_time_ = TimePoint{};
  for (auto it = history_.begin(); it != history_.end();) {
    // The map is in packet order, so everything from here on is newer than the largest
    // acknowledged. Before the first acknowledgement this stop does not apply, and age alone can
    // declare a loss.
    if (largest_acked_ != 0 && it->first > largest_acked_) break;
    const Duration age = now - it->second.sent_time;
    if (age > delay || congestion::LostByNumber(it->first, largest_acked_)) {
      lost.push_back(protocol::Packet{.packet_number = it->first, .length = it->second.size,
                                      .send_time = it->second.sent_time});
      bytes_in_flight_ -= it->second.size;
      source_->Requeue(it->second.data_id);
      ++stats_.packets_declared_lost;
      it = history_.erase(it);
      continue;
    }
    // Later packets were sent later, are younger still and further from the largest: none of
    // them is lost now, and the first young packet fixes the loss time. An alarm at `now` would find the same packet
    // again, so look at least 1 ns later.
    loss_time_ = now + std::max(delay - age, Duration(1));
    break;
  }
  return lost;
}

void BulkSender::OnAck(const SimAck& ack) {
  const TimePoint now = loop_->Now();
  largest_acked_ = std::max(largest_acked_, ack.largest);
  auto& cc = *controller_;
  std::optional<congestion::LargestAckedRtt> largest_rtt;
  // Skipped when the largest was already acknowledged or declared lost; the event then carries no
  // figures for it.
  if (auto it = history_.find(ack.largest); it != history_.end()) {
    rtt_stats_.UpdateRTT(now - it->second.sent_time, ack.ack_delay, now);
    largest_rtt = congestion::LargestAckedRtt{rtt_stats_.LatestRTT(), rtt_stats_.MinRTT()};
  }
  const ByteCount prior = bytes_in_flight_;
  std::vector<protocol::Packet> acked;
  for (PacketNumber pn : ack.received) {
    auto it = history_.find(pn);
    // Already acknowledged or given up as lost: it must not reduce the flight twice, give an RTT
    // sample or reset the timeout backoff.
    if (it == history_.end()) continue;
    if (pn != ack.largest) rtt_stats_.UpdateRTT(now - it->second.sent_time, ack.ack_delay, now);
    bytes_in_flight_ -= it->second.size;
    rto_count_ = 0;
    acked.push_back(protocol::Packet{.packet_number = pn, .length = it->second.size, .send_time = it->second.sent_time});
    history_.erase(it);
  }
  // Runs after the acknowledged packets have left the history, so none of them can be declared
  // lost, and after the new RTT samples, which feed the loss delay.
  const std::vector<protocol::Packet> lost = DetectLosses(now);
  cc.OnCongestionEvent({.now = now,
                        .prior_in_flight = prior,
                        .bytes_in_flight = bytes_in_flight_,
                        .acked = acked,
                        .lost = lost,
                        .largest_acked_rtt = largest_rtt});
  Observe();
  ArmAlarm();
  TrySend();
}

void BulkSender::PeriodicLossCheck() {
  const TimePoint now = loop_->Now();
  const ByteCount prior = bytes_in_flight_;
  const std::vector<protocol::Packet> lost = DetectLosses(now);
  controller_->OnCongestionEvent(
      {.now = now, .prior_in_flight = prior, .bytes_in_flight = bytes_in_flight_, .lost = lost});
  ArmAlarm();
  TrySend();
  // Reschedules itself without end, so the loop's queue never empties once the sender has started.
  loop_->Schedule(now + kLossCheckInterval, [this] { PeriodicLossCheck(); });
}

void BulkSender::ArmAlarm() {
  if (history_.empty()) {
    alarm_at_ = TimePoint{};
    return;
  }
  if (!common::IsZero(loss_time_)) {
    alarm_at_ = loss_time_;
  } else {
    Duration rto = controller_->RetransmissionDelay();
    if (rto == Duration(0)) rto = 500ms;
    // Backoff factors are 1, 2, then 4 for each further timeout in a row: a 200 ms delay becomes
    // 200, 400, 800 and 800 ms. The clamp below is applied after the factor.
    rto *= rto_count_ <= 1 ? (1 << rto_count_) : 4;
    rto = std::min<Duration>(std::max<Duration>(rto, 100ms), 60s);
    alarm_at_ = last_sent_time_ + rto;
  }
  // Sends keep moving the deadline back, so the earlier event is left in place. If it is due at
  // 300 ms and the deadline is now 450 ms, OnAlarm sees it is early and arms again.
  if (alarm_pending_ && *alarm_pending_ <= alarm_at_) return;
  const TimePoint at = alarm_at_;
  alarm_pending_ = at;
  loop_->Schedule(at, [this, at] {
    if (alarm_pending_ == at) alarm_pending_.reset();
    OnAlarm();
  });
}

void BulkSender::OnAlarm() {
  const TimePoint now = loop_->Now();
  if (common::IsZero(alarm_at_)) return;
  if (now < alarm_at_) {
    ArmAlarm();
    return;
  }
  auto& cc = *controller_;
  if (!common::IsZero(loss_time_)) {
    const ByteCount prior = bytes_in_flight_;
    const std::vector<protocol::Packet> lost = DetectLosses(now);
    if (!lost.empty()) {
      cc.OnCongestionEvent({.now = now, .prior_in_flight = prior, .bytes_in_flight = bytes_in_flight_, .lost = lost});
    }
  } else {
    // Retransmission timeout: the whole flight is lost.
    ++stats_.retransmission_timeouts;
    // One event per packet, each with its own flight figures: three packets of 1000 bytes report
    // 3000 to 2000, 2000 to 1000 and 1000 to 0. Chunks are requeued lowest packet number first.
    while (!history_.empty()) {
      auto it = history_.begin();
      const ByteCount prior = bytes_in_flight_;
      bytes_in_flight_ -= it->second.size;
      source_->Requeue(it->second.data_id);
      ++stats_.packets_declared_lost;
      const protocol::Packet summary{.packet_number = it->first, .length = it->second.size,
                                     .send_time = it->second.sent_time};
      history_.erase(it);
      cc.OnCongestionEvent({.now = now,
                            .prior_in_flight = prior,
                            .bytes_in_flight = bytes_in_flight_,
                            .lost = std::span(&summary, 1)});
    }
    cc.OnRetransmissionTimeout(now, true);
    ++rto_count_;
  }
  // The deadline is spent. After a timeout the history is empty, so the next packet sent arms the
  // alarm with the longer backoff.
  alarm_at_ = TimePoint{};
  ArmAlarm();
  TrySend();
}

AckReceiver::AckReceiver(EventLoop& loop, SimPath& path, DataSink& sink, uint64_t* unique_counter)
    : loop_(&loop), path_(&path), sink_(&sink), unique_counter_(unique_counter) {
  path_->OnForwardArrival([this](Datagram d) { OnPacket(std::any_cast<const SimPacket&>(d.payload)); });
}

void AckReceiver::OnPacket(const SimPacket& packet) {
  // Credits this path only when its copy of the chunk came first; the counter is optional.
  if (sink_->Receive(packet.data_id) && unique_counter_) ++*unique_counter_;
  pending_.push_back(packet.number);
  if (packet.number > largest_) {
    largest_ = packet.number;
    largest_time_ = loop_->Now();
  }
  if (pending_.size() >= 2) {
    SendAck();
    return;
  }
  // The timer runs from the first waiting packet and is not extended by later ones.
  if (!alarm_armed_) {
    alarm_armed_ = true;
    alarm_id_ = loop_->Schedule(loop_->Now() + kAckDelay, [this] {
      alarm_armed_ = false;
      if (!pending_.empty()) SendAck();
    });
  }
}

void AckReceiver::SendAck() {
  if (alarm_armed_) {
    loop_->Cancel(alarm_id_);
    alarm_armed_ = false;
  }
  SimAck ack;
  ack.received = std::move(pending_);
  // A moved-from vector has no specified content, so it is cleared before reuse.
  pending_.clear();
  std::sort(ack.received.begin(), ack.received.end());
  ack.largest = largest_;
  // Time the largest packet waited here: a lone packet arriving at 100 ms is acknowledged at 125
  // ms with a delay of 25 ms, while a second one at 110 ms triggers an immediate acknowledgement
  // with delay 0.
  ack.ack_delay = loop_->Now() - largest_time_;
  path_->SendReverse(Datagram{kAckSize, std::move(ack)});
}

}  // namespace rodudo::testsupport
