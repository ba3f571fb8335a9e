// The narrow views the scheduler works through: what a policy may read of one path, and what it
// may read and signal of its session. The session implements both over its real paths, stream
// framer and flow control; tests and the multipath link simulator implement them over fakes.
//
// Every call runs on the session's strand (its event loop): the scheduler, the framer and the
// streams never run in parallel, so nothing here is locked and the views are plain state.
//
//   interface            the session implements it over
//   SchedulerPath        a path: its health state, RTT statistics, sent-packet handler (window,
//                        bytes in flight, bandwidth estimate, tracked packets), its flags and
//                        its sending checks; ackhandler::PathView covers the window part
//   SchedulerSession     the enabled paths (ascending path ID), the priority order, the stop-path
//                        queue, the switch counter, the negotiated fast-switching parameters,
//                        the streams' queued bytes and the connection flow control
#pragma once

#include <cstdint>
#include <span>

#include "common/clock.h"
#include "rodudo/congestion/bandwidth.h"
#include "rodudo/congestion/rtt_stats.h"
#include "rodudo/internal/handshake/connection_parameters_manager.h"
#include "rodudo/internal/protocol/protocol.h"

namespace rodudo {

// Health states of a path (signed; a path is usable by the schedulers above kPathPotentiallyFailed).
inline constexpr int32_t kPathCandidate = -2;
inline constexpr int32_t kPathClosing = 0;
inline constexpr int32_t kPathHighLossRate = 30;
inline constexpr int32_t kPathPotentiallyFailed = 60;
inline constexpr int32_t kPathOk = 100;

// Path priorities below this value form the main class, the others the backup class.
inline constexpr uint8_t kBackupPriority = 128;

// The figures of a path's RTT statistics the policies read, in nanoseconds.
struct PathRtt {
  common::Duration SmoothedRTT{0};
  common::Duration LatestRTT{0};
  common::Duration LatestSmoothedRTT{0};
  common::Duration LatestRecordRTT{0};
  common::Duration CongestionMinRTT{0};
  common::Duration MeanDeviation{0};
  common::Duration LatestMeanDeviation{0};
  common::Duration MaxDelayUntilFailed{0};
};
inline PathRtt PathRttOf(const congestion::RTTStats& r) {
  return {r.SmoothedRTT(),     r.LatestRTT(),     r.LatestSmoothedRTT(),   r.LatestRecordRTT(),
          r.CongestionMinRTT(), r.MeanDeviation(), r.LatestMeanDeviation(), r.MaxDelayUntilFailed()};
}

// What a scheduling policy sees of one path. A pointer handed out by SchedulerSession is valid
// for the one scheduler call that received it; the scheduler never keeps it (it keeps path IDs).
class SchedulerPath {
 public:
  virtual ~SchedulerPath() = default;

  virtual protocol::PathID PathID() const = 0;
  // The health state (kPathCandidate .. kPathOk); read once per test.
  virtual int32_t PotentiallyState() const = 0;
  // The figures of the path's RTT statistics (PathRttOf builds them from congestion::RTTStats).
  virtual PathRtt RttStats() const = 0;
  // From the path's sent-packet handler.
  virtual protocol::ByteCount GetCongestionWindow() const = 0;
  virtual protocol::ByteCount GetBytesInFlight() const = 0;
  virtual congestion::Bandwidth GetBandwidthEstimate() const = 0;
  // Retransmission queue plus history at or above `limit`.
  virtual bool HasTooManyOutstanding(int64_t limit) const = 0;
  // The limit on tracked packets of the path (20000 at path setup); the redundant policy sets it.
  virtual int64_t AllowTrackedSentPackets() const = 0;
  virtual void SetAllowTrackedSentPackets(int64_t limit) = 0;
  // The path takes redundant copies.
  virtual bool RedundantPath() const = 0;
  // From the interface attributes; 64 when not given.
  virtual uint8_t Priority() const = 0;
  // The latest-RTT stop test is on for this path.
  virtual bool CheckLatestRTT() const = 0;
  virtual const handshake::CheckPathParams& CheckPathParams() const = 0;

  // The path's sending checks. They may count refusals and lower the session's pacing deadline,
  // so they are not const; each call is one test.
  // Send queue has room, pacing budget, the path is open and its handler lets a packet go.
  virtual bool SendingAllowed() = 0;
  virtual bool SendingStreamPacketAllowed() = 0;
  // State above 60, not too many outstanding packets, send queue has room.
  virtual bool RedSendingAllowed() = 0;
  // Send queue has room and the path is open.
  virtual bool SendingDatagramFlowAllowed() = 0;
  // The path's health prober suspects it.
  virtual bool MaybeAlarm() = 0;
};

// What the scheduler sees of its session.
class SchedulerSession {
 public:
  virtual ~SchedulerSession() = default;

  virtual protocol::ConnectionID ConnectionID() const = 0;
  // The enabled paths in ascending path ID, so that runs repeat. Valid during one scheduler
  // call; the session must not change the set while the call runs.
  virtual std::span<SchedulerPath* const> EnabledPaths() = 0;
  // The enabled paths other than path 0, ascending by priority value (IDs; an ID missing from
  // EnabledPaths is skipped).
  virtual std::span<const protocol::PathID> PrioritySortedPaths() = 0;
  // Offers the path to the session's stop-path queue (capacity 1) without waiting; a full queue
  // drops the offer.
  virtual void OfferStopPath(protocol::PathID path) = 0;
  // The session's nrSwitches counter, plus one.
  virtual void CountSwitch() = 0;

  // Negotiated fast-switching parameters.
  virtual bool AutoSwitch() const = 0;
  virtual common::Duration MinSwitchPathRTT() const = 0;  // 20 ms when unset
  virtual double SwitchPathTolerance() const = 0;         // 1.125 when unset

  // ECF: the sum over the session's streams of their bytes waiting to be written
  // (lenOfDataForWriting; a redundant stream is asked for path 0 with packet number 0).
  virtual protocol::ByteCount QueuedStreamBytes() = 0;
  // BLEST: the connection flow control's window left and bytes sent.
  virtual protocol::ByteCount RemainingConnectionWindowSize() const = 0;
  virtual protocol::ByteCount GetConnectionBytesSent() const = 0;
};

}  // namespace rodudo
