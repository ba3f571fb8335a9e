// The adapters through which the paths, the sending pass, the scheduler and the path set reach
// their session. Each is a thin view over Session's private state (they are nested classes of
// Session); included only by the session's own sources.
#pragma once

#include <vector>

#include "rodudo/session.h"
#include "rodudo/session_paths.h"

namespace rodudo {

// What a Path and its health hooks ask of the session.
class Session::PathGlue final : public PathSession, public PathHealth {
 public:
  explicit PathGlue(Session& s) : s_(s) {}
  // PathSession
  uint64_t ConnectionID() const override { return s_.cid_; }
  // Turns true as soon as a close is requested, before the session has ended, so a path already
  // sees a closed session while the shutdown is still under way.
  bool Closed() const override { return s_.close_requested_ || s_.ended_; }
  bool HasCryptoSetup() const override { return true; }
  bool HandshakeComplete() const override { return s_.handshake_complete_; }
  common::Duration IdleConnectionStateLifetime() const override { return s_.IdleLifetime(); }
  common::Duration HandshakeTimeout() const override { return s_.config_.HandshakeTimeout; }
  [[nodiscard]] common::Result<UnpackedPacket> Unpack(const PathPacket& p) override;
  [[nodiscard]] common::Result<void> HandleFrames(Path& path, std::vector<wire::Frame>& frames) override;
  bool OfferPathTimer(Path& path) override;
  bool OfferCleanPath(Path& path) override;
  size_t EnabledPathCount() const override { return s_.path_set_->EnabledCount(); }
  bool GroupHasOtherSelected(const Path& path) const override;
  std::vector<wire::Frame> GetWindowUpdateFrames() override;
  void SetPackerFrames(Path& path, std::optional<wire::StopWaitingFrame> sw, std::optional<wire::AckFrame> ack,
                       std::vector<wire::Frame> control) override;
  // Gives true when a packet went to the session's SendPacked, false when the path is gone or the
  // packer had no packet to make, and an error when packing or sending failed. A caller that loops
  // on it can therefore stop on false without treating it as a failure.
  [[nodiscard]] common::Result<bool> PackAndSend(Path& path, bool ack_only) override;
  void LowerPacingDeadline(common::TimePoint deadline) override;
  void OfferStopPath(Path& path) override;
  void OnWriteError(Path& path, const common::Error& error) override;
  // PathHealth
  void SendPing(Path& path) override;
  // The health hooks from here on receive a Path, while the health functions work on the
  // SessionPath around it, so each one looks the wrapper up by ID. For a path the session no
  // longer holds they do nothing, or answer 0 or false.
  void MaybeStopSendingPackets(Path& path) override;
  void ResetLossRateStats(Path& path) override;
  uint64_t ContOkCnt(const Path& path) const override;
  bool MaybeAlarm(Path& path) override;
  bool OnRTO(Path& path, common::TimePoint last_retransmittable_send, uint32_t rto_count) override;

 private:
  // Borrowed, not owned: the session has to outlive its adapters. Nothing here takes a lock, so
  // calls belong on the session's strand.
  Session& s_;
};

// What the sending pass asks of the session. Frames it hands back go to the framer or the datagram
// queue, and the path list it gets is a view into this object's own storage.
class Session::SendGlue final : public SendingSession {
 public:
  explicit SendGlue(Session& s) : s_(s) {}
  protocol::ConnectionID ConnectionID() const override { return s_.cid_; }
  std::span<SendingPath* const> EnabledPaths() override;
  bool HandshakeComplete() const override { return s_.handshake_complete_; }
  void AddStreamFrameForRetransmission(wire::StreamFrame frame) override;
  void PushDatagramFrame(wire::DatagramFlowFrame frame) override;
  void SchedulePathsFrame(protocol::PathID path) override;
  common::Result<protocol::ByteCount> GetReceiveWindow(protocol::StreamID stream) override;
  bool HasFramesForRetransmission() const override { return s_.framer_.HasFramesForRetransmission(); }
  std::optional<wire::ClosePathFrame> PopClosePathFrame() override { return s_.framer_.PopClosePathFrame(); }
  std::optional<wire::PathsFrame> PopPathsFrame(protocol::PathID path) override;
  [[nodiscard]] common::Result<void> SendPackedPacket(SendingPath& path, PackedPacket packet) override;
  std::vector<wire::WindowUpdateFrame> GetWindowUpdateFrames() override;
  // GetWindowUpdateFrames passes peer_blocked_ on as its force argument and leaves it set; it
  // stays in force for later calls until it is cleared here.
  void ClearPeerBlocked() override { s_.peer_blocked_ = false; }

