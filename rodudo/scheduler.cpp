/*
 * Resolves the policy, from configuration and then the environment, and holds several of the
 * selectors that choose where the next packet goes. SelectPath and SelectDatagramFlowPath hand
 * over to the policy object, which gets the Scheduler itself so that selections share its per-path
 * quotas and last chosen path. The stream selectors settle the case of fewer than two enabled
 * paths first, then scan the enabled paths, dropping those that fail the health or sending tests
 * and keeping the best of the rest. Choosing a path does not charge it: quotas grow through
 * AddQuota, so the caller has to report each packet sent or the quota comparisons go stale.
 */
#include "rodudo/scheduler.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "common/log.h"
#include "common/text.h"

namespace rodudo {

using protocol::PathID;

// The middle band gets the largest allowance, so the result does not rise steadily with bandwidth:
// 31,457,279 gives 500, 31,457,280 gives 20000 and 104,857,600 gives 1250. A value of 0, meaning
// no estimate, lands in the lowest band.
int64_t RedundantAllowance(uint64_t smallest_bandwidth_bps) {
  if (smallest_bandwidth_bps < kRedundantLowRateBps) return 500;
  if (smallest_bandwidth_bps < kRedundantHighRateBps) return 20000;
  return 1250;
}

SchPolicy PolicyFromEnvText(std::string_view text, SchPolicy configured) {
  if (text.empty()) return configured;
  if (text == "rr" || text == "wrr") return SchPolicy::kRR;
  if (text == "ecf") return SchPolicy::kECF;
  if (text == "blest") return SchPolicy::kBLEST;
  if (text == "redundant") return SchPolicy::kRedundant;
  if (text == "highRemain") return SchPolicy::kHighRemain;
  if (text == "fastSwitching") return SchPolicy::kFastSwitching;
  if (text == "priorityBasedBonding") return SchPolicy::kPriorityBasedBonding;
  if (text == "priorityBasedFastSwitching") return SchPolicy::kPriorityBasedFastSwitching;
  // An unknown name discards `configured` instead of keeping it: "RR" selects lowest RTT even
  // where the configuration asked for redundant.
  return SchPolicy::kLowerRTTFirst;
}

// The whole text must be one number that fits int64_t: "4x", "+" and an out-of-range value all
// give 0, while "-1" gives 18446744073709551615. The plus sign is skipped by hand because
// std::from_chars does not accept one.
uint64_t ParseEcfBeta(std::string_view text) {
  int64_t v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (!text.empty() && text.front() == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last || first == last) return 0;
  return static_cast<uint64_t>(v);
}

// The name is copied into a std::string because a string_view need not end in a null byte, which
// getenv requires. The value is copied too, since a later change to the environment may invalidate
// getenv's pointer.
EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// Running this again starts with empty quotas and a new policy object, but the waiting value and
// last path ID carry over, and so does beta when ECF_BETA is unset or empty.
void Scheduler::Setup(const Options& options, SchedulerSession& session) {
  options_ = options;
  if (!options_.env) options_.env = ProcessEnv();
  quotas_.clear();
  set_up_ = true;
  policy_ = options_.mode;
  ignore_potentially_failed_ = options_.ignore_potentially_failed;
  // A variable that is set but empty counts as unset, so the configured mode stands.
  if (const auto sch = options_.env("SCH_POLICY"); sch && !sch->empty()) policy_ = PolicyFromEnvText(*sch, policy_);
  if (const auto beta = options_.env("ECF_BETA"); beta && !beta->empty()) {
    LOG_INFO("CID {:x} Use ECF BETA: {}.", session.ConnectionID(), *beta);
    beta_ = ParseEcfBeta(*beta);
  }
  impl_ = NewSchedulingPolicy(policy_);
  LOG_INFO("CID {:x} Use {} scheduler, MinSwitchRTT:{} SwitchTolerance:{} AutoSwitch:{}", session.ConnectionID(),
           ToString(policy_), common::FormatDuration(session.MinSwitchPathRTT()),
           common::FormatFloat(session.SwitchPathTolerance()), common::FormatBool(session.AutoSwitch()));
}

// When the session never called Setup, options_ still holds its defaults, so the mode is lowest
// RTT unless SCH_POLICY in the process environment says otherwise. Later calls do nothing, because
// Setup sets set_up_.
void Scheduler::EnsureSetUp(SchedulerSession& session) {
  if (!set_up_) Setup(options_, session);
}

// Looks the path up without inserting, so asking leaves HasQuota unchanged; QuotaEntry creates a
// zero entry instead.
uint32_t Scheduler::Quota(PathID path) const {
  const auto it = quotas_.find(path);
  return it == quotas_.end() ? 0 : it->second;
}

Selection Scheduler::SelectPath(SchedulerSession& session, const SelectRequest& req) {
  if (!impl_) impl_ = NewSchedulingPolicy(policy_);
  return impl_->SelectStream(*this, session, req);
}

std::vector<SchedulerPath*> Scheduler::SelectDatagramFlowPath(SchedulerSession& session) {
  if (!impl_) impl_ = NewSchedulingPolicy(policy_);
  return impl_->SelectDatagram(*this, session);
}

namespace sched {

// Path 0 is left out here; the branches for fewer than two enabled paths return it instead. The
// comparison is strict, so a state equal to the threshold is refused.
bool Eligible(SchedulerPath& p) { return p.PathID() != 0 && p.PotentiallyState() > kPathPotentiallyFailed; }
// Room in the path's congestion window: the redundant policy's own window test (a redundant
// path's sending test has none).
static bool WindowHasRoom(const SchedulerPath& p) { return p.GetBytesInFlight() < p.GetCongestionWindow(); }

SchedulerPath* FindPath(SchedulerSession& session, PathID id) {
  for (SchedulerPath* p : session.EnabledPaths()) {
    if (p != nullptr && p->PathID() == id) return p;
  }
  return nullptr;
}

// The latest smoothed RTT must first exceed MaxRttThreshold, with a recorded RTT present; then
// exceeding either scaled reference is enough. With a threshold of 100, a latest value of 150, a
// minimum of 60 times 2 and a record of 100 times 1.8, the limits are 120 and 180, and 120 < 150
// stops the path.
bool LatestRttStop(const SchedulerPath& p) {
  if (!p.CheckLatestRTT()) return false;
  const PathRtt rtt = p.RttStats();
  const auto& params = p.CheckPathParams();
  const int64_t l = rtt.LatestSmoothedRTT.count();
  const int64_t record = rtt.LatestRecordRTT.count();
  if (!(l > params.MaxRttThreshold.count() && record > 0)) return false;
  // Converting a double that does not fit int64_t is undefined behaviour, so NaN becomes 0 and
  // large products are clamped just inside the 64-bit limits before the cast.
  auto trunc = [](double v) -> int64_t {
    if (!(v == v)) return 0;
    if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
  };
  const int64_t by_min = trunc(params.MinRttFactor * double(rtt.CongestionMinRTT.count()));
  const int64_t by_record = trunc(params.LatestRttFactor * double(record));
  return by_min < l || by_record < l;
}

bool PassSendingAllowed(SchedulerPath& p) { return p.SendingAllowed(); }
bool PassSendingStreamPacketAllowed(SchedulerPath& p) { return p.SendingStreamPacketAllowed(); }

// A result with `applies` true and a null path is final: the caller must return it and not go on
// to its scan. That is also the outcome when the one enabled path is not path 0.
SinglePathResult SinglePathRule(SchedulerSession& session, bool retransmission_pending,
                                bool (*allowed)(SchedulerPath&)) {
  const auto paths = session.EnabledPaths();
  if (paths.size() >= 2) return {};
  SchedulerPath* p0 = FindPath(session, 0);
  if (p0 != nullptr && (retransmission_pending || allowed(*p0))) return {true, p0};
  return {true, nullptr};
}

// Takes the first path below the lost path's quota, not the lowest one: with a lost quota of 5 and
// others at 5, 4 and 1, the path at 4 wins. Callers return the result at once, so their own health
// and sending tests are not applied to it.
SchedulerPath* UnprobedRetransmission(Scheduler& s, SchedulerSession& session, const SelectRequest& req) {
  if (!req.retransmission_pending || !req.stream_retransmission_pending || req.lost_from == nullptr) return nullptr;
  if (req.lost_from->RttStats().SmoothedRTT.count() != 0) return nullptr;
  const PathID lost_id = req.lost_from->PathID();
  const uint32_t lost_quota = s.Quota(lost_id);
  for (SchedulerPath* p : session.EnabledPaths()) {
    if (p == nullptr || p->PathID() == 0 || p->PathID() == lost_id) continue;
    if (s.Quota(p->PathID()) < lost_quota) return p;
  }
  return nullptr;
}

// A null choice leaves the last path ID alone, so a pause in sending between two packets on the
// same path is not a switch. The ID starts at 0, so the first choice of a non-zero path counts as
// one.
void CountSwitch(Scheduler& s, SchedulerSession& session, SchedulerPath* p) {
  if (p == nullptr || p->PathID() == s.LastPathID()) return;
  session.CountSwitch();
  s.SetLastPathID(p->PathID());
}

bool InternalSendingAllowed(SchedulerSession& session, SchedulerPath& p, bool alarm_test, size_t usable) {
  if (!alarm_test) return p.SendingAllowed();
  // The `usable` test keeps the last usable path from being offered for stopping, however suspect
  // it looks.
  if (p.MaybeAlarm() && usable > 1) {
    session.OfferStopPath(p.PathID());
    return false;
  }
  return !p.HasTooManyOutstanding(p.AllowTrackedSentPackets());
}

// Picks the path with the smallest quota; on a tie the path visited first wins, so quotas 3, 2, 2
// choose the second. A pending retransmission skips the sending test but not the health test.
SchedulerPath* SelectRoundRobin(Scheduler& s, SchedulerSession& session, const SelectRequest& req) {
  s.EnsureSetUp(session);
  if (const auto single = SinglePathRule(session, req.retransmission_pending, PassSendingAllowed); single.applies) {
    return single.path;
  }
  SchedulerPath* best = nullptr;
  uint32_t least = std::numeric_limits<uint32_t>::max();
  for (SchedulerPath* p : session.EnabledPaths()) {
    if (p == nullptr || !Eligible(*p)) continue;
    if (!req.retransmission_pending && !p->SendingAllowed()) continue;
    // A path without an entry starts at 0, so a newly enabled path is preferred until its count
    // catches up with the others, as long as it may send.
    const uint32_t q = s.QuotaEntry(p->PathID());
    if (q < least) {
      least = q;
      best = p;
    }
  }
  return best;
}

// Prefers the lowest latest smoothed RTT among the paths that pass the tests, and a measured path
// over an unmeasured one. The last list entry is exempt from the two RTT exclusions, so high
// latency alone cannot leave the session without a path.
SchedulerPath* SelectLowLatency(Scheduler& s, SchedulerSession& session, const SelectRequest& req) {
  if (const auto single = SinglePathRule(session, req.retransmission_pending, PassSendingAllowed); single.applies) {
    return single.path;
  }
  if (SchedulerPath* p = UnprobedRetransmission(s, session, req)) return p;

  std::vector<SchedulerPath*> list;
  list.reserve(session.EnabledPaths().size());
  bool above_limit = false;
  for (SchedulerPath* p : session.EnabledPaths()) {
    if (p == nullptr || !Eligible(*p)) continue;
    list.push_back(p);
    if (p->RttStats().LatestSmoothedRTT > p->CheckPathParams().MaxRttDisableAggregation) above_limit = true;
  }
  // Descending order puts the lowest RTT in the exempt last place. With a limit of 200 and RTTs of
  // 250 and 300, the sorted list is 300, 250: the 300 is skipped and the 250 stays a candidate.
  // Unsorted, the slower path would have been the exempt one.
  if (above_limit) {
    std::stable_sort(list.begin(), list.end(), [](SchedulerPath* a, SchedulerPath* b) {
      return a->RttStats().LatestSmoothedRTT > b->RttStats().LatestSmoothedRTT;
    });
  }
  SchedulerPath* best = nullptr;
  int64_t best_rtt = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    SchedulerPath* p = list[i];
    const int64_t r = p->RttStats().LatestSmoothedRTT.count();
    if (i + 1 != list.size()) {
      if (r > p->CheckPathParams().MaxRttDisableAggregation.count()) continue;
      if (LatestRttStop(*p)) {
        session.OfferStopPath(p->PathID());
        continue;
      }
    }
    if (!req.retransmission_pending && !p->SendingAllowed()) continue;
    // This limit also holds for retransmissions, which only bypass SendingAllowed above.
    if (p->HasTooManyOutstanding(p->AllowTrackedSentPackets())) continue;
    if (best_rtt != 0 && r == 0) continue;
    // Reached only while no measured path has been chosen, so unmeasured paths compete by quota.
    // An equal quota passes, so the later path wins a tie.
    if (r == 0) {
      const uint32_t q = s.QuotaEntry(p->PathID());
      if (best != nullptr && q > s.Quota(best->PathID())) continue;
    }
    // The comparison needs two measured RTTs; a measured path therefore replaces an unmeasured
    // best whatever its RTT. RTTs of 0, 40, 0, 40 choose the second path, as an equal RTT does not
    // displace it.
    if (r != 0 && best_rtt != 0 && best != nullptr && r >= best_rtt) continue;
    best = p;
    best_rtt = r;
  }
  CountSwitch(s, session, best);
  return best;
}

SchedulerPath* SelectHighestRemainingBytes(Scheduler& s, SchedulerSession& session, const SelectRequest& req) {
  if (const auto single = SinglePathRule(session, req.retransmission_pending, PassSendingAllowed); single.applies) {
    return single.path;
  }
  if (SchedulerPath* p = UnprobedRetransmission(s, session, req)) return p;
  SchedulerPath* best = nullptr;
  uint64_t best_remaining = 0;
  for (SchedulerPath* p : session.EnabledPaths()) {
    if (p == nullptr || !Eligible(*p)) continue;
    if (!req.retransmission_pending && !p->SendingAllowed()) continue;
    const uint64_t cwnd = p->GetCongestionWindow();
    const uint64_t inflight = p->GetBytesInFlight();
    // Bytes in flight can exceed the window, and the unsigned subtraction would then wrap to a
    // huge value and make the fullest path look emptiest.
    const uint64_t remaining = inflight >= cwnd ? 0 : cwnd - inflight;
    const int64_t r = p->RttStats().SmoothedRTT.count();
    // An unmeasured path is taken only while nothing is chosen yet. It then competes by its
    // remaining bytes: at 10 remaining it yields to a measured path with 20 but keeps its place
    // against one with 10.
    if (best != nullptr && r == 0) continue;
    if (r == 0) {
      (void)s.QuotaEntry(p->PathID());
      best = p;
      best_remaining = remaining;
      continue;
    }
    if (best != nullptr && best_remaining >= remaining) continue;
    best = p;
    best_remaining = remaining;
  }
  return best;
}

// The first scan gathers a preferred path, a fallback and the smallest bandwidth; the second part
// sets the allowance and builds the list, chosen path first. With two or more enabled paths a
// pending retransmission bypasses none of the sending tests here.
std::vector<SchedulerPath*> SelectRedundant(Scheduler& s, SchedulerSession& session, const SelectRequest& req) {
  s.EnsureSetUp(session);
  const auto enabled = session.EnabledPaths();
  if (enabled.size() < 2) {
    SchedulerPath* p0 = FindPath(session, 0);
    if (p0 != nullptr && (req.retransmission_pending || p0->SendingAllowed())) return {p0};
    return {};
  }
  SchedulerPath* lowest = nullptr;
  int64_t lowest_rtt = 0;
  SchedulerPath* last_allowed = nullptr;
  uint64_t smallest_bw = 0;
  for (SchedulerPath* p : enabled) {
    if (p == nullptr || !Eligible(*p)) continue;
    const int64_t r = p->RttStats().LatestRTT.count();
    if (lowest == nullptr || lowest_rtt == 0 || r < lowest_rtt) {
      lowest = p;
      lowest_rtt = r;
    }
    // Overwritten on each match, so the fallback is the last path visited that may send; it is
    // used when the preferred one may not.
    if (p->SendingStreamPacketAllowed()) last_allowed = p;
    const uint64_t bw = p->GetBandwidthEstimate().BitsPerSecond();
    // Zero estimates are ignored so that an unmeasured path does not pull the allowance into the
    // lowest band. Estimates of 0, 52,428,800 and 209,715,200 give 52,428,800 and so an allowance
    // of 20000.
    if (bw != 0 && (smallest_bw == 0 || bw < smallest_bw)) smallest_bw = bw;
  }
  const int64_t allowance = RedundantAllowance(smallest_bw);
  for (SchedulerPath* p : enabled) {
    if (p != nullptr && p->RedundantPath()) p->SetAllowTrackedSentPackets(allowance);
  }
  SchedulerPath* chosen = (lowest != nullptr && lowest->SendingStreamPacketAllowed()) ? lowest : last_allowed;
  if (chosen == nullptr) return {};
  std::vector<SchedulerPath*> list{chosen};
  // A chosen path that is not redundant travels alone, even when other paths would accept copies.
  if (chosen->RedundantPath()) {
    for (SchedulerPath* p : enabled) {
      if (p == nullptr || p == chosen || !p->RedundantPath()) continue;
      // A copy also needs room in the path's congestion window: the copy check alone has no
      // window or pacing test, so copies would otherwise go out at the chosen path's rate and
      // overrun a slower path's bottleneck.
      if (p->RedSendingAllowed() && WindowHasRoom(*p)) list.push_back(p);
    }
  }
  // A chosen path that takes no copy along keeps to its congestion window, as a copy does: a
  // redundant path's sending test has no window limit. While copies go along, their windows
  // pace the writes (a write completes once every path has framed it). Once no other path takes
  // copies (the other one failed), every write completes as soon as this path has framed it, and
  // without the test the path sent as fast as the application wrote into its bottleneck's
  // drop-tail queue: most packets lost, their retransmissions again, holes in the stream for
  // seconds. Nothing goes out until the window opens with the next acknowledgement.
  if (list.size() == 1 && !WindowHasRoom(*chosen)) return {};
  return list;
}

// Quotas play no part here: the first eligible path that accepts datagrams is returned, so one
// path carries them all until it refuses or becomes ineligible.
std::vector<SchedulerPath*> SelectRoundRobinForDatagramFlow(Scheduler& s, SchedulerSession& session) {
  s.EnsureSetUp(session);
  const auto enabled = session.EnabledPaths();
  if (enabled.size() < 2) {
    SchedulerPath* p0 = FindPath(session, 0);
    if (p0 != nullptr && p0->SendingDatagramFlowAllowed()) return {p0};
    return {};
  }
  for (SchedulerPath* p : enabled) {
    if (p != nullptr && Eligible(*p) && p->SendingDatagramFlowAllowed()) return {p};
  }
  return {};
}

// Returns each non-zero path that accepts datagrams, so a frame can go out on several at once. The
// health state is not consulted, unlike in the round-robin variant, which handles fewer than two
// enabled paths.
std::vector<SchedulerPath*> SelectRedundantForDatagramFlow(Scheduler& s, SchedulerSession& session) {
  s.EnsureSetUp(session);
  const auto enabled = session.EnabledPaths();
  if (enabled.size() < 2) return SelectRoundRobinForDatagramFlow(s, session);
  std::vector<SchedulerPath*> list;
  for (SchedulerPath* p : enabled) {
    if (p != nullptr && p->PathID() != 0 && p->SendingDatagramFlowAllowed()) list.push_back(p);
  }
  return list;
}

}  // namespace sched
}  // namespace rodudo
