// Send side of one path: records sent packets, processes ACK and CLOSE_PATH frames, takes RTT
// samples, detects losses by time and by number, runs the loss alarm (early loss, tail-loss probe,
// retransmission timeout), feeds the path's congestion controller and decides whether the path
// may send. Lost packets go to the path's retransmission queue, or to its reinjection queue for
// the other paths when they are not resent on this path.
//
// Not locked: every change happens on the session's event loop.
//
// Cost: an ACK costs in proportion to the packets it acknowledges or declares lost (plus gap
// packets still waiting below its largest number), never to the number in flight.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/random.h"
#include "rodudo/ackhandler/packet.h"
#include "rodudo/congestion/rtt_stats.h"
#include "rodudo/congestion/send_algorithm.h"

namespace rodudo::ackhandler {

// Limits of the handler.
inline constexpr size_t kMaxSkippedPackets = 10;
inline constexpr size_t kMaxTrackedPackets = 32000;
inline constexpr size_t kMaxReinjectPackets = 1000;
inline constexpr common::Duration kReinjectMaxAge = std::chrono::seconds(1);

// Error texts.
inline constexpr const char* kErrAlreadySent = "Already sent a packet with a higher packet number";
inline constexpr const char* kErrTooManyOutstanding =
    "Too many outstanding non-acked and non-retransmitted packets";
inline constexpr const char* kErrDuplicateAck = "SentPacketHandler: Duplicate or out-of-order ACK";
inline constexpr const char* kErrAckSkipped = "Received an ACK for a skipped packet number";
inline constexpr const char* kErrClosePathUnsent = "Received ACK for an unsent package";

struct DebugSentPacket {
  uint64_t Packets = 0;
  uint64_t Traffics = 0;
  uint64_t DatagramPackets = 0;
  uint64_t DatagramLosses = 0;  // datagram packets declared lost
  uint64_t Retransmissions = 0;
  uint64_t Losses = 0;
  uint32_t RtoCount = 0;
  uint32_t TlpCount = 0;
  uint64_t BytesInFlight = 0;
  uint64_t CongestionLimits = 0;
  uint64_t CongestionWindows = 0;
  int64_t RetransQueueLen = 0;
  int64_t HistoryPackets = 0;
  int64_t TrackedPackets = 0;
  int64_t ReinjectPackets = 0;
  int64_t LatestReinject = 0;
};

struct SentStatistics {
  uint64_t packets = 0, retransmissions = 0, losses = 0, traffics = 0;
  uint64_t datagram_packets = 0, datagram_traffics = 0, stream_packets = 0, stream_traffics = 0;
  uint64_t datagram_losses = 0;  // lost packets whose first frame is DATAGRAM_FLOW
  bool operator==(const SentStatistics&) const = default;
};

struct InflightPackets {
  int64_t retransmission_queue = 0;
  int64_t history = 0;
  int64_t reinject = 0;
  // Copies of the retransmission queue's packets, then of the reinjection entries (oldest
  // first), then of the history packets (ascending numbers).
  std::vector<Packet> packets;
};

// The path's decision on a retransmission timeout: (last retransmittable send time, RTO count);
// true when the path gives its in-flight packets up to the other paths.
using RTOCallback = std::function<bool(common::TimePoint, uint32_t)>;

// Every call takes the time of the event it handles as `now` (the session's driver holds the only
// clock); one event is handled with one `now`. Calls run on the session's strand; nothing blocks.
class SentPacketHandler {
 public:
  virtual ~SentPacketHandler() = default;

  // ---- sending ----
  // Records a sent packet; its Frames are reduced to the retransmittable ones. Fails, changing
  // nothing, for a number not above the last one (kAlreadySent) or when more than the tracked
  // limit would be tracked (kTooManyOutstanding).
  [[nodiscard]] virtual common::Result<void> SentPacket(Packet packet, common::TimePoint now) = 0;
  // A tracked datagram packet (bit 0 of PacketFlags) is recorded as SentPacket; any other is
  // only counted.
  [[nodiscard]] virtual common::Result<void> SentDatagramPacket(Packet packet, common::TimePoint now) = 0;
  // Counts a window-limited answer (CongestionLimits).
  virtual bool SendingAllowed(bool redundant, int64_t limit) = 0;
  // True when the window stops a non-redundant packet (false with the window test off).
  virtual bool CongestionLimited() const = 0;
  virtual bool HasTooManyOutstanding(int64_t limit) const = 0;
  virtual bool ShouldSendRetransmittablePacket() const = 0;
  // When the pacer lets the next packet go; the zero time point means now.
  virtual common::TimePoint TimeUntilSend() const = 0;
  virtual bool HasPacingBudget(common::TimePoint now) const = 0;
  virtual std::optional<wire::StopWaitingFrame> GetStopWaitingFrame(bool force) = 0;
  virtual PacketNumber GetLeastUnacked() const = 0;

