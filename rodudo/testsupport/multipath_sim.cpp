/*
 * Simulates one sending session that drives the scheduler and congestion controllers over several
 * simulated links towards one in-order receiver. The application adds bytes or datagrams and wakes
 * the session; a sending pass asks the scheduler for paths and packs lost data ahead of new data.
 * The chosen path records the packet and passes it through a send queue to its link. The receiver
 * merges the ranges and returns ACKs, which update the path's RTT, controller and loss state and
 * wake the session again. Everything runs as events of one loop, so no locking is needed, and the
 * objects must outlive the run.
 */
#include "rodudo/testsupport/multipath_sim.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "rodudo/redundant_write.h"
#include "rodudo/scheduler.h"

namespace rodudo::testsupport {

using namespace std::chrono_literals;
using namespace congestion::literals;
using protocol::ByteCount;
using protocol::PathID;

namespace {

constexpr Duration kAckDelay = 25ms;
constexpr Duration kLossCheckInterval = 50ms;
constexpr Duration kMinDelayUntilLost = 150ms;
constexpr Duration kMaxDelayUntilFailed = 460ms;
constexpr double kTimeReorderingFraction = 1.25;
constexpr ByteCount kMaxPayload = 1400;  // stream bytes per packet
// A full data packet is therefore 1460 bytes on the wire, the size used for send queue times and
// wire goodput.
constexpr ByteCount kOverhead = 60;      // QUIC header and seal, IP and UDP
constexpr ByteCount kPingSize = 60;
constexpr ByteCount kAckSize = 40;
constexpr ByteCount kMinNewData = 128;   // a packet is not topped up with smaller pieces
constexpr int64_t kInitialAllowance = 20000;
constexpr ByteCount kConnectionWindow = 24ULL << 20;  // the default receive window of a connection
// The path's send queue in front of the socket: 1000 packets, handed to the link at the line rate
// of the host's interface (the bottleneck is further on).
constexpr size_t kSendQueuePackets = 1000;
constexpr uint64_t kLineRateBps = 1'000'000'000;

// A byte range [offset, offset + len) of the stream. No content is carried: loss recovery and the
// receiver work on offsets alone. For datagrams the offset is a running count of its own.
struct Chunk {
  ByteCount offset = 0;
  ByteCount len = 0;
};

// The payload of a forward Datagram. The receiver casts it back to this type, so nothing else may
// be sent forward on these links.
struct MpPacket {
  protocol::PacketNumber number = 0;
  std::vector<Chunk> chunks;  // empty for a ping
  bool datagram = false;      // one datagram: counts on arrival, never sent again
  TimePoint created{};        // when the datagram was produced
};

// Declared early because a path calls back into its session; the methods that do so are defined
// below, after MpSender is complete.
class MpSender;

// One path of the sender: the link, its controller, RTT statistics and loss recovery.
class SimMpPath final : public SchedulerPath {
 public:
  SimMpPath(MpSender& session, EventLoop& loop, SimPath& link, protocol::PathID id, bool redundant, uint8_t priority)
      : session_(&session), loop_(&loop), link_(&link), id_(id), redundant_(redundant), priority_(priority) {
    rtt_.SetMinDelayUntilLost(kMinDelayUntilLost);
    rtt_.SetMaxDelayUntilFailed(kMaxDelayUntilFailed);
    rtt_.SetTimeReorderingFraction(kTimeReorderingFraction);
    rtt_.SetLatestRTTSampleInterval(3s);
  }

  // Set after construction because the controller is built on this path's own RTT statistics. It
  // must be in place before Start, since sending and the loss checks use cc_ without a null check.
  void SetController(std::shared_ptr<congestion::SendAlgorithm> cc) { cc_ = std::move(cc); }
  // The floor keeps the loop moving: PingCheck reschedules itself a quarter interval ahead, and
  // with an interval of zero it would run at the same instant forever.
  void SetPingInterval(Duration d) { ping_interval_ = std::max(d, Duration(1ms)); }
  congestion::RTTStats& Rtt() { return rtt_; }
  SimPath& Link() { return *link_; }
  MpPathResult& Stats() { return stats_; }

  // ---- SchedulerPath ----
  protocol::PathID PathID() const override { return id_; }
  int32_t PotentiallyState() const override { return state_; }
  PathRtt RttStats() const override { return PathRttOf(rtt_); }
  ByteCount GetCongestionWindow() const override { return cc_->GetCongestionWindow(); }
  ByteCount GetBytesInFlight() const override { return bytes_in_flight_; }
  Bandwidth GetBandwidthEstimate() const override { return cc_->BandwidthEstimate(); }
  // Counts packets, pings included, not bytes.
  bool HasTooManyOutstanding(int64_t limit) const override { return int64_t(history_.size()) >= limit; }
  int64_t AllowTrackedSentPackets() const override { return allowance_; }
  void SetAllowTrackedSentPackets(int64_t limit) override { allowance_ = limit; }
  bool RedundantPath() const override { return redundant_; }
  uint8_t Priority() const override { return priority_; }
  bool CheckLatestRTT() const override { return false; }
  const handshake::CheckPathParams& CheckPathParams() const override { return params_; }
  bool SendingAllowed() override;
  // Paced here, unlike the session's path (the allowance and the send queue only): the redundant
  // policy's chosen path is the one that asks it.
  bool SendingStreamPacketAllowed() override { return SendingAllowed(); }
  // The redundant writer's own gate. Neither the congestion window nor pacing is asked, so a path
  // that is full by its controller's measure may still take its copy.
  bool RedSendingAllowed() override {
    return state_ > kPathPotentiallyFailed && !HasTooManyOutstanding(allowance_) && !SendQueueWouldBlock();
  }
  bool SendingDatagramFlowAllowed() override { return true; }
  bool MaybeAlarm() override { return false; }

  // The session had nothing to send on a selection: the controller hears the path was not
  // limited by the network.
  void OnApplicationLimited() { cc_->OnApplicationLimited(bytes_in_flight_); }
  protocol::PacketNumber NextNumber() const { return next_number_; }
  protocol::PacketNumber LargestAcked() const { return largest_acked_; }
  void Send(std::vector<Chunk> chunks);
  // One datagram produced at `created`: tracked like data, but its loss gives nothing back.
  void SendDatagram(Chunk chunk, TimePoint created);
  void OnAck(const SimAck& ack);
  // Moves the list out and leaves it empty, so lost data is handed over once.
  void Start();
  // Lost packets' data waiting for the sending pass.
  std::vector<std::vector<Chunk>> TakeLost() { return std::exchange(lost_, {}); }
  bool HasLost() const { return !lost_.empty(); }
  // From now on nothing gets through in either direction.
  void Blackhole() { blackholed_ = true; }
  TimePoint FailedAt() const { return failed_at_; }

