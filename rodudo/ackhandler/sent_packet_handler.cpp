/*
 * Tracks the packets sent on a path until they are acknowledged or given up, and feeds the results
 * to the RTT statistics and the congestion controller. A sent packet that keeps frames enters
 * history_ and counts as in flight. An ACK takes it out, while loss detection or the alarm moves
 * it to the retransmission queue, to the reinjection queue or out of tracking. One alarm serves
 * time-based loss, up to two tail probes and then retransmission timeouts. Bytes in flight and the
 * count of retransmittable packets must change together with history_, so packets leave through
 * shared helpers or the counters are reset as a whole.
 */
#include "rodudo/ackhandler/sent_packet_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

#include "common/log.h"
#include "rodudo/congestion/controller_factory.h"
#include "rodudo/internal/utils/debug_log.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::ackhandler {

namespace {

using namespace std::chrono_literals;
using common::Duration;
using common::TimePoint;

// Added to Length in the traffic counters only; bytes in flight and the controller work with the
// bare Length.
constexpr ByteCount kPacketOverheadBytes = 28;

class SentPacketHandlerImpl final : public SentPacketHandler {
 public:
  SentPacketHandlerImpl(congestion::RTTStats& rtt, std::shared_ptr<congestion::SendAlgorithm> controller,
                        bool disable_congestion, RTOCallback on_rto, size_t max_tracked_packets)
      : max_tracked_packets_(max_tracked_packets),
        disable_congestion_(disable_congestion),
        congestion_(std::move(controller)),
        rtt_(&rtt),
        on_rto_(std::move(on_rto)) {}

  // ---- sending ----

  [[nodiscard]] common::Result<void> SentPacket(Packet packet, TimePoint now) override {
    // Numbers must rise strictly, and since the last number starts at 0, packet 0 is refused as
    // well. Both refusals return before SentPacket changes anything.
    if (packet.PacketNumber <= last_sent_packet_number_) {
      return ConditionError(AckHandlerCondition::kAlreadySent, kErrAlreadySent);
    }
    // Queued retransmissions count against the limit too: with a limit of 5, two queued and three
    // in the history, this packet would be the sixth and is refused.
    if (retransmission_queue_.size() + history_.Len() + 1 > max_tracked_packets_) {
      return ConditionError(AckHandlerCondition::kTooManyOutstanding, kErrTooManyOutstanding);
    }
    UpdateLossDetectionAlarm(now);
    // Numbers between the last recorded packet and this one were never recorded.
    PacketNumber first_skipped = last_sent_packet_number_ + 1;
    // Going from 5 to 100 skips 94 numbers; if the limit were 10, the loop would start at 90
    // rather than at 6. The list keeps only the newest numbers anyway, so a huge jump need not be
    // walked in full.
    if (packet.PacketNumber - first_skipped > kMaxSkippedPackets) {
      first_skipped = packet.PacketNumber - kMaxSkippedPackets;
    }
    for (PacketNumber p = first_skipped; p < packet.PacketNumber; ++p) {
      skipped_packets_.push_back(p);
      if (skipped_packets_.size() > kMaxSkippedPackets) skipped_packets_.pop_front();
    }
    last_sent_packet_number_ = packet.PacketNumber;

    // Counted before the frame list is filtered, because the kind is read from the first frame.
    CountSent(packet);
    latest_send_ += 1;

    const bool update_time = KeepRetransmittableFrames(packet.Frames);
    if (update_time) {
      last_sent_time_ = now;
      last_retransmittable_packet_sent_time_ = now;
    }
    const bool recorded = !packet.Frames.empty();
    // Copied out because the push below moves the packet away.
    const PacketNumber number = packet.PacketNumber;
    const ByteCount length = packet.Length;
    // A packet left without frames is neither in flight nor in the history, but its number was
    // used, so it is not in skipped_packets_ and an ACK may cover it.
    if (recorded) {
      packet.SendTime = now;
      bytes_in_flight_ += length;
      if (packet.IsRetransmittable()) ++retransmittable_in_history_;
      history_.Push(std::move(packet));
      num_non_retransmittable_packets_ = 0;
    } else {
      ++num_non_retransmittable_packets_;
      Recycle(packet);
    }
    congestion_->OnPacketSent(now, bytes_in_flight_, number, length, recorded);
    return {};
  }

  [[nodiscard]] common::Result<void> SentDatagramPacket(Packet packet, TimePoint now) override {
    // Only tracked packets go through the number check, the history and the controller. An
    // untracked one is just counted, and its number is not noted anywhere.
    if ((packet.PacketFlags & kFlagTracked) != 0) {
      last_datagram_sent_time_ = now;
      return SentPacket(std::move(packet), now);
    }
    stats_.packets += 1;
    stats_.traffics += packet.Length + kPacketOverheadBytes;
    if (FirstFrameIsDatagram(packet.Frames)) {
      stats_.datagram_packets += 1;
      stats_.datagram_traffics += packet.Length + kPacketOverheadBytes;
    }
    for (const auto& f : packet.Frames) {
      if (ShouldUpdateLastSentTime(f)) {
        last_sent_time_ = now;
        break;
      }
    }
    return {};
  }

