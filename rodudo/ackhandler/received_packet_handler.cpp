/*
 * Records which packet numbers arrived on a path and decides when to acknowledge them. A packet
 * goes through the counters into the ranges of ReceivedPacketHistory and then either queues an ACK
 * at once or arms a delay alarm. Building the ACK frame reads the ranges, resets the due state and
 * keeps the frame as last_ack_. That frame steers the next decisions, since filling a gap it
 * reported or opening a new one above it speeds up the next ACK.
 */
#include "rodudo/ackhandler/received_packet_handler.h"

#include <algorithm>
#include <chrono>

#include "rodudo/internal/wire/path_frames.h"

namespace rodudo::ackhandler {

using namespace std::chrono_literals;
using utils::PacketInterval;
using utils::PacketIntervalElement;

bool ReceivedPacketHistory::ReceivedPacket(PacketNumber p) {
  const bool is_new = Add(p);
  // Trimming runs after the insert, so a new p that forms the lowest range of a full list is
  // dropped at once, yet the result is still true.
  while (ranges_.Len() > kMaxReceivedRanges) {
    ++outstanding_cnt_;
    ranges_.Remove(ranges_.Front());
  }
  return is_new;
}

bool ReceivedPacketHistory::Add(PacketNumber p) {
  if (ranges_.Len() == 0) {
    ranges_.PushBack({p, p});
    return true;
  }
  // Walks down from the highest range. With [1,3] and [5,7], p = 4 lowers the start of [5,7] to 4,
  // then meets the end 3 of [1,3], and both become [1,7].
  for (PacketIntervalElement* el = ranges_.Back(); el != nullptr; el = el->Prev()) {
    PacketInterval& r = el->Value;
    if (p >= r.Start && p <= r.End) return false;
    // No merge upwards is needed here: had the next higher range started at p + 1, the previous
    // round would have taken p. The UINT64_MAX test keeps End + 1 from wrapping to 0.
    if (r.End != UINT64_MAX && p == r.End + 1) {
      r.End = p;
      return true;
    }
    if (r.Start != 0 && p == r.Start - 1) {
      r.Start = p;
      PacketIntervalElement* lower = el->Prev();
      if (lower != nullptr && p != 0 && lower->Value.End == p - 1) {
        lower->Value.End = r.End;
        ranges_.Remove(el);
      }
      return true;
    }
    if (p > r.End) {
      ranges_.InsertAfter({p, p}, el);
      return true;
    }
  }
  ranges_.PushFront({p, p});
  return true;
}

void ReceivedPacketHistory::DeleteUpTo(PacketNumber p) {
  PacketIntervalElement* el = ranges_.Front();
  while (el != nullptr) {
    // Taken before Remove, so that the walk does not depend on el afterwards. With [1,3] and
    // [5,9], p = 6 removes the first range and cuts the second to [7,9].
    PacketIntervalElement* next = el->Next();
    if (el->Value.End <= p) {
      ranges_.Remove(el);
    } else if (el->Value.Start <= p) {
      el->Value.Start = p + 1;
      return;
    } else {
      return;
    }
    el = next;
  }
}

std::vector<wire::AckRange> ReceivedPacketHistory::GetAckRanges() const {
  std::vector<wire::AckRange> out;
  out.reserve(ranges_.Len());
  for (const PacketIntervalElement* el = ranges_.Back(); el != nullptr; el = el->Prev()) {
    out.push_back({el->Value.Start, el->Value.End});
  }
  return out;
}

wire::AckRange ReceivedPacketHistory::GetHighestAckRange() const {
  const PacketIntervalElement* el = ranges_.Back();
  if (el == nullptr) return {0, 0};
  return {el->Value.Start, el->Value.End};
}

namespace {

class ReceivedPacketHandlerImpl final : public ReceivedPacketHandler {
 public:
  explicit ReceivedPacketHandlerImpl(const congestion::RTTStats& rtt) : rtt_(&rtt) {}

  std::shared_ptr<wire::AckFrame> GetAckFrame(common::TimePoint now) override {
    if (!ack_queued_ && (common::IsZero(ack_alarm_) || ack_alarm_ > now)) return nullptr;
    if (history_.Ranges().Len() == 0) return nullptr;  // the due state stays
    auto frame = std::make_shared<wire::AckFrame>();
    frame->LargestAcked = largest_observed_;
    frame->LowestAcked = history_.Ranges().Front()->Value.Start;
    frame->PacketReceivedTime = largest_observed_received_time_;
    if (history_.Ranges().Len() > 1) frame->AckRanges = history_.GetAckRanges();
    // Shared with the caller, not copied: IsMissing and MaybeQueueAck read this same object later,
    // so changing the returned frame changes their answers.
    last_ack_ = frame;
    ack_alarm_ = {};
    ack_queued_ = false;
    retransmittable_since_last_ack_ = 0;
    return frame;
  }

  common::TimePoint GetAlarmTimeout() const override { return ack_alarm_; }

