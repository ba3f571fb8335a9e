// The scheduler of one multipath session: for every packet the session is about to send it
// picks the path (redundant: the paths) by the session's policy, and it picks the paths of every
// datagram frame.
//
// The policy is fixed at setup, from Config::SchMode or the environment variable SCH_POLICY,
// through NewSchedulingPolicy. Policies see only the narrow views of scheduler_view.h. The
// enabled paths are visited in ascending path ID, so runs repeat.
//
// Runs on the session's strand only; the scheduler has no lock and keeps no path pointer between
// calls (paths may go between calls; the scheduler keeps IDs).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rodudo/config.h"
#include "rodudo/scheduler_view.h"

namespace rodudo {

// The result of a stream-packet selection: one path (every policy but redundant) or a list of
// paths (redundant only). Both empty: nothing may be sent now.
struct Selection {
  SchedulerPath* path = nullptr;
  std::vector<SchedulerPath*> paths;
  bool Empty() const { return path == nullptr && paths.empty(); }
};

// The arguments of one stream-packet selection.
struct SelectRequest {
  // The sending pass took at least one lost packet off a path.
  bool retransmission_pending = false;
  // The stream framer's retransmission queue is not empty.
  bool stream_retransmission_pending = false;
  // The path of the last lost packet taken, or none; valid for the call.
  SchedulerPath* lost_from = nullptr;
};

// Outstanding-packet allowance the redundant policy gives redundant paths, by the smallest
// non-zero bandwidth estimate of the eligible paths (0: none).
int64_t RedundantAllowance(uint64_t smallest_bandwidth_bps);
inline constexpr uint64_t kRedundantLowRateBps = 30ULL << 20;    // 31,457,280
inline constexpr uint64_t kRedundantHighRateBps = 100ULL << 20;  // 104,857,600

// The policy that SCH_POLICY's text selects (exact, case-sensitive): "rr" and "wrr" 1, "ecf" 3,
// "blest" 5, "redundant" 255, "highRemain" 2, "fastSwitching" 6, "priorityBasedBonding" 200,
// "priorityBasedFastSwitching" 201; any other non-empty text 0. Empty: `configured`.
SchPolicy PolicyFromEnvText(std::string_view text, SchPolicy configured);
// The ECF beta a text gives: its decimal value (a negative one as its 64-bit two's complement),
// 0 when it does not parse (the first ECF decision then uses 4).
uint64_t ParseEcfBeta(std::string_view text);

// Reads one environment variable; empty optional when unset. Injected so tests need no real
// environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup ProcessEnv();

class Scheduler;

// One scheduling policy: a stream-packet selector and a datagram selector over the scheduler's
// shared state. Built by NewSchedulingPolicy.
class SchedulingPolicy {
 public:
  virtual ~SchedulingPolicy() = default;
  virtual SchPolicy Kind() const = 0;
  virtual Selection SelectStream(Scheduler& s, SchedulerSession& session, const SelectRequest& req) = 0;
  virtual std::vector<SchedulerPath*> SelectDatagram(Scheduler& s, SchedulerSession& session) = 0;
};

// The policy for a value of SchPolicy: 0 and 4 (and any unknown value) lowest latency, 1 round
// robin, 2 highest remaining bytes, 3 ECF, 5 BLEST, 6 fast switching, 200 and 201 the
// priority-based ones, 255 redundant.
std::unique_ptr<SchedulingPolicy> NewSchedulingPolicy(SchPolicy policy);

class Scheduler {
 public:
  struct Options {
    SchPolicy mode = SchPolicy::kLowerRTTFirst;  // Config::SchMode
    bool ignore_potentially_failed = false;      // Config::IgnorePotentiallyFailed
    EnvLookup env;                               // SCH_POLICY, ECF_BETA; unset: the process's
  };

  Scheduler() = default;
  // Configures the scheduler once (policy, flags, ECF beta) and logs the choice. The parameters
  // are the session's negotiated fast-switching ones, read for the log line.
  void Setup(const Options& options, SchedulerSession& session);

  // The path (or, redundant, the paths) for the next stream packet.
  Selection SelectPath(SchedulerSession& session, const SelectRequest& req);
  // The paths the next DATAGRAM_FLOW frame goes on; empty: none now.
  std::vector<SchedulerPath*> SelectDatagramFlowPath(SchedulerSession& session);

  // One more packet sent on the path (stream packets by packetSending, datagram frames per path).
  void AddQuota(protocol::PathID path) { ++quotas_[path]; }

  SchPolicy Policy() const { return policy_; }
  bool IgnorePotentiallyFailed() const { return ignore_potentially_failed_; }
  protocol::PathID LastPathID() const { return last_path_id_; }
  uint64_t Waiting() const { return waiting_; }
  uint64_t Beta() const { return beta_; }
  // 0 when the path has no entry.
  uint32_t Quota(protocol::PathID path) const;
  bool HasQuota(protocol::PathID path) const { return quotas_.contains(path); }
  bool IsSetUp() const { return set_up_; }