  bool SendingAllowed(bool redundant, int64_t limit) override {
    // Redundant packets pass the congestion window but not the limit on tracked packets. Under
    // congestion, a waiting retransmission still permits sending: with 40 of 100 tracked and the
    // window exceeded, the answer is false for an empty queue and true for one queued packet.
    const bool limited = !redundant && CongestionLimited();
    const int64_t tracked = int64_t(retransmission_queue_.size() + history_.Len());
    if (limited) {
      ++congestion_limits_;
      utils::Debugf2("Congestion limited: bytes in flight {}, window {}, tracked packets {} (retrans {})",
                     bytes_in_flight_, congestion_->GetCongestionWindow(), tracked,
                     retransmission_queue_.size());
    }
    return tracked < limit && (!limited || !retransmission_queue_.empty());
  }

  bool CongestionLimited() const override {
    // A flight equal to the window still permits sending, so one packet may carry it past the
    // window.
    return !disable_congestion_ && bytes_in_flight_ > congestion_->GetCongestionWindow();
  }
  bool HasTooManyOutstanding(int64_t limit) const override {
    return int64_t(retransmission_queue_.size() + history_.Len()) >= limit;
  }
  // Turns true after 19 packets in a row that kept no frames; recording a packet starts the count
  // again.
  bool ShouldSendRetransmittablePacket() const override { return num_non_retransmittable_packets_ >= 19; }
  TimePoint TimeUntilSend() const override { return congestion_->TimeUntilSend(); }
  bool HasPacingBudget(TimePoint now) const override { return congestion_->HasPacingBudget(now); }
  std::optional<wire::StopWaitingFrame> GetStopWaitingFrame(bool force) override {
    return stop_waiting_.GetStopWaitingFrame(force);
  }
  PacketNumber GetLeastUnacked() const override {
    if (const Packet* front = history_.Front()) return front->PacketNumber;
    return largest_acked_ + 1;
  }

  // ---- acknowledgements ----

  [[nodiscard]] common::Result<void> ReceivedAck(const wire::AckFrame& ack, PacketNumber carrier, TimePoint now) override {
    if (ack.LargestAcked > last_sent_packet_number_) {
      return qerr::Fail(qerr::InvalidAckData, fmt::format("Received ACK {} more than sent packet number {}",
                                                          ack.LargestAcked, last_sent_packet_number_));
    }
    // Only ACKs carried in packets of rising number are processed; one that was overtaken by a
    // newer ACK is refused like a duplicate.
    if (carrier <= largest_received_packet_with_ack_) {
      return ConditionError(AckHandlerCondition::kDuplicateAck, kErrDuplicateAck);
    }
    largest_received_packet_with_ack_ = carrier;
    // Comes before the early return below, because an ACK that frees nothing in the history can
    // still cover a packet earlier declared lost.
    NoteSpuriousNumberLosses(ack);
    if (ack.LargestAcked <= LargestInOrderAcked()) return {};
    largest_acked_ = ack.LargestAcked;
    if (auto r = CheckSkipped(ack.LowestAcked, ack.LargestAcked, ack.AckRanges); !r) return r;

    // RTT of the largest acknowledged packet first.
    std::optional<congestion::LargestAckedRtt> largest_rtt;
    // Must read the packet before the loop below takes it out, and that loop skips it to avoid a
    // second sample. largest_rtt stays empty if the packet was already acknowledged or lost, or
    // was never recorded.
    if (const Packet* p = history_.Find(largest_acked_)) {
      rtt_->UpdateRTT(now - p->SendTime, ack.DelayTime, now);
      largest_rtt = congestion::LargestAckedRtt{rtt_->LatestRTT(), rtt_->MinRTT()};
    }

    if (auto r = DetermineNewlyAcked(ack.LowestAcked, ack.LargestAcked, ack.AckRanges, ""); !r) return r;

    // Kept from before both acknowledgements and losses: with 12000 bytes in flight, 3000
    // acknowledged and 1500 lost, the controller sees 12000 before and 7500 after.
    const ByteCount prior_in_flight = bytes_in_flight_;
    acked_summaries_.clear();
    for (PacketNumber pn : numbers_) {
      Packet p = TakeFromHistory(pn);
      if (pn != largest_acked_) rtt_->UpdateRTT(now - p.SendTime, ack.DelayTime, now);
      bytes_in_flight_ -= p.Length;
      rto_count_ = 0;
      tlp_count_ = 0;
      // The summary is made before Recycle gives the frames away.
      acked_summaries_.push_back(p.ToPacket());
      Recycle(p);
    }
    // DetectLost sets loss_time_ only when it is zero, so the old value has to go first.
    loss_time_ = {};
    last_ack_time_ = now;

    lost_summaries_.clear();
    DetectLost(now);
    congestion_->OnCongestionEvent({.now = now,
                                    .prior_in_flight = prior_in_flight,
                                    .bytes_in_flight = bytes_in_flight_,
                                    .acked = acked_summaries_,
                                    .lost = lost_summaries_,
                                    .largest_acked_rtt = largest_rtt});
    UpdateLossDetectionAlarm(now);
    // Uses the history as it is after the removals, so skipped numbers below the oldest packet
    // still held are no longer checked in later ACKs.
    ForgetSkippedUpTo(LargestInOrderAcked());
    stop_waiting_.ReceivedAck(ack.LargestAcked);
    return {};
  }

