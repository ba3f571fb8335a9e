// The session side of a path's life: path groups (one enabled path per local address), enabling
// validated candidates, taking a path out of use on a write error, closing paths (on the peer's
// CLOSE_PATH or a vanished local address) with the 10 s ban on their IDs, freeing them once their
// task ended, the peer's PATHS frame, ping scheduling, and the control packets of paths:
// reinjection of a failing path's in-flight frames, CLOSE_PATH and PATH_INFO.
//
// Sans-I/O and without locks: every call runs on the session strand (the path manager's passes,
// the statistics and debug reads included) and is fed `now`. The paths stay owned by the session;
// the set keeps references until FreePath.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/conn/conn.h"
#include "common/error.h"
#include "rodudo/ackhandler/sent_packet_handler.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/wire/frame.h"
#include "rodudo/path_health.h"
#include "rodudo/path_manager.h"

namespace rodudo {

inline constexpr common::Duration kPathIDBan = std::chrono::seconds(10);
inline constexpr common::Duration kPingSchedInterval = std::chrono::milliseconds(100);

inline constexpr const char* kErrPathAlreadyEnabled = "path alreadly enabled";
inline constexpr const char* kErrGroupAlreadyEnabled = "pathgroup alreadly enabled";

// A path as its life cycle sees it.
class ControlPath : public HealthPath {
 public:
  virtual common::conn::Endpoint LocalAddr() const = 0;
  virtual common::conn::Endpoint RemoteAddr() const = 0;
  virtual uint8_t Priority() const = 0;
  virtual std::string IfName() const = 0;
  virtual int64_t LineType() const = 0;
  // The path task is still running.
  virtual bool Open() const = 0;
  // Asks the path task to end without waiting; false when the request cannot be taken.
  virtual bool RequestClose() = 0;
  // Queued packets are released unwritten.
  virtual void DisableSendQueue() = 0;
  virtual bool SendingAllowed(common::TimePoint now) = 0;
  virtual bool HasInflightPackets() const = 0;
  virtual ackhandler::InflightPackets InflightPackets() const = 0;
  // Marks the in-flight packets lost and empties the in-flight and reinjection records.
  virtual void DropInflight(common::TimePoint now) = 0;
  // The ranges received on the path (PathID not set), or none.
  virtual std::optional<wire::ClosePathFrame> ReceivedRanges() const = 0;
  // The peer's final acknowledgement of this path.
  [[nodiscard]] virtual common::Result<void> ReceivedClosePath(const wire::ClosePathFrame& f,
                                                               common::TimePoint now) = 0;
  // Drops the send queue, RTT statistics and packet handlers.
  virtual void Free() = 0;
};

// Frames of a failing path's in-flight packets, sorted into the session queues that send them
// on the remaining paths.
struct ReinjectedFrames {
  std::vector<wire::StreamFrame> stream;          // the stream framer's retransmission queue
  std::vector<wire::Frame> control;               // CLOSE_PATH: the packer's control frames
  std::vector<wire::DatagramFlowFrame> datagram;  // the datagram flows' retransmission queue
  std::vector<wire::BlockedFrame> blocked;        // the framer's blocked-frame queue
  protocol::PathID from = 0;                      // the path they were taken off
  bool empty() const { return stream.empty() && control.empty() && datagram.empty() && blocked.empty(); }
};
// Whether a window update taken from a failing path still announces the stream's current window
// (a later update makes it superfluous).
using WindowUpdateCurrent = std::function<bool(const wire::WindowUpdateFrame&)>;
// ACK, STOP_WAITING and PING are never resent; PATHS, PATH_INFO and the other frames are dropped.
// A window update is resent (among the control frames) when `current` says it is still the
// stream's window: dropped, it could be the last the peer would get, and a peer that has used up
// its window then waits for good. Without `current` window updates are dropped.
ReinjectedFrames SplitForReinjection(const ackhandler::InflightPackets& inflight,
                                     const WindowUpdateCurrent& current = nullptr);

// The PING frames of a path. A request takes the prober's next sequence number; a reply echoes
// the request's. A closing path sends neither (nullopt). The path's counters count what is sent.
std::optional<wire::PingFrame> PreparePingRequest(HealthPath& p, common::TimePoint now);
std::optional<wire::PingFrame> PreparePingReply(HealthPath& p, uint16_t seq);

// What the life cycle asks of the session.
class ControlSession {
 public:
  virtual ~ControlSession() = default;
  virtual uint64_t ConnectionID() const = 0;
  // Queues a PATHS frame (the stream framer's).
  virtual void QueuePathsFrame() = 0;
  virtual void AddStreamsRedPath(uint8_t id) = 0;
  virtual void DelStreamRedPath(uint8_t id) = 0;
  virtual void QueueReinjected(ReinjectedFrames frames) = 0;
  virtual void QueueClosePathFrame(wire::ClosePathFrame f) = 0;
  virtual bool PostEnable(ControlPath& p) = 0;
  virtual bool OfferStopPath(ControlPath& p) = 0;
  // The packer's queued STOP_WAITING and ACK entries of the path are dropped.
  virtual void ClearPackerEntries(uint8_t id) = 0;
  // The receive window now announced for a stream (0: the connection); an error for a stream
  // that is gone.
  virtual common::Result<protocol::ByteCount> GetReceiveWindow(protocol::StreamID stream) = 0;
};

struct PathSetOptions {
  protocol::Perspective perspective = protocol::PerspectiveClient;
  bool enable_fullmesh = false;
  bool redundant_policy = false;  // the scheduling policy is 255
  // Where the peer's path RTTs from PATHS frames are kept; shared with the session's flow
  // controllers. Null: the set keeps its own.
  std::shared_ptr<std::map<uint8_t, common::Duration>> remote_rtts;
};

class PathSet {
 public:
  struct Group {
    bool selected = false;
    uint8_t selected_path = 0;
    std::map<uint8_t, ControlPath*> paths;
  };

