#include "rodudo/ackhandler/sent_packet_handler.h"

#include <fmt/format.h>

#include <algorithm>

#include "rodudo/congestion/bbr2_sender.h"
#include "rodudo/congestion/bbr_sender.h"
#include "rodudo/congestion/cubic_sender.h"
#include "rodudo/congestion/forget_packets.h"
#include "rodudo/internal/utils/debug_log.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::ackhandler {

namespace {

using namespace std::chrono_literals;
using common::Duration;
using common::TimePoint;

constexpr ByteCount kPacketOverheadBytes = 28;

class sentPacketHandler final : public SentPacketHandler {
 public:
  sentPacketHandler(std::shared_ptr<congestion::RTTStats> rtt, const ControllerFactory& factory,
                    bool disable_congestion, RTOCallback on_rto, const common::Clock& clock,
                    size_t max_tracked_packets)
      : max_tracked_packets_(max_tracked_packets),
        disable_congestion_(disable_congestion),
        rtt_(std::move(rtt)),
        on_rto_(std::move(on_rto)),
        clock_(&clock) {
    congestion_ = factory([this] { return bytes_in_flight_; });
    event_ = congestion::AsCongestionEvent(*congestion_);
    forget_ = dynamic_cast<congestion::ForgetPackets*>(congestion_.get());
  }

  // ---- sending ----

  common::Result<void> SentPacket(Packet& packet) override {
    if (packet.PacketNumber <= last_sent_packet_number_) return common::Fail(kErrAlreadySent);
    if (retransmission_queue_.size() + history_.Len() + 1 > max_tracked_packets_) {
      return common::Fail(kErrTooManyOutstanding);
    }
    UpdateLossDetectionAlarm();
    // Numbers between the last recorded packet and this one were never recorded.
    PacketNumber first_skipped = last_sent_packet_number_ + 1;
    if (packet.PacketNumber - first_skipped > kMaxSkippedPackets) {
      first_skipped = packet.PacketNumber - kMaxSkippedPackets;
    }
    for (PacketNumber p = first_skipped; p < packet.PacketNumber; ++p) {
      skipped_packets_.push_back(p);
      if (skipped_packets_.size() > kMaxSkippedPackets) skipped_packets_.pop_front();
    }
    last_sent_packet_number_ = packet.PacketNumber;

    const TimePoint now = clock_->Now();
    CountSent(packet);
    latest_send_ += 1;

    auto [frames, update_time] = StripNonRetransmittableFrames(std::move(packet.Frames));
    packet.Frames = std::move(frames);
    if (update_time) {
      last_sent_time_ = now;
      last_retransmittable_packet_sent_time_ = now;
    }
    const bool recorded = !packet.Frames.empty();
    if (recorded) {
      packet.SendTime = now;
      bytes_in_flight_ += packet.Length;
      PacketElement* e = history_.PushBack(packet);
      if (e->Value().IsRetransmittable()) ++retransmittable_in_history_;
      num_non_retransmittable_packets_ = 0;
    } else {
      ++num_non_retransmittable_packets_;
    }
    (void)congestion_->OnPacketSent(now, bytes_in_flight_, packet.PacketNumber, packet.Length, recorded);
    return {};
  }

  common::Result<void> SentDatagramPacket(Packet& packet) override {
    if ((packet.PacketFlags & kFlagTracked) != 0) {
      last_datagram_sent_time_ = clock_->Now();
      return SentPacket(packet);
    }
    stats_.packets += 1;
    stats_.traffics += packet.Length + kPacketOverheadBytes;
    if (FirstFrameIsDatagram(packet.Frames)) {
      stats_.datagram_packets += 1;
      stats_.datagram_traffics += packet.Length + kPacketOverheadBytes;
    }
    for (const auto& f : packet.Frames) {
      if (ShouldUpdateLastSentTime(f)) {
        last_sent_time_ = clock_->Now();
        break;
      }
    }
    return {};
  }