  [[nodiscard]] common::Result<void> ReceivedClosePath(const wire::ClosePathFrame& frame, PacketNumber carrier,
                                         TimePoint now) override {
    // Unlike ReceivedAck, this method takes no RTT samples and leaves largest_acked_ alone. What
    // the frame acknowledges is removed first, so that SetInflightAsLost treats only the rest as
    // lost.
    if (frame.LargestAcked > last_sent_packet_number_) {
      return qerr::Fail(qerr::InvalidAckData, kErrClosePathUnsent);
    }
    if (carrier <= largest_received_packet_with_ack_) {
      return ConditionError(AckHandlerCondition::kDuplicateAck, kErrDuplicateAck);
    }
    largest_received_packet_with_ack_ = carrier;
    if (auto r = CheckSkipped(frame.LowestAcked, frame.LargestAcked, frame.AckRanges); !r) return r;
    if (auto r = DetermineNewlyAcked(frame.LowestAcked, frame.LargestAcked, frame.AckRanges,
                                     " with ClosePath frame");
        !r) {
      return r;
    }
    const ByteCount prior_in_flight = bytes_in_flight_;
    acked_summaries_.clear();
    for (PacketNumber pn : numbers_) {
      Packet p = TakeFromHistory(pn);
      bytes_in_flight_ -= p.Length;
      rto_count_ = 0;
      tlp_count_ = 0;
      acked_summaries_.push_back(p.ToPacket());
      Recycle(p);
    }
    if (!acked_summaries_.empty()) {
      congestion_->OnCongestionEvent({.now = now,
                                      .prior_in_flight = prior_in_flight,
                                      .bytes_in_flight = bytes_in_flight_,
                                      .acked = acked_summaries_,
                                      .from_close_path = true});
    }
    SetInflightAsLost(now);
    // The history is empty here, so the limit is largest_acked_, which this frame did not raise.
    ForgetSkippedUpTo(LargestInOrderAcked());
    // A controller with per-packet state heard of none of these packets as acknowledged: it must
    // not keep them.
    congestion_->ForgetPacketsBefore(last_sent_packet_number_ + 1);
    return {};
  }

  // ---- alarm ----

  TimePoint GetAlarmTimeout() const override { return alarm_; }

  // Does not test whether the alarm is due, so the caller must. The result is true only when
  // on_rto_ answered true and the whole history was given up.
  bool OnAlarm(TimePoint now) override {
    if (retransmittable_in_history_ == 0) {
      alarm_ = {};
      return false;
    }
    bool result = false;
    if (!common::IsZero(loss_time_)) {
      lost_summaries_.clear();
      DetectLost(now);
      if (!lost_summaries_.empty()) ReportLossEvent(now);
      // DetectLost leaves a set loss_time_ as it is, so without this the same past time would arm
      // the alarm again.
      loss_time_ = {};
    } else if (tlp_count_ < 2) {
      // A tail probe queues the newest packet; two are allowed before the timeout branch, and an
      // ACK that takes out a packet resets the count.
      QueueRTO(history_.Back(), now);
      ++tlp_count_;
    } else {
      // on_rto_ sees the count before this timeout is added, so 0 for the first. If it returns
      // true, the whole history is emptied and the counts start over, with the increment below
      // leaving rto_count_ at 1; otherwise only the two oldest packets go.
      if (on_rto_ && on_rto_(last_retransmittable_packet_sent_time_, rto_count_)) {
        while (!history_.Empty()) QueueRTO(history_.Front(), now);
        congestion_->OnRetransmissionTimeout(now, true);
        rto_count_ = 0;
        tlp_count_ = 0;
        result = true;
      } else {
        QueueRTO(history_.Front(), now);
        if (!history_.Empty()) QueueRTO(history_.Front(), now);
        congestion_->OnRetransmissionTimeout(now, true);
      }
      ++rto_count_;
    }
    UpdateLossDetectionAlarm(now, /*after_firing=*/true);
    return result;
  }

  void DetectLostPackets(TimePoint now) override {
    lost_summaries_.clear();
    DetectLost(now);
    ReportLossEvent(now);
    UpdateLossDetectionAlarm(now);
  }

  // ---- queues ----

  std::optional<Packet> DequeuePacketForRetransmission() override {
    // Queued packets are not part of the flight, so nothing is subtracted here. The caller takes
    // over the packet together with its frames, which have not been given back to the pool.
    if (retransmission_queue_.empty()) return std::nullopt;
    std::optional<Packet> p(std::move(retransmission_queue_.front()));
    retransmission_queue_.pop_front();
    stats_.retransmissions += 1;
    return p;
  }

  void DuplicatePacket(Packet packet) override { retransmission_queue_.push_back(std::move(packet)); }