  // ---- acknowledgements ----
  // Processes an ACK carried by packet `carrier` that arrived at `now`. Errors: InvalidAckData
  // for a number never sent or a skipped number; kDuplicateAck for a carrier not newer than the
  // last (the session ignores it). Ranges that would acknowledge a packet outside them break the
  // parsers' guarantee: an assertion in debug builds, otherwise counted (InvariantViolations) and
  // InternalError; nothing is acknowledged then. The session closes the connection on every
  // error but kDuplicateAck.
  [[nodiscard]] virtual common::Result<void> ReceivedAck(const wire::AckFrame& ack, PacketNumber carrier,
                                                         common::TimePoint now) = 0;
  // The peer closed the path: listed packets count as acknowledged, the rest as lost.
  [[nodiscard]] virtual common::Result<void> ReceivedClosePath(const wire::ClosePathFrame& frame,
                                                               PacketNumber carrier, common::TimePoint now) = 0;

  // ---- alarm ----
  // When OnAlarm is due; zero when no alarm is set.
  virtual common::TimePoint GetAlarmTimeout() const = 0;
  // Runs the loss alarm; true asks the session to resend all in-flight packets elsewhere.
  virtual bool OnAlarm(common::TimePoint now) = 0;
  virtual void DetectLostPackets(common::TimePoint now) = 0;

  // ---- STREAM frame buffers ----
  // Packets the handler is done with give their STREAM frames' pooled buffers back to `pool`:
  // acknowledged packets (ACK and CLOSE_PATH), and packets dropped without being handed on
  // (CleanInflightPackets, reinjection entries dropped by age, count or CleanReinjectPackets, lost
  // packets neither resent here nor kept for reinjection). Packets handed out keep their buffers
  // (DequeuePacketForRetransmission moves them to the caller; GetInflightPackets hands out copies,
  // which own buffers of their own). nullptr (the default) frees them instead. With `lists`, the
  // frame lists of those packets (and of packets not recorded) go back there too. The pools must
  // outlive the handler's calls.
  virtual void SetFramePool(wire::StreamFramePool* pool, wire::FrameListPool* lists = nullptr) = 0;

  // ---- queues and giving up the path ----
  virtual std::optional<Packet> DequeuePacketForRetransmission() = 0;
  virtual void DuplicatePacket(Packet packet) = 0;
  // Drops reinjection entries sent more than kReinjectMaxAge before `now`.
  virtual void GarbageReinjectPackets(common::TimePoint now) = 0;
  virtual void CleanReinjectPackets() = 0;
  virtual void DisableReinject(bool disable) = 0;
  virtual void ResetLatestReinject() = 0;
  virtual InflightPackets GetInflightPackets() const = 0;
  virtual void SetInflightAsLost(common::TimePoint now) = 0;
  virtual void CleanInflightPackets() = 0;

  // ---- state and statistics ----
  virtual ByteCount GetBytesInFlight() const = 0;
  virtual PacketNumber GetLargestAcked() const = 0;
  virtual bool HasInflightPackets() const = 0;
  virtual bool HasSentPackets() const = 0;
  virtual SentStatistics GetStatistics() const = 0;
  virtual DebugSentPacket GetDebugStatistics() const = 0;
  // Broken invariants met (each also an assertion in debug builds).
  virtual uint64_t InvariantViolations() const = 0;
  // (packets sent, packets lost) since the last reset.
  virtual std::pair<uint64_t, uint64_t> GetLossRateStats() const = 0;
  virtual void ResetLossRateStats() = 0;
  // (last loss alarm, loss time).
  virtual std::pair<common::TimePoint, common::TimePoint> GetLossTime() const = 0;
  virtual common::TimePoint GetTlpAlarmTimeout() const = 0;
  virtual common::TimePoint GetLastSendTime() const = 0;
  virtual common::TimePoint GetLastDatagramSendTime() const = 0;
  virtual common::TimePoint GetLastRetransmittablePacketSendTime() const = 0;
  // The send time of the oldest outstanding packet the peer must acknowledge; zero when none.
  virtual common::TimePoint GetOldestRetransmittableSendTime() const = 0;
  virtual common::TimePoint GetLastAckTime() const = 0;