  bool SendingAllowed(bool redundant, int64_t limit) override {
    const bool limited =
        !disable_congestion_ && !redundant && bytes_in_flight_ > congestion_->GetCongestionWindow();
    const int64_t tracked = int64_t(retransmission_queue_.size() + history_.Len());
    if (limited) {
      ++congestion_limits_;
      utils::Debugf2("Congestion limited: bytes in flight {}, window {}, tracked packets {} (retrans {})",
                     bytes_in_flight_, congestion_->GetCongestionWindow(), tracked,
                     retransmission_queue_.size());
    }
    return tracked < limit && (!limited || !retransmission_queue_.empty());
  }

  bool HasTooManyOutstanding(int64_t limit) const override {
    return int64_t(retransmission_queue_.size() + history_.Len()) >= limit;
  }
  bool ShouldSendRetransmittablePacket() const override { return num_non_retransmittable_packets_ >= 19; }
  TimePoint TimeUntilSend() const override { return congestion_->TimeUntilSend(bytes_in_flight_); }
  bool HasPacingBudget() const override { return congestion_->HasPacingBudget(); }
  std::shared_ptr<wire::StopWaitingFrame> GetStopWaitingFrame(bool force) override {
    return stop_waiting_.GetStopWaitingFrame(force);
  }
  PacketNumber GetLeastUnacked() const override {
    if (history_.Len() > 0) return history_.Front()->Value().PacketNumber;
    return largest_acked_ + 1;
  }

  // ---- acknowledgements ----

  common::Result<void> ReceivedAck(const wire::AckFrame& ack, PacketNumber carrier,
                                   TimePoint rcv_time) override {
    if (ack.LargestAcked > last_sent_packet_number_) {
      return qerr::Fail(qerr::InvalidAckData, fmt::format("Received ACK {} more than sent packet number {}",
                                                          ack.LargestAcked, last_sent_packet_number_));
    }
    if (carrier <= largest_received_packet_with_ack_) return common::Fail(kErrDuplicateAck);
    largest_received_packet_with_ack_ = carrier;
    if (ack.LargestAcked <= LargestInOrderAcked()) return {};
    largest_acked_ = ack.LargestAcked;
    if (auto r = CheckSkipped(ack.LowestAcked, ack.LargestAcked, ack.AckRanges); !r) return r;

    const TimePoint now = clock_->Now();
    // RTT of the largest acknowledged packet.
    for (PacketElement* e = history_.Front(); e != nullptr; e = e->Next()) {
      const PacketNumber pn = e->Value().PacketNumber;
      if (pn == largest_acked_) {
        rtt_->UpdateRTT(rcv_time - e->Value().SendTime, ack.DelayTime, now);
        congestion_->MaybeExitSlowStart();
      }
      if (pn >= largest_acked_) break;
    }

    acked_.clear();
    if (auto r = DetermineNewlyAcked(ack.LowestAcked, ack.LargestAcked, ack.AckRanges, ""); !r) return r;

    const ByteCount prior_in_flight = bytes_in_flight_;
    acked_summaries_.clear();
    for (PacketElement* e : acked_) {
      const Packet& p = e->Value();
      if (p.PacketNumber != largest_acked_) {
        rtt_->UpdateRTT(rcv_time - p.SendTime, ack.DelayTime, now);
      }
      bytes_in_flight_ -= p.Length;
      rto_count_ = 0;
      tlp_count_ = 0;
      const PacketNumber pn = p.PacketNumber;
      const ByteCount len = p.Length;
      if (event_ != nullptr) acked_summaries_.push_back(p.ToPacket());
      RemoveFromHistory(e);
      if (event_ == nullptr) congestion_->OnPacketAcked(pn, len, bytes_in_flight_);
    }
    loss_time_ = {};
    last_ack_time_ = rcv_time;

    lost_summaries_.clear();
    DetectLost(rcv_time);
    if (event_ != nullptr) {
      event_->OnCongestionEvent(prior_in_flight, rcv_time, acked_summaries_, lost_summaries_);
    }
    UpdateLossDetectionAlarm();
    ForgetSkippedUpTo(LargestInOrderAcked());
    stop_waiting_.ReceivedAck(ack.LargestAcked);
    return {};
  }