  void GarbageReinjectPackets(TimePoint now) override {
    // Entries are in loss order, which need not be send order: look at all of them.
    std::erase_if(reinject_, [this, now](Packet& p) {
      // A packet exactly kReinjectMaxAge old is kept. For an older one, the buffers must go back
      // before erase_if destroys it.
      if (now - p.SendTime <= kReinjectMaxAge) return false;
      Recycle(p);
      return true;
    });
  }

  void CleanReinjectPackets() override {
    for (Packet& p : reinject_) Recycle(p);
    reinject_.clear();
  }
  void SetFramePool(wire::StreamFramePool* pool, wire::FrameListPool* lists) override {
    // Both pools stay owned by the caller and must outlive their use here. Without a frame pool
    // Recycle does nothing, even if a list pool is set.
    frame_pool_ = pool;
    frame_lists_ = lists;
  }
  void DisableReinject(bool disable) override { disable_reinject_ = disable; }
  void ResetLatestReinject() override { latest_reinject_ = 0; }

  InflightPackets GetInflightPackets() const override {
    InflightPackets out;
    out.retransmission_queue = int64_t(retransmission_queue_.size());
    out.history = int64_t(history_.Len());
    out.reinject = int64_t(reinject_.size());
    out.packets.reserve(retransmission_queue_.size() + history_.Len() + reinject_.size());
    // A reader who splits the list by the three counts must follow this order: retransmission
    // queue, reinjection queue, history.
    out.packets.insert(out.packets.end(), retransmission_queue_.begin(), retransmission_queue_.end());
    out.packets.insert(out.packets.end(), reinject_.begin(), reinject_.end());
    history_.Visit([&out](const Packet& p) {
      out.packets.push_back(p);
      return true;
    });
    return out;
  }

  void SetInflightAsLost(TimePoint now) override {
    // ReportLost does not raise the loss counter, so the whole history is counted here before it
    // is emptied.
    stats_.losses += history_.Len();
    if (utils::GetLogLevel() >= utils::LogLevel::kDebug1) {
      std::string numbers;
      history_.Visit([&numbers](const Packet& p) {
        numbers += numbers.empty() ? "" : " ";
        numbers += fmt::format("{:#x}", p.PacketNumber);
        return true;
      });
      utils::Debugf1("SetInflightAsLost, lostPackets:[{}]", numbers);
    }
    if (history_.Empty()) return;
    lost_summaries_.clear();
    while (!history_.Empty()) ReportLost(history_.Front()->PacketNumber);
    ReportLossEvent(now);
  }

  void CleanInflightPackets() override {
    for (Packet& p : retransmission_queue_) Recycle(p);
    retransmission_queue_.clear();
    if (frame_pool_ != nullptr) {
      // This loop only serves to give the buffers back. It takes packets directly rather than
      // through TakeFromHistory, which is why the counters are reset by hand below. The
      // reinjection queue is not touched.
      while (const Packet* front = history_.Front()) {
        Packet p = history_.Take(front->PacketNumber);
        Recycle(p);
      }
    }
    history_.Clear();
    retransmittable_in_history_ = 0;
    bytes_in_flight_ = 0;
    tlp_count_ = 0;
    rto_count_ = 0;
    // The controller is not told of these packets; its per-packet state must not keep them.
    congestion_->ForgetPacketsBefore(last_sent_packet_number_ + 1);
  }

  // ---- state ----

  ByteCount GetBytesInFlight() const override { return bytes_in_flight_; }
  PacketNumber GetLargestAcked() const override { return largest_acked_; }
  bool HasInflightPackets() const override { return !history_.Empty(); }
  bool HasSentPackets() const override { return !history_.Empty() || latest_reinject_ > 0; }
  SentStatistics GetStatistics() const override { return stats_; }
  DebugSentPacket GetDebugStatistics() const override {
    DebugSentPacket d;
    d.Packets = stats_.packets;
    d.Traffics = stats_.traffics;
    d.DatagramPackets = stats_.datagram_packets;
    d.DatagramLosses = stats_.datagram_losses;
    d.Retransmissions = stats_.retransmissions;
    d.Losses = stats_.losses;
    d.RtoCount = rto_count_;
    d.TlpCount = tlp_count_;
    d.BytesInFlight = bytes_in_flight_;
    d.CongestionLimits = congestion_limits_;
    d.CongestionWindows = congestion_->GetCongestionWindow();
    d.RetransQueueLen = int64_t(retransmission_queue_.size());
    d.HistoryPackets = int64_t(history_.Len());
    d.TrackedPackets = d.RetransQueueLen + d.HistoryPackets;
    d.ReinjectPackets = int64_t(reinject_.size());
    d.LatestReinject = latest_reinject_;
    return d;
  }
  uint64_t InvariantViolations() const override { return invariant_violations_; }
  std::pair<uint64_t, uint64_t> GetLossRateStats() const override { return {latest_send_, latest_loss_}; }
  void ResetLossRateStats() override {
    latest_send_ = 0;
    latest_loss_ = 0;
  }
  std::pair<TimePoint, TimePoint> GetLossTime() const override { return {last_loss_alarm_, loss_time_}; }
  TimePoint GetTlpAlarmTimeout() const override { return last_tlp_alarm_; }
  TimePoint GetLastSendTime() const override { return last_sent_time_; }
  TimePoint GetLastDatagramSendTime() const override { return last_datagram_sent_time_; }
  TimePoint GetLastRetransmittablePacketSendTime() const override {
    return last_retransmittable_packet_sent_time_;
  }
  TimePoint GetOldestRetransmittableSendTime() const override {
    TimePoint oldest{};
    if (retransmittable_in_history_ == 0) return oldest;
    // The history is in send order, so the first retransmittable packet is the oldest and ends the
    // walk.
    history_.Visit([&oldest](const Packet& p) {
      if (!p.IsRetransmittable()) return true;
      oldest = p.SendTime;
      return false;
    });
    return oldest;
  }
  TimePoint GetLastAckTime() const override { return last_ack_time_; }

