// The sent-packet record of loss recovery, the frame rules that classify packets, the list that
// holds outstanding packets, and the STOP_WAITING bookkeeping.
#pragma once

#include <cstdint>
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

class PacketList;

// An element of a PacketList. The value is held by shared reference so that queues may keep it
// after the element was unlinked.
class PacketElement {
 public:
  PacketElement* Next() const;
  PacketElement* Prev() const;
  Packet& Value() { return *value_; }
  const Packet& Value() const { return *value_; }
  const std::shared_ptr<Packet>& SharedValue() const { return value_; }

 private:
  friend class PacketList;
  PacketElement() = default;
  explicit PacketElement(std::shared_ptr<Packet> v) : value_(std::move(v)) {}

  PacketElement* next_ = nullptr;
  PacketElement* prev_ = nullptr;
  PacketList* list_ = nullptr;
  std::shared_ptr<Packet> value_;
};

// A doubly linked list of packets with a sentinel. Every insertion copies the packet into a new
// element; elements keep their address while linked; Remove frees the element.
class PacketList {
 public:
  PacketList() { Link(); }
  ~PacketList() { Clear(); }
  PacketList(const PacketList&) = delete;
  PacketList& operator=(const PacketList&) = delete;

  PacketList& Init() {
    Clear();
    return *this;
  }
  size_t Len() const { return len_; }
  PacketElement* Front() const { return len_ == 0 ? nullptr : root_.next_; }
  PacketElement* Back() const { return len_ == 0 ? nullptr : root_.prev_; }

  PacketElement* PushFront(const Packet& p) { return Insert(std::make_shared<Packet>(p), &root_); }
  PacketElement* PushBack(const Packet& p) { return Insert(std::make_shared<Packet>(p), root_.prev_); }
  PacketElement* PushBack(Packet&& p) { return Insert(std::make_shared<Packet>(std::move(p)), root_.prev_); }
  PacketElement* InsertBefore(const Packet& p, PacketElement* mark);
  PacketElement* InsertAfter(const Packet& p, PacketElement* mark);
  // Unlinks and frees e when it is in this list; in any case returns its packet (shared).
  std::shared_ptr<Packet> Remove(PacketElement* e);
  void MoveToFront(PacketElement* e);
  void MoveToBack(PacketElement* e);
  void MoveBefore(PacketElement* e, PacketElement* mark);
  void MoveAfter(PacketElement* e, PacketElement* mark);
  void PushBackList(const PacketList& other);
  void PushFrontList(const PacketList& other);

 private:
  friend class PacketElement;
  bool Owns(const PacketElement* e) const { return e != nullptr && e->list_ == this; }
  void Link() {
    root_.next_ = &root_;
    root_.prev_ = &root_;
    len_ = 0;
  }
  void Clear();
  PacketElement* Insert(std::shared_ptr<Packet> v, PacketElement* at);
  void Unlink(PacketElement* e);
  void Move(PacketElement* e, PacketElement* at);

  PacketElement root_;
  size_t len_ = 0;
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