  common::Result<void> ReceivedClosePath(const wire::ClosePathFrame& frame, PacketNumber carrier,
                                         TimePoint /*rcv_time*/) override {
    if (frame.LargestAcked > last_sent_packet_number_) {
      return qerr::Fail(qerr::InvalidAckData, kErrClosePathUnsent);
    }
    if (carrier <= largest_received_packet_with_ack_) return common::Fail(kErrDuplicateAck);
    largest_received_packet_with_ack_ = carrier;
    if (auto r = CheckSkipped(frame.LowestAcked, frame.LargestAcked, frame.AckRanges); !r) return r;
    acked_.clear();
    if (auto r = DetermineNewlyAcked(frame.LowestAcked, frame.LargestAcked, frame.AckRanges,
                                     " with ClosePath frame");
        !r) {
      return r;
    }
    for (PacketElement* e : acked_) {
      bytes_in_flight_ -= e->Value().Length;
      rto_count_ = 0;
      tlp_count_ = 0;
      const PacketNumber pn = e->Value().PacketNumber;
      const ByteCount len = e->Value().Length;
      RemoveFromHistory(e);
      if (event_ == nullptr) congestion_->OnPacketAcked(pn, len, bytes_in_flight_);
    }
    SetInflightAsLost();
    ForgetSkippedUpTo(LargestInOrderAcked());
    // A controller taking events heard of none of the acknowledged packets: its per-packet state
    // must not keep them.
    if (event_ != nullptr && forget_ != nullptr) forget_->ForgetPacketsBefore(last_sent_packet_number_ + 1);
    return {};
  }

  // ---- alarm ----

  TimePoint GetAlarmTimeout() const override { return alarm_; }

  bool OnAlarm() override {
    if (retransmittable_in_history_ == 0) {
      alarm_ = {};
      return false;
    }
    const TimePoint now = clock_->Now();
    bool result = false;
    if (!common::IsZero(loss_time_)) {
      lost_summaries_.clear();
      DetectLost(now);
      if (event_ != nullptr && !lost_summaries_.empty()) {
        event_->OnCongestionEvent(bytes_in_flight_, now, {}, lost_summaries_);
      }
      loss_time_ = {};
    } else if (tlp_count_ < 2) {
      QueueRTO(history_.Back(), now);
      ++tlp_count_;
    } else {
      if (on_rto_ && on_rto_(last_retransmittable_packet_sent_time_, rto_count_)) {
        while (history_.Len() > 0) QueueRTO(history_.Front(), now);
        congestion_->OnRetransmissionTimeout(true);
        rto_count_ = 0;
        tlp_count_ = 0;
        result = true;
      } else {
        QueueRTO(history_.Front(), now);
        if (history_.Len() > 0) QueueRTO(history_.Front(), now);
        congestion_->OnRetransmissionTimeout(true);
      }
      ++rto_count_;
    }
    UpdateLossDetectionAlarm();
    return result;
  }

  void DetectLostPackets() override {
    const TimePoint now = clock_->Now();
    lost_summaries_.clear();
    DetectLost(now);
    if (event_ != nullptr) event_->OnCongestionEvent(bytes_in_flight_, now, {}, lost_summaries_);
    UpdateLossDetectionAlarm();
  }

  // ---- queues ----

  std::shared_ptr<Packet> DequeuePacketForRetransmission() override {
    if (retransmission_queue_.empty()) return nullptr;
    std::shared_ptr<Packet> p = std::move(retransmission_queue_.front());
    retransmission_queue_.pop_front();
    stats_.retransmissions += 1;
    return p;
  }

  void DuplicatePacket(std::shared_ptr<Packet> packet) override {
    retransmission_queue_.push_back(std::move(packet));
  }

  void GarbageReinjectPackets() override {
    const TimePoint now = clock_->Now();
    // Entries are in loss order, which need not be send order: look at all of them.
    for (PacketElement* e = reinject_.Front(); e != nullptr;) {
      PacketElement* next = e->Next();
      if (now - e->Value().SendTime > kReinjectMaxAge) reinject_.Remove(e);
      e = next;
    }
  }