  ByteCount GetCongestionWindow() const override { return congestion_->GetCongestionWindow(); }
  congestion::Bandwidth GetBandwidthEstimate() const override { return congestion_->BandwidthEstimate(); }
  congestion::Bandwidth GetPacingRate() const override { return congestion_->PacingRate(); }
  congestion::ControllerStatistics GetControllerStatistics(TimePoint now) const override {
    return congestion_->Statistics(now, bytes_in_flight_);
  }
  std::string GetCongestionInfo(TimePoint now) const override { return congestion_->Statistics(now, bytes_in_flight_).info; }
  void FreeBandwidthSampler() override { congestion_->FreeBandwidthSampler(); }
  void SetFromConfig(const congestion::ConnectionOptions& options, protocol::Perspective perspective) override {
    congestion_->SetFromConfig(options, perspective);
  }
  void OnConnectionMigration(TimePoint now) override {
    if (!disable_congestion_) congestion_->Reset(now);
  }
  congestion::SendAlgorithm& Congestion() override { return *congestion_; }

  std::vector<PacketNumber> HistoryPacketNumbers() const override {
    std::vector<PacketNumber> out;
    history_.Visit([&out](const Packet& p) {
      out.push_back(p.PacketNumber);
      return true;
    });
    return out;
  }
  std::vector<PacketNumber> SkippedPackets() const override {
    return {skipped_packets_.begin(), skipped_packets_.end()};
  }
  PacketNumber NextLeastUnacked() const override { return stop_waiting_.NextLeastUnacked(); }

 private:
  static std::unexpected<common::Error> ConditionError(AckHandlerCondition c, const char* text) {
    return std::unexpected(AckHandlerError(c, text));
  }

  void CountSent(const Packet& packet) {
    const ByteCount bytes = packet.Length + kPacketOverheadBytes;
    stats_.packets += 1;
    stats_.traffics += bytes;
    // Only the first frame decides the kind; a packet that starts with another frame appears in
    // the totals alone.
    if (FirstFrameIsStream(packet.Frames)) {
      stats_.stream_packets += 1;
      stats_.stream_traffics += bytes;
    } else if (FirstFrameIsDatagram(packet.Frames)) {
      stats_.datagram_packets += 1;
      stats_.datagram_traffics += bytes;
    }
  }

  PacketNumber LargestInOrderAcked() const {
    // Everything below the oldest packet held is settled: acknowledged, lost, skipped or never
    // recorded. With 10 at the front the result is 9. Number 0 is never accepted for sending, so
    // the subtraction cannot wrap.
    if (const Packet* front = history_.Front()) return front->PacketNumber - 1;
    return largest_acked_;
  }

  [[nodiscard]] common::Result<void> CheckSkipped(PacketNumber lowest, PacketNumber largest,
                                    const std::vector<wire::AckRange>& ranges) const {
    for (PacketNumber p : skipped_packets_) {
      // With 7 skipped, an ACK for 5 to 9 without ranges fails, as it claims a packet that was
      // never recorded as sent; with the ranges [8,9] and [5,6] it passes.
      if (p < lowest || p > largest) continue;
      if (ranges.empty()) return qerr::Fail(qerr::InvalidAckData, kErrAckSkipped);
      for (const auto& r : ranges) {
        if (p >= r.First && p <= r.Last) return qerr::Fail(qerr::InvalidAckData, kErrAckSkipped);
      }
    }
    return {};
  }

  void ForgetSkippedUpTo(PacketNumber p) {
    // Up to the last entry (in list order) that is <= p.
    size_t drop = 0;
    for (size_t i = 0; i < skipped_packets_.size(); ++i) {
      // With 4, 7 and 12 in the list and p = 9, drop becomes 2 and only 12 stays.
      if (skipped_packets_[i] <= p) drop = i + 1;
    }
    skipped_packets_.erase(skipped_packets_.begin(), skipped_packets_.begin() + drop);
  }

