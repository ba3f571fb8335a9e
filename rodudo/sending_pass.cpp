/*
 * Carries out one sending pass: it recovers lost packets, sends on the paths a policy selected and
 * acknowledges on the others. GetRetransmission comes first, and its result goes through
 * SendOnSelection to PthSendPacket, which queues control frames and lets PacketSending pack and
 * send them. The packer's control-frame queues are the shared state, so a frame has to be queued
 * before the pack call that should carry it. PassSends brackets the pass: built before it and
 * asked afterwards, it tells the idle paths that they had nothing to send.
 */
#include "rodudo/sending_pass.h"

#include "common/log.h"
#include "rodudo/internal/utils/debug_log.h"

namespace rodudo {

using protocol::PathID;

namespace {

// A vector for one call whose capacity outlives it: taken from a per-thread spare on entry and
// handed back (cleared) on exit, so the sending pass allocates no list per packet. A nested use
// finds the spare taken and starts with an empty vector of its own.
template <typename T>
class Scratch {
 public:
  Scratch() : v_(std::move(Spare())) { v_.clear(); }
  ~Scratch() {
    v_.clear();
    // A nested use has handed back its own vector by now; this one replaces it.
    Spare() = std::move(v_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::vector<T>& operator*() { return v_; }
  std::vector<T>* operator->() { return &v_; }

 private:
  static std::vector<T>& Spare() {
    thread_local std::vector<T> spare;
    return spare;
  }
  std::vector<T> v_;
};

// Takes a lost packet apart and hands each frame back to its source, so the data travels in new
// packets. Stream and datagram frames return to the session, while the remaining control frames
// stay with the path given.
void Requeue(SendingSession& session, PacketPacker& packer, const ackhandler::Packet& packet, PathID path) {
  for (wire::Frame& frame : packet.GetFramesForRetransmission()) {
    if (auto* s = std::get_if<wire::StreamFrame>(&frame)) {
      session.AddStreamFrameForRetransmission(std::move(*s));
    } else if (auto* d = std::get_if<wire::DatagramFlowFrame>(&frame)) {
      session.PushDatagramFrame(std::move(*d));
    } else if (std::holds_alternative<wire::PathsFrame>(frame)) {
      // The lost frame is not repeated; a new one is scheduled in its place.
      session.SchedulePathsFrame(path);
    } else if (auto* w = std::get_if<wire::WindowUpdateFrame>(&frame)) {
      // An update that a larger window has overtaken is dropped: with the window at 80000, a lost
      // 50000 goes and a lost 80000 is queued again.
      const auto window = session.GetReceiveWindow(w->StreamID);
      if (window && w->ByteOffset >= *window) packer.QueueControlFrame(*w, path);
    } else {
      packer.QueueControlFrame(std::move(frame), path);
    }
  }
}

}  // namespace

// Empties the retransmission queues of the healthy paths, starting over at the first path after
// each packet. It stops early at a handshake packet, which the caller must send before asking for
// more.
Retransmission GetRetransmission(SendingSession& session, PacketPacker& packer) {
  Retransmission out;
  for (;;) {
    std::optional<ackhandler::Packet> packet;
    SendingPath* from = nullptr;
    for (SendingPath* p : session.EnabledPaths()) {
      // Paths at state 60 or below keep their lost packets queued.
      if (p == nullptr || p->PotentiallyState() <= kPathPotentiallyFailed) continue;
      packet = p->DequeuePacketForRetransmission();
      if (packet) {
        from = p;
        break;
      }
    }
    if (!packet) return out;
    out.pending = true;
    out.lost_from = from;
    const auto level = packet->EncryptionLevel;
    // At these two levels the frames may go into any new packet, so the loop requeues them and
    // goes on.
    if (level == protocol::EncryptionForwardSecure || level == protocol::EncryptionDisabled) {
      if (utils::Debug()) {
        utils::Debugf("\tDequeueing retransmission of packet 0x{:x} from path {}", packet->PacketNumber, from->ID());
      }
      Requeue(session, packer, *packet, from->ID());
      continue;
    }
    // Handshake data is of no use once the handshake is complete. The packet is dropped, though
    // `pending` stays true.
    if (session.HandshakeComplete()) continue;
    LOG_INFO("\tCID {:x} Dequeueing handshake retransmission for packet 0x{:x} flags {:x} from path {}",
             session.ConnectionID(), packet->PacketNumber, packet->PacketFlags, from->ID());
    out.handshake = std::move(packet);
    return out;
  }
}

// Returns false when the packer had nothing to send; quota and window updates are then left alone.
common::Result<bool> PacketSending(SendingSession& session, PacketPacker& packer, Scheduler& scheduler,
                                   SendingPath& path, const std::vector<wire::WindowUpdateFrame>& window_updates) {
  auto packed = packer.PackPacket(path.PackerView());
  if (!packed) return common::Fail(packed.error());
  if (!packed->has_value()) return false;
  if (auto sent = session.SendPackedPacket(path, std::move(**packed)); !sent) return common::Fail(sent.error());
  // Queued after the packet has gone out, so these copies travel in a later one.
  for (const auto& w : window_updates) packer.QueueControlFrame(w, path.ID());
  scheduler.AddQuota(path.ID());
  return true;
}

common::Result<bool> PthSendPacket(SendingSession& session, PacketPacker& packer, Scheduler& scheduler,
                                   SendingPath& path, const std::vector<wire::WindowUpdateFrame>& window_updates,
                                   bool retransmission_pending, const std::optional<ackhandler::Packet>& handshake) {
  // A handshake packet is sent again with its own frames and encryption level. This branch adds no
  // quota and leaves the window updates out.
  if (retransmission_pending && handshake) {
    if (auto sw = path.GetStopWaitingFrame(true)) packer.QueueControlFrame(*sw, path.ID());
    auto packed = packer.PackHandshakeRetransmission(handshake->EncryptionLevel, handshake->Frames, path.PackerView());
    if (!packed) return common::Fail(packed.error());
    if (auto sent = session.SendPackedPacket(path, std::move(*packed)); !sent) return common::Fail(sent.error());
    return true;
  }
  const bool queued = session.HasFramesForRetransmission();
  std::optional<wire::AckFrame> ack = path.GetAckFrame();
  if (ack) {
    ack->PathID = path.ID();
    packer.QueueControlFrame(*ack, path.ID());
  }
  // A stop-waiting frame goes along only with an ack or with data being retransmitted.
  if (ack || queued) {
    if (auto sw = path.GetStopWaitingFrame(queued)) packer.QueueControlFrame(*sw, path.ID());
  }
  while (auto cp = session.PopClosePathFrame()) packer.QueueControlFrame(*cp, path.ID());
  while (auto pf = session.PopPathsFrame(path.ID())) packer.QueueControlFrame(*pf, path.ID());
  auto sent = PacketSending(session, packer, scheduler, path, window_updates);
  if (!sent) return common::Fail(sent.error());
  if (!*sent) {
    // No packet was built for this path, so acks and window updates still due go out on their own.
    if (auto r = AckRemainingPaths(session, packer, {}); !r) return common::Fail(r.error());
    return false;
  }
  return true;
}

// Sends one packet per selected path and reports whether any went out. The selection holds
// scheduler views, so IDs link them to the sending paths; an ID no longer enabled is skipped.
common::Result<bool> SendOnSelection(SendingSession& session, PacketPacker& packer, Scheduler& scheduler,
                                     const Selection& selection,
                                     const std::vector<wire::WindowUpdateFrame>& window_updates,
                                     const Retransmission& retransmission) {
  Scratch<PathID> ids;
  if (selection.path != nullptr) ids->push_back(selection.path->PathID());
  for (SchedulerPath* p : selection.paths) {
    if (p != nullptr && p->PotentiallyState() != kPathClosing) ids->push_back(p->PathID());
  }
  bool any = false;
  bool first = true;
  for (PathID id : *ids) {
    SendingPath* path = nullptr;
    for (SendingPath* p : session.EnabledPaths()) {
      if (p != nullptr && p->ID() == id) path = p;
    }
    if (path == nullptr) continue;
    static const std::vector<wire::WindowUpdateFrame> kNone;
    // Only the first path gets the window updates; a redundant selection of three would otherwise
    // queue them three times. A handshake packet does go out on each path.
    auto sent = PthSendPacket(session, packer, scheduler, *path, first ? window_updates : kNone,
                              retransmission.pending, retransmission.handshake);
    first = false;
    if (!sent) return common::Fail(sent.error());
    any = any || *sent;
  }
  return any;
}

PassSends::PassSends(SendingSession& session) {
  for (SendingPath* p : session.EnabledPaths()) {
    if (p != nullptr) before_.emplace_back(p->ID(), p->PacketsSent());
  }
}

void PassSends::ReportApplicationLimited(SendingSession& session) const {
  const auto sent_in_pass = [this](const SendingPath& p) {
    for (const auto& [id, n] : before_) {
      if (id == p.ID()) return p.PacketsSent() != n;
    }
    return p.PacketsSent() != 0;  // enabled during the pass
  };
  const auto paths = session.EnabledPaths();
  bool any = false;
  for (SendingPath* p : paths) any = any || (p != nullptr && sent_in_pass(*p));
  // If no path sent, the pass says nothing about a single path being idle. If path 1 went from 10
  // to 12 packets and path 3 stayed at 7, path 3 is told.
  if (!any) return;
  for (SendingPath* p : paths) {
    if (p != nullptr && !sent_in_pass(*p)) p->OnApplicationLimited();
  }
}

// Gives each healthy path its own ack, so no ack depends on the path chosen for data. An empty
// `window_updates` makes it fetch them from the session.
common::Result<void> AckRemainingPaths(SendingSession& session, PacketPacker& packer,
                                       std::vector<wire::WindowUpdateFrame> window_updates) {
  const auto span = session.EnabledPaths();
  Scratch<SendingPath*> paths;
  // Walks its own copy of the list, as sending could change the session's.
  paths->assign(span.begin(), span.end());
  if (window_updates.empty()) window_updates = session.GetWindowUpdateFrames();
  for (SendingPath* p : *paths) {
    if (p == nullptr || p->PotentiallyState() <= kPathPotentiallyFailed) continue;
    std::optional<wire::AckFrame> ack = p->GetAckFrame();
    if (ack) ack->PathID = p->ID();
    for (const auto& w : window_updates) packer.QueueControlFrame(w, p->ID());
    // Path 0 gets a packet only for an ack; on the others window updates are enough. Updates
    // queued above for path 0 wait in the packer.
    if (!((ack || !window_updates.empty()) && (p->ID() != 0 || ack))) continue;
    if (auto sw = p->GetStopWaitingFrame(false)) packer.QueueControlFrame(*sw, p->ID());
    std::optional<PackedPacket> packed;
    // Acks go out without a sending check, so a full window does not hold them back. A packet with
    // updates alone has to pass it.
    if (ack) {
      packer.QueueControlFrame(*ack, p->ID());
      auto r = packer.PackAckPacket(p->PackerView());
      if (!r) return common::Fail(r.error());
      packed = std::move(*r);
    } else if (p->SendingStreamPacketAllowed()) {
      auto r = packer.PackPacket(p->PackerView());
      if (!r) return common::Fail(r.error());
      packed = std::move(*r);
    }
    if (packed) {
      if (auto sent = session.SendPackedPacket(*p, std::move(*packed)); !sent) return common::Fail(sent.error());
    }
  }
  // Reached only when no pack or send failed; an error returns earlier and leaves the state as it
  // was.
  session.ClearPeerBlocked();
  return {};
}

}  // namespace rodudo
