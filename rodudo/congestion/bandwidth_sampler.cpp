/*
 * Estimates the delivery rate from the packets a path sends and gets acknowledged. Each
 * retransmittable packet is stored with a snapshot of the running byte totals and of the latest
 * acknowledgement; when it is acknowledged, the difference between then and now gives a send rate
 * and an ack rate, and the lower one is the sample. The records sit in a ring sorted by packet
 * number, where an erased record stays as a dead slot until it reaches the front.
 */
#include "rodudo/congestion/bandwidth_sampler.h"

#include <cstddef>
#include <type_traits>

namespace rodudo::congestion {

// Binary search for the first slot whose number is not below the given one, dead slots included;
// count_ when there is none.
size_t SentPacketRecords::Lower(PacketNumber number) {
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (At(mid).record.packet_number < number) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

ConnectionStateOnSentPacket* SentPacketRecords::Find(PacketNumber number) {
  if (count_ == 0) return nullptr;
  // Acknowledgements and losses come mostly at the front.
  Slot* slot = nullptr;
  if (At(0).record.packet_number == number) {
    slot = &At(0);
  } else {
    const size_t i = Lower(number);
    if (i == count_ || At(i).record.packet_number != number) return nullptr;
    slot = &At(i);
  }
  // A dead slot still holds its number, so a match is reported only while the slot is live.
  return slot->live ? &slot->record : nullptr;
}

void SentPacketRecords::Grow() {
  // Starting at 64 and doubling keeps the size a power of two, which the index masks rely on.
  // Growth moves the records, so a pointer from Find doesn't survive an Insert.
  std::vector<Slot> bigger(ring_.empty() ? 64 : ring_.size() * 2);
  for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(At(i));
  ring_ = std::move(bigger);
  head_ = 0;
}

bool SentPacketRecords::Insert(const ConnectionStateOnSentPacket& record) {
  const PacketNumber number = record.packet_number;
  size_t pos = count_;
  // Packets sent in order skip the search and are appended.
  if (count_ > 0 && At(count_ - 1).record.packet_number >= number) {
    pos = Lower(number);
    if (pos < count_ && At(pos).record.packet_number == number) {
      Slot& slot = At(pos);
      // A live duplicate is refused; a dead slot with the same number is filled again in place.
      if (slot.live) return false;
      slot.record = record;
      slot.live = true;
      ++live_;
      return true;
    }
  }
  if (count_ == ring_.size()) Grow();
  ++count_;
  // A number below the newest (not sent in order) moves the later records up by one.
  for (size_t i = count_ - 1; i > pos; --i) At(i) = std::move(At(i - 1));
  At(pos) = Slot{record, true};
  ++live_;
  return true;
}

void SentPacketRecords::Erase(ConnectionStateOnSentPacket* record) {
  // The record is a slot's first member: its address is the slot's.
  static_assert(std::is_standard_layout_v<Slot> && offsetof(Slot, record) == 0);
  Slot* slot = reinterpret_cast<Slot*>(record);
  if (!slot->live) return;
  slot->live = false;
  --live_;
  // With 5, 6 and 7 stored, erasing 6 only marks it dead; erasing 5 then drops both and leaves 7
  // at the front.
  TrimFront();
}

void SentPacketRecords::EraseBelow(PacketNumber number) {
  while (count_ > 0 && At(0).record.packet_number < number) {
    if (At(0).live) --live_;
    At(0).live = false;
    // The mask wraps the head: in a ring of 64, slot 63 is followed by slot 0.
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
  }
  // The first record at or above the limit may itself be dead, so the front is trimmed again.
  TrimFront();
}

void SentPacketRecords::TrimFront() {
  while (count_ > 0 && !At(0).live) {
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
  }
}

void BandwidthSampler::OnPacketSent(TimePoint sent_time, PacketNumber number, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool has_retransmittable_data) {
  // Noted for every packet, even those not recorded, since OnAppLimited marks its phase by the
  // last number sent.
  last_send_packet_ = number;
  if (!has_retransmittable_data) return;
  total_bytes_sent_ += bytes;
  // With nothing in flight, the packet becomes its own starting point. Its send interval is then
  // zero, so the send rate stays infinite and the ack rate decides: 1200 bytes acknowledged alone
  // after 10 ms give 960 kbit/s.
  if (bytes_in_flight == 0) {
    last_acked_packet_ack_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    last_acked_packet_sent_time_ = sent_time;
  }
  (void)packets_.Insert(ConnectionStateOnSentPacket{
                               .packet_number = number,
                               .send_time = sent_time,
                               .size = bytes,
                               .total_bytes_sent_at_last_acked_packet = total_bytes_sent_at_last_acked_packet_,
                               .last_acked_packet_sent_time = last_acked_packet_sent_time_,
                               .last_acked_packet_ack_time = last_acked_packet_ack_time_,
                               .send_time_state = SendTimeState{.is_valid = true,
                                                                .is_app_limited = is_app_limited_,
                                                                .total_bytes_sent = total_bytes_sent_,
                                                                .total_bytes_acked = total_bytes_acked_,
                                                                .total_bytes_lost = total_bytes_lost_},
  });
}

BandwidthSample BandwidthSampler::OnPacketAcked(TimePoint ack_time, PacketNumber number) {
  ConnectionStateOnSentPacket* found = packets_.Find(number);
  if (found == nullptr) return BandwidthSample{};
  // Copied before Erase, which gives the slot up for reuse.
  const ConnectionStateOnSentPacket r = *found;
  packets_.Erase(found);

  total_bytes_acked_ += r.size;
  total_bytes_sent_at_last_acked_packet_ = r.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = r.send_time;
  last_acked_packet_ack_time_ = ack_time;
  // If the phase was marked at packet 20, an acknowledgement of 20 keeps it and one of 21 ends it.
  if (is_app_limited_ && number > end_of_app_limited_phase_) is_app_limited_ = false;

  // Without an earlier reference point there is no interval to measure, so only the state at
  // sending is returned.
  if (common::IsZero(r.last_acked_packet_sent_time)) {
    return BandwidthSample{.state_at_send = r.send_time_state};
  }
  Bandwidth send_rate = Bandwidth::Infinite();
  if (r.send_time > r.last_acked_packet_sent_time) {
    send_rate = BandwidthFromDelta(r.send_time_state.total_bytes_sent - r.total_bytes_sent_at_last_acked_packet,
                                   r.send_time - r.last_acked_packet_sent_time);
  }
  // Also keeps a zero interval out of the division. For 12000 bytes sent over 10 ms but
  // acknowledged over 12 ms, the rates are 9.6 and 8 Mbit/s, and the sample is 8.
  if (ack_time > r.last_acked_packet_ack_time) {
    const Bandwidth ack_rate = BandwidthFromDelta(total_bytes_acked_ - r.send_time_state.total_bytes_acked,
                                                  ack_time - r.last_acked_packet_ack_time);
    BandwidthSample s{.bandwidth = std::min(send_rate, ack_rate),
                      .rtt = ack_time - r.send_time,
                      .state_at_send = r.send_time_state};
    s.state_at_send.is_valid = true;
    return s;
  }
  return BandwidthSample{.state_at_send = r.send_time_state};
}

SendTimeState BandwidthSampler::OnPacketLost(PacketNumber number) {
  ConnectionStateOnSentPacket* found = packets_.Find(number);
  if (found == nullptr) return SendTimeState{};
  // Read before Erase; a number not stored, or already acknowledged, adds nothing to the lost
  // total.
  total_bytes_lost_ += found->size;
  SendTimeState s = found->send_time_state;
  s.is_valid = true;
  packets_.Erase(found);
  return s;
}

void BandwidthSampler::OnAppLimited() {
  is_app_limited_ = true;
  end_of_app_limited_phase_ = last_send_packet_;
}

void BandwidthSampler::RemoveObsoletePackets(PacketNumber least_unacked) {
  // Drops the records without counting their bytes as acknowledged or lost.
  packets_.EraseBelow(least_unacked);
}

}  // namespace rodudo::congestion