  PathSet(uint64_t conn_id, PathSetOptions options, ControlSession& session)
      : conn_id_(conn_id),
        options_(options),
        session_(session),
        remote_rtts_(options_.remote_rtts ? options_.remote_rtts
                                          : std::make_shared<std::map<uint8_t, common::Duration>>()) {}

  // A new path: path 0 is enabled at once and joins no group; any other joins the group of its
  // local IP (a server's paths join none). The path must stay valid until FreePath.
  void Add(ControlPath& p);
  ControlPath* Find(uint8_t id) const;

  // A validated candidate: ok, enabled, its group selected. Fails with kErrPathAlreadyEnabled or
  // kErrGroupAlreadyEnabled (the path is a candidate again).
  [[nodiscard]] common::Result<void> EnableDisabledPath(ControlPath& p, common::TimePoint now);
  // The run loop's follow-up of a successful enabling: the initial path's in-flight frames move
  // to the session queues. Nothing for path 0 itself.
  void DrainInitialPathFrames(uint8_t enabled_id, common::TimePoint now);
  // The send-queue task's failed write: offers an ok path (not path 0) to stop when another
  // usable path exists; redundant paths too.
  void OnWriteError(ControlPath* p, const common::Error& err);

  void SetPathSendingForbidden(uint8_t id, common::TimePoint now);
  // Closing (state closing, send queue off, task asked to end, ID banned for 10 s). Unknown IDs:
  // "CID %x Close unknown PathID %v".
  [[nodiscard]] common::Result<void> ClosePath(uint8_t id, bool note_closing, bool note_frame,
                                               common::TimePoint now);
  // The peer's CLOSE_PATH: closes the path and hands the frame to its sent-packet handler.
  [[nodiscard]] common::Result<void> HandleClosePathFrame(const wire::ClosePathFrame& f,
                                                          common::TimePoint now);
  // Whether a packet naming `id` may be taken (a server drops those of IDs closed < 10 s ago).
  bool CanReuse(uint8_t id, common::TimePoint now);
  // The path task ended: its stream bookkeeping, CLOSE_PATH frame, reinjection and clean-up.
  void OnPathTaskEnded(ControlPath& p, common::TimePoint now);
  void CleanUnavailablePath(ControlPath& p, common::TimePoint now);
  void FreePath(ControlPath& p);
  // Asks every path task to end; returns the paths to wait for.
  std::vector<ControlPath*> ClosePaths();