  void CleanReinjectPackets() override { reinject_.Init(); }
  void DisableReinject(bool disable) override { disable_reinject_ = disable; }
  void ResetLatestReinject() override { latest_reinject_ = 0; }

  InflightPackets GetInflightPackets() const override {
    InflightPackets out;
    out.retransmission_queue = int64_t(retransmission_queue_.size());
    out.history = int64_t(history_.Len());
    out.reinject = int64_t(reinject_.Len());
    out.packets.reserve(retransmission_queue_.size() + history_.Len() + reinject_.Len());
    for (const auto& p : retransmission_queue_) out.packets.push_back(p);
    for (const PacketElement* e = reinject_.Front(); e != nullptr; e = e->Next()) {
      out.packets.push_back(std::make_shared<Packet>(e->Value()));
    }
    for (const PacketElement* e = history_.Front(); e != nullptr; e = e->Next()) {
      out.packets.push_back(std::make_shared<Packet>(e->Value()));
    }
    return out;
  }

  void SetInflightAsLost() override {
    stats_.losses += history_.Len();
    if (utils::GetLogLevel() >= utils::LogLevel::kDebug1) {
      std::string numbers;
      for (const PacketElement* e = history_.Front(); e != nullptr; e = e->Next()) {
        numbers += numbers.empty() ? "" : " ";
        numbers += fmt::format("{:#x}", e->Value().PacketNumber);
      }
      utils::Debugf1("SetInflightAsLost, lostPackets:[{}]", numbers);
    }
    if (history_.Len() == 0) return;
    lost_summaries_.clear();
    while (history_.Len() > 0) ReportLost(history_.Front());
    if (event_ != nullptr) event_->OnCongestionEvent(bytes_in_flight_, clock_->Now(), {}, lost_summaries_);
  }

  void CleanInflightPackets() override {
    retransmission_queue_.clear();
    history_.Init();
    retransmittable_in_history_ = 0;
    bytes_in_flight_ = 0;
    tlp_count_ = 0;
    rto_count_ = 0;
    // The controller is not told of these packets; its per-packet state must not keep them.
    if (forget_ != nullptr) forget_->ForgetPacketsBefore(last_sent_packet_number_ + 1);
  }

  // ---- state ----

  ByteCount GetBytesInFlight() const override { return bytes_in_flight_; }
  PacketNumber GetLargestAcked() const override { return largest_acked_; }
  bool HasInflightPackets() const override { return history_.Len() > 0; }
  bool HasSentPackets() const override { return history_.Len() > 0 || latest_reinject_ > 0; }
  SentStatistics GetStatistics() const override { return stats_; }
  DebugSentPacket GetDebugStatistics() const override {
    DebugSentPacket d;
    d.Packets = stats_.packets;
    d.Traffics = stats_.traffics;
    d.DatagramPackets = stats_.datagram_packets;
    d.Retransmissions = stats_.retransmissions;
    d.Losses = stats_.losses;
    d.RtoCount = rto_count_;
    d.TlpCount = tlp_count_;
    d.BytesInFlight = bytes_in_flight_;
    d.CongestionLimits = congestion_limits_;
    d.CongestionWindows = congestion_->GetCongestionWindow();
    d.RetansQueueLen = int64_t(retransmission_queue_.size());
    d.HistoryPackets = int64_t(history_.Len());
    d.TrackedPackets = d.RetansQueueLen + d.HistoryPackets;
    d.ReinjectPackets = int64_t(reinject_.Len());
    d.LatestReinject = latest_reinject_;
    return d;
  }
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
  TimePoint GetLastAckTime() const override { return last_ack_time_; }

