// A multipath session on one strand: the crypto handshake over stream 1, packet reception and
// frame handling, sending through the scheduler, the sending pass and the packer onto its paths,
// streams, close and time-outs. The paths are kept in a map by ID (session_paths.h); path 0 is
// made on the dialled (or, for the server role, the receiving) UDP socket; reception routes each
// packet by its path ID.
//
// Threads (D4): everything of a session runs on its strand. The event loop waits on one bounded
// event queue (received packets, wake-ups) and one deadline timer; a close request is looked at
// before any queued event. Application coroutines that use streams must run on the session's
// strand (Executor()).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "common/async/channel.h"
#include "common/async/wait.h"
#include "common/conn/conn.h"
#include "common/error.h"
#include "common/log.h"
#include "common/net/net_system.h"
#include "common/random.h"
#include "rodudo/ackhandler/received_packet_handler.h"
#include "rodudo/ackhandler/sent_packet_handler.h"
#include "rodudo/buffer_pool.h"
#include "rodudo/config.h"
#include "rodudo/congestion/rtt_stats.h"
#include "rodudo/datagram_flow.h"
#include "rodudo/internal/crypto/cert_manager.h"
#include "rodudo/internal/flowcontrol/flow_control_manager.h"
#include "rodudo/internal/handshake/crypto_setup.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/packet_packer.h"
#include "rodudo/packet_unpacker.h"
#include "rodudo/path_control.h"
#include "rodudo/path_debug.h"
#include "rodudo/path_health.h"
#include "rodudo/path_manager.h"
#include "rodudo/path_stats.h"
#include "rodudo/scheduler.h"
#include "rodudo/server_paths.h"
#include "rodudo/send_queue.h"
#include "rodudo/session_flows.h"
#include "rodudo/stream.h"
#include "rodudo/stream_framer.h"
#include "rodudo/streams_map.h"
#include "rodudo/udp_conn.h"

