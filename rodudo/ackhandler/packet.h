// The sent-packet record of loss recovery, the frame rules that classify packets, the list that
// holds outstanding packets, and the STOP_WAITING bookkeeping.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/wire/frame.h"

namespace rodudo::ackhandler {

using protocol::ByteCount;
using protocol::PacketNumber;

// Bits of Packet::PacketFlags.
inline constexpr uint8_t kFlagTracked = 1;        // tracked for acknowledgement
inline constexpr uint8_t kFlagRetransmitOwn = 2;  // when lost, resent on its own path

struct Packet {
  protocol::PacketNumber PacketNumber = 0;
  protocol::PacketType PacketType = 0;
  // Reduced to the retransmittable frames when the handler records the packet.
  std::vector<wire::Frame> Frames;
  protocol::ByteCount Length = 0;  // bytes of the sealed packet
  protocol::EncryptionLevel EncryptionLevel = protocol::EncryptionUnspecified;
  common::TimePoint SendTime{};  // set when recorded
  uint8_t PacketFlags = 0;

  // The frames without ACK, STOP_WAITING and PING, in order.
  std::vector<wire::Frame> GetFramesForRetransmission() const;
  // The first STREAM, ADD_ADDRESS, RST_STREAM, GOAWAY, PATHS, BLOCKED or WINDOW_UPDATE frame
  // answers true, the first DATAGRAM_FLOW frame answers with bit 1 of PacketFlags; other frames
  // are passed over; false at the end.
  bool IsRetransmittable() const;
  // The summary handed to the congestion controllers.
  protocol::Packet ToPacket() const { return {PacketNumber, PacketType, Length, SendTime}; }
};

// Frame rules.
// False for ACK, STOP_WAITING, PING and DATAGRAM_FLOW without AckPresent.
bool IsFrameRetransmittable(const wire::Frame& f);
// False for ACK, PING, WINDOW_UPDATE and DATAGRAM_FLOW without AckPresent.
bool ShouldUpdateLastSentTime(const wire::Frame& f);
// The retransmittable frames in order, and whether any input frame updates the send time.
std::pair<std::vector<wire::Frame>, bool> StripNonRetransmittableFrames(std::vector<wire::Frame> frames);
bool HasRetransmittableFrames(const std::vector<wire::Frame>& frames);
// Looks at the first frame: false for DATAGRAM_FLOW without AckPresent and for a PING that is not
// a reply; true otherwise (also for no frame).
bool ShouldUpdateRcvTime(const std::vector<wire::Frame>& frames);
// Looks at the first frame: STREAM (true, 0); DATAGRAM_FLOW (AckPresent, 1); PING (false, 255);
// anything else or nothing (true, 255).
std::pair<bool, uint16_t> ShouldTrackFrame(const std::vector<wire::Frame>& frames);
// Whether the first frame is STREAM, or DATAGRAM_FLOW.
bool FirstFrameIsStream(const std::vector<wire::Frame>& frames);
bool FirstFrameIsDatagram(const std::vector<wire::Frame>& frames);

// Reduces `frames` to the retransmittable ones in place (no allocation); returns whether any
// input frame updates the send time.
bool KeepRetransmittableFrames(std::vector<wire::Frame>& frames);

// The outstanding packets of a path, owned by value and ordered by packet number. Packets are
// appended in ascending number order; one is found by binary search and taken out from anywhere.
// A packet taken out leaves a hole that is reclaimed once it reaches either end (or when holes
// outnumber packets), so appending, finding and taking out cost O(log n) amortized and nothing
// is allocated per packet beyond the container's blocks.
class SentPacketHistory {
 public:
  // Appends `p`; its number must be above every number held.
  void Push(Packet p);
  size_t Len() const { return live_; }
  bool Empty() const { return live_ == 0; }
  // Slots in use, holes included (at most 2 x Len() + 64 after any Take).
  size_t SlotCount() const { return slots_.size(); }
  // The packet with the lowest / highest number, or nullptr.
  const Packet* Front() const;
  const Packet* Back() const;
  // The packet numbered `pn`, or nullptr.
  const Packet* Find(PacketNumber pn) const;
  // Takes the packet numbered `pn` out; it must be held.
  Packet Take(PacketNumber pn);
  void Clear();

  // Calls `f(const Packet&)` for each packet numbered `from` or above, ascending, while it returns
  // true. `f` must not change the history.
  template <class F>
  void VisitFrom(PacketNumber from, F&& f) const {
    for (size_t i = LowerBound(from); i < slots_.size(); ++i) {
      if (slots_[i].live && !f(static_cast<const Packet&>(slots_[i].packet))) return;
    }
  }
  template <class F>
  void Visit(F&& f) const {
    VisitFrom(0, std::forward<F>(f));
  }

 private:
  struct Slot {
    Packet packet;
    bool live = true;
  };
  size_t LowerBound(PacketNumber pn) const;
  void Reclaim();

  std::deque<Slot> slots_;
  size_t live_ = 0;
};

// Least-unacked bookkeeping for STOP_WAITING frames.
class StopWaitingManager {
 public:
  // A new frame when the least unacked number moved since the last one; otherwise, with force,
  // the last frame again (made now when there was none); otherwise nullptr.
  std::shared_ptr<wire::StopWaitingFrame> GetStopWaitingFrame(bool force);
  void ReceivedAck(PacketNumber largest_acked) {
    if (largest_acked >= next_least_unacked_) next_least_unacked_ = largest_acked + 1;
  }
  void QueuedRetransmissionForPacketNumber(PacketNumber p) {
    if (p >= next_least_unacked_) next_least_unacked_ = p + 1;
  }
  PacketNumber NextLeastUnacked() const { return next_least_unacked_; }
  PacketNumber LargestLeastUnackedSent() const { return largest_least_unacked_sent_; }

 private:
  PacketNumber largest_least_unacked_sent_ = 0;
  PacketNumber next_least_unacked_ = 0;
  std::shared_ptr<wire::StopWaitingFrame> last_stop_waiting_frame_;
};

}  // namespace rodudo::ackhandler
