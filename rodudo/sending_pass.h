// The scheduler's side of a sending pass: taking lost packets off the paths and putting their
// frames back into the session-wide queues, sending one packet on a chosen path, and giving
// every path that sent nothing its acknowledgements and window updates.
//
// The session implements SendingSession and, per path, SendingPath; packing goes through the
// real PacketPacker. Everything runs on the session's strand: no locks, no clock.
//
// Calling order within the session's stream sending, repeated until nothing more goes out:
//   GetRetransmission -> Scheduler::SelectPath -> PthSendPacket on the chosen path (or on each
//   path of a redundant list whose health state is not 0; only the first call gets the pass's
//   window updates); when no path is chosen, AckRemainingPaths ends the pass.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "rodudo/ackhandler/packet.h"
#include "rodudo/datagram_flow.h"
#include "rodudo/packet_packer.h"
#include "rodudo/scheduler.h"

namespace rodudo {

// What the sending pass needs of one path.
class SendingPath {
 public:
  virtual ~SendingPath() = default;
  virtual protocol::PathID ID() const = 0;
  virtual int32_t PotentiallyState() const = 0;
  // From the path's sent-packet handler.
  virtual std::optional<ackhandler::Packet> DequeuePacketForRetransmission() = 0;
  virtual std::optional<wire::StopWaitingFrame> GetStopWaitingFrame(bool force) = 0;
  // From the path's received-packet handler.
  virtual std::optional<wire::AckFrame> GetAckFrame() = 0;
  virtual bool SendingStreamPacketAllowed() = 0;
  // The packer's view of the path for one packing call.
  virtual PackerPath PackerView() = 0;
  // The session had nothing more to send while this path might have taken more: tells the path's
  // congestion controller, which ignores it when the path's window is full
  // (PassSends::ReportApplicationLimited).
  virtual void OnApplicationLimited() = 0;
  // Packets handed to the path's loss recovery so far.
  virtual uint64_t PacketsSent() const = 0;
};

// What the sending pass needs of the session, its stream framer, its datagram queue and its
// connection flow control.
class SendingSession {
 public:
  virtual ~SendingSession() = default;
  virtual protocol::ConnectionID ConnectionID() const = 0;
  // Ascending path ID; valid during one call.
  virtual std::span<SendingPath* const> EnabledPaths() = 0;
  virtual bool HandshakeComplete() const = 0;
  // Requeueing lost frames.
  virtual void AddStreamFrameForRetransmission(wire::StreamFrame frame) = 0;
  virtual void PushDatagramFrame(wire::DatagramFlowFrame frame) = 0;
  virtual void SchedulePathsFrame(protocol::PathID path) = 0;
  // The receive window of a stream (0: the connection); an error for an unknown stream.
  virtual common::Result<protocol::ByteCount> GetReceiveWindow(protocol::StreamID stream) = 0;
  // The stream framer.
  virtual bool HasFramesForRetransmission() const = 0;
  virtual std::optional<wire::ClosePathFrame> PopClosePathFrame() = 0;
  virtual std::optional<wire::PathsFrame> PopPathsFrame(protocol::PathID path) = 0;
  // sendPackedPacketFast: registers the packet with the path's loss recovery and hands it to the
  // path's send queue.
  [[nodiscard]] virtual common::Result<void> SendPackedPacket(SendingPath& path, PackedPacket packet) = 0;
  // The pending window updates (getWindowUpdateFrames with peerBlocked).
  virtual std::vector<wire::WindowUpdateFrame> GetWindowUpdateFrames() = 0;
  virtual void ClearPeerBlocked() = 0;
};

struct Retransmission {
  bool pending = false;                        // at least one lost packet was taken
  std::optional<ackhandler::Packet> handshake;  // a lost handshake packet to send again alone
  SendingPath* lost_from = nullptr;             // the path of the last lost packet taken
};

// Takes lost packets off the paths above state 60 (ascending ID) and requeues their frames:
// STREAM to the framer, DATAGRAM_FLOW to the datagram queue, PATHS as a fresh PATHS frame for the
// path, a WINDOW_UPDATE only when it is not older than the stream's receive window, anything
// else to the packer's control frames. A handshake-level packet is returned (before the
// handshake completes) or dropped (after).
Retransmission GetRetransmission(SendingSession& session, PacketPacker& packer);

// Sends one packet on `path`: the lost handshake packet alone behind a forced STOP_WAITING, or a
// regular packet with the path's ACK, STOP_WAITING, CLOSE_PATH and PATHS frames. False when
// nothing was sent (then the paths get their acknowledgements); the first error ends the pass.
[[nodiscard]] common::Result<bool> PthSendPacket(SendingSession& session, PacketPacker& packer, Scheduler& scheduler,
                                                 SendingPath& path,
                                                 const std::vector<wire::WindowUpdateFrame>& window_updates,
                                                 bool retransmission_pending,
                                                 const std::optional<ackhandler::Packet>& handshake);

// Packs and sends a regular packet for `path`; every window update is queued once more after
// the packet that carried it, and the path's quota grows by one.
[[nodiscard]] common::Result<bool> PacketSending(SendingSession& session, PacketPacker& packer, Scheduler& scheduler,
                                                 SendingPath& path,
                                                 const std::vector<wire::WindowUpdateFrame>& window_updates);

// Sends on a selection: its single path, or every path of a redundant list whose health state
// is not 0 (closing); only the first call gets the pass's window updates. A selected path that
// is no longer enabled is skipped. True when any packet went out. A selection that sends nothing
// tells the paths' controllers nothing here: the session decides, for the whole pass, whether it
// was application-limited (ReportApplicationLimited).
[[nodiscard]] common::Result<bool> SendOnSelection(SendingSession& session, PacketPacker& packer, Scheduler& scheduler,
                                                   const Selection& selection,
                                                   const std::vector<wire::WindowUpdateFrame>& window_updates,
                                                   const Retransmission& retransmission);

// The packets each enabled path had sent when a sending pass began, to tell at its end which
// paths the scheduler left without data.
class PassSends {
 public:
  explicit PassSends(SendingSession& session);
  // The pass ran out of data (or of flow-control credit): every enabled path that sent nothing in
  // it while another path sent hears it is application-limited, so the trickle a path carries
  // while the scheduler gives the data to a sibling is not taken for its capacity. A path whose
  // window is full ignores it. A path that carried all the pass's data is not told: its rate is
  // the one it reached. The session calls it when a pass ends on a selection that sent nothing,
  // no datagram frame waits for a path and no stream write was taken whole in the pass (its
  // caller writes again at once).
  void ReportApplicationLimited(SendingSession& session) const;

 private:
  std::vector<std::pair<protocol::PathID, uint64_t>> before_;
};

// Gives every path above state 60 its ACK and the window updates (the session's pending ones
// when `window_updates` is empty); path 0 sends only with an ACK to give.
[[nodiscard]] common::Result<void> AckRemainingPaths(SendingSession& session, PacketPacker& packer,
                                                     std::vector<wire::WindowUpdateFrame> window_updates);

}  // namespace rodudo