 private:
  // What is remembered of a packet until it is acknowledged or lost. The size is the wire size,
  // the same figure added to and taken from bytes_in_flight_; the chunks are what goes back to the
  // session on loss.
  struct Sent {
    ByteCount size = 0;
    TimePoint time{};
    std::vector<Chunk> chunks;
    bool ping = false;
    bool datagram = false;
  };
  void SendPing();
  void PingCheck();
  std::vector<protocol::Packet> DetectLosses(TimePoint now);
  void LoseEntry(std::map<protocol::PacketNumber, Sent>::iterator it, std::vector<protocol::Packet>* lost);
  void PeriodicLossCheck();
  void ArmAlarm();
  void OnAlarm();
  bool SendQueueWouldBlock() const;
  void SendData(MpPacket packet, ByteCount payload);
  // Hands a datagram to the send queue; it reaches the link once the packets ahead of it left.
  void Enqueue(Datagram d);
  // Potentially failed: out of use, its in-flight data requeued on the session.
  void Fail();

  MpSender* session_;
  EventLoop* loop_;
  SimPath* link_;
  const protocol::PathID id_;
  const bool redundant_;
  const uint8_t priority_;
  handshake::CheckPathParams params_ = handshake::PopulateCheckPathConfig({});
  congestion::RTTStats rtt_;
  std::shared_ptr<congestion::SendAlgorithm> cc_;
  int64_t allowance_ = kInitialAllowance;
  Duration ping_interval_ = 100ms;
  // Unacknowledged packets in number order, which is also send order, so the oldest is at the
  // front. Pings are in here too.
  std::map<protocol::PacketNumber, Sent> history_;
  // Sum of the sizes of the entries in history_ that are not pings. Each change to history_ has to
  // keep the two in step.
  ByteCount bytes_in_flight_ = 0;
  protocol::PacketNumber next_number_ = 1;
  protocol::PacketNumber largest_acked_ = 0;
  // When the oldest outstanding packet becomes lost by age; zero when no packet is waiting for
  // that.
  TimePoint loss_time_{};
  TimePoint last_sent_{};
  TimePoint last_data_sent_{};
  int rto_count_ = 0;
  // The deadline that counts now, zero when disarmed. It moves freely without touching events
  // already in the loop.
  TimePoint alarm_at_{};
  // Time of the earliest alarm event in the loop. Events are not cancelled when the deadline
  // moves; OnAlarm compares the clock with alarm_at_ and re-arms if it came early.
  std::optional<TimePoint> alarm_pending_;
  std::vector<std::vector<Chunk>> lost_;
  MpPathResult stats_;
  int32_t state_ = kPathOk;
  bool blackholed_ = false;
  TimePoint last_ack_time_{};
  TimePoint failed_at_{};
  TimePoint queue_free_at_{};  // the send queue has handed everything to the link by then
};

// The in-order receiver of the one stream, acknowledging every path.
class MpReceiver {
 public:
  MpReceiver(EventLoop& loop, std::vector<SimPath*> links);
  ByteCount Delivered() const { return delivered_; }
  // Datagrams arriving on link `index` from now on are dropped, and it carries no ACKs.
  void Blackhole(size_t index) { blackholed_[index] = true; }
  std::vector<ByteCount>& UniquePerPath() { return unique_; }
  std::function<void()> on_progress;
  std::function<void(ByteCount, TimePoint created)> on_datagram;

 private:
  // Per-link acknowledgement state. `largest` covers the whole run, while `pending` holds just the
  // packets received since the last ACK.
  struct AckState {
    std::vector<protocol::PacketNumber> pending;
    protocol::PacketNumber largest = 0;
    TimePoint largest_time{};
    uint64_t alarm_id = 0;
    bool armed = false;
  };
  void OnPacket(size_t index, const MpPacket& p);
  void SendAck(size_t index);
  // Bytes of [s, e) not held before; merges them in.
  ByteCount Insert(ByteCount s, ByteCount e);

  EventLoop* loop_;
  std::vector<SimPath*> links_;
  std::vector<AckState> acks_;
  std::vector<ByteCount> unique_;
  std::vector<bool> blackholed_;
  // The ranges are disjoint and do not touch, since Insert merges neighbours, and any that reaches
  // delivered_ is absorbed into it.
  std::map<ByteCount, ByteCount> ranges_;  // beyond delivered_: start -> end
  ByteCount delivered_ = 0;
};

// The sending session: the scheduler, the paths, the stream and the application.
class MpSender final : public SchedulerSession {
 public:
  MpSender(const MpScenario& sc, EventLoop& loop, std::vector<std::unique_ptr<SimPath>>& links, MpReceiver& rx,
           common::RandomSource& random);

  void Start();
  void Wake();
  // Keeps the earliest of the times at which a path refused by pacing may send again; zero means
  // none asked. SendingPass clears it at its start and schedules the next pass from it at its end.
  void LowerPacingDeadline(TimePoint t) {
    if (common::IsZero(pacing_deadline_) || t < pacing_deadline_) pacing_deadline_ = t;
  }
  void OnDelivered();
  // The frames of a failed path's in-flight packets, for the other paths.
  void Reinject(std::vector<std::vector<Chunk>> packets);
  void Finish(MpResult& r, TimePoint end);
  EventLoop& Loop() { return *loop_; }

  // ---- SchedulerSession ----
  protocol::ConnectionID ConnectionID() const override { return 0x5eed; }
  std::span<SchedulerPath* const> EnabledPaths() override { return enabled_; }
  std::span<const PathID> PrioritySortedPaths() override { return priority_sorted_; }
  void OfferStopPath(PathID) override { ++stop_offers_; }
  void CountSwitch() override {
    ++switches_;
    switch_times_.push_back(loop_->Now() - start_);
  }
  bool AutoSwitch() const override { return true; }
  Duration MinSwitchPathRTT() const override { return 20ms; }
  double SwitchPathTolerance() const override { return 1.125; }
  ByteCount QueuedStreamBytes() override;
  // Connection flow control: the peer's window moves with what it has delivered in order.
  ByteCount RemainingConnectionWindowSize() const override {
    // Limit and bytes sent are stream positions. If the first is not above the second the window
    // is reported as zero, because the unsigned subtraction would wrap.
    const ByteCount limit = rx_->Delivered() + kConnectionWindow;
    const ByteCount sent = GetConnectionBytesSent();
    return limit > sent ? limit - sent : 0;
  }
  ByteCount GetConnectionBytesSent() const override {
    return redundant_ ? red_->WriteOffset() + (red_->WriteDone() ? 0 : 1) : next_offset_;
  }

 private:
  void SendingPass();
  bool PackAndSend(SimMpPath& p);
  // The datagrams ahead of the stream, each on the paths the scheduler's datagram selection names.
  void SendDatagrams();
  void OnDatagram(ByteCount bytes, TimePoint created);
  void SampleBandwidth();
  void AppTick();
  void StartObject();
  void MaybeStartRedundantWrite();

