/*
 * Classifies frames for loss recovery, keeps the outstanding packets in number order and decides
 * when a STOP_WAITING frame is due. The frame rules go through one visitor, Describe, which
 * reduces a frame to a kind and two details, so they differ only in how they treat the kinds. The
 * history is a sorted deque in which a packet taken from the middle leaves a dead slot; lookups
 * rest on that order, and Take ends by trimming and compacting the slots. STOP_WAITING state is
 * separate and is driven by a threshold that only rises.
 */
#include "rodudo/ackhandler/packet.h"

#include <cassert>
#include <variant>

namespace rodudo::ackhandler {

namespace {

// What loss recovery needs to know of a frame.
enum class Kind {
  kAck,
  kStopWaiting,
  kPing,
  kWindowUpdate,
  kDatagram,
  kStream,
  kRstStream,
  kGoaway,
  kBlocked,
  kAddAddress,
  kPaths,
  kConnectionClose,
  kClosePath,
  kPathInfo,
};

struct Info {
  Kind kind;
  bool ack_present = false;  // DATAGRAM_FLOW
  uint16_t ping_code = 0;    // PING
};

// Merges the lambdas into one visitor. There is no catch-all among them, so a frame type added to
// the variant does not compile until Describe can accept it.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

Info Describe(const wire::Frame& f) {
  return std::visit(
      Overloaded{
          [](const wire::AckFrame&) { return Info{Kind::kAck}; },
          [](const wire::StopWaitingFrame&) { return Info{Kind::kStopWaiting}; },
          [](const wire::PingFrame& p) { return Info{Kind::kPing, false, p.Code}; },
          [](const wire::WindowUpdateFrame&) { return Info{Kind::kWindowUpdate}; },
          [](const wire::DatagramFlowFrame& d) { return Info{Kind::kDatagram, d.AckPresent}; },
          [](const wire::StreamFrame&) { return Info{Kind::kStream}; },
          [](const wire::RstStreamFrame&) { return Info{Kind::kRstStream}; },
          [](const wire::GoawayFrame&) { return Info{Kind::kGoaway}; },
          [](const wire::BlockedFrame&) { return Info{Kind::kBlocked}; },
          [](const wire::AddAddressFrame&) { return Info{Kind::kAddAddress}; },
          [](const wire::PathsFrame&) { return Info{Kind::kPaths}; },
          [](const wire::ConnectionCloseFrame&) { return Info{Kind::kConnectionClose}; },
          [](const wire::ClosePathFrame&) { return Info{Kind::kClosePath}; },
          [](const wire::PathInfoFrame&) { return Info{Kind::kPathInfo}; },
      },
      f);
}

}  // namespace

std::vector<wire::Frame> Packet::GetFramesForRetransmission() const {
  std::vector<wire::Frame> out;
  for (const auto& f : Frames) {
    const Kind k = Describe(f).kind;
    // DATAGRAM_FLOW passes here whatever its AckPresent says, unlike in IsFrameRetransmittable.
    // The frames are copied, so the packet stays intact.
    if (k == Kind::kAck || k == Kind::kStopWaiting || k == Kind::kPing) continue;
    out.push_back(f);
  }
  return out;
}

// The first deciding frame ends the scan. With ACK, DATAGRAM_FLOW, STREAM and PacketFlags 1, the
// ACK is skipped and 1 & 2 gives false, so the STREAM is not looked at.
bool Packet::IsRetransmittable() const {
  for (const auto& f : Frames) {
    switch (Describe(f).kind) {
      case Kind::kStream:
      case Kind::kAddAddress:
      case Kind::kRstStream:
      case Kind::kGoaway:
      case Kind::kPaths:
      case Kind::kBlocked:
      case Kind::kWindowUpdate:
        return true;
      case Kind::kDatagram:
        return (PacketFlags & kFlagRetransmitOwn) != 0;
      default:
        break;
    }
  }
  return false;
}

bool IsFrameRetransmittable(const wire::Frame& f) {
  const Info i = Describe(f);
  switch (i.kind) {
    case Kind::kAck:
    case Kind::kStopWaiting:
    case Kind::kPing:
      return false;
    case Kind::kDatagram:
      return i.ack_present;
    default:
      return true;
  }
}

// Not the same set as IsFrameRetransmittable: STOP_WAITING counts here but is not resent, and
// WINDOW_UPDATE is the reverse. A list holding only STOP_WAITING therefore strips to no frames
// with the flag true.
bool ShouldUpdateLastSentTime(const wire::Frame& f) {
  const Info i = Describe(f);
  switch (i.kind) {
    case Kind::kAck:
    case Kind::kPing:
    case Kind::kWindowUpdate:
      return false;
    case Kind::kDatagram:
      return i.ack_present;
    default:
      return true;
  }
}

std::pair<std::vector<wire::Frame>, bool> StripNonRetransmittableFrames(std::vector<wire::Frame> frames) {
  std::vector<wire::Frame> out;
  out.reserve(frames.size());
  bool update = false;
  for (auto& f : frames) {
    // Both tests must read the frame before it is moved out.
    if (ShouldUpdateLastSentTime(f)) update = true;
    if (IsFrameRetransmittable(f)) out.push_back(std::move(f));
  }
  return {std::move(out), update};
}

bool KeepRetransmittableFrames(std::vector<wire::Frame>& frames) {
  bool update = false;
  // The flag is captured by reference because the algorithm may copy the predicate. Dropped frames
  // are tested too, so they can still set it.
  std::erase_if(frames, [&update](const wire::Frame& f) {
    if (ShouldUpdateLastSentTime(f)) update = true;
    return !IsFrameRetransmittable(f);
  });
  return update;
}

bool HasRetransmittableFrames(const std::vector<wire::Frame>& frames) {
  for (const auto& f : frames) {
    if (IsFrameRetransmittable(f)) return true;
  }
  return false;
}

bool ShouldUpdateRcvTime(const std::vector<wire::Frame>& frames) {
  if (frames.empty()) return true;
  const Info i = Describe(frames.front());
  if (i.kind == Kind::kDatagram) return i.ack_present;
  if (i.kind == Kind::kPing) return i.ping_code == wire::PingFrame::kProbeReply;
  return true;
}

std::pair<bool, uint16_t> ShouldTrackFrame(const std::vector<wire::Frame>& frames) {
  if (frames.empty()) return {true, 255};
  const Info i = Describe(frames.front());
  switch (i.kind) {
    case Kind::kStream:
      return {true, 0};
    case Kind::kDatagram:
      return {i.ack_present, 1};
    case Kind::kPing:
      return {false, 255};
    default:
      return {true, 255};
  }
}

bool FirstFrameIsStream(const std::vector<wire::Frame>& frames) {
  return !frames.empty() && Describe(frames.front()).kind == Kind::kStream;
}

bool FirstFrameIsDatagram(const std::vector<wire::Frame>& frames) {
  return !frames.empty() && Describe(frames.front()).kind == Kind::kDatagram;
}

// ---- SentPacketHistory ----

void SentPacketHistory::Push(Packet p) {
  // Comparing with the last slot is enough, as it holds the highest number. LowerBound depends on
  // this strict order.
  assert(slots_.empty() || slots_.back().packet.PacketNumber < p.PacketNumber);
  slots_.push_back(Slot{std::move(p), true});
  ++live_;
}

const Packet* SentPacketHistory::Front() const {
  return live_ == 0 ? nullptr : &slots_.front().packet;  // holes never stay at the ends
}

const Packet* SentPacketHistory::Back() const { return live_ == 0 ? nullptr : &slots_.back().packet; }

// Index of the first slot numbered pn or above, dead slots included, or the slot count when there
// is none. For numbers 3, 5, 9 and pn 6: mid 1 holds 5, so lo becomes 2; mid 2 holds 9, so hi
// becomes 2, and the result is 2.
size_t SentPacketHistory::LowerBound(PacketNumber pn) const {
  size_t lo = 0, hi = slots_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (slots_[mid].packet.PacketNumber < pn) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

const Packet* SentPacketHistory::Find(PacketNumber pn) const {
  const size_t i = LowerBound(pn);
  // The bounds test must come first. A dead slot still carries its number, so a match alone does
  // not mean the packet is held.
  if (i == slots_.size() || !slots_[i].live || slots_[i].packet.PacketNumber != pn) return nullptr;
  return &slots_[i].packet;
}

Packet SentPacketHistory::Take(PacketNumber pn) {
  const size_t i = LowerBound(pn);
  assert(i < slots_.size() && slots_[i].live && slots_[i].packet.PacketNumber == pn);
  Slot& slot = slots_[i];
  Packet out = std::move(slot.packet);
  // The hole keeps only the number, so binary search stays valid.
  slot.packet = Packet{.PacketNumber = pn};
  slot.live = false;
  --live_;
  // Must come last: it reads the live flag and count set above, and it may remove or shift the
  // slot, after which the reference is no longer valid.
  Reclaim();
  return out;
}

void SentPacketHistory::Reclaim() {
  while (!slots_.empty() && !slots_.front().live) slots_.pop_front();
  while (!slots_.empty() && !slots_.back().live) slots_.pop_back();
  // Bounds the holes left in the middle. With 10 live packets the sweep starts at 85 slots and
  // drops 75. The constant spares short histories frequent sweeps.
  if (slots_.size() > 2 * live_ + 64) {
    std::erase_if(slots_, [](const Slot& s) { return !s.live; });
  }
}

void SentPacketHistory::Clear() {
  slots_.clear();
  // Front and Back test this count, not the deque, so it must be reset together with it.
  live_ = 0;
}

// ---- StopWaitingManager ----

std::shared_ptr<wire::StopWaitingFrame> StopWaitingManager::GetStopWaitingFrame(bool force) {
  // Both numbers start at 0, so an unforced call returns nothing until one moves. After
  // ReceivedAck(7) the next value is 8: one call returns a frame with 8, and later unforced calls
  // return nullptr.
  if (next_least_unacked_ <= largest_least_unacked_sent_) {
    if (!force) return nullptr;
    // Reached only before the first advance. The largest sent value is left alone, so the next
    // rise still produces a new frame.
    if (last_stop_waiting_frame_ == nullptr) {
      last_stop_waiting_frame_ = std::make_shared<wire::StopWaitingFrame>();
      last_stop_waiting_frame_->LeastUnacked = next_least_unacked_;
    }
    return last_stop_waiting_frame_;
  }
  largest_least_unacked_sent_ = next_least_unacked_;
  // A fresh object, so frames handed out earlier keep their own value.
  last_stop_waiting_frame_ = std::make_shared<wire::StopWaitingFrame>();
  last_stop_waiting_frame_->LeastUnacked = next_least_unacked_;
  return last_stop_waiting_frame_;
}

}  // namespace rodudo::ackhandler