namespace rodudo {

class Path;
class SessionPath;
class SessionSockets;

// Packets that arrive before their keys are kept for a retry, at most this many.
inline constexpr size_t kMaxUndecryptablePackets = 10;
// The close reason of a session that a version negotiation replaces.
inline constexpr std::string_view kVersionChangeText = "closing session in order to recreate it with a new version";
// Capacity of a session's event queue.
inline constexpr size_t kSessionEventQueue = 20000;

// One event of the session's loop.
struct SessionEvent {
  std::vector<uint8_t> data;  // a received datagram; empty: a wake-up
  Endpoint from;
  common::TimePoint rcv_time{};
  // The socket it arrived on (server role); null: the session's own.
  std::shared_ptr<asio::ip::udp::socket> socket;
  bool timer = false;  // the session timer's wake-up (not a sending one)
};

// The client's multipath setup: a socket (and a path group) per local IP, and the gateway's
// addresses; a path is made for every pair of the same family once the handshake completed.
// Empty local IPs: the session runs on path 0 alone until SetLocalAddrs gives it some.
struct MultipathOptions {
  std::vector<asio::ip::address> local_ips;
  // The local addresses come from a socket manager instead (`local_ips` is not read): the any
  // socket carries path 0, every eligible interface (the names of AggregatedIfaces, or by name
  // pattern when there are none) gets a socket on its IPv4 address, and the network monitor's
  // events open, replace and forget them; paths follow each change.
  bool socket_manager = false;
  std::vector<Endpoint> gateways;  // the dialled address is always one of them
  // Where a path's interface name (and with it its configured priority) is looked up; null: the
  // kernel of the calling thread's network namespace.
  const common::net::NetSystem* net = nullptr;
};

class Session final : public StreamSessionView,
                      public FramerSessionView,
                      public std::enable_shared_from_this<Session> {
 public:
  struct Setup {
    protocol::Perspective perspective = protocol::PerspectiveClient;
    protocol::ConnectionID cid = 0;
    protocol::VersionNumber version = protocol::VersionQuorvel;
    std::shared_ptr<asio::ip::udp::socket> socket;
    Endpoint remote;
    Config config;  // the session's populated copy
    std::shared_ptr<handshake::ConnectionParametersManager> params;
    // The handshake cache `crypto` reads and writes (client with CacheHandshake; may be null).
    std::unique_ptr<handshake::HandshakeCache> handshake_cache;
    std::unique_ptr<handshake::CryptoSetup> crypto;
    bool owns_socket = false;  // the client's socket is read and closed by the session
    // The versions a version negotiation offered (client): a session made after one ignores
    // further negotiation packets.
    std::vector<protocol::VersionNumber> negotiated_versions;
    MultipathOptions multipath;  // client role
    // The socket manager the session takes its local addresses from (client role; null: none).
    std::shared_ptr<SessionSockets> sockets;
    // Where the paths' packet-number skips come from; null: the cryptographic source.
    common::RandomSource* number_random = nullptr;
    // How many packets each path's sent-packet history tracks before it refuses the next one
    // (tests lower it to reach the refusal).
    size_t max_tracked_packets = ackhandler::kMaxTrackedPackets;
  };

  // What a version negotiation asks of the dial: the version to start over with, and the
  // versions the server offered.
  struct VersionChange {
    protocol::VersionNumber version = 0;
    std::vector<protocol::VersionNumber> offered;
  };

  Session(asio::any_io_executor strand, Setup setup);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the event loop (and the client's receive task); call once.
  void Start();

  // ---- the application's side (awaitables run on Executor()) ----
  [[nodiscard]] common::Result<StreamPtr> OpenStream();
  asio::awaitable<common::Result<StreamPtr>> OpenStreamSync();
  asio::awaitable<common::Result<StreamPtr>> AcceptStream();
  // Datagram flows (session_flows.cpp): opening never waits; accepting yields the peer's flows in
  // ID order. Both fail with the close error once the session ended. Like streams, flows are
  // used on the session's strand (Executor()).
  [[nodiscard]] common::Result<std::shared_ptr<DatagramFlow>> OpenDatagramFlow();
  asio::awaitable<common::Result<std::shared_ptr<DatagramFlow>>> AcceptDatagramFlow();
  // Closes locally once with `err` (none: PeerGoingAway, 16; an error without a code is sent as
  // InternalError, 1, with its text) and waits until the event loop has ended. A second call
  // only waits.
  asio::awaitable<void> Close(std::optional<common::Error> err = std::nullopt);
  // Waits until the handshake completed (success) or the session ended (its close error).
  asio::awaitable<common::Result<void>> WaitHandshake();
  // The same wait under the name callers of DialNonFWSecure use.
  asio::awaitable<common::Result<void>> WaitUntilHandshakeComplete() { return WaitHandshake(); }
  // Waits until the connection is encrypted (secure or forward-secure keys; success) or the
  // session ended (its close error).
  asio::awaitable<common::Result<void>> WaitSecure();
  bool Secure() const { return secure_; }
  // Waits until the event loop has ended and returns the close error.
  asio::awaitable<qerr::QuicError> WaitClosed();
  // "not supported": messages go through datagram flows.
  [[nodiscard]] common::Result<void> SendMessage(std::span<const uint8_t>) {
    return common::Fail("not supported");
  }
  [[nodiscard]] common::Result<std::vector<uint8_t>> ReceiveMessage() { return common::Fail("not supported"); }

  bool HandshakeComplete() const { return handshake_complete_; }
  bool Ended() const { return ended_; }
  // When the last packet of the peer was opened (the session's start before any); on the strand.
  common::TimePoint LastReceived() const { return last_activity_; }
  // The close error once the session ended.
  const std::optional<qerr::QuicError>& CloseError() const { return close_error_; }
  protocol::VersionNumber Version() const { return version_; }
  // Received packets dropped because the event queue was full.
  uint64_t DroppedEvents() const { return dropped_events_; }
  // Public resets from an address other than the gateway's, ignored.
  uint64_t IgnoredResets() const { return ignored_resets_; }
  // Version negotiation packets from an address we did not dial, ignored.
  uint64_t IgnoredVersionNegotiations() const { return ignored_version_negotiations_; }
  // ACK frames naming a path this session does not have, ignored.
  uint64_t AcksForGonePaths() const { return acks_for_gone_paths_; }
  // Bytes handed to the session and bytes written, each datagram counted with 28 bytes of IP
  // and UDP headers.
  uint64_t TotalRxBytes() const { return total_rx_bytes_; }
  uint64_t TotalTxBytes() const;
  // Open datagram flows (the session's map).
  size_t DatagramFlowCount() { return flows_->Map().Size(); }
  // Streams in the session's map and streams with a flow controller (read on the strand); both
  // fall back once finished streams are collected.
  size_t StreamCount() const { return streams_.Size(); }
  size_t FlowControlledStreamCount() const { return flow_.StreamCount(); }
  // Sockets of vanished local addresses still open because a path used them (read on the strand).
  size_t RetiredSocketCount() const { return retired_sockets_.size(); }
  // The operator's tables (read on the strand): every path's line and the session line; every
  // stream's line, every datagram flow's line and the summary of streams, framer queues and
  // flows. Both count the next output's changes from here.
  std::string ExportPathInfos();
  std::string ExportStreamInfos();
  // The periodic DBG_STATS text (read on the strand): the one-line path summary with DBG_PATH
  // (logged at info level), else both tables above with the output's keep flag (two lines logged
  // at debug level: the tables, then the summary of streams and flows).
  std::string DebugText(common::TimePoint now);
  // Packets sent on all paths (statistics of their sent-packet handlers).
  uint64_t SentPackets() const;
  // The connection's parameters: on the gateway, what the client asked for in its handshake.
  const handshake::ConnectionParametersManager& Parameters() const { return *params_; }
  // One line of the path table (read on the strand).
  struct PathSummary {
    protocol::PathID id = 0;
    int32_t state = 0;  // the health state (100 ok, 60 potentially failed, 30 high loss, 0 closing, -2 candidate)
    bool enabled = false;
    Endpoint local, remote;
    uint64_t sent_packets = 0;
    uint64_t sent_pings = 0;  // PING requests
    common::Duration srtt{0};  // smoothed RTT
    uint8_t priority = 0;
    std::string peer_nic, peer_local_addr;  // from the peer's PATH_INFO
  };
  std::vector<PathSummary> PathSummaries() const;
  // The IDs of the session's paths and of its enabled paths, ascending.
  std::vector<protocol::PathID> PathIDs() const;
  std::vector<protocol::PathID> EnabledPathIDs() const;
  // The scheduler's switch counter.
  uint64_t Switches() const { return nr_switches_; }
  // Replaces the client's local IPs (posted to the strand): paths whose socket address is gone
  // are closed (the gateway gets CLOSE_PATH), new IPs get a socket and paths.
  // Sessions with a socket manager ignore it.
  void SetLocalAddrs(std::vector<asio::ip::address> ips);
  // The socket manager's local addresses changed: a path manager pass is due. Strand only.
  void LocalAddrsChanged();
  // Test hook (call on the strand): handles `frames` as if a packet on path `path` had carried
  // them; fails when there is no such path, else the frame handling's result.
  [[nodiscard]] common::Result<void> HandleFramesForTest(protocol::PathID path, std::vector<wire::Frame> frames);
  // Test hook (call on the strand): sends `frame` to the peer with the next packets (control
  // frames queued together go out newest first).
  void QueueFrameForTest(wire::Frame frame);
  // The monitoring hook of the path report lines (the report queue); null: none.
  void SetReportHook(std::shared_ptr<ReportTelvaneHandler> hook) { report_hook_ = std::move(hook); }
  // Set when a version negotiation ended the session so the dial starts over.
  const std::optional<VersionChange>& PendingVersionChange() const { return version_change_; }

  // ---- the listener's side ----
  // Offers a received datagram without waiting; false (and counted) when the queue is full.
  bool Deliver(SessionEvent ev);
  // Offers a received datagram copied into a buffer of the session's packet pool (on the
  // strand); a datagram of at most 1452 bytes goes back to the pool once it is handled. False
  // (and counted) when the queue is full.
  bool DeliverCopy(std::span<const uint8_t> data, const Endpoint& from, common::TimePoint rcv_time);
  // DeliverCopy for each of the first `count` datagrams of a reader's batch.
  void DeliverBatch(const UdpBatchReader& reader, size_t count, common::TimePoint rcv_time);
  // Called on the strand when the handshake completes or the session ends (server table).
  std::function<void(Session&)> on_handshake_complete;
  std::function<void(Session&)> on_ended;

  // ---- StreamSessionView / FramerSessionView ----
  common::TimePoint Now() const override { return common::MonoTime::now(); }
  int64_t UnixSeconds() const override;
  protocol::ConnectionID ConnectionID() const override { return cid_; }
  // Any thread (a stream's statistics are read off the strand).
  bool HasPath(protocol::PathID id) const override {
    return (live_paths_[id / 64].load(std::memory_order_relaxed) >> (id % 64)) & 1;
  }
  bool RedundantStreams() const override;
  std::vector<std::pair<protocol::PathID, bool>> RedWritePaths() const override;
  bool RedPathMaySend(protocol::PathID path) override;
  bool PathStatsEnabled() const override { return config_.EnableStreamDatagramFlowPathStats; }
  wire::StreamFramePool& FramePool() override { return frame_pool_; }
  asio::any_io_executor Executor() const override { return strand_; }
  common::conn::Endpoint LocalAddr() const override;
  common::conn::Endpoint RemoteAddr() const override;
  std::vector<FramerPath> Paths() const override;
  handshake::SchRunningMode RunMode() const override;

 private:
  class PathGlue;
  class SendGlue;
  class SchedGlue;
  class ControlGlue;
  friend class PathGlue;
  friend class SendGlue;
  friend class SchedGlue;
  friend class ControlGlue;
  asio::awaitable<void> Run();
  static asio::awaitable<void> CloseOnStrand(std::shared_ptr<Session> self, std::optional<common::Error> err);
  asio::awaitable<void> ReceiveLoop();
  // Posts a wake-up to the loop unless one waits already; `timer`: the session timer's.
  void Wake(bool timer = false);
  // Queues an event for the loop and wakes it when parked; false when the queue is full or closed.
  bool Offer(SessionEvent&& ev);
  void WakeLoop();

  StreamPtr NewStream(protocol::StreamID id);
  common::TimePoint NextDeadline() const;

  // ---- paths (session_paths.cpp and session.cpp) ----
  SessionPath* FindPath(protocol::PathID id) const;
  SessionPath& Path0() const;
  // After an ACK for `acked`: the session-wide RTT (path 0's) rises to that path's when smaller.
  void RaiseSessionRtt(Path& acked);
  // Whether a new stream counts toward the connection window: never the crypto stream (1) or
  // stream 3; otherwise unless connection flow control is off (the client's own switch, the
  // server's negotiated flag).
  bool StreamContributesToConnection(protocol::StreamID id) const;
  // Makes a path on `conn` and enters it in the path set; the path task starts when the session
  // runs (at once when it already does).
  SessionPath& AddPath(uint8_t id, std::unique_ptr<UdpConn> conn, uint8_t priority, std::string nic,
                       bool redundant, int64_t line_type);
  void StartPath(SessionPath& p);
  bool PostEnable(protocol::PathID id);
  // Calls `fn` on every open stream (the redundant-write bookkeeping of enabled and cleaned paths).
  void ForEachStream(const std::function<void(Stream&)>& fn);
  bool OfferStopPath(protocol::PathID id);
  // The queued path events: timers, clean-ups, stop requests and enablings.
  [[nodiscard]] common::Result<void> HandlePathEvents(common::TimePoint now);
  [[nodiscard]] common::Result<void> SendPingOn(SessionPath& p, const wire::PingFrame& frame);
  // A packet whose path ID has no path: the server role may make one (client-made odd IDs).
  [[nodiscard]] common::Result<void> MaybeCreateRemotePath(const wire::PublicHeader& hdr,
                                                           std::span<const uint8_t> header_bytes,
                                                           std::span<const uint8_t> data, const SessionEvent& ev);
  void HandleClosePath(const wire::ClosePathFrame& f, protocol::PathID from, common::TimePoint now);
  void HandlePathInfo(protocol::PathID from, const wire::PathInfoFrame& f);
  void HandlePathsFrame(const wire::PathsFrame& f, protocol::PathID from, common::TimePoint now);
  void HandleAddAddress(const wire::AddAddressFrame& f);
  // The ping pass after the ack step, when one is due: the keep-alive pass every quarter of the
  // idle lifetime, the short one every 100 ms while more than two streams or a datagram flow
  // are open.
  void SchedulePings(common::TimePoint now);
  void SetUpScheduler();
  // A statistics sample of every path to the installed handler (the last one marked final).
  void ReportSample(bool closed);
  // The stream lines, the datagram-flow lines (with the datagram totals) and their summary line
  // of one output.
  struct StreamTableTexts {
    std::string streams, flows, summary;
  };
  StreamTableTexts StreamTables(bool keep, const DebugTime& t);
  // One periodic DBG_STATS output: its lines with their levels, and their logging.
  struct DebugLine {
    common::log::Level level;
    std::string text;
  };
  std::vector<DebugLine> DebugLines(common::TimePoint now);
  void LogDebugStats(common::TimePoint now);
  // The session's datagram totals line (session_flows.cpp).
  std::string DatagramTotalsText(const DebugTime& t);
  // What one output shows of the paths and of the session (the snapshots they point at are the
  // session's, shared by the periodic output and the exports).
  std::vector<PathDebugInput> PathDebugInputs(common::TimePoint now);
  SessionDebugInput SessionDebugInputs();
  // Client: opens a socket bound to ip:0 and starts reading it; false on failure (logged).
  bool OpenLocalSocket(const asio::ip::address& ip);
  // Client: one path manager pass over the local sockets and the gateway addresses.
  void RunPathManager(common::TimePoint now);
  // The same pass over the socket manager's addresses, closing the paths of vanished ones
  // (session_sockets.cpp).
  void RunPathManagerOnSockets(common::TimePoint now);
  void ApplyLocalAddrs(const std::vector<asio::ip::address>& ips, common::TimePoint now);
  // Closes the sockets of vanished local addresses that no path uses any more (their readers
  // end and free their read slots).
  void CloseUnusedRetiredSockets();
  asio::awaitable<void> ReceiveOn(std::shared_ptr<asio::ip::udp::socket> socket);

  // Each returns an error that ends the session.
  [[nodiscard]] common::Result<void> ApplyHandshake(handshake::HandshakeOutput out);
  [[nodiscard]] common::Result<void> HandleDatagram(SessionEvent& ev);
  [[nodiscard]] common::Result<void> HandleFrames(Path& path, std::vector<wire::Frame>& frames);
  [[nodiscard]] common::Result<void> HandleCryptoFrame(const wire::StreamFrame& f);
  [[nodiscard]] common::Result<void> SendPending();
  // Drains the datagram flows' queue onto the paths the scheduler picks (session_flows.cpp).
  [[nodiscard]] common::Result<void> SendDatagrams(int& sent_in_pass, int limit);
  [[nodiscard]] common::Result<void> SendPacked(SessionPath& path, PackedPacket p);
  [[nodiscard]] common::Result<void> OnTimer();
  // Drops every finished stream from the streams map and its flow controller (the application
  // may still hold the stream; it is detached).
  void CollectFinishedStreams();
  // Sets the loop's next deadline (zero: none); the timer wakes the loop once it is due.
  void SetDeadline(common::TimePoint deadline);
  bool DeadlineDue() const;
  void RequestClose(common::Error err, bool remote);
  asio::awaitable<void> CloseSequence();
  // Whether a local close for `err` is told to the peer by a public reset instead of a
  // CONNECTION_CLOSE.
  bool TellsPeerByPublicReset(const common::Error& err) const;
  // Writes a public reset on path 0 (none: nothing) naming its last received packet number.
  void SendPublicReset();
  void HandshakeCompleted();
  void ApplyLossDelays();
  void HandlePublicReset(const wire::PublicHeader& hdr, utils::ByteReader& r, const Endpoint& from);
  [[nodiscard]] common::Result<void> HandleVersionNegotiation(const wire::PublicHeader& hdr, const Endpoint& from);
  [[nodiscard]] common::Result<void> SendPing(wire::PingFrame frame);
  [[nodiscard]] common::Result<void> MaybeKeepAlive(common::TimePoint now);
  common::Duration IdleLifetime() const;

  asio::any_io_executor strand_;
  protocol::Perspective perspective_;
  protocol::ConnectionID cid_;
  protocol::VersionNumber version_;
  std::shared_ptr<asio::ip::udp::socket> socket_;
  bool owns_socket_;
  Config config_;
  std::shared_ptr<handshake::ConnectionParametersManager> params_;
  // The connection options of Config.ExtendedConfig, parsed once; every path's controller
  // takes them when the path is made.
  std::unique_ptr<const congestion::ConnectionOptions> extended_config_;
  std::unique_ptr<handshake::HandshakeCache> handshake_cache_;  // outlives crypto_
  std::unique_ptr<handshake::CryptoSetup> crypto_;
  common::SeededRandom random_;
  common::RandomSource* number_random_;
  size_t max_tracked_packets_;  // of each path's sent-packet history
  Endpoint dialled_remote_;
  std::vector<protocol::VersionNumber> negotiated_versions_;
  std::optional<VersionChange> version_change_;
  bool received_normal_packet_ = false;
  uint64_t ignored_resets_ = 0;
  uint64_t ignored_version_negotiations_ = 0;
  uint64_t acks_for_gone_paths_ = 0;

  wire::StreamFramePool frame_pool_;
  PacketBufferPool pool_;
  // The peer's path RTTs from its PATHS frames: written by the path set, read by the flow
  // controllers' window auto-tuning.
  std::shared_ptr<std::map<protocol::PathID, common::Duration>> remote_rtts_ =
      std::make_shared<std::map<protocol::PathID, common::Duration>>();
  flowcontrol::FlowControlManager flow_;
  StreamsMap streams_;
  StreamFramer framer_;
  CryptoSetupOpener opener_;
  PacketUnpacker unpacker_;
  PacketPacker packer_;

  // Paths, by ID; the path set, scheduler and their adapters.
  common::SystemClock clock_;
  std::unique_ptr<PathGlue> path_glue_;
  std::unique_ptr<SendGlue> send_glue_;
  std::unique_ptr<SchedGlue> sched_glue_;
  std::unique_ptr<ControlGlue> control_glue_;
  std::map<protocol::PathID, std::unique_ptr<SessionPath>> paths_;
  // The IDs of paths_ as bits, for HasPath from other threads.
  std::array<std::atomic<uint64_t>, 4> live_paths_{};
  void MarkPathLive(protocol::PathID id, bool live) {
    const uint64_t bit = uint64_t{1} << (id % 64);
    if (live) live_paths_[id / 64].fetch_or(bit, std::memory_order_relaxed);
    else live_paths_[id / 64].fetch_and(~bit, std::memory_order_relaxed);
  }
  std::unique_ptr<PathSet> path_set_;
  std::unique_ptr<PathManager> path_manager_;  // client role
  std::shared_ptr<SessionSockets> sockets_;     // client role with a socket manager
  Scheduler scheduler_;
  std::deque<protocol::PathID> timer_paths_;
  std::deque<protocol::PathID> clean_paths_;
  std::deque<protocol::PathID> enable_paths_;
  std::optional<protocol::PathID> stop_path_;  // capacity 1
  std::shared_ptr<ReportTelvaneHandler> report_hook_;
  std::unique_ptr<ServerPathSet> server_paths_;  // server role
  // Every path of the session whose controller is OLIA enters its sender here (never emptied).
  std::shared_ptr<congestion::OliaSenders> olia_senders_ = std::make_shared<congestion::OliaSenders>();
  // PATH_INFO frames naming a path that did not exist yet, by path ID; applied when it is made.
  std::map<protocol::PathID, wire::PathInfoFrame> path_infos_;
  // Sockets of the client's extra paths (one per local IP, by "ip:port"), read and closed by the
  // session.
  std::map<std::string, std::shared_ptr<asio::ip::udp::socket>> local_sockets_;
  std::vector<asio::ip::address> local_ips_;
  std::vector<std::shared_ptr<asio::ip::udp::socket>> retired_sockets_;
  uint64_t nr_switches_ = 0;
  // The peer sent BLOCKED: the next acknowledgements carry every window again (cleared once
  // the remaining paths have been given theirs).
  bool peer_blocked_ = false;
  // The pending window updates as frames; `force` gives every stream's window and the
  // connection's.
  std::vector<wire::WindowUpdateFrame> WindowUpdateFrames(bool force);
  // Bytes received and sent on paths already freed: the sample totals keep them.
  uint64_t freed_rx_bytes_ = 0, freed_tx_bytes_ = 0;
  // Statistics samples: the handler installed when the session started, its timer and deltas.
  SampleHandler* sample_handler_ = nullptr;
  std::optional<SampleTimer> sample_timer_;
  PathSampler sampler_;
  // DBG_STATS output: the switches read at start, its schedule and the previous counters.
  DebugEnv debug_env_;
  std::optional<DebugSchedule> debug_schedule_;
  std::map<protocol::PathID, PathDebugSnapshot> debug_paths_;
  SessionDebugSnapshot debug_session_;
  std::map<protocol::StreamID, StreamDebugSnapshot> debug_streams_;
  bool create_paths_due_ = false;  // a path manager pass is due

  common::async::BoundedChannel<SessionEvent> events_{kSessionEventQueue};
  // The loop's next deadline and the timer that wakes the loop for it (session.cpp, SetDeadline).
  asio::steady_timer wake_timer_;
  // The loop parks on `loop_waiters_` while no event waits; whoever queues an event wakes it,
  // which posts the loop's resumption to the strand (one turn, from the strand or elsewhere).
  // `loop_parked_` is set before the loop looks at the queue a last time, and the park looks
  // again under the list's lock, so an event queued meanwhile is never missed.
  common::async::detail::WaiterList loop_waiters_;
  std::atomic<bool> loop_parked_{false};
  common::TimePoint deadline_{};   // zero: none
  common::TimePoint timer_at_{};   // what the timer waits for; zero: no wait pending
  uint64_t timer_generation_ = 0;  // of the pending wait
  std::vector<SessionEvent> undecryptable_;
  std::unique_ptr<SessionFlows> flows_;
  uint64_t total_rx_bytes_ = 0;
  uint64_t total_tx_bytes_ = 0;

  // Crypto stream reception: in-order bytes go to the handshake.
  protocol::ByteCount crypto_read_offset_ = 0;
  std::map<protocol::ByteCount, std::vector<uint8_t>> crypto_pending_;

  common::TimePoint start_time_{};
  common::TimePoint last_activity_{};
  common::TimePoint pacing_deadline_{};
  common::TimePoint next_ack_tick_{};
  common::TimePoint undecryptable_overflow_{};  // the first overflow of undecryptable_
  common::TimePoint next_maintenance_tick_{};
  bool keepalive_ping_sent_ = false;
  uint16_t ping_seq_ = 0;
  bool handshake_complete_ = false;
  bool started_ = false;
  bool close_requested_ = false;
  bool ended_ = false;
  std::optional<common::Error> close_request_;
  bool close_remote_ = false;
  std::optional<qerr::QuicError> close_error_;
  common::async::detail::WaiterList handshake_waiters_;
  bool secure_ = false;  // keys above the unencrypted level are installed
  common::async::detail::WaiterList closed_waiters_;
  uint64_t dropped_events_ = 0;
  uint64_t rcv_total_packets_ = 0;  // received packets offered to the event queue
  uint64_t trigger_rcv_ = 0;        // received packets the event loop took
  // The rest of the operator's session line, each counted where it happens: passes of the event
  // loop, sending passes, sending wake-ups taken, session-timer firings taken and firings a reset
  // discarded, times the pacing deadline set the timer, sends refused for pacing, and sending
  // passes that found no path for stream data.
  uint64_t run_loops_ = 0, trigger_send_ = 0, sending_sched_ = 0;
  uint64_t timer_fired_ = 0, timer_drain_ = 0, pacing_timer_ = 0, pacing_limit_ = 0, novalid_path_ = 0;
  common::TimePoint timer_deadline_{};  // the deadline the session timer was last set for
  bool timer_read_ = false;             // its firing was taken since
};

using SessionPtr = std::shared_ptr<Session>;

// Draws the connection ID of every new client session: at the dial and again when a version
// negotiation starts it over. Its failure ends the dial with that error. Tests may replace it.
inline common::Result<protocol::ConnectionID> (*NewConnectionID)() = utils::GenerateConnectionID;

// The setup of one client session of a dial: `config` populated, connection ID `cid`, the
// versions a version negotiation offered in `negotiated`. Dial makes its sessions from it; tests
// change a field before they make and start the session themselves.
common::Result<Session::Setup> ClientSetup(const std::shared_ptr<asio::ip::udp::socket>& socket, const Endpoint& remote,
                                           const std::string& host, const crypto::TLSConfig& tls, const Config& config,
                                           protocol::VersionNumber version,
                                           std::vector<protocol::VersionNumber> negotiated,
                                           const MultipathOptions& multipath, protocol::ConnectionID cid);

// Dials `remote` from `socket` (bound by the caller) and completes the handshake. `host` is the
// TLS server name; `tls` holds the roots (tests give their CA). The session runs on a new strand
// of `executor`.
asio::awaitable<common::Result<SessionPtr>> Dial(asio::any_io_executor executor,
                                                 std::shared_ptr<asio::ip::udp::socket> socket, Endpoint remote,
                                                 std::string host, crypto::TLSConfig tls, const Config* config);
// As Dial, and once the handshake completed the session makes its paths per `multipath`. With
// its socket manager `socket` may be null: the manager then opens an IPv4 any socket itself.
asio::awaitable<common::Result<SessionPtr>> DialMultipath(asio::any_io_executor executor,
                                                          std::shared_ptr<asio::ip::udp::socket> socket,
                                                          Endpoint remote, std::string host, crypto::TLSConfig tls,
                                                          const Config* config, MultipathOptions multipath);

// A session before its forward-secure keys: the same Session, whose WaitUntilHandshakeComplete
// the caller awaits.
using NonFWSession = Session;
// As Dial, but returns as soon as the connection is encrypted, before the forward-secure keys
// exist (with the TLS variant, when the handshake completes).
asio::awaitable<common::Result<std::shared_ptr<NonFWSession>>> DialNonFWSecure(
    asio::any_io_executor executor, std::shared_ptr<asio::ip::udp::socket> socket, Endpoint remote, std::string host,
    crypto::TLSConfig tls, const Config* config);

}  // namespace rodudo