  // Fills numbers_ with the history packets the frame acknowledges. Ranges go from the highest
  // down; the parsers guarantee they are consistent, so ranges that would acknowledge a packet
  // outside them are a broken invariant: nothing is acknowledged then.
  [[nodiscard]] common::Result<void> DetermineNewlyAcked(PacketNumber lowest, PacketNumber largest,
                                           const std::vector<wire::AckRange>& ranges, std::string_view what) {
    numbers_.clear();
    // Packets and ranges are both walked upwards, so one pass is enough. For ranges [8,9] and
    // [3,5] and packets 3, 6 and 8: 3 matches the last range, 6 moves on to the first and lies
    // below it, 8 matches.
    size_t index = ranges.empty() ? 0 : ranges.size() - 1;  // walks to the front (higher ranges)
    std::string broken;
    history_.VisitFrom(lowest, [&](const Packet& packet) {
      const PacketNumber pn = packet.PacketNumber;
      if (pn > largest) return false;
      if (ranges.empty()) {
        numbers_.push_back(pn);
        return true;
      }
      while (pn > ranges[index].Last && index > 0) --index;
      const wire::AckRange& r = ranges[index];
      if (pn >= r.First) {
        if (pn > r.Last) {
          broken = fmt::format("BUG: ackhandler would have acked wrong packet {:#x}, while evaluating range {:#x} -> {:#x}{}",
                               pn, r.First, r.Last, what);
          return false;
        }
        numbers_.push_back(pn);
      }
      return true;
    });
    if (broken.empty()) return {};
    // Packets collected before the break are dropped, so the caller removes none of them. Builds
    // with assertions stop at the assert, others return the error.
    numbers_.clear();
    ++invariant_violations_;
    LOG_ERROR("{}", broken);
    assert(false && "ACK ranges that acknowledge packets outside them");
    return qerr::Fail(qerr::InternalError, broken);
  }

  // Loss detection at `now`; the lost packets' summaries join lost_summaries_. A packet is lost
  // when it is older than the loss delay, or by the number rule (congestion::LostByNumber) once a
  // packet well after it was acknowledged.
  void DetectLost(TimePoint now) {
    const Duration delay = rtt_->LossDelay();

    // Lost numbers are collected first and reported after the walk, since ReportLost removes
    // packets from the history being visited.
    lost_numbers_.clear();
    history_.Visit([&](const Packet& p) {
      // The history is ascending, so the first retransmittable forward-secure packet above the
      // largest acknowledged one ends the walk. While nothing has been acknowledged, the walk
      // covers the whole history.
      if (largest_acked_ != 0 && p.PacketNumber > largest_acked_ &&
          p.EncryptionLevel >= protocol::EncryptionForwardSecure && p.IsRetransmittable()) {
        return false;
      }
      const Duration age = now - p.SendTime;
      const bool by_number = congestion::LostByNumber(p.PacketNumber, largest_acked_, reordering_threshold_);
      if (age > delay || by_number) {
        // Packets past the delay would be lost anyway, so only losses due to the number rule alone
        // are remembered.
        if (age <= delay) RememberNumberLoss(p.PacketNumber);
        lost_numbers_.push_back(p.PacketNumber);
        stats_.losses += 1;
        latest_loss_ += 1;
      } else if (common::IsZero(loss_time_)) {
        // When no time is set yet, the first packet not lost sets it, and being the oldest it
        // falls due first: a delay of 45 ms and an age of 30 ms give now plus 15 ms.
        loss_time_ = now + (delay - age);
      }
      return true;
    });
    for (PacketNumber pn : lost_numbers_) ReportLost(pn);
  }

  // A packet lost by the number rule alone, with the largest number acknowledged then: if the
  // peer acknowledges it after all, the path reorders that far.
  void RememberNumberLoss(PacketNumber pn) {
    if (number_losses_.size() >= kNumberLossesKept) number_losses_.pop_front();
    number_losses_.push_back({pn, largest_acked_});
  }

  // Raises the path's reordering threshold past the distance of each packet lost by number that
  // `ack` acknowledges after all (its data was sent again: a copy too many, no harm).
  void NoteSpuriousNumberLosses(const wire::AckFrame& ack) {
    for (auto it = number_losses_.begin(); it != number_losses_.end();) {
      if (!Acknowledges(ack, it->first)) {
        ++it;
        continue;
      }
      // Packet 10, lost when 14 was the largest, gives a distance of 4 and so a threshold of at
      // least 5, up to the maximum. The entry is then erased so that it counts once.
      reordering_threshold_ =
          std::min(congestion::kMaxLossReorderingThreshold, std::max(reordering_threshold_, it->second - it->first + 1));
      it = number_losses_.erase(it);
    }
  }

  static bool Acknowledges(const wire::AckFrame& ack, PacketNumber pn) {
    if (pn < ack.LowestAcked || pn > ack.LargestAcked) return false;
    if (ack.AckRanges.empty()) return true;
    return std::any_of(ack.AckRanges.begin(), ack.AckRanges.end(),
                       [pn](const wire::AckRange& r) { return r.First <= pn && pn <= r.Last; });
  }

