// Earliest completion first, send-window blocking estimation, fast switching, the priority-based
// policies, and the policy objects with their factory.
//
// ECF reads the streams' queued bytes inside the walk over the paths. Everything here runs on
// the session's strand, so there is no lock order between the streams and the paths to respect.
#include <algorithm>

#include "rodudo/scheduler.h"

namespace rodudo {

using protocol::PathID;

namespace sched {
namespace {

// The fastest and second-fastest path of ECF and BLEST.
struct FastPair {
  // While this stays false, best and second are both set and best was just refused by its sending
  // check; the callers rely on that and dereference both.
  bool decided = false;  // the walk already gives the answer in `result`
  SchedulerPath* result = nullptr;
  SchedulerPath* best = nullptr;
  SchedulerPath* second = nullptr;
  // Filled after the walk, so an answer given earlier leaves both RTTs at 0.
  uint64_t r = 0;  // best's smoothed RTT, ns
  uint64_t s = 0;  // second's smoothed RTT, ns
};

// Settles the cases that need no estimate and leaves the rest to ECF and BLEST. The single-path
// rule and an unprobed path for a retransmission come first, then one walk picks best and second.
// The result stays undecided when best is blocked and a second path is there to take the packet.
FastPair FindFastPair(Scheduler& sch, SchedulerSession& session, const SelectRequest& req) {
  FastPair fp;
  if (const auto single = SinglePathRule(session, req.retransmission_pending, PassSendingAllowed); single.applies) {
    fp.decided = true;
    fp.result = single.path;
    return fp;
  }
  if (SchedulerPath* p = UnprobedRetransmission(sch, session, req)) {
    fp.decided = true;
    fp.result = p;
    return fp;
  }
  // RTTs of best and second during the walk; 0 means not chosen yet, or chosen without an RTT
  // sample.
  int64_t big_r = 0;
  int64_t small_s = 0;
  for (SchedulerPath* p : session.EnabledPaths()) {
    if (p == nullptr || !Eligible(*p)) continue;
    const int64_t r = p->RttStats().SmoothedRTT.count();
    // Once a measured path leads, unprobed ones are out: next to a best of 20 ms, an RTT of 0
    // would look faster.
    if (big_r != 0 && r == 0) continue;
    // Among unprobed paths the one with the lower quota wins, and on a tie the later one.
    // PacketSending raises the quota with each packet, so the first packets spread over the paths.
    if (r == 0) {
      const uint32_t q = sch.QuotaEntry(p->PathID());
      if (fp.best != nullptr && q > sch.Quota(fp.best->PathID())) continue;
    }
    // A path no faster than best can still become second if it may send now. The first path enters
    // here too, because big_r starts at 0, and can hold both places. With 30 ms followed by 10 ms,
    // the first becomes second and best, then the other takes over best.
    if (r >= big_r) {
      if ((small_s == 0 || r < small_s) && p->SendingAllowed()) {
        fp.second = p;
        small_s = r;
      }
      // A measured best stays in place here. If best is unprobed, big_r is 0 and the measured path
      // falls through to replace it.
      if (r != 0 && big_r != 0 && fp.best != nullptr) continue;
    }
    fp.best = p;
    big_r = r;
  }
  fp.r = static_cast<uint64_t>(big_r);
  fp.s = static_cast<uint64_t>(small_s);
  // No path was eligible. second is never set while best stays null, so the answer is null.
  if (fp.best == nullptr) {
    fp.decided = true;
    fp.result = fp.second;
    return fp;
  }
  // A retransmission takes best even when its sending check would refuse.
  if (req.retransmission_pending || fp.best->SendingAllowed()) {
    fp.decided = true;
    fp.result = fp.best;
    return fp;
  }
  // best is blocked and no other path may send, so the answer is to wait.
  if (fp.second == nullptr) {
    fp.decided = true;
    fp.result = nullptr;
  }
  return fp;
}

// The bytes a path carries in one of its round trips: its congestion window, or less when its
// controller's bandwidth estimate times the smoothed RTT is smaller. For the window controllers
// the two agree (their estimate is the window over the smoothed RTT); a rate controller's window
// is a cap of several round trips' worth, and it stays large on a path that sends little, so
// it would overstate what a slower path delivers per round trip.
uint64_t EcfWindow(SchedulerPath& p) {
  const uint64_t cwnd = p.GetCongestionWindow();
  const congestion::Bandwidth bw = p.GetBandwidthEstimate();
  const common::Duration srtt = p.RttStats().SmoothedRTT;
  // Without an estimate or an RTT sample the product would be 0 and hide a usable window.
  if (bw.IsZero() || srtt <= common::Duration(0)) return cwnd;
  // A window of 600000 bytes, an estimate of 8 Mbit/s and an RTT of 100 ms give min(600000,
  // 100000) = 100000.
  return std::min<uint64_t>(cwnd, congestion::BytesIn(bw, srtt));
}

// The lower of the newest sample and the newest smoothed RTT, in ns. A single slow sample does not
// count against a path, while a fast one counts at once: 40 ms latest and 25 ms smoothed give 25
// ms.
uint64_t Metric(const SchedulerPath& p) {
  const PathRtt rtt = p.RttStats();
  return static_cast<uint64_t>(std::min(rtt.LatestRTT, rtt.LatestSmoothedRTT).count());
}

// The two tests differ for state 60 alone: such a path passes when IgnorePotentiallyFailed is set
// and is left out otherwise.
bool UsableForPriority(const Scheduler& s, SchedulerPath& p) {
  const int32_t st = p.PotentiallyState();
  return s.IgnorePotentiallyFailed() ? st >= kPathPotentiallyFailed : st > kPathPotentiallyFailed;
}

// Keeps the order of `ids` and drops those without a path. The inner selectors treat the last
// entry as the last resort, so it has to be a path that exists.
std::vector<SchedulerPath*> Resolve(SchedulerSession& session, const std::vector<PathID>& ids) {
  std::vector<SchedulerPath*> out;
  out.reserve(ids.size());
  for (PathID id : ids) {
    if (SchedulerPath* p = FindPath(session, id)) out.push_back(p);
  }
  return out;
}

// Takes the first path in list order that passes the tests, so traffic spills over: if path 1 has
// no room to send, path 2 gets the packet. Null means that none passed.
SchedulerPath* InnerBonding(Scheduler& s, SchedulerSession& session, bool retransmission_pending, bool for_datagrams,
                            const std::vector<PathID>& ids) {
  const auto list = Resolve(session, ids);
  for (size_t i = 0; i < list.size(); ++i) {
    SchedulerPath* p = list[i];
    // The last path skips the latency tests, since there is nothing left to fall back on.
    if (i + 1 != list.size()) {
      if (p->RttStats().LatestSmoothedRTT > p->CheckPathParams().MaxRttDisableAggregation) continue;
      // With IgnorePotentiallyFailed set, datagrams skip this test while stream packets still take
      // it. A path over the aggregation limit above is passed over without an offer to stop it.
      if (!(for_datagrams && s.IgnorePotentiallyFailed()) && LatestRttStop(*p)) {
        session.OfferStopPath(p->PathID());
        continue;
      }
    }
    if (!retransmission_pending && !p->SendingAllowed()) continue;
    // The limit on tracked packets holds for retransmissions too, although they bypass the sending
    // check.
    if (p->HasTooManyOutstanding(p->AllowTrackedSentPackets())) continue;
    CountSwitch(s, session, p);
    return p;
  }
  return nullptr;
}

// Settles on one path by latency and health first, and tests whether it may send afterwards.
// Unlike InnerBonding it does not spill over: if the pick is blocked the answer is null, even when
// a later path has room.
SchedulerPath* InnerPriorityFastSwitching(Scheduler& s, SchedulerSession& session, bool retransmission_pending,
                                          bool for_datagrams, const std::vector<PathID>& ids) {
  const auto list = Resolve(session, ids);
  SchedulerPath* pick = nullptr;
  for (size_t i = 0; i < list.size(); ++i) {
    SchedulerPath* p = list[i];
    // The last path is taken untested, so a non-empty list always yields a pick.
    if (i + 1 == list.size()) {
      pick = p;
      break;
    }
    if (p->RttStats().LatestSmoothedRTT > p->RttStats().MaxDelayUntilFailed) continue;
    if (LatestRttStop(*p)) {
      session.OfferStopPath(p->PathID());
      continue;
    }
    // Datagrams also leave a path that its health prober suspects; stream packets stay on it.
    if (for_datagrams && p->MaybeAlarm()) {
      session.OfferStopPath(p->PathID());
      continue;
    }
    pick = p;
    break;
  }
  if (pick == nullptr) return nullptr;
  // Datagrams and retransmissions go past the sending check, but the outstanding limit below binds
  // them as well.
  if (!for_datagrams && !retransmission_pending && !pick->SendingAllowed()) return nullptr;
  if (pick->HasTooManyOutstanding(pick->AllowTrackedSentPackets())) return nullptr;
  CountSwitch(s, session, pick);
  return pick;
}

// Shared frame of both priority policies; `inner` decides within one class of paths. The class is
// chosen before any sending check runs, so a main class whose paths are all blocked gives null and
// the backup class is not tried.
template <typename Inner>
SchedulerPath* PriorityBased(Scheduler& s, SchedulerSession& session, bool retransmission_pending, bool for_datagrams,
                             Inner inner) {
  // Path 0 is not in the priority lists, so it can be chosen here alone, while fewer than two
  // paths are enabled.
  if (session.EnabledPaths().size() < 2) {
    SchedulerPath* p0 = FindPath(session, 0);
    if (p0 != nullptr && (retransmission_pending || p0->SendingStreamPacketAllowed())) return p0;
    return nullptr;
  }
  const auto [main, backup] = DistinguishPriorityBasedPaths(s, session);
  if (!main.empty()) return inner(s, session, retransmission_pending, for_datagrams, main);
  if (!backup.empty()) return inner(s, session, retransmission_pending, for_datagrams, backup);
  return nullptr;
}

}  // namespace

// Decides whether to wait for the blocked best path or to use second now. It weighs the time best
// needs for the queued bytes against the RTT of second. The waiting flag lives in the scheduler
// and carries over from one call to the next.
SchedulerPath* SelectEarliestCompletionFirst(Scheduler& s, SchedulerSession& session, const SelectRequest& req) {
  const FastPair fp = FindFastPair(s, session, req);
  if (fp.decided) return fp.result;
  // All arithmetic in unsigned 64 bits, wrapping as the formulas are defined.
  const uint64_t queued = session.QueuedStreamBytes();
  const uint64_t cwnd_b = EcfWindow(*fp.best);
  const uint64_t cwnd_s = EcfWindow(*fp.second);
  // The larger of the two RTT deviations, as a margin for jitter in both comparisons.
  const uint64_t delta = static_cast<uint64_t>(
      std::max(fp.best->RttStats().MeanDeviation, fp.second->RttStats().MeanDeviation).count());
  if (s.Beta() == 0) s.SetBeta(4);
  const uint64_t beta = s.Beta();
  const uint64_t r = fp.r;
  const uint64_t sr = fp.s;
  // Both sides are multiplied by cwnd_b to avoid a division. With r = 10 ms, sr = 100 ms, delta =
  // 5 ms, 30000 bytes queued and both windows 10000, this compares 10 x 4 = 40 ms with 105 ms.
  const uint64_t lhs = r * (std::max(queued, cwnd_b) + cwnd_b);
  const uint64_t rhs = cwnd_b * (sr + delta);
  // A set waiting flag widens the bound by 1/beta, a quarter for beta 4, so the decision does not
  // flip on small changes.
  if (beta * lhs < (beta + s.Waiting()) * rhs) {
    const uint64_t xs = std::max(queued, cwnd_s);
    // Waiting must also pay off against second's own delivery time. In the example above, 100 x 3
    // = 300 ms exceeds 2 x 10 + 5 = 25 ms, so the packet waits for best.
    if (sr * xs > cwnd_s * (2 * r + delta)) {
      s.SetWaiting(1);
      return nullptr;
    }
    // The waiting flag keeps its value here; it is cleared when the first comparison fails.
    return fp.second;
  }
  s.SetWaiting(0);
  return fp.second;
}

// Estimates whether a packet on second would take up send window that best could use in the
// meantime, and returns null to wait for best if so.
SchedulerPath* SelectSendWindowBlockingEstimation(Scheduler& s, SchedulerSession& session,
                                                  const SelectRequest& req) {
  const FastPair fp = FindFastPair(s, session, req);
  if (fp.decided) return fp.result;
  const int64_t r_us = static_cast<int64_t>(fp.r) / 1000;
  const int64_t s_us = static_cast<int64_t>(fp.s) / 1000;
  // A best path without an RTT sample of at least 1 us gives no ratio: an unprobed path is no
  // reason to wait, so the second path takes the packet.
  if (r_us == 0) return fp.second;
  // Whole round trips of best within one of second, rounded down: 40 ms over 10 ms gives 4.
  const uint64_t n = static_cast<uint64_t>(s_us / r_us);
  const uint64_t cwnd_b = fp.best->GetCongestionWindow();
  // What best could send in n rounds if its window grew by 1460 bytes per round. For n = 4 and a
  // window of 14600 this is 58400 + 1460 x 6 = 67160. With n = 0 both terms are 0.
  const uint64_t x = n * cwnd_b + 1460 * ((n * (n - 1)) >> 1);
  const uint64_t bw_b = fp.best->GetBandwidthEstimate().BitsPerSecond();
  const uint64_t w = std::min<uint64_t>(session.RemainingConnectionWindowSize(),
                                        bw_b / 8 - session.GetConnectionBytesSent());
  const uint64_t bif_s = fp.second->GetBytesInFlight();
  // Stops at 0, because the unsigned difference would otherwise wrap to a huge amount of room.
  const uint64_t y = w > bif_s + 1460 ? w - (bif_s + 1460) : 0;
  // second is used when the room left covers twice the estimate. For x = 67160 that takes 134320
  // bytes; a y of 148540 is enough.
  if (y < 2 * x) return nullptr;
  return fp.second;
}

// Stays on the path used last until another is clearly faster, so small RTT differences do not
// make the traffic jump. Streams and datagrams share the scheduler's last path ID.
SchedulerPath* SelectFastSwitching(Scheduler& s, SchedulerSession& session, bool retransmission_pending,
                                   bool for_datagrams) {
  s.EnsureSetUp(session);
  if (const auto single = SinglePathRule(session, retransmission_pending, PassSendingAllowed); single.applies) {
    return single.path;
  }
  size_t k = 0;
  SchedulerPath* best = nullptr;
  uint64_t best_m = 0;
  for (SchedulerPath* p : session.EnabledPaths()) {
    if (p == nullptr || !Eligible(*p)) continue;
    ++k;
    const uint64_t m = Metric(*p);
    // A best with metric 0 has no measurement and gives way to the next eligible path.
    if (best == nullptr || best_m == 0 || m < best_m) {
      best = p;
      best_m = m;
    }
  }
  if (best == nullptr) return nullptr;
  SchedulerPath* current = best;
  // The last path stays current only in state kPathOk. With a last ID of 0, or in a lower state,
  // best becomes current and there is nothing to switch from.
  if (s.LastPathID() != 0) {
    SchedulerPath* last = FindPath(session, s.LastPathID());
    if (last != nullptr && last->PotentiallyState() == kPathOk) current = last;
  }
  const uint64_t m_current = Metric(*current);
  const int64_t min_switch = session.MinSwitchPathRTT().count();
  // Below the minimum RTT a switch gains little: with a limit of 20 ms, a current path at 15 ms
  // stays even if best has 5 ms.
  if (!session.AutoSwitch() || static_cast<int64_t>(m_current) < min_switch) {
    if (InternalSendingAllowed(session, *current, for_datagrams, k)) {
      CountSwitch(s, session, current);
      return current;
    }
    return nullptr;
  }
  SchedulerPath* chosen = best;
  if (best != current) {
    // trunc(tolerance x m(best)) + deviation / 8, saturating (a negotiated tolerance may be odd).
    const double scaled = session.SwitchPathTolerance() * double(best_m);
    // The negated comparison also catches NaN. The halved limits leave room for adding the
    // deviation term without overflow.
    const int64_t tolerance = !(scaled > -9.2e18) ? INT64_MIN / 2
                              : scaled >= 9.2e18   ? INT64_MAX / 2
                                                   : static_cast<int64_t>(scaled);
    // With a tolerance of 1.125, best at 40 ms and a deviation of 8 ms, the threshold is 45 + 1 =
    // 46 ms. A current path at 44 ms stays, one at 50 ms is left.
    const int64_t threshold =
        std::clamp<int64_t>(tolerance, INT64_MIN / 2, INT64_MAX / 2) + (best->RttStats().LatestMeanDeviation.count() >> 3);
    if (static_cast<int64_t>(m_current) < threshold) chosen = current;
  }
  // When the path being left fails the stop test, this call only offers it for stopping and sends
  // nothing.
  if (chosen != current && k > 1 && LatestRttStop(*current)) {
    session.OfferStopPath(current->PathID());
    return nullptr;
  }
  if (InternalSendingAllowed(session, *chosen, for_datagrams, k)) {
    CountSwitch(s, session, chosen);
    return chosen;
  }
  return nullptr;
}

// Splits the usable paths into main and backup, each in the session's priority order. Priority 127
// is main, 128 is backup. IDs without an enabled path are skipped.
std::pair<std::vector<PathID>, std::vector<PathID>> DistinguishPriorityBasedPaths(Scheduler& s,
                                                                                  SchedulerSession& session) {
  std::vector<PathID> main;
  std::vector<PathID> backup;
  for (PathID id : session.PrioritySortedPaths()) {
    SchedulerPath* p = FindPath(session, id);
    if (p == nullptr || !UsableForPriority(s, *p)) continue;
    (p->Priority() < kBackupPriority ? main : backup).push_back(id);
  }
  return {std::move(main), std::move(backup)};
}

SchedulerPath* SelectPriorityBasedBonding(Scheduler& s, SchedulerSession& session, bool retransmission_pending,
                                          bool for_datagrams) {
  return PriorityBased(s, session, retransmission_pending, for_datagrams, InnerBonding);
}

SchedulerPath* SelectPriorityBasedFastSwitching(Scheduler& s, SchedulerSession& session,
                                                bool retransmission_pending, bool for_datagrams) {
  return PriorityBased(s, session, retransmission_pending, for_datagrams, InnerPriorityFastSwitching);
}

}  // namespace sched

namespace {

// Turns "no path" into an empty list, so datagram callers get no null entry.
std::vector<SchedulerPath*> One(SchedulerPath* p) {
  if (p == nullptr) return {};
  return {p};
}

// Holds its kind as a member because the factory creates it for more than one policy value.
class LowLatencyPolicy final : public SchedulingPolicy {
 public:
  explicit LowLatencyPolicy(SchPolicy kind) : kind_(kind) {}
  SchPolicy Kind() const override { return kind_; }
  Selection SelectStream(Scheduler& s, SchedulerSession& session, const SelectRequest& req) override {
    return {sched::SelectLowLatency(s, session, req), {}};
  }
  std::vector<SchedulerPath*> SelectDatagram(Scheduler& s, SchedulerSession& session) override {
    return One(sched::SelectLowLatency(s, session, {}));
  }

