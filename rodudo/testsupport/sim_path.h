// One simulated network path: a bottleneck of fixed rate with a drop-tail buffer and random
// (optionally bursty) loss in the forward direction (sender to receiver) and a plain propagation delay back.
//
// Packet/ACK interface. A path moves `Datagram`s; it reads only their `size` and hands the
// `payload` (a std::any the endpoints choose: a packet record, a real packed packet, an ACK frame)
// unchanged to the other end. An endpoint sends with SendForward / SendReverse and receives
// through the callbacks set with OnForwardArrival / OnReverseArrival, which run on the
// simulator's event loop at the arrival time (the loop's clock shows that time). Any sender and
// receiver can therefore be attached: the built-in bulk sender and ACK receiver (bulk_flow.h),
// or real sent- and received-packet handlers that put their own packets and ACK frames into the
// payload.
//
// Driving real handlers: share the loop's clock (EventLoop::Clock) with the controllers and
// handlers; on the sender, record each packet with the sent-packet handler and SendForward it
// (payload: the packet, or its number and frames); on the receiver, OnForwardArrival feeds the
// received-packet handler, and whenever it has an ACK frame due (at once, or at its alarm, which
// the test schedules on the loop) the frame goes back with SendReverse; OnReverseArrival hands it
// to the sent-packet handler with the loop's current time. Alarms of either handler are loop
// events, so the whole exchange stays deterministic.
#pragma once

#include <any>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/random.h"
#include "rodudo/congestion/bandwidth.h"
#include "rodudo/testsupport/event_loop.h"

namespace rodudo::testsupport {

using congestion::Bandwidth;
using protocol::ByteCount;

// Bursty loss after the queue (Gilbert-Elliott): a good and a bad state. For every forward
// datagram that passes the queue the state first moves (good to bad with `enter_bad`, bad to good
// with `leave_bad`), then the datagram is lost with the loss probability of the state it is in.
// The path starts in the good state. Mean burst length in the bad state is 1 / leave_bad
// datagrams; the long-run loss is about enter_bad / (enter_bad + leave_bad) x loss_in_bad.
struct BurstLoss {
  double enter_bad = 0;
  double leave_bad = 0;
  double loss_in_bad = 0;
  double loss_in_good = 0;
};

struct PathConfig {
  std::string name = "path";
  Bandwidth rate;                  // bottleneck rate, forward direction
  Duration rtt{0};                 // propagation round trip; half of it each way
  ByteCount buffer_bytes = 0;      // drop-tail buffer ahead of the bottleneck; 0 means one BDP
  double loss_rate = 0;            // probability that a forward datagram is lost after the queue
  uint64_t seed = 1;               // seeds the random loss (and the bursty loss, from a stream of its own)
  // Optional bursty loss on top of `loss_rate`; off when empty. It draws from its own random
  // stream, so switching it on leaves the independent losses' draws as they were.
  std::optional<BurstLoss> burst_loss;
  // Above 0: the reverse direction hands its datagrams over in bunches, all that arrived in one
  // such period at its end, as a sender whose machine is busy takes its acknowledgements.
  Duration reverse_bunching{0};
};

struct Datagram {
  ByteCount size = 0;
  std::any payload;
};

struct PathStats {
  uint64_t forwarded_packets = 0;   // accepted into the buffer
  uint64_t delivered_packets = 0;
  ByteCount delivered_bytes = 0;
  uint64_t buffer_drops = 0;        // dropped at a full buffer
  uint64_t random_losses = 0;       // lost after the queue (independent and bursty losses)
  uint64_t burst_losses = 0;        // of those, lost by the bursty loss model
  Duration busy_time{0};            // time the bottleneck spent transmitting
  std::vector<Duration> queue_delays;  // per accepted datagram: wait before its transmission

  Duration MeanQueueDelay() const;
  // The 95th percentile (nearest rank) of the queueing delays.
  Duration P95QueueDelay() const;
};

class SimPath {
 public:
  SimPath(EventLoop& loop, PathConfig config);

  // Queues `d` at the bottleneck. False when the buffer cannot hold it (the datagram is dropped).
  // A datagram that passes the queue may still be lost at random; it never arrives then.
  bool SendForward(Datagram d);
  // Delivers `d` to the sender side after half the propagation round trip.
  void SendReverse(Datagram d);
  void OnForwardArrival(std::function<void(Datagram)> fn) { on_forward_ = std::move(fn); }
  void OnReverseArrival(std::function<void(Datagram)> fn) { on_reverse_ = std::move(fn); }

  const PathConfig& Config() const { return config_; }
  // Changes the propagation round trip from now on (datagrams already on their way keep theirs).
  void SetRtt(Duration rtt) { config_.rtt = rtt; }
  const PathStats& Stats() const { return stats_; }
  // Bytes waiting in the buffer now (not counting the datagram being transmitted).
  ByteCount QueuedBytes();
  // Time the bottleneck spent transmitting up to `end` (transmissions already queued beyond
  // `end` do not count).
  Duration BusyTimeUntil(TimePoint end) const;
  // Bandwidth-delay product of the path in bytes.
  ByteCount BdpBytes() const;

 private:
  Duration TransmitTime(ByteCount size) const;
  // Steps the bursty loss model for one datagram; true when it is lost.
  bool BurstLost();

  EventLoop* loop_;
  PathConfig config_;
  common::SeededRandom random_;
  common::SeededRandom burst_random_;
  bool burst_bad_ = false;
  std::function<void(Datagram)> on_forward_;
  std::function<void(Datagram)> on_reverse_;
  TimePoint busy_until_{};
  std::deque<std::pair<TimePoint, ByteCount>> waiting_;  // transmission start, size
  ByteCount waiting_bytes_ = 0;
  PathStats stats_;
};

}  // namespace rodudo::testsupport
