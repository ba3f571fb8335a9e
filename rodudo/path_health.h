// Health of one path: the ping prober and the state transitions that take a path out of use and
// bring it back.
//
// Sans-I/O and lock-free: every function runs on the session strand and is fed `now`. A path is
// seen through `HealthPath`, the session through `HealthSession`; the session wires its real
// paths behind these views, tests use fakes.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "rodudo/congestion/rtt_stats.h"
#include "rodudo/internal/handshake/connection_parameters_manager.h"
#include "rodudo/internal/wire/control_frames.h"

namespace rodudo {

// Health states of a path (the values travel in samples and debug lines).
enum class HealthState : int32_t {
  kCandidate = -2,
  kClosing = 0,
  kHighLossRate = 30,
  kPotentiallyFailed = 60,
  kOk = 100
};

inline constexpr size_t kPingRingSize = 20;
inline constexpr size_t kPingRunLength = 10;
inline constexpr common::Duration kPingExpiry = std::chrono::seconds(1);
inline constexpr common::Duration kPingResetMinRtt = std::chrono::milliseconds(50);
inline constexpr uint64_t kPingsBeforeEnable = 5;

// The ping prober of one path: sequence numbers, the send times of unanswered requests and the
// ring of sequence numbers answered in time.
class PathPinger {
 public:
  enum class Outcome { kNotAwaited, kInTime, kLate };
  struct Reply {
    Outcome outcome = Outcome::kNotAwaited;
    common::Duration rtt{};
  };

  PathPinger() { Reset(); }

  // Records `now` as the send time of the next sequence number and returns that number.
  uint16_t SendPing(common::TimePoint now);
  // Matches a reply. In time means before send time + max(srtt + 50 ms, or 500 ms without an
  // srtt, `max_rtt_disable_aggregation`). In time: the sequence enters the ring; late: the ring
  // is emptied. A sequence not awaited changes nothing.
  Reply OnReply(uint16_t seq, common::TimePoint now, common::Duration srtt,
                common::Duration max_rtt_disable_aggregation);
  // The ring holds ten consecutive sequence numbers read from the check position. Numbers are
  // ordered in sequence space (relative to the newest answered one), so a run across the
  // 65535 -> 0 wrap counts like any other. Sorts the ring.
  bool CheckIfPathOk();
  // Drops requests sent more than 1 s before `now`.
  void Sweep(common::TimePoint now);
  // minRtt back to 50 ms, the ring emptied, the run counters zero; the sequence, the awaited
  // requests and the total stay.
  void Reset();

  uint16_t Sequence() const { return sequence_; }
  size_t Awaiting() const { return awaiting_.size(); }
  uint64_t TotalOk() const { return total_ok_; }
  uint64_t ContOk() const { return cont_ok_; }
  common::Duration MinRtt() const { return min_rtt_; }