  // Losses found outside an ACK go to the controller as one event. The flight is the one after
  // the losses, also as the prior flight (the alarm's events have always been reported so).
  void ReportLossEvent(TimePoint now) {
    congestion_->OnCongestionEvent({.now = now,
                                    .prior_in_flight = bytes_in_flight_,
                                    .bytes_in_flight = bytes_in_flight_,
                                    .lost = lost_summaries_});
  }

  // Gives the packet's pooled STREAM frame buffers back; the packet is dropped afterwards.
  void Recycle(Packet& p) {
    if (frame_pool_ == nullptr) return;
    for (wire::Frame& f : p.Frames) {
      if (auto* s = std::get_if<wire::StreamFrame>(&f)) frame_pool_->PutBack(*s);
    }
    if (frame_lists_ != nullptr) frame_lists_->PutBack(p.Frames);
  }

  Packet TakeFromHistory(PacketNumber pn) {
    Packet p = history_.Take(pn);
    // pn must be in the history; the callers take it from there. A removal that bypasses this
    // helper must correct the count itself, because OnAlarm and the alarm update rely on it.
    if (p.IsRetransmittable()) --retransmittable_in_history_;
    return p;
  }

  // Takes a lost history packet out to the retransmission or reinjection queue; its summary
  // joins lost_summaries_.
  void ReportLost(PacketNumber pn) {
    // Counting losses is left to the callers, so a new caller must raise stats_.losses itself. The
    // summary and the stop-waiting note come before the moves, after which p no longer holds its
    // frames.
    Packet p = TakeFromHistory(pn);
    lost_summaries_.push_back(p.ToPacket());
    bytes_in_flight_ -= p.Length;
    if (FirstFrameIsDatagram(p.Frames)) stats_.datagram_losses += 1;
    if ((p.PacketFlags & kFlagRetransmitOwn) != 0) {
      stop_waiting_.QueuedRetransmissionForPacketNumber(p.PacketNumber);
      retransmission_queue_.push_back(std::move(p));
    } else if (!disable_reinject_) {
      latest_reinject_ += 1;
      if (reinject_.size() >= kMaxReinjectPackets) {
        Recycle(reinject_.front());
        reinject_.pop_front();
      }
      reinject_.push_back(std::move(p));
    } else {
      Recycle(p);
    }
  }

  // RTO treatment of a history packet.
  void QueueRTO(const Packet* p, TimePoint now) {
    if (p == nullptr) return;
    utils::Debugf1("\tQueueing packet {:#x} for retransmission (RTO), {} outstanding", p->PacketNumber,
                   history_.Len());
    // Cleared for each packet, so a timeout that gives up five packets sends five loss events with
    // one packet each.
    lost_summaries_.clear();
    ReportLost(p->PacketNumber);
    stats_.losses += 1;
    ReportLossEvent(now);
  }

  // `after_firing`: the alarm has just been handled by OnAlarm. Any other re-arming (a packet
  // sent, an ACK, the acknowledgement step's loss detection) keeps an alarm that is due but not
  // yet handled: backing it off there would put a path's retransmission timeout, and with it the
  // path's failure, a whole timeout later whenever the session happens to run such a step first.
  void UpdateLossDetectionAlarm(TimePoint now, bool after_firing = false) {
    if (retransmittable_in_history_ == 0) {
      // Nothing to guard, so the alarm is off. loss_time_ is set all the same, and if it still
      // stands when a later call finds a retransmittable packet, it becomes the alarm.
      loss_time_ = now + rtt_->MinDelayUntilLost();
      alarm_ = {};
      return;
    }
    if (!common::IsZero(loss_time_)) {
      alarm_ = loss_time_;
      last_loss_alarm_ = loss_time_;
      return;
    }
    // Probes need an RTT sample. Setting enter_rto_ here lets the next branch compute a timeout
    // once afterwards.
    if (rtt_->SmoothedRTT() != Duration::zero() && tlp_count_ < 2) {
      alarm_ = last_retransmittable_packet_sent_time_ + ComputeTLPTimeout();
      last_tlp_alarm_ = alarm_;
      enter_rto_ = true;
    } else if (enter_rto_) {
      // Measured from the last retransmittable send. Clearing enter_rto_ makes repeated updates
      // keep this alarm instead of computing it anew each time.
      alarm_ = last_retransmittable_packet_sent_time_ + std::max<Duration>(ComputeRTOTimeout(), 100ms);
      enter_rto_ = false;
    } else if (after_firing && !common::IsZero(alarm_) && alarm_ <= now) {
      // An alarm that already fired is never kept: it would fire again at once, and every firing
      // would hand two more packets to retransmission without waiting. Back off from now.
      alarm_ = now + std::max<Duration>(ComputeRTOTimeout(), 100ms);
    }
  }

  Duration ComputeTLPTimeout() const { return TailLossProbeTimeout(rtt_->SmoothedRTT(), history_.Len()); }
  Duration ComputeRTOTimeout() const {
    return RetransmissionTimeout(congestion_->RetransmissionDelay(), rto_count_);
  }