  ByteCount GetCongestionWindow() const override { return congestion_->GetCongestionWindow(); }
  congestion::Bandwidth GetBandwidthEstimate() const override { return congestion_->BandwidthEstimate(); }
  std::string GetCongestionInfo() const override { return congestion_->GetCongestionInfo(); }
  void FreeBandwidthSampler() override { congestion_->FreeBandwidthSampler(); }
  void SetFromConfig(const congestion::ConnectionOptions& options, protocol::Perspective perspective) override {
    congestion_->SetFromConfig(options, perspective);
  }
  void OnConnectionMigration() override {
    if (!disable_congestion_) congestion_->OnConnectionMigration();
  }
  congestion::SendAlgorithm& Congestion() override { return *congestion_; }

  std::vector<PacketNumber> HistoryPacketNumbers() const override {
    std::vector<PacketNumber> out;
    for (const PacketElement* e = history_.Front(); e != nullptr; e = e->Next()) {
      out.push_back(e->Value().PacketNumber);
    }
    return out;
  }
  std::vector<PacketNumber> SkippedPackets() const override {
    return {skipped_packets_.begin(), skipped_packets_.end()};
  }
  PacketNumber NextLeastUnacked() const override { return stop_waiting_.NextLeastUnacked(); }

 private:
  void CountSent(const Packet& packet) {
    const ByteCount bytes = packet.Length + kPacketOverheadBytes;
    stats_.packets += 1;
    stats_.traffics += bytes;
    if (FirstFrameIsStream(packet.Frames)) {
      stats_.stream_packets += 1;
      stats_.stream_traffics += bytes;
    } else if (FirstFrameIsDatagram(packet.Frames)) {
      stats_.datagram_packets += 1;
      stats_.datagram_traffics += bytes;
    }
  }

  PacketNumber LargestInOrderAcked() const {
    if (history_.Len() > 0) return history_.Front()->Value().PacketNumber - 1;
    return largest_acked_;
  }

  common::Result<void> CheckSkipped(PacketNumber lowest, PacketNumber largest,
                                    const std::vector<wire::AckRange>& ranges) const {
    for (PacketNumber p : skipped_packets_) {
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
      if (skipped_packets_[i] <= p) drop = i + 1;
    }
    skipped_packets_.erase(skipped_packets_.begin(), skipped_packets_.begin() + drop);
  }

  // Fills acked_ with the history packets the frame acknowledges. Ranges go from the highest
  // down; they must be consistent (the parsers validate them).
  common::Result<void> DetermineNewlyAcked(PacketNumber lowest, PacketNumber largest,
                                           const std::vector<wire::AckRange>& ranges,
                                           std::string_view what) {
    size_t index = ranges.size();  // one past the current range; walks to the front (higher)
    if (!ranges.empty()) index = ranges.size() - 1;
    for (PacketElement* e = history_.Front(); e != nullptr; e = e->Next()) {
      const PacketNumber pn = e->Value().PacketNumber;
      if (pn < lowest) continue;
      if (pn > largest) break;
      if (ranges.empty()) {
        acked_.push_back(e);
        continue;
      }
      while (pn > ranges[index].Last && index > 0) --index;
      const wire::AckRange& r = ranges[index];
      if (pn >= r.First) {
        if (pn > r.Last) {
          acked_.clear();
          return common::Fail(fmt::format(
              "BUG: ackhandler would have acked wrong packet {:#x}, while evaluating range {:#x} -> {:#x}{}", pn,
              r.First, r.Last, what));
        }
        acked_.push_back(e);
      }
    }
    return {};
  }

  // Loss detection at time t; the lost packets' summaries join lost_summaries_.
  void DetectLost(TimePoint t) {
    const Duration max_rtt = std::max(rtt_->LatestRTT(), rtt_->SmoothedRTT());
    Duration delay = Duration(int64_t(rtt_->TimeReorderingFraction() * double(max_rtt.count()))) +
                     4 * rtt_->MeanDeviation();
    if (delay > rtt_->MaxDelayUntilFailed()) delay = Duration(int64_t(1.25 * double(max_rtt.count())));
    if (delay < rtt_->MinDelayUntilLost()) delay = rtt_->MinDelayUntilLost();

    lost_.clear();
    for (PacketElement* e = history_.Front(); e != nullptr; e = e->Next()) {
      const Packet& p = e->Value();
      if (largest_acked_ != 0 && p.PacketNumber > largest_acked_ &&
          p.EncryptionLevel >= protocol::EncryptionForwardSecure && p.IsRetransmittable()) {
        break;
      }
      const Duration age = t - p.SendTime;
      if (age > delay) {
        lost_.push_back(e);
        stats_.losses += 1;
        latest_loss_ += 1;
      } else if (common::IsZero(loss_time_)) {
        loss_time_ = t + (delay - age);
      }
    }
    for (PacketElement* e : lost_) ReportLost(e);
  }

