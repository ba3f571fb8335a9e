#include "rodudo/congestion/bandwidth_sampler.h"

namespace rodudo::congestion {

void BandwidthSampler::OnPacketSent(TimePoint sent_time, PacketNumber number, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool has_retransmittable_data) {
  last_send_packet_ = number;
  if (!has_retransmittable_data) return;
  total_bytes_sent_ += bytes;
  if (bytes_in_flight == 0) {
    last_acked_packet_ack_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    last_acked_packet_sent_time_ = sent_time;
  }
  if (packets_.contains(number)) return;
  packets_.emplace(number, ConnectionStateOnSentPacket{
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
  const auto it = packets_.find(number);
  if (it == packets_.end()) return BandwidthSample{};
  const ConnectionStateOnSentPacket r = it->second;
  packets_.erase(it);

  total_bytes_acked_ += r.size;
  total_bytes_sent_at_last_acked_packet_ = r.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = r.send_time;
  last_acked_packet_ack_time_ = ack_time;
  if (is_app_limited_ && number > end_of_app_limited_phase_) is_app_limited_ = false;

  if (common::IsZero(r.last_acked_packet_sent_time)) {
    return BandwidthSample{.state_at_send = r.send_time_state};
  }
  Bandwidth send_rate = Bandwidth::Infinite();
  if (r.send_time > r.last_acked_packet_sent_time) {
    send_rate = BandwidthFromDelta(r.send_time_state.total_bytes_sent - r.total_bytes_sent_at_last_acked_packet,
                                   r.send_time - r.last_acked_packet_sent_time);
  }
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
  const auto it = packets_.find(number);
  if (it == packets_.end()) return SendTimeState{};
  total_bytes_lost_ += it->second.size;
  SendTimeState s = it->second.send_time_state;
  s.is_valid = true;
  packets_.erase(it);
  return s;
}

void BandwidthSampler::OnAppLimited() {
  is_app_limited_ = true;
  end_of_app_limited_phase_ = last_send_packet_;
}

void BandwidthSampler::RemoveObsoletePackets(PacketNumber least_unacked) {
  std::erase_if(packets_, [least_unacked](const auto& kv) { return kv.first < least_unacked; });
}

}  // namespace rodudo::congestion