  // ---- for the policies (and their tests) ----
  void SetQuota(protocol::PathID path, uint32_t n) { quotas_[path] = n; }
  uint32_t& QuotaEntry(protocol::PathID path) { return quotas_[path]; }
  void SetWaiting(uint64_t w) { waiting_ = w; }
  void SetBeta(uint64_t b) { beta_ = b; }
  void SetLastPathID(protocol::PathID id) { last_path_id_ = id; }
  // Policies that set themselves up on first use when the session did not.
  void EnsureSetUp(SchedulerSession& session);

 private:
  Options options_;
  std::unique_ptr<SchedulingPolicy> impl_;
  bool set_up_ = false;
  std::map<protocol::PathID, uint32_t> quotas_;
  SchPolicy policy_ = SchPolicy::kLowerRTTFirst;
  uint64_t waiting_ = 0;
  uint64_t beta_ = 0;
  bool ignore_potentially_failed_ = false;
  protocol::PathID last_path_id_ = 0;
};

// ---- rules the policies share (exposed for the policies and their tests) ----
namespace sched {

// An enabled path whose ID is not 0 and whose health state is above 60.
bool Eligible(SchedulerPath& p);
// The enabled path of an ID, or null.
SchedulerPath* FindPath(SchedulerSession& session, protocol::PathID id);
// The latest-RTT stop test of a path.
bool LatestRttStop(const SchedulerPath& p);
// With fewer than two enabled paths: path 0 when a retransmission is pending or `allowed`
// passes for it, else none. `applies` is false with two or more paths.
struct SinglePathResult {
  bool applies = false;
  SchedulerPath* path = nullptr;
};
SinglePathResult SinglePathRule(SchedulerSession& session, bool retransmission_pending,
                                bool (*allowed)(SchedulerPath&));
bool PassSendingAllowed(SchedulerPath& p);
bool PassSendingStreamPacketAllowed(SchedulerPath& p);
// The unprobed-retransmission rule: the first enabled path other than 0 and the lost-from path
// whose quota is below the lost-from path's, when both retransmission flags are set and the
// lost-from path has no RTT sample; else null.
SchedulerPath* UnprobedRetransmission(Scheduler& s, SchedulerSession& session, const SelectRequest& req);
// Counts a switch when `p` differs from the last chosen path.
void CountSwitch(Scheduler& s, SchedulerSession& session, SchedulerPath* p);
// internalSendingAllowed: without the alarm test SendingAllowed; with it, a suspected path is
// refused (and offered for stopping) when `usable` > 1, else allowed unless too many packets
// are outstanding.
bool InternalSendingAllowed(SchedulerSession& session, SchedulerPath& p, bool alarm_test, size_t usable);

// The policies' selectors (the datagram variants call them with no retransmission pending).
SchedulerPath* SelectRoundRobin(Scheduler& s, SchedulerSession& session, const SelectRequest& req);
SchedulerPath* SelectLowLatency(Scheduler& s, SchedulerSession& session, const SelectRequest& req);
SchedulerPath* SelectHighestRemainingBytes(Scheduler& s, SchedulerSession& session, const SelectRequest& req);
std::vector<SchedulerPath*> SelectRedundant(Scheduler& s, SchedulerSession& session, const SelectRequest& req);
SchedulerPath* SelectEarliestCompletionFirst(Scheduler& s, SchedulerSession& session, const SelectRequest& req);
SchedulerPath* SelectSendWindowBlockingEstimation(Scheduler& s, SchedulerSession& session, const SelectRequest& req);
SchedulerPath* SelectFastSwitching(Scheduler& s, SchedulerSession& session, bool retransmission_pending,
                                   bool for_datagrams);
SchedulerPath* SelectPriorityBasedBonding(Scheduler& s, SchedulerSession& session, bool retransmission_pending,
                                          bool for_datagrams);
SchedulerPath* SelectPriorityBasedFastSwitching(Scheduler& s, SchedulerSession& session,
                                                bool retransmission_pending, bool for_datagrams);
// Main class and backup class IDs, in priority order, of the usable paths.
std::pair<std::vector<protocol::PathID>, std::vector<protocol::PathID>> DistinguishPriorityBasedPaths(
    Scheduler& s, SchedulerSession& session);
std::vector<SchedulerPath*> SelectRoundRobinForDatagramFlow(Scheduler& s, SchedulerSession& session);
std::vector<SchedulerPath*> SelectRedundantForDatagramFlow(Scheduler& s, SchedulerSession& session);

}  // namespace sched
}  // namespace rodudo