 private:
  Session& s_;
  // Backs the span that EnabledPaths returns: the next call clears and refills it, so a caller
  // must not hold the span across two calls.
  std::vector<SendingPath*> enabled_;
  std::vector<uint8_t> ids_;  // scratch for EnabledPaths, capacity kept across passes
};

// What the scheduler asks of the session: the paths to choose from, the switching settings and the
// amounts that flow control and the streams have pending.
class Session::SchedGlue final : public SchedulerSession {
 public:
  explicit SchedGlue(Session& s) : s_(s) {}
  protocol::ConnectionID ConnectionID() const override { return s_.cid_; }
  std::span<SchedulerPath* const> EnabledPaths() override;
  std::span<const protocol::PathID> PrioritySortedPaths() override;
  void OfferStopPath(protocol::PathID path) override;
  void CountSwitch() override { ++s_.nr_switches_; }
  // The three switching settings are read from the connection parameters at each call and not
  // copied, so a value that changes there counts from the next decision on.
  bool AutoSwitch() const override { return s_.params_->AutoSwitch(); }
  common::Duration MinSwitchPathRTT() const override { return s_.params_->GetMinSwitchPathRTT(); }
  double SwitchPathTolerance() const override { return s_.params_->GetSwitchPathTolerance(); }
  protocol::ByteCount QueuedStreamBytes() override;
  protocol::ByteCount RemainingConnectionWindowSize() const override {
    return s_.flow_.RemainingConnectionWindowSize();
  }
  protocol::ByteCount GetConnectionBytesSent() const override { return s_.flow_.GetConnectionBytesSent(); }

 private:
  Session& s_;
  std::vector<SchedulerPath*> enabled_;
  // Backs the span from PrioritySortedPaths and is rewritten by each call. It is kept apart from
  // enabled_, so the scheduler can hold both lists at once.
  std::vector<protocol::PathID> sorted_;
  std::vector<uint8_t> ids_;  // scratch for EnabledPaths, capacity kept across passes
};

// What the path set and the health transitions ask of the session.
class Session::ControlGlue final : public ControlSession, public HealthSession {
 public:
  explicit ControlGlue(Session& s) : s_(s) {}
  uint64_t ConnectionID() const override { return s_.cid_; }
  // ControlSession
  void QueuePathsFrame() override { s_.framer_.AddPathsFrameForTransmission(0); }
  // Reaches the streams that exist at the time of the call; a stream opened later is not touched
  // by it.
  void AddStreamsRedPath(uint8_t id) override { s_.ForEachStream([id](Stream& st) { st.AddRedWritePath(id); }); }
  void DelStreamRedPath(uint8_t id) override { s_.ForEachStream([id](Stream& st) { st.DelRedWritePath(id); }); }
  void QueueReinjected(ReinjectedFrames frames) override;
  void QueueClosePathFrame(wire::ClosePathFrame f) override { s_.framer_.AddClosePathFrameForTransmission(f); }
  // Only queues the path's ID; HandlePathEvents does the enabling later. The two base classes name
  // the path by different view types, so PostEnable and OfferStopPath each appear twice, and both
  // forms end in the same session method by ID.
  bool PostEnable(ControlPath& p) override { return s_.PostEnable(p.ID()); }
  bool OfferStopPath(ControlPath& p) override { return s_.OfferStopPath(p.ID()); }
  void ClearPackerEntries(uint8_t id) override { s_.packer_.ResetPacker(id); }
  common::Result<protocol::ByteCount> GetReceiveWindow(protocol::StreamID stream) override {
    return s_.flow_.GetReceiveWindow(stream);
  }
  // HealthSession
  void SendPing(HealthPath& p) override;
  void ReplyPing(HealthPath& p, uint16_t seq) override;
  void Report(HealthPath& p, std::string_view source, std::string_view event, bool hook) override;
  void LogCandidatePaths(HealthPath& p) override;
  // Goes through the path set with the current time, whereas QueuePathsFrame above puts a frame
  // for path 0 straight into the framer.
  void SchedulePathsFrame() override { s_.path_set_->SchedulePathsFrame(s_.Now()); }
  void Reinject(HealthPath& p) override;
  bool IsCandidatePathExist(const HealthPath& p) const override { return s_.path_set_->IsCandidatePathExist(p); }
  bool CheckPathNeedEnable(HealthPath& p) override;
  bool PostEnable(HealthPath& p) override { return s_.PostEnable(p.ID()); }
  bool OfferStopPath(HealthPath& p) override { return s_.OfferStopPath(p.ID()); }
  bool IsFirstOfUnselectedGroup(const HealthPath& p) const override {
    return s_.path_set_->IsFirstOfUnselectedGroup(p);
  }
  void RecreateSocket(HealthPath& p) override;

 private:
  Session& s_;
};

}  // namespace rodudo