  // Takes a lost history packet out (retransmission or reinjection queue) and reports the loss.
  void ReportLost(PacketElement* e) {
    const protocol::Packet summary = e->Value().ToPacket();
    HandleLost(e);
    if (event_ != nullptr) {
      lost_summaries_.push_back(summary);
    } else {
      congestion_->OnPacketLost(summary.packet_number, summary.length, bytes_in_flight_);
    }
  }

  // Lost-packet disposition.
  void HandleLost(PacketElement* e) {
    Packet& p = e->Value();
    bytes_in_flight_ -= p.Length;
    if ((p.PacketFlags & kFlagRetransmitOwn) != 0) {
      retransmission_queue_.push_back(e->SharedValue());
      stop_waiting_.QueuedRetransmissionForPacketNumber(p.PacketNumber);
    } else if (!disable_reinject_) {
      latest_reinject_ += 1;
      if (reinject_.Len() >= kMaxReinjectPackets) reinject_.Remove(reinject_.Front());
      reinject_.PushBack(p);
    }
    RemoveFromHistory(e);
  }

  void RemoveFromHistory(PacketElement* e) {
    if (e->Value().IsRetransmittable()) --retransmittable_in_history_;
    history_.Remove(e);
  }

  // RTO treatment of a history packet.
  void QueueRTO(PacketElement* e, TimePoint now) {
    if (e == nullptr) return;
    utils::Debugf1("\tQueueing packet {:#x} for retransmission (RTO), {} outstanding",
                   e->Value().PacketNumber, history_.Len());
    lost_summaries_.clear();
    ReportLost(e);
    stats_.losses += 1;
    if (event_ != nullptr) event_->OnCongestionEvent(bytes_in_flight_, now, {}, lost_summaries_);
  }

  void UpdateLossDetectionAlarm() {
    if (retransmittable_in_history_ == 0) {
      loss_time_ = clock_->Now() + rtt_->MinDelayUntilLost();
      alarm_ = {};
      return;
    }
    if (!common::IsZero(loss_time_)) {
      alarm_ = loss_time_;
      last_loss_alarm_ = loss_time_;
      return;
    }
    if (rtt_->SmoothedRTT() != Duration::zero() && tlp_count_ < 2) {
      alarm_ = last_retransmittable_packet_sent_time_ + ComputeTLPTimeout();
      last_tlp_alarm_ = alarm_;
      enter_rto_ = true;
    } else if (enter_rto_) {
      alarm_ = last_retransmittable_packet_sent_time_ + std::max<Duration>(ComputeRTOTimeout(), 100ms);
      enter_rto_ = false;
    } else if (!common::IsZero(alarm_) && alarm_ <= clock_->Now()) {
      // An alarm that already fired is never kept: it would fire again at once, and every firing
      // would hand two more packets to retransmission without waiting. Back off from now.
      alarm_ = clock_->Now() + std::max<Duration>(ComputeRTOTimeout(), 100ms);
    }
  }

  Duration ComputeTLPTimeout() const {
    return TailLossProbeTimeout(congestion_->SmoothedRTT(), history_.Len());
  }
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
  PacketList history_;
  size_t retransmittable_in_history_ = 0;
  StopWaitingManager stop_waiting_;
  std::deque<std::shared_ptr<Packet>> retransmission_queue_;
  PacketList reinject_;
  int64_t latest_reinject_ = 0;
  bool disable_reinject_ = false;
  ByteCount bytes_in_flight_ = 0;
  bool disable_congestion_ = false;
  std::shared_ptr<congestion::SendAlgorithm> congestion_;
  congestion::CongestionEvent* event_ = nullptr;
  congestion::ForgetPackets* forget_ = nullptr;
  std::shared_ptr<congestion::RTTStats> rtt_;
  RTOCallback on_rto_;
  const common::Clock* clock_;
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

