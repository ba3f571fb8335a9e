// The session's paths: one `SessionPath` per path ID (its UDP connection, the `Path` with its
// handlers, send queue and timer, its packet numbers and health record), seen by the sending
// pass, the scheduler and the path set through their narrow views; and the adapters through
// which those units, and the paths themselves, reach the session.
//
// Everything here runs on the session's strand (D4): the maps, the path set and the scheduler
// are plain state without locks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/random.h"
#include "rodudo/packet_packer.h"
#include "rodudo/path.h"
#include "rodudo/path_control.h"
#include "rodudo/path_health.h"
#include "rodudo/scheduler.h"
#include "rodudo/sending_pass.h"
#include "rodudo/udp_conn.h"

namespace rodudo {

class Session;

// The run mode a client announces for its scheduling policy (the server maps it back).
handshake::SchRunningMode RunModeOf(SchPolicy policy, bool check_latest_rtt);

// What a path is made with beyond the Path's own options.
struct SessionPathSetup {
  PathOptions options;
  std::unique_ptr<UdpConn> conn;
  handshake::CheckPathParams check_params;
  int64_t line_type = 0;
  std::shared_ptr<congestion::SendAlgorithm> olia;
};

class SessionPath final : public SendingPath, public SchedulerPath, public ControlPath {
 public:
  SessionPath(asio::any_io_executor executor, SessionPathSetup setup, PathSession& session, PathHealth& health,
              const common::Clock& clock, common::RandomSource& random, common::RandomSource& number_random);
  ~SessionPath() override;
  SessionPath(const SessionPath&) = delete;
  SessionPath& operator=(const SessionPath&) = delete;

  Path& P() { return path_; }
  const Path& P() const { return path_; }
  UdpConn& Conn() { return *conn_; }
  PacketNumberGenerator& Numbers() { return numbers_; }
  bool Freed() const { return freed_; }
  // The path task was started (Run spawned).
  bool started = false;

  // ---- SendingPath ----
  uint8_t ID() const override { return path_.ID(); }
  int32_t PotentiallyState() const override { return static_cast<int32_t>(path_.State()); }
  std::optional<ackhandler::Packet> DequeuePacketForRetransmission() override;
  std::optional<wire::StopWaitingFrame> GetStopWaitingFrame(bool force) override;
  std::optional<wire::AckFrame> GetAckFrame() override { return path_.GetAckFrame(); }
  bool SendingStreamPacketAllowed() override { return path_.SendingStreamPacketAllowed(); }
  PackerPath PackerView() override;
  void OnApplicationLimited() override;
  uint64_t PacketsSent() const override;

  // ---- SchedulerPath ----
  protocol::PathID PathID() const override { return path_.ID(); }
  PathRtt RttStats() const override { return PathRttOf(const_cast<Path&>(path_).RttStats()); }
  protocol::ByteCount GetCongestionWindow() const override;
  protocol::ByteCount GetBytesInFlight() const override;
  congestion::Bandwidth GetBandwidthEstimate() const override;
  bool HasTooManyOutstanding(int64_t limit) const override;
  int64_t AllowTrackedSentPackets() const override { return path_.allow_tracked_sent_packets; }
  void SetAllowTrackedSentPackets(int64_t limit) override { path_.allow_tracked_sent_packets = limit; }
  bool RedundantPath() const override { return options_.redundant; }
  uint8_t Priority() const override { return options_.priority; }
  bool CheckLatestRTT() const override { return options_.check_latest_rtt; }
  const handshake::CheckPathParams& CheckPathParams() const override { return health_.params; }
  bool SendingAllowed() override { return path_.SendingAllowed(); }
  bool RedSendingAllowed() override { return path_.RedSendingAllowed(); }
  bool SendingDatagramFlowAllowed() override { return path_.SendingDatagramFlowAllowed(); }
  bool MaybeAlarm() override;

  // ---- HealthPath ----
  HealthState State() const override { return static_cast<HealthState>(path_.State()); }
  void SetState(HealthState s) override { path_.SetState(static_cast<PathState>(s)); }
  bool Redundant() const override { return options_.redundant; }
  HealthRecord& Health() override { return health_; }
  congestion::RTTStats& Rtt() override { return path_.RttStats(); }
  void ResetLossRateStats() override { path_.Sent().ResetLossRateStats(); }
  bool HasSentPackets() const override;
  common::TimePoint LastDatagramSendTime() const override;
  common::TimePoint LossAlarmTime() const override;
  common::TimePoint OldestRetransmittableSendTime() const override;
  double CalcLossRate() const override { return path_.CalcLossRate(); }

  // ---- ControlPath ----
  common::conn::Endpoint LocalAddr() const override { return conn_->LocalAddr(); }
  common::conn::Endpoint RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string IfName() const override { return options_.nic; }
  int64_t LineType() const override { return line_type_; }
  bool Open() const override { return path_.Open(); }
  bool RequestClose() override { return path_.RequestClose(); }
  void DisableSendQueue() override { path_.Queue().Disable(); }
  bool SendingAllowed(common::TimePoint) override { return path_.SendingAllowed(); }
  bool HasInflightPackets() const override;
  ackhandler::InflightPackets InflightPackets() const override;
  void DropInflight(common::TimePoint now) override;
  std::optional<wire::ClosePathFrame> ReceivedRanges() const override;
  [[nodiscard]] common::Result<void> ReceivedClosePath(const wire::ClosePathFrame& f,
                                                       common::TimePoint now) override;
  void Free() override { freed_ = true; }

  // What the peer's PATH_INFO told of its end of this path: its priority becomes the path's.
  void SetPeerInfo(uint8_t priority, std::string nic, std::string local_addr) {
    options_.priority = priority;
    peer_nic_ = std::move(nic);
    peer_local_addr_ = std::move(local_addr);
  }
  const std::string& PeerNic() const { return peer_nic_; }
  const std::string& PeerLocalAddr() const { return peer_local_addr_; }

 private:
  PathOptions options_;
  std::unique_ptr<UdpConn> conn_;
  int64_t line_type_;
  HealthRecord health_;
  const common::Clock& clock_;
  PacketNumberGenerator numbers_;
  Path path_;
  bool freed_ = false;
  std::string peer_nic_, peer_local_addr_;
  Endpoint local_addr_;  // the socket address local_addr_text_ was made from
  std::string local_addr_text_;
};

}  // namespace rodudo