 private:
  struct Slot {
    uint16_t seq = 0;
    bool set = false;
  };
  uint16_t sequence_ = 0;
  std::map<uint16_t, common::TimePoint> awaiting_;
  std::array<Slot, kPingRingSize> ring_{};
  size_t check_pos_ = 0;
  uint64_t cont_ok_ = 0;
  uint64_t total_ok_ = 0;
  uint16_t newest_ = 0;
  common::Duration min_rtt_{};
};

// The health fields a path keeps.
struct HealthRecord {
  PathPinger pinger;
  common::TimePoint potentially_failed_time{};
  common::TimePoint last_reset_loss_rate_stats_time{};
  common::TimePoint last_reconnect_time{};
  common::TimePoint last_network_activity_time{};
  // The stream alarm's start: the send time of the oldest packet the peer has not answered since
  // its last network activity; packets declared lost meanwhile keep it. Zero: nothing unanswered.
  common::TimePoint unanswered_since{};
  bool is_high_loss_rate = false;
  bool check_latest_rtt = false;
  double latest_loss_rate = 0;
  handshake::CheckPathParams params;
  uint64_t send_ping_cnt = 0;  // requests sent
  uint64_t resp_ping_cnt = 0;  // requests answered
};

// What the health rules read and change of a path.
class HealthPath {
 public:
  virtual ~HealthPath() = default;
  virtual uint8_t ID() const = 0;
  // The name of the interface holding the path's local address (empty when unknown).
  virtual std::string IfName() const { return {}; }
  virtual HealthState State() const = 0;
  virtual void SetState(HealthState s) = 0;
  virtual bool Redundant() const = 0;
  virtual HealthRecord& Health() = 0;
  virtual congestion::RTTStats& Rtt() = 0;
  // Of the path's sent-packet handler.
  virtual void ResetLossRateStats() = 0;
  virtual bool HasSentPackets() const = 0;
  virtual common::TimePoint LastDatagramSendTime() const = 0;
  virtual common::TimePoint LossAlarmTime() const = 0;
  // The send time of the oldest outstanding packet the peer must acknowledge; zero when none.
  virtual common::TimePoint OldestRetransmittableSendTime() const = 0;
  virtual double CalcLossRate() const = 0;
};

// What the health rules ask of the session.
class HealthSession {
 public:
  virtual ~HealthSession() = default;
  virtual uint64_t ConnectionID() const = 0;
  // PING requests and replies on the path (nothing is sent on a closing path).
  virtual void SendPing(HealthPath& p) = 0;
  virtual void ReplyPing(HealthPath& p, uint16_t seq) = 0;
  // The path report line with a source and an event word, logged at warning level; with `hook`
  // also passed to the monitoring hook when one is installed.
  virtual void Report(HealthPath& p, std::string_view source, std::string_view event, bool hook) = 0;
  virtual void LogCandidatePaths(HealthPath& p) = 0;
  virtual void SchedulePathsFrame() = 0;
  // Moves the path's in-flight data to the session queues and empties its in-flight records.
  virtual void Reinject(HealthPath& p) = 0;
  virtual bool IsCandidatePathExist(const HealthPath& p) const = 0;
  virtual bool CheckPathNeedEnable(HealthPath& p) = 0;
  // Offers without waiting; false when the queue is full.
  virtual bool PostEnable(HealthPath& p) = 0;
  virtual bool OfferStopPath(HealthPath& p) = 0;
  // Socket re-creation of long-failed paths.
  virtual bool IsFirstOfUnselectedGroup(const HealthPath& p) const = 0;
  virtual void RecreateSocket(HealthPath& p) = 0;
};

struct SweepOptions {
  bool recreate_sockets = false;          // EnableRecreatePathPconn
  common::Duration recreate_interval{0};  // <= 0: 300 s
};

// The transitions. Each is fed the time of the event that causes it.
namespace health {

// A received PING: requests are answered, replies feed the ring, then the recovery test (T7) and
// the enabling test; another code is logged and ignored.
void HandlePing(HealthSession& s, HealthPath& p, const wire::PingFrame& f, common::TimePoint now);
// Ten in-time replies in a row, not before the failed wait: back to ok (T7). The in-flight data
// is reinjected before the records are emptied, so nothing still recorded is lost.
void RecoverByPings(HealthSession& s, HealthPath& p, common::TimePoint now);
// The failed wait: MinWaitingWhenPathFailed, or the larger of both waits on a high-loss path with
// a positive LossRate.
common::Duration FailedWait(const HealthRecord& h);
// The retransmission-timeout callback (T1); true takes the path out of use.
bool OnRTO(HealthSession& s, HealthPath& p, common::TimePoint last_retransmittable_send,
           common::TimePoint now);
// A stop request for an ok path (T2).
void StopSendingPackets(HealthSession& s, HealthPath& p, common::TimePoint now);
// States 30 and 60 (T3, T4); no report.
void SetHighLossRate(HealthPath& p, common::TimePoint now);
void SetPotentiallyFailed(HealthPath& p, common::TimePoint now);
// The peer reports the path usable again (T8): as T7 without the hook.
void RestoreByPeer(HealthSession& s, HealthPath& p, common::TimePoint now);
// How long a path may stay silent while it sends: the mean deviation plus (1 + the reordering
// fraction) x the smoothed RTT, at least the minimum delay until lost and at most the maximum
// delay until failed.
common::Duration AlarmDelay(const congestion::RTTStats& rtt);
// The path has been silent too long.
bool MaybeAlarm(HealthPath& p, common::TimePoint now);
// Called before a packet goes out: a path with nothing outstanding was idle, not silent, so its
// silence starts now (what MaybeAlarm does when it runs while nothing is outstanding). Without
// it, a path that sends again after an idle spell longer than the alarm delay since its last
// answer is suspected as soon as its next packet follows, before anything could be answered.
void NoteSend(HealthPath& p, common::TimePoint now);
// The oldest packet the peer has not answered since its last network activity (packets declared
// lost and sent again count from their first send) went out more than the alarm delay ago, and
// nothing has been heard for the minimum delay until lost. Traffic that waits for
// acknowledgements stops sending once its window is full, so the silence is measured up to
// `now`, not up to the last send. Path 0 is never suspected this way, as on a timeout.
bool MaybeStreamAlarm(HealthPath& p, common::TimePoint now);
// The ack step's stop tests for an ok path.
void MaybeStopSendingPackets(HealthSession& s, HealthPath& p, common::TimePoint now);
// The session's 50 ms acknowledgement tick, for every open path, before the path's ack step (whose
// loss detection may take the packet out that the alarm must see): an ok path whose stream alarm
// holds, while another usable path exists, is reported and offered to stop. (A path's own ack
// step runs only when its timer fires, and a busy sender's timer follows its loss alarm.)
void MaybeStopSilentPath(HealthSession& s, HealthPath& p, common::TimePoint now);
// Restarts the loss counters at most once per MinWaitingWhenPathFailed.
void ResetLossRateStats(HealthPath& p, common::TimePoint now);
// Drops old pings and drives socket re-creation.
void SweepPing(HealthSession& s, HealthPath& p, const SweepOptions& o, common::TimePoint now);
// False with at most two enabled paths (path 0 included); otherwise whether an enabled path other
// than `self` and path 0 is ok. `enabled` lists (id, state) of the enabled paths.
bool IsCandidatePathExist(uint8_t self, const std::vector<std::pair<uint8_t, HealthState>>& enabled);

// What a remote RTT in the peer's PATHS frame says of a path: below 600 s usable, up to and
// including 1800 s high loss, above that failed.
enum class RemoteVerdict { kUsable, kHighLoss, kFailed };
RemoteVerdict ClassifyRemoteRTT(common::Duration remote_rtt);

}  // namespace health

// The process-wide monitoring hook.
class ReportTelvaneHandler {
 public:
  virtual ~ReportTelvaneHandler() = default;
  virtual void ReportTelvane(const std::string& line) = 0;
};

// A bounded hand-over of report lines to one consumer task: offering never waits; lines beyond
// the capacity are dropped and counted. Safe to offer from any thread.
class ReportQueue final : public ReportTelvaneHandler {
 public:
  explicit ReportQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  void ReportTelvane(const std::string& line) override;
  // Takes up to `max` queued lines, oldest first.
  std::deque<std::string> Take(size_t max);
  uint64_t Dropped() const;
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  uint64_t dropped_ = 0;
};

}  // namespace rodudo
