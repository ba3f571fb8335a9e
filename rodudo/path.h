// One path of a multipath session: a UDP connection to one gateway address with its own packet
// numbers, RTT statistics, sent- and received-packet handlers, send queue and timer.
//
// Everything runs on the session strand (D4). The path "task" is a handler of the path timer
// (`Run`): it re-arms the timer, and when it fires hands the path to the session's timer queue.
// The path reaches the session and the health/ping logic only through the narrow interfaces
// below, which the session and the path set implement (fakes in tests).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/random.h"
#include "rodudo/ackhandler/received_packet_handler.h"
#include "rodudo/ackhandler/sent_packet_handler.h"
#include "rodudo/congestion/controller_factory.h"
#include "rodudo/congestion/olia_sender.h"
#include "rodudo/congestion/rtt_stats.h"
#include "rodudo/internal/utils/timer.h"
#include "rodudo/internal/wire/frame.h"
#include "rodudo/internal/wire/public_header.h"
#include "rodudo/packet_unpacker.h"
#include "rodudo/path_timer.h"
#include "rodudo/send_queue.h"
#include "rodudo/udp_conn.h"

namespace rodudo {

class Path;

// Health states of a path.
enum class PathState : int32_t { kCandidate = -2, kClosing = 0, kHighLossRate = 30, kPotentiallyFailed = 60, kOk = 100 };

// A packet handed to the path by the session's receive handling.
struct PathPacket {
  wire::PublicHeader header;
  std::span<const uint8_t> header_bytes;
  std::span<const uint8_t> data;  // protected payload
  common::conn::Endpoint remote;
  common::TimePoint rcv_time;
};

// What a path needs from its session.
class PathSession {
 public:
  virtual ~PathSession() = default;
  virtual uint64_t ConnectionID() const = 0;
  virtual bool Closed() const = 0;
  virtual bool HasCryptoSetup() const = 0;
  virtual bool HandshakeComplete() const = 0;
  virtual common::Duration IdleConnectionStateLifetime() const = 0;
  virtual common::Duration HandshakeTimeout() const = 0;
  // The session's unpacker; QuicError 12 when the packet does not open.
  [[nodiscard]] virtual common::Result<UnpackedPacket> Unpack(const PathPacket& p) = 0;
  [[nodiscard]] virtual common::Result<void> HandleFrames(Path& path, std::vector<wire::Frame>& frames) = 0;
  // Offers without waiting; false when the queue is full.
  virtual bool OfferPathTimer(Path& path) = 0;
  virtual bool OfferCleanPath(Path& path) = 0;
  virtual size_t EnabledPathCount() const = 0;
  // The path's group (local address) has a selected path other than this one.
  virtual bool GroupHasOtherSelected(const Path& path) const = 0;
  // The ack step's packing and sending: window updates due, the packer's per-path frames, the
  // packing of an ACK-only or normal packet and its hand-over to the send queue.
  virtual std::vector<wire::Frame> GetWindowUpdateFrames() = 0;
  virtual void SetPackerFrames(Path& path, std::optional<wire::StopWaitingFrame> sw, std::optional<wire::AckFrame> ack,
                               std::vector<wire::Frame> control) = 0;
  [[nodiscard]] virtual common::Result<bool> PackAndSend(Path& path, bool ack_only) = 0;
  // The sending checks: lower the session's pacing deadline (and count a pacing limit), and
  // offer the path to the stopPath queue without waiting.
  virtual void LowerPacingDeadline(common::TimePoint deadline) = 0;
  virtual void OfferStopPath(Path& path) = 0;
  // The path's send queue hit a hard write error; the session may take the path out of use.
  virtual void OnWriteError(Path& /*path*/, const common::Error& /*error*/) {}
};

// The health and ping side of a path.
class PathHealth {
 public:
  virtual ~PathHealth() = default;
  virtual void SendPing(Path& path) = 0;
  virtual void MaybeStopSendingPackets(Path& path) = 0;
  virtual void ResetLossRateStats(Path& path) = 0;
  virtual uint64_t ContOkCnt(const Path& path) const = 0;
  // The path has been silent for too long.
  virtual bool MaybeAlarm(Path& path) = 0;
  // The sent-packet handler's retransmission-timeout callback: true takes the path out of use.
  virtual bool OnRTO(Path& path, common::TimePoint last_retransmittable_send, uint32_t rto_count) = 0;
};

struct PathOptions {
  uint8_t path_id = 0;
  std::string nic;
  std::string congestion_control;  // the configured name
  std::optional<std::string> env_congestion_control;  // CONGESTION_CONTROL when set
  double outer_gain = 0;
  bool check_latest_rtt = false;
  bool redundant = false;
  uint8_t priority = 0;
  int line_type = 0;
  bool disable_pacing = false;         // the path's pacing switch (config or negotiated)
  bool config_disable_pacing = false;  // for the setup log line
  bool negotiated_disable_pacing = false;
  bool disable_reinject = false;
  // RTT settings: the configured value when above zero, else the negotiated one.
  common::Duration config_min_delay_until_lost{}, negotiated_min_delay_until_lost{};
  common::Duration config_max_delay_until_failed{}, negotiated_max_delay_until_failed{};
  double config_time_reordering_fraction = 0, negotiated_time_reordering_fraction = 0;
  common::Duration latest_rtt_sample_interval{};
  // The session's map of OLIA senders: a path whose controller in force is "olia" makes its
  // sender over its own RTT statistics and enters it here.
  std::shared_ptr<congestion::OliaSenders> olia_senders;
  size_t max_tracked_packets = ackhandler::kMaxTrackedPackets;  // bound of the sent-packet history
};

// The controller in force and the setup's log line.
struct ControllerChoice {
  std::string name;  // the name in force
  bool olia = false; // an OLIA sender is created
  std::string log;
};
ControllerChoice ChooseController(uint64_t conn_id, const PathOptions& o);

// 0 when at most 3 packets were sent or none was lost, else lost / sent.
double CalcLossRate(uint64_t sent, uint64_t lost);

// "15:04:05.000" of `t` in local time, the zero time as "00:00:00.000". `now` of `clock` maps
// monotonic times to wall-clock times.
std::string FormatClockTime(common::TimePoint t, const common::Clock& clock);

class Path {
 public:
  // `conn`, `session`, `health`, `clock` and `random` must outlive the path.
  Path(asio::any_io_executor executor, PathOptions options, UdpConn& conn, PathSession& session, PathHealth& health,
       const common::Clock& clock, common::RandomSource& random,
       std::shared_ptr<congestion::SendAlgorithm> olia = nullptr);
  ~Path();

