// A bulk transfer over one or several simulated paths, each driven by its own congestion
// controller through a small loss recovery, and the receiver that acknowledges it.
//
// The sender side follows the path's sent-packet handler where it matters to a controller: the
// RTT statistics get one sample per newly acknowledged packet (the largest first; the event
// carries the figures right after that sample for hybrid slow start); the controller gets one
// congestion event per ACK and per 50 ms loss check (also when nothing changed), one per loss
// detection by the alarm that found losses, and one per packet of a retransmission timeout. The
// controller comes from congestion::NewController, as on a real path; a packet is lost when a later one was acknowledged and it is older than
// 1.25 x max(latest RTT, smoothed RTT) + 4 x mean deviation (at least 150 ms; 1.25 x RTT above
// 460 ms); a retransmission timeout (no tail-loss probes) declares the whole flight lost. A packet
// may be sent while bytes in flight do not exceed the window and the pacer has budget.
//
// The receiver acknowledges every second packet, or 25 ms after the first unacknowledged one.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "rodudo/congestion/controller_factory.h"
#include "rodudo/congestion/rtt_stats.h"
#include "rodudo/testsupport/sim_path.h"

namespace rodudo::testsupport {

using congestion::AllControllerKinds;
using congestion::ControllerKind;
using congestion::ControllerName;
using protocol::PacketNumber;

// Payload of a data datagram.
struct SimPacket {
  PacketNumber number = 0;
  uint64_t data_id = 0;  // the chunk of application data it carries; retransmissions repeat it
};

// Payload of an acknowledgement: the packets received since the previous one.
struct SimAck {
  std::vector<PacketNumber> received;  // ascending
  PacketNumber largest = 0;
  Duration ack_delay{0};
};

// Chunks of application data: new ones without end, and lost ones to send again first.
class DataSource {
 public:
  uint64_t Next();
  void Requeue(uint64_t id) { retransmit_.push_back(id); }

 private:
  uint64_t next_ = 0;
  std::deque<uint64_t> retransmit_;
};

// Counts each chunk once.
class DataSink {
 public:
  // True when the chunk had not arrived before.
  bool Receive(uint64_t id);
  uint64_t UniqueChunks() const { return unique_; }

 private:
  std::vector<bool> seen_;
  uint64_t unique_ = 0;
};

struct SenderStats {
  uint64_t packets_sent = 0;
  uint64_t packets_declared_lost = 0;
  uint64_t retransmission_timeouts = 0;
  protocol::ByteCount min_cwnd = UINT64_MAX;   // smallest window seen
  uint64_t min_pacing_bytes_per_second = UINT64_MAX;  // smallest pacer rate once it had one
  bool had_pacing_rate = false;
  // Longest time the pacer's rate stayed 0 once it had a rate (BBR zeroes it on a retransmission
  // timeout until the next acknowledgement; a zero rate paces nothing, it does not stop sending).
  Duration longest_zero_pacing{0};
  TimePoint zero_pacing_since{};
  Duration max_send_gap{0};  // longest time between two sends
  uint64_t unique_chunks_delivered = 0;
};

class BulkSender {
 public:
  // Builds the path's controller over the sender's RTT statistics.
  using ControllerFactory = std::function<std::shared_ptr<congestion::SendAlgorithm>(congestion::RTTStats& rtt)>;

  BulkSender(EventLoop& loop, SimPath& path, DataSource& source, const ControllerFactory& make_controller,
             protocol::ByteCount packet_size);

  void Start();
  void OnAck(const SimAck& ack);

  const SenderStats& Stats() const { return stats_; }
  congestion::SendAlgorithm& Controller() { return *controller_; }
  const congestion::RTTStats& RTT() const { return rtt_stats_; }
  protocol::ByteCount BytesInFlight() const { return bytes_in_flight_; }

 private:
  struct Sent {
    protocol::ByteCount size;
    TimePoint sent_time;
    uint64_t data_id;
  };
  void TrySend();
  void WakeAt(TimePoint at);
  // Takes out every packet judged lost at `now`; returns their summaries.
  std::vector<protocol::Packet> DetectLosses(TimePoint now);
  void PeriodicLossCheck();
  void ArmAlarm();
  void OnAlarm();
  void Observe();

  EventLoop* loop_;
  SimPath* path_;
  DataSource* source_;
  congestion::RTTStats rtt_stats_;  // the path's
  std::shared_ptr<congestion::SendAlgorithm> controller_;
  protocol::ByteCount packet_size_;
  std::map<PacketNumber, Sent> history_;
  protocol::ByteCount bytes_in_flight_ = 0;
  PacketNumber next_number_ = 1;
  PacketNumber largest_acked_ = 0;
  TimePoint loss_time_{};
  TimePoint last_sent_time_{};
  int rto_count_ = 0;
  TimePoint alarm_at_{};
  std::optional<TimePoint> alarm_pending_;
  std::optional<TimePoint> wake_pending_;
  SenderStats stats_;
};

class AckReceiver {
 public:
  AckReceiver(EventLoop& loop, SimPath& path, DataSink& sink, uint64_t* unique_counter);
  void OnPacket(const SimPacket& packet);

 private:
  void SendAck();

  EventLoop* loop_;
  SimPath* path_;
  DataSink* sink_;
  uint64_t* unique_counter_;
  std::vector<PacketNumber> pending_;
  PacketNumber largest_ = 0;
  TimePoint largest_time_{};
  uint64_t alarm_id_ = 0;
  bool alarm_armed_ = false;
};

}  // namespace rodudo::testsupport