  // ---- controller ----
  virtual ByteCount GetCongestionWindow() const = 0;
  virtual congestion::Bandwidth GetBandwidthEstimate() const = 0;
  virtual congestion::Bandwidth GetPacingRate() const = 0;
  virtual congestion::ControllerStatistics GetControllerStatistics(common::TimePoint now) const = 0;
  virtual std::string GetCongestionInfo(common::TimePoint now) const = 0;
  virtual void FreeBandwidthSampler() = 0;
  virtual void SetFromConfig(const congestion::ConnectionOptions& options,
                             protocol::Perspective perspective) = 0;
  virtual void OnConnectionMigration(common::TimePoint now) = 0;
  virtual congestion::SendAlgorithm& Congestion() = 0;

  // Test view of the outstanding numbers and skipped numbers.
  virtual std::vector<PacketNumber> HistoryPacketNumbers() const = 0;
  virtual std::vector<PacketNumber> SkippedPackets() const = 0;
  virtual PacketNumber NextLeastUnacked() const = 0;
};

// What a scheduler may read of a path, and nothing more: a read-only view over the path's
// handler and RTT statistics (both must outlive it).
class PathView {
 public:
  PathView(const SentPacketHandler& handler, const congestion::RTTStats& rtt) : handler_(&handler), rtt_(&rtt) {}
  ByteCount CongestionWindow() const { return handler_->GetCongestionWindow(); }
  ByteCount BytesInFlight() const { return handler_->GetBytesInFlight(); }
  common::Duration SmoothedRTT() const { return rtt_->SmoothedRTT(); }
  congestion::Bandwidth PacingRate() const { return handler_->GetPacingRate(); }
  // The window and the pacer both let a packet go at `now`.
  bool MaySend(common::TimePoint now) const {
    return !handler_->CongestionLimited() && handler_->HasPacingBudget(now);
  }

 private:
  const SentPacketHandler* handler_;
  const congestion::RTTStats* rtt_;
};

// The tail-loss-probe timeout for a smoothed RTT and the number of outstanding packets.
common::Duration TailLossProbeTimeout(common::Duration srtt, size_t outstanding);
// The retransmission timeout for the controller's retransmission delay and the RTO count (the
// loss alarm uses at least 100 ms of it).
common::Duration RetransmissionTimeout(common::Duration retransmission_delay, uint32_t rto_count);

// A handler over `controller`; `disable_congestion` switches the window test of SendingAllowed
// off. `rtt` is the path's statistics and must outlive the handler. `max_tracked_packets` bounds
// history plus retransmission queue (benchmarks raise it).
std::unique_ptr<SentPacketHandler> NewSentPacketHandlerWithController(
    congestion::RTTStats& rtt, std::shared_ptr<congestion::SendAlgorithm> controller, bool disable_congestion,
    RTOCallback on_rto, size_t max_tracked_packets = kMaxTrackedPackets);

// Processes an ACK for the path whose handler the session looked up; a path the session does not
// have (nullptr) gives InvalidAckData "Received ACK for unknown path %d" instead of a crash.
[[nodiscard]] common::Result<void> ReceivedAckOnPath(SentPacketHandler* handler, const wire::AckFrame& ack,
                                                     PacketNumber carrier, common::TimePoint now);

// A path's handler with the controller chosen as the path setup does: a given controller (OLIA)
// is used whatever the name; otherwise congestion::ControllerKindForPath(name) with the path's
// outer gain; "none" also switches the window test off. `rtt` and `random` (BBR's cycle phase)
// must outlive the handler; `max_tracked_packets` as for NewSentPacketHandlerWithController.
std::unique_ptr<SentPacketHandler> NewSentPacketHandler(congestion::RTTStats& rtt,
                                                        std::shared_ptr<congestion::SendAlgorithm> olia,
                                                        std::string_view name, double outer_gain,
                                                        RTOCallback on_rto, common::RandomSource& random,
                                                        size_t max_tracked_packets = kMaxTrackedPackets);

}  // namespace rodudo::ackhandler
