// Delivery-rate samples from the packets one path sends, gets acknowledged and loses.
#pragma once

#include <optional>
#include <cstddef>
#include <vector>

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

// The records of tracked packets in packet-number order, in a ring that grows by doubling: the
// packets are sent in number order, so a record is appended at the end, and acknowledged or lost
// mostly from the front. A record that leaves from the middle is marked and dropped once it
// reaches the front. Nothing is allocated per packet once the ring is large enough.
class SentPacketRecords {
 public:
  // The live record of `number`; null when there is none.
  ConnectionStateOnSentPacket* Find(PacketNumber number);
  // Adds the record of its packet number unless a live one is there; false when there was one.
  bool Insert(const ConnectionStateOnSentPacket& record);
  // Drops the record Find returned.
  void Erase(ConnectionStateOnSentPacket* record);
  // Drops every record below `number`.
  void EraseBelow(PacketNumber number);
  size_t Size() const { return live_; }

 private:
  struct Slot {
    ConnectionStateOnSentPacket record;
    bool live = false;
  };
  Slot& At(size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  // The first position whose number is not below `number` (count_ when none).
  size_t Lower(PacketNumber number);
  void Grow();
  void TrimFront();

  std::vector<Slot> ring_;  // size a power of two (or 0)
  size_t head_ = 0, count_ = 0, live_ = 0;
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
  size_t TrackedPackets() const { return packets_.Size(); }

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
  SentPacketRecords packets_;
};

}  // namespace rodudo::congestion