  // The path task: runs until Close; on its way out closes the send queue, marks the path not
  // open, hands it to the session's clean-up queue and signals `WaitClosed`.
  asio::awaitable<void> Run();
  // Asks the task to end (the closeChan). Returns false when already asked.
  bool RequestClose();
  asio::awaitable<void> WaitClosed();
  // A packet was sent on the path (the sentPacket signal): wakes the task to re-arm.
  void SignalSentPacket();

  // Receive handling for one packet of this path.
  [[nodiscard]] common::Result<void> HandlePacket(const PathPacket& p);
  // The periodic ack step.
  void SendAckFrame();
  void MaybeSendAckFrame();
  void MaybeResetTimer();
  // The handlers' frames with this path's ID set.
  std::optional<wire::AckFrame> GetAckFrame();
  std::optional<wire::ClosePathFrame> GetClosePathFrame() const;
  std::optional<wire::StopWaitingFrame> GetStopWaitingFrame(bool force) { return sent_->GetStopWaitingFrame(force); }
  // The setup's settings line ("... maxDelayUntilFailed:... disablePacing:...").
  const std::string& SettingsLog() const { return settings_log_; }
  common::Duration IdleTimeout() const;
  double CalcLossRate() const;

  // The sending checks of the schedulers. Refusals of the last three count in Disallowed().
  bool SendingAllowed();
  bool RedSendingAllowed();
  bool SendingStreamPacketAllowed();
  bool SendingDatagramFlowAllowed();
  bool SendQueueAvailable() const { return !send_queue_.WouldBlock(); }
  bool InternalSendingAllowed(bool alarm_test, size_t usable_paths);
  uint64_t Disallowed() const { return disallowed_; }
  int64_t allow_tracked_sent_packets = 20000;

  // The path report line with `source` and `event` words; `sending_allowed` is passed in by the
  // caller (the session's sending check).
  std::string DumpPathInfo(const std::string& source, const std::string& event, bool sending_allowed) const;

  uint8_t ID() const { return options_.path_id; }
  const std::string& IfName() const { return options_.nic; }
  bool Open() const { return open_.load(); }
  PathState State() const { return static_cast<PathState>(state_.load()); }
  void SetState(PathState s) { state_.store(static_cast<int32_t>(s)); }
  UdpConn& Conn() { return conn_; }
  SendQueue& Queue() { return send_queue_; }
  congestion::RTTStats& RttStats() { return rtt_; }
  ackhandler::SentPacketHandler& Sent() { return *sent_; }
  ackhandler::ReceivedPacketHandler& Received() { return *received_; }
  const ControllerChoice& Controller() const { return controller_; }
  common::TimePoint LastNetworkActivity() const { return last_activity_; }
  protocol::PacketNumber LastRcvdPacketNumber() const { return last_rcvd_pn_; }
  protocol::PacketNumber LargestRcvdPacketNumber() const { return largest_rcvd_pn_; }
  uint64_t TimerCount() const { return timer_cnt_; }
  uint64_t TimerAckCount() const { return timer_ack_cnt_; }
  uint64_t TimerWufCount() const { return timer_wuf_cnt_; }
  uint64_t DroppedTimerEvents() const { return dropped_timer_events_; }
  // Bytes the path's send queue wrote, 28 per datagram added.
  uint64_t TxBytes() const;
  PathTimer& Timer() { return path_timer_; }
  double latest_loss_rate = 0;
  uint64_t on_alarm_cnt = 0;

 private:
  class QueueOwner;

  PathOptions options_;
  UdpConn& conn_;
  PathSession& session_;
  PathHealth& health_;
  const common::Clock& clock_;
  ControllerChoice controller_;
  congestion::RTTStats rtt_;
  std::unique_ptr<ackhandler::SentPacketHandler> sent_;
  std::unique_ptr<ackhandler::ReceivedPacketHandler> received_;
  std::unique_ptr<QueueOwner> queue_owner_;
  SendQueue send_queue_;
  utils::Timer timer_;
  PathTimer path_timer_;
  asio::steady_timer wake_;    // never expires; cancelled to wake the task
  asio::steady_timer closed_;  // never expires; cancelled when the task has ended
  std::atomic<bool> open_{true};
  std::atomic<int32_t> state_;
  bool close_requested_ = false;
  bool ended_ = false;
  bool sent_signal_ = false;
  bool run_waiting_ = false;  // Run is in its wait loop (re-arms the timer itself after a wake-up)
  protocol::PacketNumber last_rcvd_pn_ = 0;
  protocol::PacketNumber largest_rcvd_pn_ = 0;
  common::TimePoint last_activity_;
  uint64_t timer_cnt_ = 0;
  uint64_t timer_ack_cnt_ = 0;
  uint64_t timer_wuf_cnt_ = 0;
  uint64_t dropped_timer_events_ = 0;
  uint64_t disallowed_ = 0;
  std::string settings_log_;
};

}  // namespace rodudo
