#include "rodudo/ackhandler/packet.h"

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
    if (k == Kind::kAck || k == Kind::kStopWaiting || k == Kind::kPing) continue;
    out.push_back(f);
  }
  return out;
}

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
    if (ShouldUpdateLastSentTime(f)) update = true;
    if (IsFrameRetransmittable(f)) out.push_back(std::move(f));
  }
  return {std::move(out), update};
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

// ---- PacketList ----

PacketElement* PacketElement::Next() const {
  if (list_ == nullptr || next_ == &list_->root_) return nullptr;
  return next_;
}

PacketElement* PacketElement::Prev() const {
  if (list_ == nullptr || prev_ == &list_->root_) return nullptr;
  return prev_;
}

void PacketList::Clear() {
  PacketElement* e = root_.next_;
  while (e != &root_) {
    PacketElement* next = e->next_;
    delete e;
    e = next;
  }
  Link();
}

PacketElement* PacketList::Insert(std::shared_ptr<Packet> v, PacketElement* at) {
  auto* e = new PacketElement(std::move(v));
  e->prev_ = at;
  e->next_ = at->next_;
  at->next_->prev_ = e;
  at->next_ = e;
  e->list_ = this;
  ++len_;
  return e;
}

void PacketList::Unlink(PacketElement* e) {
  e->prev_->next_ = e->next_;
  e->next_->prev_ = e->prev_;
  e->next_ = nullptr;
  e->prev_ = nullptr;
  e->list_ = nullptr;
  --len_;
}

void PacketList::Move(PacketElement* e, PacketElement* at) {
  if (e == at) return;
  e->prev_->next_ = e->next_;
  e->next_->prev_ = e->prev_;
  e->prev_ = at;
  e->next_ = at->next_;
  at->next_->prev_ = e;
  at->next_ = e;
}

PacketElement* PacketList::InsertBefore(const Packet& p, PacketElement* mark) {
  if (!Owns(mark)) return nullptr;
  return Insert(std::make_shared<Packet>(p), mark->prev_);
}

PacketElement* PacketList::InsertAfter(const Packet& p, PacketElement* mark) {
  if (!Owns(mark)) return nullptr;
  return Insert(std::make_shared<Packet>(p), mark);
}

std::shared_ptr<Packet> PacketList::Remove(PacketElement* e) {
  std::shared_ptr<Packet> v = e->value_;
  if (Owns(e)) {
    Unlink(e);
    delete e;
  }
  return v;
}

void PacketList::MoveToFront(PacketElement* e) {
  if (!Owns(e) || root_.next_ == e) return;
  Move(e, &root_);
}

void PacketList::MoveToBack(PacketElement* e) {
  if (!Owns(e) || root_.prev_ == e) return;
  Move(e, root_.prev_);
}

void PacketList::MoveBefore(PacketElement* e, PacketElement* mark) {
  if (e == mark || !Owns(e) || !Owns(mark)) return;
  Move(e, mark->prev_);
}

void PacketList::MoveAfter(PacketElement* e, PacketElement* mark) {
  if (e == mark || !Owns(e) || !Owns(mark)) return;
  Move(e, mark);
}

void PacketList::PushBackList(const PacketList& other) {
  size_t n = other.len_;
  for (const PacketElement* e = other.Front(); n > 0; --n, e = e->Next()) PushBack(e->Value());
}

void PacketList::PushFrontList(const PacketList& other) {
  size_t n = other.len_;
  for (const PacketElement* e = other.Back(); n > 0; --n, e = e->Prev()) PushFront(e->Value());
}

// ---- StopWaitingManager ----

std::shared_ptr<wire::StopWaitingFrame> StopWaitingManager::GetStopWaitingFrame(bool force) {
  if (next_least_unacked_ <= largest_least_unacked_sent_) {
    if (!force) return nullptr;
    if (last_stop_waiting_frame_ == nullptr) {
      last_stop_waiting_frame_ = std::make_shared<wire::StopWaitingFrame>();
      last_stop_waiting_frame_->LeastUnacked = next_least_unacked_;
    }
    return last_stop_waiting_frame_;
  }
  largest_least_unacked_sent_ = next_least_unacked_;
  last_stop_waiting_frame_ = std::make_shared<wire::StopWaitingFrame>();
  last_stop_waiting_frame_->LeastUnacked = next_least_unacked_;
  return last_stop_waiting_frame_;
}

}  // namespace rodudo::ackhandler