 private:
  size_t max_tracked_packets_;
  PacketNumber last_sent_packet_number_ = 0;
  std::deque<PacketNumber> skipped_packets_;
  int64_t num_non_retransmittable_packets_ = 0;
  PacketNumber largest_acked_ = 0;
  PacketNumber largest_received_packet_with_ack_ = 0;
  SentPacketHistory history_;
  wire::StreamFramePool* frame_pool_ = nullptr;
  wire::FrameListPool* frame_lists_ = nullptr;
  size_t retransmittable_in_history_ = 0;
  StopWaitingManager stop_waiting_;
  std::deque<Packet> retransmission_queue_;
  // The number rule's threshold (raised by reordering the path showed) and the packets it lost
  // lately, each with the largest acknowledged number at the time.
  static constexpr size_t kNumberLossesKept = 64;
  uint64_t reordering_threshold_ = congestion::kLossReorderingThreshold;
  std::deque<std::pair<PacketNumber, PacketNumber>> number_losses_;
  std::deque<Packet> reinject_;
  int64_t latest_reinject_ = 0;
  bool disable_reinject_ = false;
  ByteCount bytes_in_flight_ = 0;
  bool disable_congestion_ = false;
  std::shared_ptr<congestion::SendAlgorithm> congestion_;
  // Updated here as well as read; the caller's object must outlive the handler.
  congestion::RTTStats* rtt_;
  RTOCallback on_rto_;
  uint32_t rto_count_ = 0;
  uint32_t tlp_count_ = 0;
  TimePoint loss_time_{};
  TimePoint last_sent_time_{};
  TimePoint last_datagram_sent_time_{};
  TimePoint last_retransmittable_packet_sent_time_{};
  TimePoint alarm_{};
  TimePoint last_loss_alarm_{};
  TimePoint last_tlp_alarm_{};
  TimePoint last_ack_time_{};
  bool enter_rto_ = false;
  SentStatistics stats_;
  uint64_t latest_send_ = 0, latest_loss_ = 0;
  uint64_t congestion_limits_ = 0;
  uint64_t invariant_violations_ = 0;

  // Scratch lists reused by every ACK.
  std::vector<PacketNumber> numbers_;
  std::vector<PacketNumber> lost_numbers_;
  std::vector<protocol::Packet> acked_summaries_;
  std::vector<protocol::Packet> lost_summaries_;
};

}  // namespace

common::Duration TailLossProbeTimeout(common::Duration srtt, size_t outstanding) {
  // An srtt of 40 ms gives 110 ms from the first term, one of 200 ms gives 400 ms from the second;
  // the two meet at 100 ms.
  if (outstanding >= 2) return std::max<Duration>(srtt * 3 / 2 + 50ms, 2 * srtt);
  return std::max<Duration>(2 * srtt, 10ms);
}

common::Duration RetransmissionTimeout(common::Duration retransmission_delay, uint32_t rto_count) {
  Duration rto = retransmission_delay;
  // A zero delay is replaced by 500 ms, giving 500, 1000 and then 2000 ms for counts of 0, 1 and 2
  // or more.
  if (rto == Duration::zero()) rto = 500ms;
  if (rto > 50ms && rto <= 100ms) rto = 100ms;
  rto *= rto_count <= 1 ? (Duration::rep(1) << rto_count) : 4;
  return std::min<Duration>(rto, 60s);
}

std::unique_ptr<SentPacketHandler> NewSentPacketHandlerWithController(
    congestion::RTTStats& rtt, std::shared_ptr<congestion::SendAlgorithm> controller, bool disable_congestion,
    RTOCallback on_rto, size_t max_tracked_packets) {
  return std::make_unique<SentPacketHandlerImpl>(rtt, std::move(controller), disable_congestion, std::move(on_rto),
                                                 max_tracked_packets);
}

common::Result<void> ReceivedAckOnPath(SentPacketHandler* handler, const wire::AckFrame& ack, PacketNumber carrier,
                                       common::TimePoint now) {
  // Lets a caller pass on a failed path lookup as null, which becomes an ACK error that names the
  // path.
  if (handler == nullptr) {
    return qerr::Fail(qerr::InvalidAckData, fmt::format("Received ACK for unknown path {}", ack.PathID));
  }
  return handler->ReceivedAck(ack, carrier, now);
}

std::unique_ptr<SentPacketHandler> NewSentPacketHandler(congestion::RTTStats& rtt,
                                                        std::shared_ptr<congestion::SendAlgorithm> olia,
                                                        std::string_view name, double outer_gain,
                                                        RTOCallback on_rto, common::RandomSource& random,
                                                        size_t max_tracked_packets) {
  // Even with "none" there is a controller, and it still hears of events; only the window check
  // and the reset on migration are switched off. The name has this effect for a passed-in olia
  // too.
  const bool disable_congestion = name == "none";
  std::shared_ptr<congestion::SendAlgorithm> controller =
      olia != nullptr ? std::move(olia)
                      : congestion::NewController(congestion::ControllerKindForPath(name),
                                                  {.rtt_stats = &rtt, .random = &random, .outer_gain = outer_gain});
  return NewSentPacketHandlerWithController(rtt, std::move(controller), disable_congestion, std::move(on_rto),
                                            max_tracked_packets);
}

}  // namespace rodudo::ackhandler