  // Scratch lists reused by every ACK.
  std::vector<PacketElement*> acked_;
  std::vector<PacketElement*> lost_;
  std::vector<protocol::Packet> acked_summaries_;
  std::vector<protocol::Packet> lost_summaries_;
};

}  // namespace

common::Duration TailLossProbeTimeout(common::Duration srtt, size_t outstanding) {
  if (outstanding >= 2) return std::max<Duration>(srtt * 3 / 2 + 50ms, 2 * srtt);
  return std::max<Duration>(2 * srtt, 10ms);
}

common::Duration RetransmissionTimeout(common::Duration retransmission_delay, uint32_t rto_count) {
  Duration rto = retransmission_delay;
  if (rto == Duration::zero()) rto = 500ms;
  if (rto > 50ms && rto <= 100ms) rto = 100ms;
  rto *= rto_count <= 1 ? (Duration::rep(1) << rto_count) : 4;
  return std::min<Duration>(rto, 60s);
}

std::unique_ptr<SentPacketHandler> NewSentPacketHandlerWithController(
    std::shared_ptr<congestion::RTTStats> rtt, const ControllerFactory& factory, bool disable_congestion,
    RTOCallback on_rto, const common::Clock& clock, size_t max_tracked_packets) {
  return std::make_unique<sentPacketHandler>(std::move(rtt), factory, disable_congestion, std::move(on_rto),
                                             clock, max_tracked_packets);
}

common::Result<void> ReceivedAckOnPath(SentPacketHandler* handler, const wire::AckFrame& ack, PacketNumber carrier,
                                       common::TimePoint rcv_time) {
  if (handler == nullptr) {
    return qerr::Fail(qerr::InvalidAckData, fmt::format("Received ACK for unknown path {}", ack.PathID));
  }
  return handler->ReceivedAck(ack, carrier, rcv_time);
}

std::unique_ptr<SentPacketHandler> NewSentPacketHandler(std::shared_ptr<congestion::RTTStats> rtt,
                                                        std::shared_ptr<congestion::SendAlgorithm> olia,
                                                        std::string_view name, double outer_gain,
                                                        RTOCallback on_rto, const common::Clock& clock,
                                                        common::RandomSource& random) {
  const bool disable_congestion = name == "none";
  ControllerFactory factory = [&](BytesInFlightFn bytes_in_flight) -> std::shared_ptr<congestion::SendAlgorithm> {
    if (olia != nullptr) return olia;
    if (name == "cubic") return congestion::NewCubicSender(clock, rtt, false, 128, 20000, outer_gain);
    if (name == "bbr2" || name == "bbr2-normal") {
      // BBRv2 ignores the outer gain.
      congestion::Bbr2Config config2;
      config2.initial_window = 186'880;
      config2.max_window = 29'200'000;
      config2.min_window = name == "bbr2" ? 5'840 : 2'920;
      config2.outer_gain = 1.0;
      return congestion::NewBBR2Sender(clock, rtt, config2, std::move(bytes_in_flight), random);
    }
    congestion::BbrConfig config;
    config.initial_window = 186'880;
    config.max_window = 29'200'000;
    config.outer_gain = outer_gain;
    if (name == "bbr-normal") {
      config.min_window = 2'920;
      config.window_gain = 2.0;
      config.probe_rtt_based_on_bdp = false;
    } else {
      config.min_window = 5'840;
      config.window_gain = 2.5;
      config.probe_rtt_based_on_bdp = true;
    }
    return congestion::NewBBRSender(clock, rtt, config, std::move(bytes_in_flight), random);
  };
  // The factory runs inside the constructor and reads `rtt`: pass a copy.
  return NewSentPacketHandlerWithController(rtt, factory, disable_congestion, std::move(on_rto), clock);
}

}  // namespace rodudo::ackhandler
