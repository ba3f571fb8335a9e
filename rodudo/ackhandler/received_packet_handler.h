// Receive side of one path: which packet numbers arrived (as ranges), when an ACK is due, the
// ACK and CLOSE_PATH frames that report them, and receive counters.
//
// Not locked: ReceivedPacket, SetLowerLimit and GetAckFrame run on the session's event loop and
// take the event's time as `now`.
#pragma once

#include <cstdint>
#include <memory>

#include "common/clock.h"
#include "common/error.h"
#include "rodudo/congestion/rtt_stats.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/utils/interval_list.h"
#include "rodudo/internal/wire/ack_frame.h"

namespace rodudo::wire {
struct ClosePathFrame;
}

namespace rodudo::ackhandler {

using protocol::ByteCount;
using protocol::PacketNumber;

// Most received ranges kept; the lowest ones are forgotten beyond it.
inline constexpr size_t kMaxReceivedRanges = 40000;

inline constexpr const char* kErrInvalidPacketNumber = "ReceivedPacketHandler: Invalid packet number";

// The received packet numbers of a path as disjoint, never adjacent ranges in ascending order.
class ReceivedPacketHistory {
 public:
  // Adds p; drops the lowest ranges (counting them) while more than kMaxReceivedRanges exist.
  // Returns whether p was new.
  bool ReceivedPacket(PacketNumber p);
  // Forgets every number up to and including p.
  void DeleteUpTo(PacketNumber p);
  // One range per interval, highest first; empty when nothing is recorded.
  std::vector<wire::AckRange> GetAckRanges() const;
  // The highest range, or {0, 0}.
  wire::AckRange GetHighestAckRange() const;

  const utils::PacketIntervalList& Ranges() const { return ranges_; }
  uint64_t OutstandingCnt() const { return outstanding_cnt_; }

 private:
  bool Add(PacketNumber p);

  utils::PacketIntervalList ranges_;
  uint64_t outstanding_cnt_ = 0;
};

struct DebugReceiveStats {
  int64_t PacketHistory = 0;  // number of ranges
  uint64_t OutstandingCnt = 0;
  PacketNumber LowerLimit = 0;
  PacketNumber LargestObserved = 0;
};

struct DebugReceivedPacket {
  uint64_t Packets = 0;
  common::Duration LatestRTT{}, SmoothedRTT{}, MeanDeviation{}, Jitter{}, LatestSRTT{}, LatestMdev{},
      LatestJitter{};
  uint64_t SampleCount = 0;
  common::Duration LatestRecordRTT{}, CongestionMinRTT{};
  DebugReceiveStats DebugStats;
};

struct ReceiveStatistics {
  uint64_t packets = 0, traffics = 0;
  uint64_t datagram_packets = 0, datagram_traffics = 0;
  uint64_t stream_packets = 0, stream_traffics = 0;
  bool operator==(const ReceiveStatistics&) const = default;
};

// Kinds of received packets (second result of ShouldTrackFrame).
inline constexpr uint16_t kKindStream = 0;
inline constexpr uint16_t kKindDatagram = 1;
inline constexpr uint16_t kKindOther = 255;

class ReceivedPacketHandler {
 public:
  virtual ~ReceivedPacketHandler() = default;
  // A new ACK frame when one is due at `now` (queued, or the ACK alarm passed) and something
  // was received; nullptr otherwise. Building one clears the due state.
  virtual std::shared_ptr<wire::AckFrame> GetAckFrame(common::TimePoint now) = 0;
  // When a delayed ACK becomes due; zero when none.
  virtual common::TimePoint GetAlarmTimeout() const = 0;
  // The received ranges for closing the path (PathID left 0), or nullptr when nothing was
  // received. Changes nothing.
  virtual std::shared_ptr<wire::ClosePathFrame> GetClosePathFrame() const = 0;
  virtual DebugReceiveStats GetDebugStatistics() const = 0;
  virtual ReceiveStatistics GetStatistics() const = 0;
  // Counts a packet that is not tracked for acknowledgement (kind 1 also as datagram).
  virtual void ReceivedDatagramPacket(ByteCount size_bytes, uint16_t kind) = 0;
  // Records packet p, received at `now`, and decides whether an ACK is due. Packet number 0
  // fails with kErrInvalidPacketNumber and changes nothing; the caller closes the connection.
  [[nodiscard]] virtual common::Result<void> ReceivedPacket(PacketNumber p, ByteCount size_bytes, bool should_ack,
                                                            uint16_t kind, common::TimePoint now) = 0;
  // Forgets packets up to and including p (from the peer's STOP_WAITING).
  virtual void SetLowerLimit(PacketNumber p) = 0;
};

// `rtt` is the path's statistics (only MinRTT is read); it must outlive the handler.
std::unique_ptr<ReceivedPacketHandler> NewReceivedPacketHandler(const congestion::RTTStats& rtt);

}  // namespace rodudo::ackhandler