 private:
  SchPolicy kind_;
};

class RoundRobinPolicy final : public SchedulingPolicy {
 public:
  SchPolicy Kind() const override { return SchPolicy::kRR; }
  Selection SelectStream(Scheduler& s, SchedulerSession& session, const SelectRequest& req) override {
    return {sched::SelectRoundRobin(s, session, req), {}};
  }
  std::vector<SchedulerPath*> SelectDatagram(Scheduler& s, SchedulerSession& session) override {
    return sched::SelectRoundRobinForDatagramFlow(s, session);
  }
};

// The remaining-bytes choice applies to streams; datagrams go by low latency.
class HighRemainPolicy final : public SchedulingPolicy {
 public:
  SchPolicy Kind() const override { return SchPolicy::kHighRemain; }
  Selection SelectStream(Scheduler& s, SchedulerSession& session, const SelectRequest& req) override {
    return {sched::SelectHighestRemainingBytes(s, session, req), {}};
  }
  std::vector<SchedulerPath*> SelectDatagram(Scheduler& s, SchedulerSession& session) override {
    return One(sched::SelectLowLatency(s, session, {}));
  }
};

class EcfPolicy final : public SchedulingPolicy {
 public:
  SchPolicy Kind() const override { return SchPolicy::kECF; }
  Selection SelectStream(Scheduler& s, SchedulerSession& session, const SelectRequest& req) override {
    return {sched::SelectEarliestCompletionFirst(s, session, req), {}};
  }
  std::vector<SchedulerPath*> SelectDatagram(Scheduler& s, SchedulerSession& session) override {
    // Runs on the same scheduler state as streams, so a datagram can set or clear the waiting flag
    // they see.
    return One(sched::SelectEarliestCompletionFirst(s, session, {}));
  }
};

class BlestPolicy final : public SchedulingPolicy {
 public:
  SchPolicy Kind() const override { return SchPolicy::kBLEST; }
  Selection SelectStream(Scheduler& s, SchedulerSession& session, const SelectRequest& req) override {
    return {sched::SelectSendWindowBlockingEstimation(s, session, req), {}};
  }
  std::vector<SchedulerPath*> SelectDatagram(Scheduler& s, SchedulerSession& session) override {
    return One(sched::SelectSendWindowBlockingEstimation(s, session, {}));
  }
};

class FastSwitchingPolicy final : public SchedulingPolicy {
 public:
  SchPolicy Kind() const override { return SchPolicy::kFastSwitching; }
  Selection SelectStream(Scheduler& s, SchedulerSession& session, const SelectRequest& req) override {
    return {sched::SelectFastSwitching(s, session, req.retransmission_pending, false), {}};
  }
  std::vector<SchedulerPath*> SelectDatagram(Scheduler& s, SchedulerSession& session) override {
    return One(sched::SelectFastSwitching(s, session, false, true));
  }
};

class PriorityBondingPolicy final : public SchedulingPolicy {
 public:
  SchPolicy Kind() const override { return SchPolicy::kPriorityBasedBonding; }
  Selection SelectStream(Scheduler& s, SchedulerSession& session, const SelectRequest& req) override {
    return {sched::SelectPriorityBasedBonding(s, session, req.retransmission_pending, false), {}};
  }
  std::vector<SchedulerPath*> SelectDatagram(Scheduler& s, SchedulerSession& session) override {
    return One(sched::SelectPriorityBasedBonding(s, session, false, true));
  }
};

class PriorityFastSwitchingPolicy final : public SchedulingPolicy {
 public:
  SchPolicy Kind() const override { return SchPolicy::kPriorityBasedFastSwitching; }
  Selection SelectStream(Scheduler& s, SchedulerSession& session, const SelectRequest& req) override {
    return {sched::SelectPriorityBasedFastSwitching(s, session, req.retransmission_pending, false), {}};
  }
  std::vector<SchedulerPath*> SelectDatagram(Scheduler& s, SchedulerSession& session) override {
    return One(sched::SelectPriorityBasedFastSwitching(s, session, false, true));
  }
};

// Fills the path list of the selection and leaves the single path null, so SendOnSelection sends
// on each listed path.
class RedundantPolicy final : public SchedulingPolicy {
 public:
  SchPolicy Kind() const override { return SchPolicy::kRedundant; }
  Selection SelectStream(Scheduler& s, SchedulerSession& session, const SelectRequest& req) override {
    return {nullptr, sched::SelectRedundant(s, session, req)};
  }
  std::vector<SchedulerPath*> SelectDatagram(Scheduler& s, SchedulerSession& session) override {
    return sched::SelectRedundantForDatagramFlow(s, session);
  }
};

}  // namespace

// Never returns null: values without a case of their own get the low-latency policy.
std::unique_ptr<SchedulingPolicy> NewSchedulingPolicy(SchPolicy policy) {
  switch (policy) {
    case SchPolicy::kRR: return std::make_unique<RoundRobinPolicy>();
    case SchPolicy::kHighRemain: return std::make_unique<HighRemainPolicy>();
    case SchPolicy::kECF: return std::make_unique<EcfPolicy>();
    case SchPolicy::kBLEST: return std::make_unique<BlestPolicy>();
    case SchPolicy::kFastSwitching: return std::make_unique<FastSwitchingPolicy>();
    case SchPolicy::kPriorityBasedBonding: return std::make_unique<PriorityBondingPolicy>();
    case SchPolicy::kPriorityBasedFastSwitching: return std::make_unique<PriorityFastSwitchingPolicy>();
    case SchPolicy::kRedundant: return std::make_unique<RedundantPolicy>();
    // Selects like the default policy but still reports kWRR from Kind.
    case SchPolicy::kWRR: return std::make_unique<LowLatencyPolicy>(SchPolicy::kWRR);
    default: return std::make_unique<LowLatencyPolicy>(SchPolicy::kLowerRTTFirst);
  }
}

}  // namespace rodudo