  std::shared_ptr<wire::ClosePathFrame> GetClosePathFrame() const override {
    if (history_.Ranges().Len() == 0) return nullptr;
    auto frame = std::make_shared<wire::ClosePathFrame>();
    frame->LargestAcked = largest_observed_;
    frame->LowestAcked = history_.Ranges().Front()->Value.Start;
    if (history_.Ranges().Len() > 1) frame->AckRanges = history_.GetAckRanges();
    return frame;
  }

  DebugReceiveStats GetDebugStatistics() const override {
    return {int64_t(history_.Ranges().Len()), history_.OutstandingCnt(), lower_limit_,
            largest_observed_};
  }

  ReceiveStatistics GetStatistics() const override { return stats_; }

  void ReceivedDatagramPacket(ByteCount size, uint16_t kind) override {
    stats_.packets += 1;
    stats_.traffics += size;
    if (kind == kKindDatagram) {
      stats_.datagram_packets += 1;
      stats_.datagram_traffics += size;
    }
  }

  common::Result<void> ReceivedPacket(PacketNumber p, ByteCount size, bool should_ack, uint16_t kind,
                                      common::TimePoint now) override {
    if (p == 0) return common::Fail(kErrInvalidPacketNumber);
    Count(size, kind);
    const bool was_missing = IsMissing(p);
    if (p > largest_observed_) {
      largest_observed_ = p;
      largest_observed_received_time_ = now;
    }
    if (p <= lower_limit_) return {};
    history_.ReceivedPacket(p);
    MaybeQueueAck(p, now, should_ack, was_missing);
    return {};
  }

  void SetLowerLimit(PacketNumber p) override {
    // The stored limit keeps late copies of forgotten numbers out, because ReceivedPacket stops at
    // it before touching the history.
    lower_limit_ = p;
    history_.DeleteUpTo(p);
  }

 private:
  void Count(ByteCount size, uint16_t kind) {
    stats_.packets += 1;
    stats_.traffics += size;
    if (kind == kKindStream) {
      stats_.stream_packets += 1;
      stats_.stream_traffics += size;
    } else if (kind == kKindDatagram) {
      stats_.datagram_packets += 1;
      stats_.datagram_traffics += size;
    }
  }

  // Whether the last ACK sent reported p as missing.
  bool IsMissing(PacketNumber p) const {
    // If the last ACK held [1,3] and [5,8], 4 was missing, while 9 lies above LargestAcked and was
    // not reported on at all.
    if (last_ack_ == nullptr || p < lower_limit_) return false;
    return p < last_ack_->LargestAcked && !last_ack_->AcksPacket(p);
  }

  common::Duration FractionOfMinRtt(double fraction) const {
    const double ns = fraction * double(rtt_->MinRTT().count());
    return common::Duration(int64_t(ns));
  }

  void MaybeQueueAck(PacketNumber p, common::TimePoint now, bool should_ack, bool was_missing) {
    if (last_ack_ == nullptr) {
      ack_queued_ = true;
      return;
    }
    if (was_missing) ack_queued_ = true;
    if (!ack_queued_ && should_ack) {
      ++retransmittable_since_last_ack_;
      // Up to number 100, the second packet that wants an ACK queues it, or 25 ms pass. Above 100
      // it takes ten packets or a quarter of MinRTT, at most 25 ms, so a MinRTT of 40 ms gives 10
      // ms. An alarm already running is not moved later.
      if (p > 100) {
        if (retransmittable_since_last_ack_ >= 10) {
          ack_queued_ = true;
        } else if (common::IsZero(ack_alarm_)) {
          ack_alarm_ = now + std::min<common::Duration>(25ms, FractionOfMinRtt(0.25));
        }
      } else {
        if (retransmittable_since_last_ack_ >= 2) {
          ack_queued_ = true;
        } else if (common::IsZero(ack_alarm_)) {
          ack_alarm_ = now + common::Duration(25ms);
        }
      }
      const wire::AckRange h = history_.GetHighestAckRange();
      // A short top range at or above the last acknowledged number points to a fresh gap. After an
      // ACK up to 20, packet 22 without 21 gives [22,22], and the alarm is brought forward to an
      // eighth of MinRTT from now. Once the range is longer than four packets this stops.
      if (h.First >= last_ack_->LargestAcked && h.Last - h.First + 1 <= 4) {
        const common::TimePoint t = now + FractionOfMinRtt(0.125);
        if (common::IsZero(ack_alarm_) || ack_alarm_ > t) ack_alarm_ = t;
      }
    }
    if (ack_queued_) ack_alarm_ = {};
  }

  const congestion::RTTStats* rtt_;
  PacketNumber largest_observed_ = 0;
  PacketNumber lower_limit_ = 0;
  common::TimePoint largest_observed_received_time_{};
  ReceivedPacketHistory history_;
  int64_t retransmittable_since_last_ack_ = 0;
  bool ack_queued_ = false;
  common::TimePoint ack_alarm_{};
  std::shared_ptr<wire::AckFrame> last_ack_;
  ReceiveStatistics stats_;
};

}  // namespace

std::unique_ptr<ReceivedPacketHandler> NewReceivedPacketHandler(const congestion::RTTStats& rtt) {
  return std::make_unique<ReceivedPacketHandlerImpl>(rtt);
}

}  // namespace rodudo::ackhandler