  // The peer's PATHS frame. IDs without a path are skipped. A path the peer sees failing is taken
  // out of use (its in-flight data reinjected) when another candidate exists; one it sees usable
  // again comes back (in-flight data reinjected first); a candidate it sees usable is posted for
  // enabling.
  // PATHS frames sent on paths of different delays can arrive out of order: a report of a path
  // as failing or high-loss that comes within the largest smoothed RTT of the usable paths after
  // the peer began to report it usable is taken as older than that report and ignored (an older
  // frame naming a path enabled since as a candidate's "1800 s" would otherwise take a healthy
  // path out of use, and its packets would go unacknowledged). The other way round nothing is
  // held back: a candidate's "1800 s" is followed at once by its usable report when it is enabled.
  void HandlePathsFrame(const wire::PathsFrame& f, HealthSession& health, common::TimePoint now);

  // Takes the path's in-flight frames into the session queues, then empties its records.
  void SendInflightFromRemainingPaths(ControlPath& p, common::TimePoint now);
  // The CLOSE_PATH frame of a path the client closed: its received ranges, or the path ID alone.
  // A server sends none.
  void AddClosePathFrame(ControlPath& p);
  // PATH_INFO goes only from a client.
  bool SendsPathInfo() const { return options_.perspective == protocol::PerspectiveClient; }

  void SchedulePathsFrame(common::TimePoint now);
  // (due, keep-alive).
  std::pair<bool, bool> ShouldSendPing(common::TimePoint now, common::Duration idle_lifetime,
                                       size_t open_streams, size_t open_flows,
                                       protocol::VersionNumber version, bool handshake_complete) const;
  bool CheckPingInterval(common::TimePoint now) const { return now - last_ping_sched_ >= kPingSchedInterval; }
  // The paths to ping in this pass: every pass pings the same paths, whatever the policy (a
  // redundant path that may not send is probed as any other).
  std::vector<ControlPath*> SchedulePingFrame(common::TimePoint now, bool keep_alive);

  bool IsCandidatePathExist(const HealthPath& p) const;
  bool IsFirstOfUnselectedGroup(const HealthPath& p) const;
  // The enabling views of the other paths of the path's group, and whether the group is selected
  // (nullopt without a group).
  std::optional<std::pair<std::vector<EnableView>, bool>> GroupOf(const ControlPath& p) const;

  std::string DumpPathGroup(const ControlPath& p) const;
  std::string DumpPathGroups() const;

  std::vector<uint8_t> PathIDs() const;
  std::vector<uint8_t> EnabledIDs() const;
  std::vector<uint8_t> SortedIDs() const;
  // The same lists written into `out` (cleared first, its capacity kept): the sending pass asks
  // for them on every packet.
  void EnabledIDs(std::vector<uint8_t>& out) const;
  void SortedIDs(std::vector<uint8_t>& out) const;
  size_t EnabledCount() const { return enabled_.size(); }
  // An enabled path's priority changed: it moves to its place in the priority-sorted list.
  void ResortPath(ControlPath& p);
  const std::map<std::string, Group>& Groups() const { return groups_; }
  const std::map<uint8_t, common::Duration>& RemoteRTTs() const { return *remote_rtts_; }
  common::TimePoint LastPathsFrameSent() const { return last_paths_frame_sent_; }

 private:
  static std::string GroupKey(const ControlPath& p);
  void DelPathFromPathsGroups(const ControlPath& p);
  void DelPrioritySortedPath(const ControlPath& p);
  void ResetForClosing(ControlPath& p, common::TimePoint now);

  uint64_t conn_id_;
  PathSetOptions options_;
  ControlSession& session_;
  std::map<uint8_t, ControlPath*> paths_;
  std::map<uint8_t, ControlPath*> enabled_;
  std::vector<ControlPath*> sorted_;
  std::map<std::string, Group> groups_;
  std::map<uint8_t, common::TimePoint> banned_until_;
  std::shared_ptr<std::map<uint8_t, common::Duration>> remote_rtts_;
  // The peer's view of each path: whether it sees it usable, and since when.
  struct PeerReport {
    common::TimePoint at;
    bool usable = false;
  };
  std::map<uint8_t, PeerReport> peer_reports_;
  // How late a PATHS frame may arrive after one sent after it.
  common::Duration ReorderWindow() const;
  common::TimePoint last_paths_frame_sent_{};
  common::TimePoint last_ping_sched_{};
  common::TimePoint last_ping_sent_{};
};

}  // namespace rodudo