  const MpScenario* sc_;
  EventLoop* loop_;
  MpReceiver* rx_;
  std::vector<std::unique_ptr<SimMpPath>> paths_;
  std::vector<SchedulerPath*> enabled_;
  std::vector<PathID> priority_sorted_;
  std::shared_ptr<congestion::OliaSenders> olia_ = std::make_shared<congestion::OliaSenders>();
  Scheduler scheduler_;
  bool redundant_ = false;
  std::unique_ptr<RedundantWrite> red_;
  std::vector<uint8_t> write_buffer_;
  ByteCount red_pending_ = 0;  // produced by the application, not yet written (redundant)
  std::deque<Chunk> retrans_;
  // Never passes written_end_, which QueuedStreamBytes relies on when it subtracts the two. Bytes
  // below it were framed at least once and come back only through retrans_.
  ByteCount next_offset_ = 0;  // next new byte to frame (normal stream)
  uint64_t whole_writes_ = 0;  // times everything written so far was framed
  ByteCount written_end_ = 0;  // bytes the application has written
  TimePoint start_{};
  TimePoint pacing_deadline_{};
  // Time of the next scheduled sending pass that counts. A later event it displaced still fires
  // and merely runs an extra pass.
  std::optional<TimePoint> wake_pending_;
  bool in_pass_ = false;
  uint64_t switches_ = 0;
  std::vector<Duration> switch_times_;
  uint64_t stop_offers_ = 0;
  // Objects.
  ByteCount object_end_ = 0;
  TimePoint object_start_{};
  bool object_open_ = false;
  std::vector<Duration> object_times_;
  // Stalls.
  TimePoint last_progress_{};
  ByteCount last_delivered_ = 0;
  Duration longest_stall_{0};
  std::vector<ByteCount> bins_;
  ByteCount binned_ = 0;
  // Datagrams.
  struct Waiting {
    Chunk chunk;
    TimePoint created{};
  };
  std::deque<Waiting> datagrams_;
  ByteCount datagram_produced_ = 0;  // not yet a whole datagram
  ByteCount datagram_offset_ = 0;
  std::vector<ByteCount> datagram_bins_;
  Duration max_datagram_delay_{0};
  uint64_t datagram_age_drops_ = 0;
};

// ---- SimMpPath ----

bool SimMpPath::SendingAllowed() {
  // The checks go from the send queue to pacing to window and allowance. A pacing refusal leaves a
  // deadline with the session, since no other event is bound to arrive when the budget returns; a
  // path held by its window is woken by the ACK or loss that frees it.
  if (SendQueueWouldBlock()) return false;
  const TimePoint now = loop_->Now();
  if (!cc_->HasPacingBudget(now)) {
    TimePoint next = cc_->TimeUntilSend();
    // A controller that names no time, or one already past, is asked again 100 microseconds later.
    // Using the present time would repeat the pass without the clock advancing.
    if (common::IsZero(next) || next <= now) next = now + 100us;
    session_->LowerPacingDeadline(next);
    return false;
  }
  // The comparison is strict, so a path exactly at its window sends one more packet: with 14,600
  // bytes in flight and a window of 14,600, a full packet takes it to 16,060 and then it stops.
  // Under the redundant policy the window does not hold a path back.
  const bool limited = !redundant_ && bytes_in_flight_ > cc_->GetCongestionWindow();
  return int64_t(history_.size()) < allowance_ && !limited;
}

// Nanoseconds the host interface needs for a packet: 1460 bytes are 11,680 bits, which take 11,680
// ns at 1 Gbit/s.
Duration LineTime(ByteCount size) { return Duration(int64_t(size * 8 * 1'000'000'000ULL / kLineRateBps)); }

bool SimMpPath::SendQueueWouldBlock() const {
  // The backlog is measured in time, not packets: it blocks once 1000 full packets' worth, 11.68
  // ms, is still to leave. An idle queue has its free time in the past, so the difference is
  // negative and does not block.
  return queue_free_at_ - loop_->Now() >= LineTime(kMaxPayload + kOverhead) * int64_t(kSendQueuePackets);
}

void SimMpPath::Enqueue(Datagram d) {
  const TimePoint now = loop_->Now();
  // A packet leaves when those ahead of it have used their line time. Two full packets queued
  // together on an idle path reach the link 11.68 microseconds apart, the first at once.
  const TimePoint leaves = std::max(now, queue_free_at_);
  queue_free_at_ = leaves + LineTime(d.size);
  // A blackholed path's datagrams still take the link; the receiver drops what arrives.
  auto hand_over = [this](Datagram dg) {
    if (!link_->SendForward(std::move(dg))) ++stats_.buffer_drops;
  };
  if (leaves <= now) {
    hand_over(std::move(d));
  } else {
    loop_->Schedule(leaves, [hand_over, dg = std::move(d)]() mutable { hand_over(std::move(dg)); });
  }
}

void SimMpPath::Fail() {
  state_ = kPathPotentiallyFailed;
  failed_at_ = loop_->Now();
  // Starts with losses already declared but not yet collected, then adds what is in flight, so no
  // stream data stays behind on a path that is out of use. Pings and datagrams are dropped because
  // they are not resent.
  std::vector<std::vector<Chunk>> packets = std::exchange(lost_, {});
  for (auto& [pn, sent] : history_) {
    if (!sent.ping && !sent.datagram) packets.push_back(std::move(sent.chunks));
  }
  // The history, the byte count and the loss time are cleared together; leaving one would let a
  // later alarm or loss check act on packets that now belong to other paths. The controller is not
  // told of these as losses.
  history_.clear();
  bytes_in_flight_ = 0;
  loss_time_ = TimePoint{};
  session_->Reinject(std::move(packets));
}

void SimMpPath::Start() {
  loop_->Schedule(loop_->Now() + kLossCheckInterval, [this] { PeriodicLossCheck(); });
  // The first ping goes out before any data, so an RTT sample can arrive even on a path the
  // scheduler has not chosen yet.
  SendPing();
  loop_->Schedule(loop_->Now() + ping_interval_ / 4, [this] { PingCheck(); });
}

void SimMpPath::Send(std::vector<Chunk> chunks) {
  ByteCount payload = 0;
  for (const Chunk& c : chunks) payload += c.len;
  SendData(MpPacket{.chunks = std::move(chunks)}, payload);
}

void SimMpPath::SendDatagram(Chunk chunk, TimePoint created) {
  SendData(MpPacket{.chunks = {chunk}, .datagram = true, .created = created}, chunk.len);
}

void SimMpPath::SendData(MpPacket packet, ByteCount payload) {
  const TimePoint now = loop_->Now();
  const ByteCount size = payload + kOverhead;
  // Data and pings share one number space, so one ACK covers both.
  const protocol::PacketNumber pn = next_number_++;
  packet.number = pn;
  // Added before the controller is told, so the in-flight figure it gets includes this packet.
  bytes_in_flight_ += size;
  cc_->OnPacketSent(now, bytes_in_flight_, pn, size, true);
  // The history takes a copy of the chunks; the packet itself is moved into the send queue below,
  // so this has to come first.
  history_.emplace(pn, Sent{.size = size, .time = now, .chunks = packet.chunks, .datagram = packet.datagram});
  last_sent_ = last_data_sent_ = now;
  ++stats_.packets_sent;
  stats_.wire_bytes += size;
  stats_.payload_bytes += payload;
  Enqueue(Datagram{size, std::move(packet)});
  // Comes last because the deadline depends on the new history entry and on last_data_sent_.
  ArmAlarm();
}

void SimMpPath::SendPing() {
  const TimePoint now = loop_->Now();
  const protocol::PacketNumber pn = next_number_++;
  // Entered in the history so that its ACK yields an RTT sample, but left out of bytes_in_flight_
  // and not reported to the controller, so probing an idle path uses no congestion window.
  history_.emplace(pn, Sent{.size = kPingSize, .time = now, .ping = true});
  last_sent_ = now;
  ++stats_.pings_sent;
  stats_.wire_bytes += kPingSize;
  Enqueue(Datagram{kPingSize, MpPacket{pn, {}}});
  ArmAlarm();
}

void SimMpPath::PingCheck() {
  const TimePoint now = loop_->Now();
  // Any packet postpones the ping, so a busy path sends none. With a 100 ms interval the check
  // runs every 25 ms, and an idle path is pinged 100 to 125 ms after its last packet.
  if (now - last_data_sent_ >= ping_interval_ && now - last_sent_ >= ping_interval_) SendPing();
  loop_->Schedule(now + ping_interval_ / 4, [this] { PingCheck(); });
}

// Removes one packet as lost. Its stream data is parked in lost_ for the next sending pass and its
// bytes leave the flight; a lost ping just disappears. The iterator is invalid afterwards, so a
// caller that goes on must take the next one first.
void SimMpPath::LoseEntry(std::map<protocol::PacketNumber, Sent>::iterator it, std::vector<protocol::Packet>* lost) {
  if (!it->second.ping) {
    bytes_in_flight_ -= it->second.size;
    if (lost != nullptr) {
      lost->push_back(protocol::Packet{.packet_number = it->first, .length = it->second.size,
                                       .send_time = it->second.time});
    }
    if (!it->second.datagram) lost_.push_back(std::move(it->second.chunks));
    ++stats_.declared_lost;
  }
  history_.erase(it);
}

std::vector<protocol::Packet> SimMpPath::DetectLosses(TimePoint now) {
  std::vector<protocol::Packet> lost;
  const Duration delay = rtt_.LossDelay();
  loss_time_ = TimePoint{};
  // Both of the sent-packet handler's rules, time and number; each loses a prefix of the history.
  for (auto it = history_.begin(); it != history_.end();) {
    // Packets above the largest acknowledged are not judged yet. While nothing has been
    // acknowledged this stop does not apply, and age alone can lose a packet.
    if (largest_acked_ != 0 && it->first > largest_acked_) break;
    const Duration age = now - it->second.time;
    if (age > delay || congestion::LostByNumber(it->first, largest_acked_)) {
      auto next = std::next(it);
      LoseEntry(it, &lost);
      it = next;
      continue;
    }
    // The first survivor sets the alarm, and the packets behind it are younger. If the delay is 50
    // ms and it is 40 ms old, the alarm is 10 ms away. At an age of exactly 50 ms it is not lost
    // yet, and the minimum of one tick moves the alarm on to a time when it will be.
    loss_time_ = now + std::max(delay - age, Duration(1));
    break;
  }
  return lost;
}

void SimMpPath::OnAck(const SimAck& ack) {
  if (blackholed_) return;
  const TimePoint now = loop_->Now();
  last_ack_time_ = now;
  // ACKs may arrive out of order, so an older one must not lower it.
  largest_acked_ = std::max(largest_acked_, ack.largest);
  // One RTT sample per ACK, from its largest packet when that one is newly acknowledged.
  std::optional<congestion::LargestAckedRtt> largest_rtt;
  // If the largest packet was acknowledged before or already declared lost, it is no longer in the
  // history and this ACK gives no sample, which keeps repeated reports from counting an old packet
  // as slow.
  if (auto it = history_.find(ack.largest); it != history_.end()) {
    rtt_.UpdateRTT(now - it->second.time, ack.ack_delay, now);
    largest_rtt = congestion::LargestAckedRtt{rtt_.LatestRTT(), rtt_.MinRTT()};
  }
  // Taken before the acknowledged packets are removed, because the controller wants the flight
  // both before and after this ACK.
  const ByteCount prior = bytes_in_flight_;
  std::vector<protocol::Packet> acked;
  for (protocol::PacketNumber pn : ack.received) {
    auto it = history_.find(pn);
    // Already acknowledged, or declared lost and handed back for resending: the late report
    // changes nothing.
    if (it == history_.end()) continue;
    // Any newly acknowledged packet, even a ping, ends the timeout backoff.
    rto_count_ = 0;
    if (!it->second.ping) {
      bytes_in_flight_ -= it->second.size;
      acked.push_back(protocol::Packet{.packet_number = pn, .length = it->second.size, .send_time = it->second.time});
    }
    history_.erase(it);
  }
  // Must follow the removal above, or packets this ACK confirms could be declared lost by age.
  // Acknowledged and lost packets then reach the controller as one event.
  const std::vector<protocol::Packet> lost = DetectLosses(now);
  cc_->OnCongestionEvent({.now = now,
                          .prior_in_flight = prior,
                          .bytes_in_flight = bytes_in_flight_,
                          .acked = acked,
                          .lost = lost,
                          .largest_acked_rtt = largest_rtt});
  ArmAlarm();
  // The ACK may have opened the window and DetectLosses may have queued data, so the session tries
  // to send.
  session_->Wake();
}

void SimMpPath::PeriodicLossCheck() {
  const TimePoint now = loop_->Now();
  // A blackholed path with data out and no acknowledgement for the failure delay.
  if (blackholed_ && state_ > kPathPotentiallyFailed && bytes_in_flight_ > 0 &&
      now - last_ack_time_ >= rtt_.MaxDelayUntilFailed()) {
    // Judged in this periodic check, so a failure can be noticed up to 50 ms after the 460 ms have
    // passed. Fail empties the flight, and the loss detection below then finds nothing.
    Fail();
  }
  const ByteCount prior = bytes_in_flight_;
  const std::vector<protocol::Packet> lost = DetectLosses(now);
  // Reported even when nothing was lost, so the controller hears from an otherwise quiet path at
  // least every 50 ms.
  cc_->OnCongestionEvent({.now = now, .prior_in_flight = prior, .bytes_in_flight = bytes_in_flight_, .lost = lost});
  ArmAlarm();
  if (!lost.empty()) session_->Wake();
  loop_->Schedule(now + kLossCheckInterval, [this] { PeriodicLossCheck(); });
}

void SimMpPath::ArmAlarm() {
  // As the sent-packet handler's: no alarm without data out (a flight of pings times nothing out).
  const bool data_out =
      std::any_of(history_.begin(), history_.end(), [](const auto& e) { return !e.second.ping; });
  if (!data_out) {
    alarm_at_ = TimePoint{};
    return;
  }
  // A packet waiting to be lost by age takes precedence over the retransmission timeout.
  if (!common::IsZero(loss_time_)) {
    alarm_at_ = loss_time_;
  } else {
    Duration rto = cc_->RetransmissionDelay();
    if (rto == Duration(0)) rto = 500ms;
    // Backoff doubles twice and then stays: from 500 ms the timeouts are 500 ms, 1 s, 2 s and 2 s
    // again. The bounds of 100 ms and 60 s are applied after the multiplication.
    rto *= rto_count_ <= 1 ? (1 << rto_count_) : 4;
    rto = std::min<Duration>(std::max<Duration>(rto, 100ms), 60s);
    // From the last packet with data: pings do not move it (they are not resent).
    alarm_at_ = (common::IsZero(last_data_sent_) ? last_sent_ : last_data_sent_) + rto;
  }
  // An event at or before the deadline is enough: it will find itself early and arm again. This
  // keeps one packet after another from filling the loop with alarms; a new event is needed only
  // when the deadline moves forward of the pending one.
  if (alarm_pending_ && *alarm_pending_ <= alarm_at_) return;
  const TimePoint at = alarm_at_;
  alarm_pending_ = at;
  loop_->Schedule(at, [this, at] {
    if (alarm_pending_ == at) alarm_pending_.reset();
    OnAlarm();
  });
}

void SimMpPath::OnAlarm() {
  const TimePoint now = loop_->Now();
  if (common::IsZero(alarm_at_)) return;
  // An early event, left from before the deadline moved back, only schedules its successor.
  if (now < alarm_at_) {
    ArmAlarm();
    return;
  }
  if (!common::IsZero(loss_time_)) {
    const ByteCount prior = bytes_in_flight_;
    const std::vector<protocol::Packet> lost = DetectLosses(now);
    if (!lost.empty()) {
      cc_->OnCongestionEvent({.now = now, .prior_in_flight = prior, .bytes_in_flight = bytes_in_flight_, .lost = lost});
    }
  } else {
    // Retransmission timeout: the whole flight is lost.
    while (!history_.empty()) {
      // Each data packet is reported as a loss event of its own, with the flight shrinking from
      // one to the next, and the timeout itself is reported once the history is empty.
      const ByteCount prior = bytes_in_flight_;
      std::vector<protocol::Packet> lost;
      LoseEntry(history_.begin(), &lost);
      if (!lost.empty()) {
        cc_->OnCongestionEvent({.now = now, .prior_in_flight = prior, .bytes_in_flight = bytes_in_flight_, .lost = lost});
      }
    }
    cc_->OnRetransmissionTimeout(now, true);
    // Raised after the flight is gone, so the longer timeout applies to the data sent next; an
    // acknowledgement resets it.
    ++rto_count_;
  }
  alarm_at_ = TimePoint{};
  // After a timeout the history is empty and this disarms; the next data packet arms it again.
  ArmAlarm();
  session_->Wake();
}

// ---- MpReceiver ----

MpReceiver::MpReceiver(EventLoop& loop, std::vector<SimPath*> links)
    : loop_(&loop),
      links_(std::move(links)),
      acks_(links_.size()),
      unique_(links_.size(), 0),
      blackholed_(links_.size(), false) {
  for (size_t i = 0; i < links_.size(); ++i) {
    // The callbacks keep `this`, so the receiver must stay at its address for as long as the links
    // deliver.
    links_[i]->OnForwardArrival([this, i](Datagram d) { OnPacket(i, std::any_cast<const MpPacket&>(d.payload)); });
  }
}

ByteCount MpReceiver::Insert(ByteCount s, ByteCount e) {
  // Bytes already delivered in order are cut off, so a full duplicate returns 0. Example with
  // delivered_ at 1400 and [2800, 4200) held: inserting [1400, 4200) first counts 2800 bytes,
  // subtracts the 1400 already held and returns 1400; the merged range then moves delivered_ to
  // 4200.
  s = std::max(s, delivered_);
  if (s >= e) return 0;
  ByteCount added = e - s;
  // Merge with every range that overlaps or touches [s, e).
  auto it = ranges_.upper_bound(s);
  // The search finds the first range starting after s. As the ranges are disjoint, just the one
  // before it can still reach s.
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= s) it = prev;
  }
  ByteCount ns = s;
  ByteCount ne = e;
  while (it != ranges_.end() && it->first <= e) {
    const ByteCount os = std::max(it->first, s);
    const ByteCount oe = std::min(it->second, e);
    // Ranges that merely touch are merged but overlap by nothing, so nothing is subtracted.
    if (oe > os) added -= oe - os;
    ns = std::min(ns, it->first);
    ne = std::max(ne, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(ns, ne);
  // Absorbs the front of the map once the gap before it is filled, which keeps the remaining
  // ranges beyond delivered_.
  while (!ranges_.empty() && ranges_.begin()->first <= delivered_) {
    delivered_ = std::max(delivered_, ranges_.begin()->second);
    ranges_.erase(ranges_.begin());
  }
  return added;
}

void MpReceiver::OnPacket(size_t index, const MpPacket& p) {
  // Dropped before any bookkeeping, so the packet is neither counted nor acknowledged.
  if (blackholed_[index]) return;
  const ByteCount before = delivered_;
  // Datagrams bypass the range map: they never move delivered_ and so never signal progress.
  if (p.datagram) {
    for (const Chunk& c : p.chunks) {
      unique_[index] += c.len;
      if (on_datagram) on_datagram(c.len, p.created);
    }
  } else {
    for (const Chunk& c : p.chunks) unique_[index] += Insert(c.offset, c.offset + c.len);
  }
  AckState& a = acks_[index];
  // Duplicate stream data is acknowledged as well, since the sender tracks packets and not bytes.
  a.pending.push_back(p.number);
  if (p.number > a.largest) {
    a.largest = p.number;
    a.largest_time = loop_->Now();
  }
  // Pings are answered at once (their replies carry no delay); data every second packet.
  if (a.pending.size() >= 2 || p.chunks.empty()) {
    // Otherwise a lone data packet waits up to 25 ms for a second one, and the alarm below
    // acknowledges it if none comes.
    SendAck(index);
  } else if (!a.armed) {
    a.armed = true;
    a.alarm_id = loop_->Schedule(loop_->Now() + kAckDelay, [this, index] {
      acks_[index].armed = false;
      if (!acks_[index].pending.empty()) SendAck(index);
    });
  }
  // Called when the in-order prefix grew; a packet that lands beyond a gap is silent until the gap
  // closes.
  if (delivered_ != before && on_progress) on_progress();
}

void MpReceiver::SendAck(size_t index) {
  AckState& a = acks_[index];
  // The alarm callback clears `armed` before it calls here, so an event that already ran is not
  // cancelled.
  if (a.armed) {
    loop_->Cancel(a.alarm_id);
    a.armed = false;
  }
  SimAck ack;
  ack.received = std::move(a.pending);
  // A moved-from vector is valid but its contents are unspecified, so it is emptied explicitly.
  a.pending.clear();
  std::sort(ack.received.begin(), ack.received.end());
  // May be a packet reported earlier, when this ACK carries lower numbers only; the sender then
  // takes no RTT sample from it.
  ack.largest = a.largest;
  ack.ack_delay = loop_->Now() - a.largest_time;
  links_[index]->SendReverse(Datagram{kAckSize, std::move(ack)});
}

// ---- MpSender ----

MpSender::MpSender(const MpScenario& sc, EventLoop& loop, std::vector<std::unique_ptr<SimPath>>& links,
                   MpReceiver& rx, common::RandomSource& random)
    : sc_(&sc), loop_(&loop), rx_(&rx) {
  // The lookup owns a copy of the scenario's variables and answers from that map alone, so the
  // real environment does not influence a run.
  Scheduler::Options options{.mode = sc.policy, .env = [env = sc.env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  }};
  // Set up before the paths exist, because each path is built knowing whether the policy is
  // redundant.
  scheduler_.Setup(options, *this);
  redundant_ = scheduler_.Policy() == SchPolicy::kRedundant;
  for (size_t i = 0; i < links.size(); ++i) {
    const PathID id = PathID(sc.first_path_id + i);
    auto p = std::make_unique<SimMpPath>(*this, loop, *links[i], id, redundant_, uint8_t(10 + i));
    p->SetController(congestion::NewController(sc.controller, {.rtt_stats = &p->Rtt(),
                                                               .random = &random,
                                                               .olia_senders = olia_,
                                                               .path_id = id}));
    p->SetPingInterval(sc.ping_interval);
    SimMpPath* raw = p.get();
    // The raw pointer stays valid when paths_ grows, as the vector moves the owning pointers and
    // not the paths.
    links[i]->OnReverseArrival([raw](Datagram d) { raw->OnAck(std::any_cast<const SimAck&>(d.payload)); });
    enabled_.push_back(raw);
    // Path 0 can be selected through enabled_ but is left out of the priority order.
    if (id != 0) priority_sorted_.push_back(id);
    paths_.push_back(std::move(p));
  }
  if (redundant_) {
    // Needs the finished path list. The signal for the next write is deferred to a fresh loop
    // event, so StartWrite does not run inside the call on red_ that raised the signal.
    red_ = std::make_unique<RedundantWrite>(RedundantWrite::Hooks{
        .path_may_send =
            [this](PathID id) {
              for (auto& p : paths_) {
                if (p->PathID() == id) return p->RedSendingAllowed();
              }
              return false;
            },
        .signal_write = [this] { loop_->Schedule(loop_->Now(), [this] { MaybeStartRedundantWrite(); }); },
        .sent_on_path = nullptr,
        .cid = ConnectionID(),
        .stream_id = 3});
    std::vector<std::pair<PathID, bool>> set;
    for (auto& p : paths_) set.emplace_back(p->PathID(), true);
    red_->Init(set);
  }
  rx_->on_progress = [this] { OnDelivered(); };
  rx_->on_datagram = [this](ByteCount bytes, TimePoint created) { OnDatagram(bytes, created); };
}

void MpSender::Start() {
  start_ = loop_->Now();
  last_progress_ = start_;
  for (auto& p : paths_) p->Start();
  for (const DelayChange& c : sc_->delay_changes) {
    // A change that names a path the scenario lacks is ignored.
    if (c.path >= paths_.size()) continue;
    SimMpPath* p = paths_[c.path].get();
    const Duration rtt = c.rtt;
    loop_->Schedule(start_ + c.at, [p, rtt] { p->Link().SetRtt(rtt); });
  }
  for (const Blackhole& b : sc_->blackholes) {
    if (b.path >= paths_.size()) continue;
    SimMpPath* p = paths_[b.path].get();
    const size_t index = b.path;
    // Both ends are marked at the same instant: the receiver drops what arrives, and the sender
    // ignores ACKs still on their way and starts to look for failure.
    loop_->Schedule(start_ + b.at, [this, p, index] {
      p->Blackhole();
      rx_->Blackhole(index);
    });
  }
  switch (sc_->workload.kind) {
    case MpWorkload::Kind::kBulk:
      if (redundant_) {
        // Endless for the run, yet with half the range left so that adding to it cannot overflow.
        red_pending_ = UINT64_MAX / 2;
        MaybeStartRedundantWrite();
      } else {
        written_end_ = UINT64_MAX / 2;
      }
      break;
    case MpWorkload::Kind::kObjects: StartObject(); break;
    case MpWorkload::Kind::kAppLimited:
    case MpWorkload::Kind::kDatagrams: AppTick(); break;
  }
  loop_->Schedule(start_ + 100ms, [this] { SampleBandwidth(); });
  Wake();
}

void MpSender::SampleBandwidth() {
  // The first sample is taken at 100 ms, so entry k describes the moment (k + 1) times 100 ms
  // after the start.
  for (auto& p : paths_) p->Stats().bandwidth_bins.push_back(p->GetBandwidthEstimate());
  loop_->Schedule(loop_->Now() + 100ms, [this] { SampleBandwidth(); });
}

void MpSender::OnDatagram(ByteCount bytes, TimePoint created) {
  const TimePoint now = loop_->Now();
  // Integer division: an arrival 250 ms after the start goes into bin 2. Bins skipped in between
  // are filled with zero.
  const size_t bin = size_t((now - start_) / 100ms);
  if (datagram_bins_.size() <= bin) datagram_bins_.resize(bin + 1, 0);
  datagram_bins_[bin] += bytes;
  max_datagram_delay_ = std::max(max_datagram_delay_, now - created);
}

void MpSender::SendDatagrams() {
  while (!datagrams_.empty()) {
    const std::vector<SchedulerPath*> chosen = scheduler_.SelectDatagramFlowPath(*this);
    if (chosen.empty()) return;
    const TimePoint now = loop_->Now();
    // Age is judged once a path is available, just before sending. Expired datagrams are dropped
    // from the front, where the oldest are, and if none is left the selection goes unused.
    while (!datagrams_.empty() && now - datagrams_.front().created > sc_->workload.max_age) {
      datagrams_.pop_front();
      ++datagram_age_drops_;
    }
    if (datagrams_.empty()) return;
    const Waiting d = datagrams_.front();
    datagrams_.pop_front();
    // Every chosen path sends its own copy under its own packet number, and each copy is charged
    // to that path's quota.
    for (SchedulerPath* p : chosen) {
      static_cast<SimMpPath*>(p)->SendDatagram(d.chunk, d.created);
      scheduler_.AddQuota(p->PathID());
    }
  }
}

void MpSender::AppTick() {
  const ByteCount bytes = congestion::BytesIn(sc_->workload.app_rate, 1ms);
  if (sc_->workload.kind == MpWorkload::Kind::kDatagrams) {
    datagram_produced_ += bytes;
    // The remainder carries over between ticks. At 1,250 bytes a tick the first yields no
    // datagram, the second reaches 2,500 and yields one with 1,100 left, and the third reaches
    // 2,350 and yields another.
    for (; datagram_produced_ >= kMaxPayload; datagram_produced_ -= kMaxPayload) {
      datagrams_.push_back({{datagram_offset_, kMaxPayload}, loop_->Now()});
      datagram_offset_ += kMaxPayload;
    }
  } else if (redundant_) {
    red_pending_ += bytes;
    MaybeStartRedundantWrite();
  } else {
    written_end_ += bytes;
  }
  Wake();
  loop_->Schedule(loop_->Now() + 1ms, [this] { AppTick(); });
}

void MpSender::StartObject() {
  object_open_ = true;
  object_start_ = loop_->Now();
  // Restarting the progress clock keeps the think time between objects out of the longest stall.
  last_progress_ = object_start_;
  last_delivered_ = rx_->Delivered();
  if (redundant_) {
    red_pending_ += sc_->workload.object_bytes;
    object_end_ += sc_->workload.object_bytes;
    MaybeStartRedundantWrite();
  } else {
    written_end_ += sc_->workload.object_bytes;
    // Both branches make object_end_ the stream position where the object ends, to be compared
    // with what the receiver has delivered in order.
    object_end_ = written_end_;
  }
  Wake();
}

void MpSender::MaybeStartRedundantWrite() {
  // One redundant write runs at a time. Bytes produced meanwhile collect in red_pending_ and are
  // picked up when the writer signals again.
  if (!red_ || !red_->WriteDone() || red_pending_ == 0) return;
  // Objects are written whole if enough is pending, other workloads in pieces: 100,000 pending
  // bytes with write_bytes of 64,000 become writes of 64,000 and 36,000.
  const ByteCount n = std::min(red_pending_, sc_->workload.kind == MpWorkload::Kind::kObjects
                                                 ? sc_->workload.object_bytes
                                                 : sc_->workload.write_bytes);
  red_pending_ -= n;
  // Growing may move the buffer, which is allowed here because the previous write, whose span
  // pointed into it, is done.
  if (write_buffer_.size() < n) write_buffer_.resize(n, 0);
  red_->StartWrite(std::span<const uint8_t>(write_buffer_.data(), n));
  Wake();
}

void MpSender::OnDelivered() {
  const TimePoint now = loop_->Now();
  const ByteCount delivered = rx_->Delivered();
  if (delivered > binned_) {
    const size_t bin = size_t((now - start_) / 100ms);
    if (bins_.size() <= bin) bins_.resize(bin + 1, 0);
    bins_[bin] += delivered - binned_;
    binned_ = delivered;
  }
  if (delivered > last_delivered_) {
    // A stall is the time between two advances of the in-order prefix, recorded when the later one
    // happens.
    longest_stall_ = std::max(longest_stall_, now - last_progress_);
    last_progress_ = now;
    last_delivered_ = delivered;
  }
  if (sc_->workload.kind == MpWorkload::Kind::kObjects && object_open_ && delivered >= object_end_) {
    // Closed before the next object is scheduled, so deliveries during the think time do not
    // complete the same object twice.
    object_open_ = false;
    object_times_.push_back(now - object_start_);
    loop_->Schedule(now + sc_->workload.think_time, [this] { StartObject(); });
  }
}

void MpSender::Reinject(std::vector<std::vector<Chunk>> packets) {
  for (auto& chunks : packets) {
    for (const Chunk& c : chunks) retrans_.push_back(c);
  }
  // The requeued chunks sit in retrans_ and go ahead of new stream data in the next pass.
  Wake();
}

ByteCount MpSender::QueuedStreamBytes() {
  if (redundant_) return red_->LenOfDataForWriting(0, 0).first;
  const ByteCount waiting = written_end_ - next_offset_;
  return std::min<ByteCount>(waiting, 1ULL << 40);
}

void MpSender::Wake() {
  const TimePoint now = loop_->Now();
  // Several wakes at one instant share a pass. It runs as its own event and not from here, so the
  // ACK or alarm that woke it finishes updating its path first. A pass pending for a later time
  // does not count.
  if (wake_pending_ && *wake_pending_ <= now) return;
  wake_pending_ = now;
  loop_->Schedule(now, [this, now] {
    if (wake_pending_ == now) wake_pending_.reset();
    SendingPass();
  });
}

bool MpSender::PackAndSend(SimMpPath& p) {
  std::vector<Chunk> chunks;
  ByteCount room = kMaxPayload;
  while (!retrans_.empty() && room > 0) {
    Chunk& c = retrans_.front();
    // Lost data is not split to fill fewer than 128 bytes, but a chunk that fits whole is still
    // taken. With 900 bytes of room a 1400-byte chunk sends 900 and leaves 500 at the front of the
    // queue.
    if (c.len > room && room < kMinNewData) break;
    const ByteCount n = std::min(c.len, room);
    chunks.push_back({c.offset, n});
    p.Stats().retransmitted_bytes += n;
    room -= n;
    if (n == c.len) {
      retrans_.pop_front();
    } else {
      c.offset += n;
      c.len -= n;
    }
  }
  if (room > kMinNewData) {
    if (redundant_) {
      if (red_->GetRedWriteReady(p.PathID())) {
        const auto [len, pending] = red_->LenOfDataForWriting(p.PathID(), p.LargestAcked());
        if (len != 0) {
          const ByteCount off = red_->GetStreamFrameOffset(p.PathID());
          // The writer is given the number that p.Send will assign to this packet, so nothing else
          // may be sent on the path in between. Just the length of the returned data is used, as
          // packets carry ranges and no bytes.
          const auto data = red_->GetDataForWriting(p.PathID(), off, p.NextNumber(), room);
          if (!data.empty()) chunks.push_back({off, data.size()});
        }
      }
    } else if (written_end_ > next_offset_) {
      // New data is framed once and goes to one path; unlike the redundant branch, the position is
      // shared by all paths.
      const ByteCount n = std::min(room, written_end_ - next_offset_);
      chunks.push_back({next_offset_, n});
      next_offset_ += n;
      if (next_offset_ == written_end_) ++whole_writes_;  // the application writes again at once
    }
  }
  if (chunks.empty()) return false;
  p.Send(std::move(chunks));
  scheduler_.AddQuota(p.PathID());
  return true;
}

void MpSender::SendingPass() {
  // Stops a pass from starting inside another one; the outer pass keeps asking the scheduler
  // anyway.
  if (in_pass_) return;
  in_pass_ = true;
  pacing_deadline_ = TimePoint{};
  const uint64_t whole_writes = whole_writes_;
  std::vector<uint64_t> sent_before;
  // Taken before the datagrams go out, so a path that sent just datagrams still counts as having
  // sent. Pings are not in this counter.
  for (auto& p : paths_) sent_before.push_back(p->Stats().packets_sent);
  SendDatagrams();
  // Each round sends at most one packet per selected path. The bound ends the pass even if the
  // scheduler keeps finding a path with room.
  for (int round = 0; round < 4096; ++round) {
    bool retransmission = false;
    SimMpPath* lost_from = nullptr;
    for (auto& p : paths_) {
      if (!p->HasLost()) continue;
      for (auto& chunks : p->TakeLost()) {
        for (const Chunk& c : chunks) retrans_.push_back(c);
      }
      retransmission = true;
      // If several paths lost data, the last one in path order is named to the scheduler.
      lost_from = p.get();
    }
    // As in the session, every pass asks the scheduler, with or without data waiting.
    const Selection sel = scheduler_.SelectPath(
        *this, {.retransmission_pending = retransmission, .stream_retransmission_pending = !retrans_.empty(),
                .lost_from = lost_from});
    // No path may send now. Those refused by pacing have left their deadline, which schedules the
    // next pass below.
    if (sel.Empty()) break;
    bool sent = false;
    if (sel.path != nullptr) {
      sent = PackAndSend(*static_cast<SimMpPath*>(sel.path));
    } else {
      // The call stands before the `||`, so every selected path gets its attempt even after one
      // has sent.
      for (SchedulerPath* p : sel.paths) sent = PackAndSend(*static_cast<SimMpPath*>(p)) || sent;
    }
    if (!sent) {
      // A selection that sent nothing: the session ran dry, and, as in the session, every path
      // that sent nothing in the pass while another path sent hears it is application-limited;
      // nothing is told while datagrams wait for a path or when the pass took a write whole
      // (the application writes again at once).
      if (sc_->report_app_limited && datagrams_.empty() && whole_writes_ == whole_writes) {
        bool any = false;
        for (size_t i = 0; i < paths_.size(); ++i) any = any || paths_[i]->Stats().packets_sent != sent_before[i];
        for (size_t i = 0; any && i < paths_.size(); ++i) {
          if (paths_[i]->Stats().packets_sent == sent_before[i]) paths_[i]->OnApplicationLimited();
        }
      }
      break;
    }
  }
  in_pass_ = false;
  if (!common::IsZero(pacing_deadline_)) {
    const TimePoint at = pacing_deadline_;
    // A pass already due no later than the deadline makes this one unnecessary; that pass collects
    // its own deadlines.
    if (!wake_pending_ || *wake_pending_ > at) {
      wake_pending_ = at;
      loop_->Schedule(at, [this, at] {
        if (wake_pending_ == at) wake_pending_.reset();
        SendingPass();
      });
    }
  }
}

void MpSender::Finish(MpResult& r, TimePoint end) {
  const double seconds = std::chrono::duration<double>(end - start_).count();
  ByteCount unique_total = 0;
  for (ByteCount u : rx_->UniquePerPath()) unique_total += u;
  for (size_t i = 0; i < paths_.size(); ++i) {
    MpPathResult pr = paths_[i]->Stats();
    pr.name = paths_[i]->Link().Config().name;
    pr.rate = paths_[i]->Link().Config().rate;
    pr.buffer_drops = paths_[i]->Link().Stats().buffer_drops;
    pr.unique_bytes = rx_->UniquePerPath()[i];
    // With nothing received the shares stay 0 and do not become a division by zero.
    pr.share = unique_total == 0 ? 0 : double(pr.unique_bytes) / double(unique_total);
    pr.final_srtt = paths_[i]->Rtt().SmoothedRTT();
    pr.allowance = paths_[i]->AllowTrackedSentPackets();
    // The failure time is left at its default for a path that did not fail, since zero is the mark
    // for that.
    if (!common::IsZero(paths_[i]->FailedAt())) pr.failed_at = paths_[i]->FailedAt() - start_;
    r.payload_bytes += pr.payload_bytes;
    r.wire_bytes += pr.wire_bytes;
    r.paths.push_back(std::move(pr));
  }
  r.delivered_bytes = rx_->Delivered();
  r.goodput = Bandwidth::FromBitsPerSecond(uint64_t(double(r.delivered_bytes) * 8 / seconds));
  // Scales payload to wire bytes by 1460 / 1400, so 14 Mbit/s of stream data becomes 14.6 Mbit/s
  // and can be held against the link rates.
  r.wire_goodput = Bandwidth::FromBitsPerSecond(
      uint64_t(double(r.delivered_bytes) * double(kMaxPayload + kOverhead) / double(kMaxPayload) * 8 / seconds));
  r.object_times = object_times_;
  r.switches = switches_;
  r.switch_times = switch_times_;
  r.stop_offers = stop_offers_;
  r.longest_stall = longest_stall_;
  r.delivered_bins = bins_;
  // Pads quiet tails and trims the end: a 30 s run has 300 bins, and an arrival exactly at the
  // end, which would fall in bin 300, is cut off.
  r.delivered_bins.resize(size_t((end - start_) / 100ms), 0);
  r.datagram_bins = datagram_bins_;
  r.datagram_bins.resize(size_t((end - start_) / 100ms), 0);
  r.max_datagram_delay = max_datagram_delay_;
  r.datagram_age_drops = datagram_age_drops_;
  if (red_) {
    r.early_done = red_->EarlyWriteDoneCnt();
    r.all_done = red_->AllPthWriteDoneCnt();
    r.block_done = red_->RedPthBlockCnt();
  }
}

}  // namespace

Duration MpResult::MedianObjectTime() const {
  if (object_times.empty()) return Duration(0);
  std::vector<Duration> sorted = object_times;
  std::sort(sorted.begin(), sorted.end());
  // For an even count this takes the upper of the two middle values: 10, 20, 30 and 40 ms give 30
  // ms. The copy leaves object_times in completion order.
  return sorted[sorted.size() / 2];
}

MpResult RunMultipath(const MpScenario& scenario) {
  // Declared first so that it outlives the links, receiver and sender that refer to it. Callbacks
  // still queued at the end are destroyed without being run.
  EventLoop loop;
  common::SeededRandom random(scenario.seed * 7919 + 17);
  std::vector<std::unique_ptr<SimPath>> links;
  std::vector<SimPath*> raw;
  for (size_t i = 0; i < scenario.paths.size(); ++i) {
    PathConfig config = scenario.paths[i];
    config.seed = config.seed * 1000003 + scenario.seed * 31 + i;
    links.push_back(std::make_unique<SimPath>(loop, config));
    raw.push_back(links.back().get());
  }
  // Built before the sender, whose constructor installs its progress and datagram callbacks here.
  MpReceiver rx(loop, raw);
  MpSender sender(scenario, loop, links, rx, random);
  sender.Start();
  // Start only queues events and does not move the clock, so the run lasts the full duration from
  // the sender's start time.
  const TimePoint end = loop.Now() + scenario.duration;
  loop.RunUntil(end);
  MpResult result;
  sender.Finish(result, end);
  result.events = loop.EventsRun();
  return result;
}

std::vector<PathConfig> MultipathLinksA(uint64_t seed) {
  // Unequal in both rate and delay: the BDPs are 125,000 bytes and 75,000 bytes.
  return {PathConfig{.name = "A1: 50Mbit/s 20ms", .rate = 50_mbps, .rtt = 20ms, .buffer_bytes = 0, .seed = seed},
          PathConfig{.name = "A2: 10Mbit/s 60ms", .rate = 10_mbps, .rtt = 60ms, .buffer_bytes = 0, .seed = seed + 1}};
}

std::vector<PathConfig> MultipathLinksB(uint64_t seed) {
  // Equal rates with a threefold RTT, so what separates the paths is delay; the BDPs are 125,000
  // and 375,000 bytes.
  return {PathConfig{.name = "B1: 50Mbit/s 20ms", .rate = 50_mbps, .rtt = 20ms, .buffer_bytes = 0, .seed = seed},
          PathConfig{.name = "B2: 50Mbit/s 60ms", .rate = 50_mbps, .rtt = 60ms, .buffer_bytes = 0, .seed = seed + 1}};
}

}  // namespace rodudo::testsupport
