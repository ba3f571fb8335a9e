// Delivery-rate samples from the packets one path sends, gets acknowledged and loses.
#pragma once

#include <optional>
#include <unordered_map>

#include "rodudo/congestion/bandwidth.h"

namespace rodudo::congestion {

// The sampler's running totals at the moment one packet was sent.
struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  ByteCount total_bytes_sent = 0;   // retransmittable bytes sent up to and including this packet
  ByteCount total_bytes_acked = 0;  // acknowledged before this packet was sent
  ByteCount total_bytes_lost = 0;   // declared lost before this packet was sent
};

struct BandwidthSample {
  Bandwidth bandwidth;
  Duration rtt = common::kInfiniteDuration;
  SendTimeState state_at_send;
};

// Record of one tracked packet, built when it is sent.
struct ConnectionStateOnSentPacket {
  PacketNumber packet_number = 0;
  TimePoint send_time{};
  ByteCount size = 0;
  ByteCount total_bytes_sent_at_last_acked_packet = 0;
  TimePoint last_acked_packet_sent_time{};
  TimePoint last_acked_packet_ack_time{};
  SendTimeState send_time_state;
};

// The caller reports every sent packet once, in sending order, and every acknowledged or lost
// packet once. Only retransmittable packets are tracked; there is no limit on their number, and a
// record leaves only when its packet is acknowledged or lost (or RemoveObsoletePackets is called).
class BandwidthSampler {
 public:
  // `bytes_in_flight` as the loss recovery reports it (counting the packet itself).
  void OnPacketSent(TimePoint sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool has_retransmittable_data);
  // The sample of a tracked packet; the empty sample (bandwidth 0, infinite rtt) otherwise.
  // Samples with bandwidth 0 may still carry a valid state_at_send.
  BandwidthSample OnPacketAcked(TimePoint ack_time, PacketNumber number);
  // The packet's send-time state; is_valid false when it was not tracked.
  SendTimeState OnPacketLost(PacketNumber number);
  // Starts an application-limited phase that ends when a packet sent after now is acknowledged.
  void OnAppLimited();
  void RemoveObsoletePackets(PacketNumber least_unacked);

  ByteCount TotalBytesSent() const { return total_bytes_sent_; }
  ByteCount TotalBytesAcked() const { return total_bytes_acked_; }
  ByteCount TotalBytesLost() const { return total_bytes_lost_; }
  bool IsAppLimited() const { return is_app_limited_; }
  PacketNumber EndOfAppLimitedPhase() const { return end_of_app_limited_phase_; }
  size_t TrackedPackets() const { return packets_.size(); }

 private:
  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  TimePoint last_acked_packet_sent_time_{};
  TimePoint last_acked_packet_ack_time_{};
  PacketNumber last_send_packet_ = 0;
  bool is_app_limited_ = true;
  PacketNumber end_of_app_limited_phase_ = 0;
  std::unordered_map<PacketNumber, ConnectionStateOnSentPacket> packets_;
};

}  // namespace rodudo::congestion
