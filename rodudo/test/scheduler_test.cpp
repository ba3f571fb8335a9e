/*
 * Checks which paths the scheduler picks under each policy, for stream packets through SelectPath
 * and for datagrams through SelectDatagramFlowPath. A test describes paths on a fake session (RTT,
 * window, state, permission flags), builds a scheduler with MakeScheduler and compares the path
 * numbers it returns. The scheduler keeps state between calls, such as quotas, the last path and
 * the ECF waiting flag, so the order of calls within a test is part of what it checks. The last
 * test feeds random sessions to the policies and checks rules that hold for them all.
 */
#include "rodudo/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "common/random.h"

#include "rodudo/test/fake_scheduler.h"

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;
using testing::Id;
using testing::MakeScheduler;

// The tests that loop over policies take them from this table, so a policy missing here is skipped
// by them.
const std::vector<SchPolicy> kStreamPolicies = {
    SchPolicy::kLowerRTTFirst, SchPolicy::kRR,      SchPolicy::kHighRemain, SchPolicy::kECF,
    SchPolicy::kWRR,           SchPolicy::kBLEST,   SchPolicy::kFastSwitching, SchPolicy::kPriorityBasedBonding,
    SchPolicy::kPriorityBasedFastSwitching, SchPolicy::kRedundant};

// Policies answer in two forms, a single path or a list. This folds both into one number, with -1
// for no path; the return type is int so that -1 cannot be mistaken for a path number.
int FirstOf(const Selection& sel) {
  if (sel.path != nullptr) return sel.path->PathID();
  if (!sel.paths.empty()) return sel.paths.front()->PathID();
  return -1;
}

// Matching is case-sensitive. An unknown text selects lowest RTT and not the configured policy;
// only an empty text leaves the configured one, here ECF, in place.
TEST(SchedulerPolicyText, ScheduleEnvironmentStrings) {
  struct Case {
    const char* text;
    SchPolicy expected;
  } cases[] = {{"rr", SchPolicy::kRR},
               {"wrr", SchPolicy::kRR},
               {"RR", SchPolicy::kLowerRTTFirst},
               {"ecf", SchPolicy::kECF},
               {"blest", SchPolicy::kBLEST},
               {"redundant", SchPolicy::kRedundant},
               {"highRemain", SchPolicy::kHighRemain},
               {"highremain", SchPolicy::kLowerRTTFirst},
               {"fastSwitching", SchPolicy::kFastSwitching},
               {"priorityBasedBonding", SchPolicy::kPriorityBasedBonding},
               {"priorityBasedFastSwitching", SchPolicy::kPriorityBasedFastSwitching},
               {"nonsense", SchPolicy::kLowerRTTFirst},
               {"", SchPolicy::kECF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PolicyFromEnvText(c.text, SchPolicy::kECF), c.expected);
    FakeSession session;
    Scheduler s = MakeScheduler(session, SchPolicy::kECF, {{"SCH_POLICY", c.text}});
    EXPECT_EQ(s.Policy(), c.expected);
  }
}

TEST(SchedulerPolicyText, WrrNamesAndRuns) {
  FakeSession session;
  session.Add(0);
  session.Add(1).Rtt(50ms);
  session.Add(2).Rtt(30ms);
  // SchMode 4 keeps its name but runs lowest latency.
  Scheduler wrr = MakeScheduler(session, SchPolicy::kWRR);
  EXPECT_EQ(ToString(wrr.Policy()), "WRR");
  EXPECT_EQ(FirstOf(wrr.SelectPath(session, {})), 2);
  // "wrr" in the environment runs round robin and is named RR.
  Scheduler rr = MakeScheduler(session, SchPolicy::kLowerRTTFirst, {{"SCH_POLICY", "wrr"}});
  EXPECT_EQ(ToString(rr.Policy()), "RR");
  // Path 2 has the lower RTT but the larger quota. Getting path 1 therefore proves that round
  // robin is running and not lowest latency.
  rr.SetQuota(1, 0);
  rr.SetQuota(2, 5);
  EXPECT_EQ(FirstOf(rr.SelectPath(session, {})), 1);
}

// The whole text has to be a number that fits: "3x" and the twenty-digit value give 0. A minus
// sign is accepted and wraps, so "-1" becomes the largest 64-bit value.
TEST(SchedulerPolicyText, EcfBetaText) {
  struct Case {
    const char* text;
    uint64_t expected;
  } cases[] = {{"7", 7}, {"0", 0}, {"abc", 0}, {"3x", 0}, {"-1", UINT64_MAX}, {"99999999999999999999", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseEcfBeta(c.text), c.expected);
  }
}

// When path 0 is the only one enabled, a pending retransmission goes out on it even though both
// sending flags refuse; new data needs permission.
TEST(SchedulerSinglePath, OnlyPathZeroEnabled) {
  struct Case {
    const char* name;
    bool retransmission;
    bool allowed;
    bool stream_allowed;
    int expected;
  } cases[] = {{"retransmission with a full queue", true, false, false, 0},
               {"sending allowed", false, true, true, 0},
               {"nothing allowed", false, false, false, -1}};
  for (SchPolicy policy : kStreamPolicies) {
    for (const auto& c : cases) {
      SCOPED_TRACE(ToString(policy) + ": " + c.name);
      FakeSession session;
      auto& p0 = session.Add(0);
      p0.sending_allowed = c.allowed;
      p0.stream_allowed = c.stream_allowed;
      Scheduler s = MakeScheduler(session, policy);
      EXPECT_EQ(FirstOf(s.SelectPath(session, {.retransmission_pending = c.retransmission})), c.expected);
    }
  }
}

// Path 1 is enabled but potentially failed, so no path qualifies. The result must be empty and not
// fall back to path 0, even for a retransmission.
TEST(SchedulerSinglePath, NeverPathZeroWithTwoPaths) {
  for (SchPolicy policy : kStreamPolicies) {
    for (bool retrans : {false, true}) {
      SCOPED_TRACE(ToString(policy) + (retrans ? " retransmission" : ""));
      FakeSession session;
      session.Add(0).Rtt(10ms);
      auto& p1 = session.Add(1).Rtt(20ms);
      p1.state = kPathPotentiallyFailed;
      p1.redundant = false;
      // Redundancy is switched off on both paths so that the redundant policy can be held to the
      // same expectation as the others.
      session.P(0).redundant = false;
      Scheduler s = MakeScheduler(session, policy);
      const Selection sel = s.SelectPath(session, {.retransmission_pending = retrans});
      EXPECT_TRUE(sel.Empty());
    }
  }
}

// Most results are ignored here. What counts is that the calls cope with an empty session, with
// zero RTTs and windows, and with the loss of a path the scheduler picked earlier.
TEST(SchedulerEdge, NoEnabledPathAndPathsGoneBetweenCalls) {
  for (SchPolicy policy : kStreamPolicies) {
    SCOPED_TRACE(ToString(policy));
    FakeSession session;
    Scheduler s = MakeScheduler(session, policy);
    EXPECT_TRUE(s.SelectPath(session, {.retransmission_pending = true}).Empty());
    EXPECT_TRUE(s.SelectDatagramFlowPath(session).empty());
    // Zero RTTs and windows everywhere.
    session.Add(0);
    auto& p3 = session.Add(3);
    p3.cwnd = 0;
    auto& p5 = session.Add(5);
    p5.cwnd = 0;
    const Selection first = s.SelectPath(session, {.retransmission_pending = true,
                                                   .stream_retransmission_pending = true,
                                                   .lost_from = &p3});
    (void)first;
    (void)s.SelectDatagramFlowPath(session);
    // The last chosen path goes away.
    const protocol::PathID last = s.LastPathID();
    // Path 0 is kept, so the calls below still find an enabled path.
    if (last != 0) session.Remove(last);
    session.Remove(3);
    (void)s.SelectPath(session, {});
    (void)s.SelectDatagramFlowPath(session);
  }
}

// Path 1 at 500 ms is above the limit. Path 3 at 50 ms is tried first, and if it may not send,
// path 2 at 80 ms follows.
TEST(LowestLatency, SortedWhenAPathIsAboveTheAggregationLimit) {
  struct Case {
    const char* name;
    bool fastest_may_send;
    int expected;
  } cases[] = {{"fastest may send", true, 3}, {"fastest may not", false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession session;
    session.Add(0);
    session.Add(1).Rtt(500ms);
    session.Add(2).Rtt(80ms);
    session.Add(3).Rtt(50ms).sending_allowed = c.fastest_may_send;
    Scheduler s = MakeScheduler(session, SchPolicy::kLowerRTTFirst);
    EXPECT_EQ(FirstOf(s.SelectPath(session, {})), c.expected);
  }
}

// If the limit removed everything there would be nothing left to send on, so the fastest path
// stays: 600 ms beats 700 ms.
TEST(LowestLatency, AllAboveTheLimitKeepsTheFastest) {
  FakeSession session;
  session.Add(0);
  session.Add(1).Rtt(700ms);
  session.Add(2).Rtt(600ms);
  Scheduler s = MakeScheduler(session, SchPolicy::kLowerRTTFirst);
  EXPECT_EQ(FirstOf(s.SelectPath(session, {})), 2);
}

// Without RTT samples the quota decides. Path 2 wins with 3 against 5 whichever way the paths are
// ordered, so the result does not depend on iteration order.
TEST(LowestLatency, UnprobedPathsByQuotaInEitherOrder) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "descending" : "ascending");
    FakeSession session;
    session.Add(0);
    session.Add(1);
    session.Add(2);
    session.Reorder(reverse);
    Scheduler s = MakeScheduler(session, SchPolicy::kLowerRTTFirst);
    s.SetQuota(1, 5);
    s.SetQuota(2, 3);
    EXPECT_EQ(FirstOf(s.SelectPath(session, {})), 2);
  }
}

// Path 1 lost the data and has no RTT sample, so the retransmission moves to a path with a smaller
// quota: 1 is below 4. Path 2 is taken although it has a high loss rate and may not send.
TEST(LowestLatency, UnprobedRetransmissionGoesToASmallerQuota) {
  FakeSession session;
  session.Add(0);
  auto& lost = session.Add(1);  // no RTT sample
  auto& other = session.Add(2).Rtt(30ms);
  other.state = kPathHighLossRate;
  other.sending_allowed = false;
  Scheduler s = MakeScheduler(session, SchPolicy::kLowerRTTFirst);
  s.SetQuota(1, 4);
  s.SetQuota(2, 1);
  EXPECT_EQ(FirstOf(s.SelectPath(session, {.retransmission_pending = true,
                                           .stream_retransmission_pending = true,
                                           .lost_from = &lost})),
            2);
  // Without the stream retransmission flag the rule does not apply: path 2 is not ok.
  EXPECT_EQ(FirstOf(s.SelectPath(session, {.retransmission_pending = true, .lost_from = &lost})), 1);
}

// Path 1 is faster but fails the stop test: its 40 ms exceed both the 30 ms threshold and five
// times the recorded 5 ms. It is offered for stopping and path 2 is used.
TEST(LowestLatency, StopTestOffersThePathAndCountsSwitches) {
  FakeSession session;
  session.Add(0);
  auto& slow = session.Add(1).Rtt(40ms);
  slow.check_latest_rtt = true;
  slow.params.MaxRttThreshold = 30ms;
  slow.rtt.LatestRecordRTT = 5ms;  // 5 x 5 ms = 25 ms < 40 ms
  session.Add(2).Rtt(60ms);
  Scheduler s = MakeScheduler(session, SchPolicy::kLowerRTTFirst);
  EXPECT_EQ(FirstOf(s.SelectPath(session, {})), 2);
  EXPECT_EQ(session.stop_offers, std::vector<protocol::PathID>{1});
  EXPECT_EQ(session.switches, 1u);
  (void)s.SelectPath(session, {});
  // Picking the same path again is not a switch, so the count stays at 1.
  EXPECT_EQ(session.switches, 1u);
}

// Follows the quotas through the calls. A 2 to 2 tie goes to path 1; raising path 1's quota turns
// to path 2; when path 2 refuses, path 1 is taken in spite of its larger quota.
TEST(RoundRobin, SmallestQuotaAndSkipsRefusedPaths) {
  FakeSession session;
  session.Add(0);
  session.Add(1);
  session.Add(2);
  Scheduler s = MakeScheduler(session, SchPolicy::kRR);
  s.SetQuota(1, 2);
  s.SetQuota(2, 2);
  EXPECT_EQ(FirstOf(s.SelectPath(session, {})), 1);  // ties keep the earlier
  s.AddQuota(1);
  EXPECT_EQ(FirstOf(s.SelectPath(session, {})), 2);
  session.P(2).sending_allowed = false;
  EXPECT_EQ(FirstOf(s.SelectPath(session, {})), 1);
  // A retransmission ignores the refusal, so the smaller quota of path 2 counts again.
  EXPECT_EQ(FirstOf(s.SelectPath(session, {.retransmission_pending = true})), 2);
}

// Remaining room is the window minus the bytes in flight: 50000 - 10000 = 40000 against 90000 -
// 20000 = 70000, so the slower path 2 wins.
TEST(HighestRemaining, MostRoomWins) {
  FakeSession session;
  session.Add(0);
  auto& a = session.Add(1).Rtt(20ms);
  a.cwnd = 50000;
  a.inflight = 10000;
  auto& b = session.Add(2).Rtt(60ms);
  b.cwnd = 90000;
  b.inflight = 20000;
  Scheduler s = MakeScheduler(session, SchPolicy::kHighRemain);
  EXPECT_EQ(FirstOf(s.SelectPath(session, {})), 2);
  // The sizes are unsigned. Without a floor at 0 the difference would wrap to a huge number and
  // path 2 would win again.
  b.inflight = 95000;  // over the window: 0 remaining
  EXPECT_EQ(FirstOf(s.SelectPath(session, {})), 1);
}

// The allowance goes by path 1's estimate. In the 20 Mbit/s row path 2 reports 60 Mbit/s, which
// alone would give 20000, yet the result is 500.
TEST(Redundant, AllowanceByBandwidth) {
  struct Case {
    const char* name;
    uint64_t bw;
    int64_t expected;
  } cases[] = {{"no estimate", 0, 500},
               {"20 Mbit/s", 20'000'000, 500},
               {"50 Mbit/s", 50'000'000, 20000},
               {"just below 100 Mi", kRedundantHighRateBps - 1, 20000},
               {"200 Mbit/s", 200'000'000, 1250}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession session;
    session.Add(0).allow = 7;
    session.Add(1).Rtt(20ms).bw_bps = c.bw;
    auto& p2 = session.Add(2).Rtt(60ms);
    p2.bw_bps = c.bw == 0 ? 0 : c.bw * 3;
    p2.state = kPathHighLossRate;  // not eligible, still gets the allowance
    auto& p3 = session.Add(3);
    p3.redundant = false;
    p3.allow = 9;
    Scheduler s = MakeScheduler(session, SchPolicy::kRedundant);
    (void)s.SelectPath(session, {});
    EXPECT_EQ(session.P(0).allow, c.expected);
    EXPECT_EQ(session.P(1).allow, c.expected);
    EXPECT_EQ(p2.allow, c.expected);
    // A path that is not redundant keeps the allowance it had.
    EXPECT_EQ(p3.allow, 9);
  }
}

// The chosen path comes first in the list, followed by the paths that carry copies. Path 0 may
// appear there as a copy even though other paths are enabled.
TEST(Redundant, ListOfCopies) {
  FakeSession session;
  session.Add(0);
  session.Add(1).Rtt(20ms);
  session.Add(2).Rtt(60ms);
  auto& p3 = session.Add(3).Rtt(80ms);
  // This flag keeps path 3 out of the copies only. It can still be the chosen path, as the end of
  // the test shows.
  p3.red_allowed = false;
  Scheduler s = MakeScheduler(session, SchPolicy::kRedundant);
  Selection sel = s.SelectPath(session, {});
  ASSERT_EQ(sel.paths.size(), 3u);  // 1 chosen, then 0 and 2 as copies
  EXPECT_EQ(sel.paths[0]->PathID(), 1);
  EXPECT_EQ(sel.paths[1]->PathID(), 0);
  EXPECT_EQ(sel.paths[2]->PathID(), 2);
  // The redundant policy answers through the list alone, so a caller has to look at both fields of
  // a Selection.
  EXPECT_EQ(sel.path, nullptr);
  // The chosen path is not redundant: a list of one.
  session.P(1).redundant = false;
  sel = s.SelectPath(session, {});
  ASSERT_EQ(sel.paths.size(), 1u);
  EXPECT_EQ(sel.paths[0]->PathID(), 1);
  // The fastest may not send: the last path that may is chosen.
  session.P(1).stream_allowed = false;
  sel = s.SelectPath(session, {});
  ASSERT_FALSE(sel.paths.empty());
  EXPECT_EQ(sel.paths[0]->PathID(), 3);
}

// A chosen path that takes no copy along keeps to its congestion window (a redundant path's
// sending test has no window limit): while it is full, nothing goes out. With a copy along, the
// copy's window paces the writes and the chosen path sends as before.
TEST(Redundant, AChosenPathWithoutCopiesWaitsForRoomInItsWindow) {
  struct Case {
    const char* name;
    protocol::ByteCount inflight;
    bool copy_may_send;
    std::vector<int> expected;
  } cases[] = {{"room, with a copy", 50000, true, {1, 2}},
               {"window full, with a copy", 100000, true, {1, 2}},
               {"room, no copy", 99999, false, {1}},
               {"window full, no copy", 100000, false, {}},
               {"window over-full, no copy", 150000, false, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession session;
    session.Add(0).redundant = false;
    auto& chosen = session.Add(1).Rtt(20ms);
    chosen.inflight = c.inflight;  // the window is 100000
    auto& other = session.Add(2).Rtt(60ms);
    other.red_allowed = c.copy_may_send;  // as a failed path
    Scheduler s = MakeScheduler(session, SchPolicy::kRedundant);
    const Selection sel = s.SelectPath(session, {});
    std::vector<int> ids;
    for (SchedulerPath* p : sel.paths) ids.push_back(p->PathID());
    EXPECT_EQ(ids, c.expected);
    EXPECT_EQ(sel.path, nullptr);
  }
}

// Path 1 is the best but may not send. Waiting for it pays off because path 2 is much slower: its
// 40 ms exceed two best round trips plus the deviation, 2 x 10 + 1 = 21 ms. Both calls therefore
// return no path.
TEST(Ecf, WaitsTwiceAndSetsBeta) {
  FakeSession session;
  session.Add(0);
  auto& best = session.Add(1).Rtt(10ms);
  best.rtt.MeanDeviation = 1ms;
  best.sending_allowed = false;
  auto& second = session.Add(2).Rtt(40ms);
  second.rtt.MeanDeviation = 1ms;
  Scheduler s = MakeScheduler(session, SchPolicy::kECF);
  // Beta reads 0 until the first call that has to decide between waiting and sending, which then
  // sets it to 4.
  EXPECT_EQ(s.Beta(), 0u);
  EXPECT_EQ(FirstOf(s.SelectPath(session, {})), -1);
  EXPECT_EQ(s.Beta(), 4u);
  EXPECT_EQ(s.Waiting(), 1u);
  EXPECT_EQ(FirstOf(s.SelectPath(session, {})), -1);
  // Waiting is a flag and not a count, so it is still 1 after the second wait.
  EXPECT_EQ(s.Waiting(), 1u);
  // The best may send: returned without a decision, waiting unchanged.
  best.sending_allowed = true;
  EXPECT_EQ(FirstOf(s.SelectPath(session, {})), 1);
  EXPECT_EQ(s.Waiting(), 1u);
}

// An ECF_BETA that does not parse reads as 0, which selects the default of 4. In the first row 10
// ms x 100 kB is below 100 kB x 41 ms, and 40 ms is above 21 ms, so ECF waits. With a second RTT
// of 15 ms the last test fails, since 15 is not above 21, and path 2 sends.
TEST(Ecf, QueuedBytesAndBeta) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    protocol::ByteCount queued;
    common::Duration second_rtt;
    int expected;
    uint64_t beta;
  } cases[] = {
      {"bad ECF_BETA falls back to 4", {{"ECF_BETA", "bad"}}, 0, 40ms, -1, 4},
      {"ECF_BETA taken", {{"ECF_BETA", "2"}}, 0, 40ms, -1, 2},
      // queued 1 MB: lhs = 10 ms x 1.1 MB, rhs = 100 kB x 41 ms: 4 lhs > 4 rhs, the second goes.
      {"queue larger than both windows", {}, 1'000'000, 40ms, 2, 4},
      // A second path close to the best: S x cwndS <= cwndS x (2R + delta), so it sends.
      {"second close to best", {}, 0, 15ms, 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession session;
    session.queued = c.queued;
    session.Add(0);
    auto& best = session.Add(1).Rtt(10ms);
    best.rtt.MeanDeviation = 1ms;
    best.sending_allowed = false;
    session.Add(2).Rtt(c.second_rtt).rtt.MeanDeviation = 1ms;
    Scheduler s = MakeScheduler(session, SchPolicy::kECF, c.env);
    EXPECT_EQ(FirstOf(s.SelectPath(session, {})), c.expected);
    EXPECT_EQ(s.Beta(), c.beta);
  }
}

// ECF weighs what each path carries per round trip: the congestion window, or the bandwidth
// estimate times the smoothed RTT when that is smaller (a BBR path that sends little keeps a
// window of many round trips). R = 10 ms, S = 20 ms, deviations 1 ms, the best's window 100 kB,
// 100 kB queued: the first comparison holds (10 x 200 kB < 100 kB x 21), and ECF waits exactly
// when S x max(queued, cwndS) > cwndS x 21 ms, i.e. when cwndS is below about 95 kB.
TEST(Ecf, PerRoundTripWindowOfThePaths) {
  // Row one: the second path carries 50 kB per round trip, and 20 x 100 = 2000 is above 50 x 21 =
  // 1050, so ECF waits. Row four: 400 Mbit/s x 20 ms is 1 MB, and 20 x 1000 = 20000 is below
  // 21000, so the second path sends.
  struct Case {
    const char* name;
    protocol::ByteCount second_cwnd;
    uint64_t second_bw_bps;
    int expected;
  } cases[] = {
      {"large window, 20 Mbit/s x 20 ms = 50 kB: waits", 1'000'000, 20'000'000, -1},
      {"large window, no estimate yet: the window counts", 1'000'000, 0, 2},
      {"window below the estimate's 250 kB: the window counts", 40'000, 100'000'000, -1},
      {"window and estimate both large: sends", 1'000'000, 400'000'000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession session;
    session.queued = 100'000;
    session.Add(0);
    auto& best = session.Add(1).Rtt(10ms);
    best.rtt.MeanDeviation = 1ms;
    best.sending_allowed = false;
    auto& second = session.Add(2).Rtt(20ms);
    second.rtt.MeanDeviation = 1ms;
    second.cwnd = c.second_cwnd;
    second.bw_bps = c.second_bw_bps;
    Scheduler s = MakeScheduler(session, SchPolicy::kECF);
    EXPECT_EQ(FirstOf(s.SelectPath(session, {})), c.expected);
    // The flag is set only when a path was held back, so it separates waiting from having found a
    // path.
    EXPECT_EQ(s.Waiting(), c.expected == -1 ? 1u : 0u);
  }
}

// An unprobed path is not accepted as the second choice once a measured best exists, so with path
// 1 refusing there is no candidate left.
TEST(Ecf, UnprobedPathSkippedOnceABestHasASample) {
  FakeSession session;
  session.Add(0);
  session.Add(1).Rtt(10ms).sending_allowed = false;
  session.Add(2);  // no sample
  Scheduler s = MakeScheduler(session, SchPolicy::kECF);
  EXPECT_EQ(FirstOf(s.SelectPath(session, {})), -1);  // no second: none
}

TEST(Blest, BlockingEstimate) {
  // R = 10 ms, S = 40 ms: n = 4, X = 4 cwndB + 1460 x 6.
  const protocol::ByteCount cwnd_b = 20000;
  // X comes to 80000 + 8760 = 88760, so the border 2X is 177520.
  const uint64_t x = 4 * cwnd_b + 1460 * 6;
  // Y is the connection window less the second path's bytes in flight and one 1460-byte packet.
  // Row one gives 179980 - 1000 - 1460 = 177520, exactly 2X, and sends; one byte less waits. In
  // row three 2000 is below 2460, so Y is held at 0 and does not wrap.
  struct Case {
    const char* name;
    protocol::ByteCount conn_window;
    protocol::ByteCount second_inflight;
    int expected;
  } cases[] = {
      {"Y = 2X sends on the second", 2 * x + 1460 + 1000, 1000, 2},
      {"Y just below 2X waits", 2 * x + 1460 + 999, 1000, -1},
      {"window below in-flight + 1460: Y = 0", 2000, 1000, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession session;
    session.conn_window = c.conn_window;
    session.Add(0);
    auto& best = session.Add(1).Rtt(10ms);
    best.cwnd = cwnd_b;
    best.bw_bps = 8ULL << 40;  // large: the connection window decides W
    best.sending_allowed = false;
    session.Add(2).Rtt(40ms).inflight = c.second_inflight;
    Scheduler s = MakeScheduler(session, SchPolicy::kBLEST);
    EXPECT_EQ(FirstOf(s.SelectPath(session, {})), c.expected);
  }
}

// 500 ns is zero in whole microseconds, which leaves no usable divisor for the RTT ratio. The
// policy then takes the second path without estimating any blocking.
TEST(Blest, BestBelowOneMicrosecondTakesTheSecond) {
  FakeSession session;
  session.Add(0);
  session.Add(1).Rtt(500ns).sending_allowed = false;
  session.Add(2).Rtt(40ms);
  Scheduler s = MakeScheduler(session, SchPolicy::kBLEST);
  EXPECT_EQ(FirstOf(s.SelectPath(session, {})), 2);
  // The datagram result is a vector, so its first entry is wrapped in a Selection to let FirstOf
  // read it. The emptiness test comes first because [0] on an empty vector is undefined.
  EXPECT_EQ(FirstOf(s.SelectDatagramFlowPath(session).empty() ? Selection{} : Selection{s.SelectDatagramFlowPath(session)[0], {}}), 2);
}

// The RTTs are applied after a first selection has made path 1 current, so a row describes a
// change on a running connection and not a fresh choice.
struct SwitchCase {
  const char* name;
  common::Duration current;
  common::Duration best;
  common::Duration best_dev;
  bool auto_switch;
  int expected;
  uint64_t switches;  // counted by this call (the first call counted one)
};

// The current path is left only if the other is clearly better. Against a best of 25 ms with 8 ms
// deviation, 30 ms switches and 28 ms stays. A current path at 15 ms stays even when the other has
// 1 ms, because it is already below the minimum for switching.
TEST(FastSwitching, Hysteresis) {
  const SwitchCase cases[] = {
      {"30 vs 25 ms with 8 ms deviation switches", 30ms, 25ms, 8ms, true, 2, 1},
      {"15 ms stays below the minimum", 15ms, 1ms, 0ms, true, 1, 0},
      {"within tolerance stays", 28ms, 25ms, 8ms, true, 1, 0},
      {"auto switch off stays", 300ms, 25ms, 0ms, false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession session;
    session.auto_switch = c.auto_switch;
    session.Add(0);
    session.Add(1).Rtt(10ms);
    session.Add(2).Rtt(50ms);
    Scheduler s = MakeScheduler(session, SchPolicy::kFastSwitching);
    EXPECT_EQ(FirstOf(s.SelectPath(session, {})), 1);  // at start the best, one switch
    EXPECT_EQ(session.switches, 1u);
    session.P(1).Rtt(c.current);
    session.P(2).Rtt(c.best).rtt.LatestMeanDeviation = c.best_dev;
    EXPECT_EQ(FirstOf(s.SelectPath(session, {})), c.expected);
    EXPECT_EQ(session.switches, 1u + c.switches);
  }
}

// When the current path fails the stop test, it is offered for stopping and the call returns
// nothing. The other path is taken only after the current one has left the ok state, which makes
// the second switch.
TEST(FastSwitching, StopTestOnTheCurrentPath) {
  FakeSession session;
  session.Add(0);
  auto& cur = session.Add(1).Rtt(10ms);
  session.Add(2).Rtt(50ms);
  Scheduler s = MakeScheduler(session, SchPolicy::kFastSwitching);
  EXPECT_EQ(FirstOf(s.SelectPath(session, {})), 1);
  cur.Rtt(900ms);
  cur.check_latest_rtt = true;
  cur.rtt.LatestRecordRTT = 10ms;
  EXPECT_EQ(FirstOf(s.SelectPath(session, {})), -1);
  EXPECT_EQ(session.stop_offers, std::vector<protocol::PathID>{1});
  // The current path stops being ok: the best takes over.
  cur.state = kPathPotentiallyFailed;
  EXPECT_EQ(FirstOf(s.SelectPath(session, {})), 2);
  EXPECT_EQ(session.switches, 2u);
}

TEST(FastSwitching, DatagramsUseTheAlarmTest) {
  FakeSession session;
  session.Add(0);
  auto& p1 = session.Add(1).Rtt(10ms);
  p1.maybe_alarm = true;
  p1.sending_allowed = false;
  session.Add(2).Rtt(50ms);
  Scheduler s = MakeScheduler(session, SchPolicy::kFastSwitching);
  EXPECT_TRUE(s.SelectDatagramFlowPath(session).empty());
  EXPECT_EQ(session.stop_offers, std::vector<protocol::PathID>{1});
  // Alone, the suspected path is still used unless it has too many packets outstanding.
  session.Remove(2);
  // Path 3 is enabled but closing, so path 1 is the only path left that can be used.
  session.Add(3).state = kPathClosing;
  auto dg = s.SelectDatagramFlowPath(session);
  ASSERT_EQ(dg.size(), 1u);
  // Path 1 still has its sending flag off and its alarm on. It carries the datagram all the same,
  // because as the last usable path it is judged by its outstanding packets.
  EXPECT_EQ(dg[0]->PathID(), 1);
  // Reaching the allowance is already too many; it does not have to be exceeded.
  p1.tracked = p1.allow;
  EXPECT_TRUE(s.SelectDatagramFlowPath(session).empty());
}

// Priorities 10 and 20 form the main class and 128 the backup class. Path 3 has the lowest RTT but
// is used only when both main paths are potentially failed. A main path that merely refuses does
// not open the backup class: bonding then tries the other main path, and fast switching picks
// nothing.
TEST(PriorityBased, Classes) {
  struct Case {
    const char* name;
    SchPolicy policy;
    bool a_may_send;
    bool b_may_send;
    bool ignore_pf;
    int32_t a_state;
    int expected;
  } cases[] = {
      {"bonding: A refused, B taken", SchPolicy::kPriorityBasedBonding, false, true, false, kPathOk, 2},
      {"bonding: A and B refused, backup C not tried", SchPolicy::kPriorityBasedBonding, false, false, false, kPathOk, -1},
      {"bonding: A first", SchPolicy::kPriorityBasedBonding, true, true, false, kPathOk, 1},
      {"fast switching: A refused, none", SchPolicy::kPriorityBasedFastSwitching, false, true, false, kPathOk, -1},
      {"fast switching: A taken", SchPolicy::kPriorityBasedFastSwitching, true, true, false, kPathOk, 1},
      {"A and B potentially failed: backup C", SchPolicy::kPriorityBasedBonding, true, true, false,
       kPathPotentiallyFailed, 3},
      {"ignore potentially failed keeps the main class", SchPolicy::kPriorityBasedBonding, true, true, true,
       kPathPotentiallyFailed, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession session;
    session.Add(0);
    auto& a = session.Add(1).Rtt(20ms);
    a.priority = 10;
    a.sending_allowed = c.a_may_send;
    a.state = c.a_state;
    auto& b = session.Add(2).Rtt(20ms);
    b.priority = 20;
    b.sending_allowed = c.b_may_send;
    // Path 2 shares path 1's state, so one column puts the whole main class into the potentially
    // failed state.
    b.state = c.a_state;
    session.Add(3).Rtt(5ms).priority = 128;
    session.Reorder();
    Scheduler s = MakeScheduler(session, c.policy, {}, c.ignore_pf);
    EXPECT_EQ(FirstOf(s.SelectPath(session, {})), c.expected);
  }
}

// Priorities up to 127 are main and those from 128 are backup. Path 0 is enabled too but lands in
// neither list, so the two sizes add up to 1.
TEST(PriorityBased, Boundary127And128) {
  struct Case {
    uint8_t priority;
    bool main;
  } cases[] = {{127, true}, {128, false}, {0, true}, {255, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.priority));
    FakeSession session;
    session.Add(0);
    session.Add(1).priority = c.priority;
    session.Reorder();
    Scheduler s = MakeScheduler(session, SchPolicy::kPriorityBasedBonding);
    const auto [main, backup] = sched::DistinguishPriorityBasedPaths(s, session);
    EXPECT_EQ(main.size(), c.main ? 1u : 0u);
    EXPECT_EQ(backup.size(), c.main ? 0u : 1u);
  }
}

// Path 1 is fast but potentially failed, path 2 is ok but slower, and path 3 is the fastest but
// has no room. Policies that pick one path pass over path 1 and settle on path 2. The redundant
// policy also uses path 1, since it asks only for an open path with room.
TEST(DatagramSelection, Rows) {
  struct Case {
    const char* name;
    SchPolicy policy;
    std::vector<int> expected;
  } cases[] = {
      {"round robin: first ok path with room", SchPolicy::kRR, {2}},
      {"redundant: every open non-initial path with room", SchPolicy::kRedundant, {1, 2}},
      {"HighRemain follows lowest latency", SchPolicy::kHighRemain, {2}},
      {"lowest latency", SchPolicy::kLowerRTTFirst, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession session;
    session.Add(0);
    auto& p1 = session.Add(1).Rtt(10ms);
    p1.state = kPathPotentiallyFailed;
    session.Add(2).Rtt(40ms);
    auto& p3 = session.Add(3).Rtt(5ms);
    p3.datagram_allowed = false;
    p3.sending_allowed = false;
    p3.state = kPathHighLossRate;
    Scheduler s = MakeScheduler(session, c.policy);
    std::vector<int> got;
    for (SchedulerPath* p : s.SelectDatagramFlowPath(session)) got.push_back(p->PathID());
    EXPECT_EQ(got, c.expected);
  }
}

// Path 1's quota grows in each round while path 2's stays put, and path 1 is still chosen.
// Datagram selection under round robin therefore does not follow the quotas.
TEST(DatagramSelection, RoundRobinDoesNotAlternate) {
  FakeSession session;
  session.Add(0);
  session.Add(1);
  session.Add(2);
  Scheduler s = MakeScheduler(session, SchPolicy::kRR);
  for (int i = 0; i < 3; ++i) {
    const auto dg = s.SelectDatagramFlowPath(session);
    ASSERT_EQ(dg.size(), 1u);
    EXPECT_EQ(dg[0]->PathID(), 1);
    s.AddQuota(1);
  }
}

// Unlike a stream retransmission, a datagram gets no exception: if path 0 is the only path and
// refuses, the list is empty.
TEST(DatagramSelection, OnlyPathZeroWithAFullQueue) {
  for (SchPolicy policy : kStreamPolicies) {
    SCOPED_TRACE(ToString(policy));
    FakeSession session;
    auto& p0 = session.Add(0);
    p0.sending_allowed = false;
    p0.stream_allowed = false;
    p0.datagram_allowed = false;
    Scheduler s = MakeScheduler(session, policy);
    EXPECT_TRUE(s.SelectDatagramFlowPath(session).empty());
  }
}

// Random path sets, states, RTTs (zero included), windows and flags for every policy: no crash,
// every chosen path is enabled, and path 0 is never the single or first choice while two paths
// are enabled.
TEST(SchedulerEdge, RandomInputsKeepTheInvariants) {
  // The seed is fixed, so a failing round comes back on the next run. One generator serves the
  // whole policy loop, so changing the policy table shifts the inputs of the policies after the
  // change.
  common::SeededRandom rng(20261218);
  auto pick = [&](uint64_t n) { return rng.Uint64() % n; };
  // kPathOk appears twice so that about a third of the paths are usable and the policies often
  // have a real choice.
  const int32_t states[] = {kPathCandidate, kPathClosing, kPathHighLossRate, kPathPotentiallyFailed, kPathOk, kPathOk};
  for (SchPolicy policy : kStreamPolicies) {
    SCOPED_TRACE(ToString(policy));
    FakeSession session;
    // "-3" wraps to a value near the 64-bit maximum and "x" falls back to the default, so ECF runs
    // with an extreme beta or an ordinary one.
    Scheduler s = MakeScheduler(session, policy, {{"ECF_BETA", pick(2) ? "-3" : "x"}});
    for (int round = 0; round < 400; ++round) {
      // Adds or removes one of six path numbers in about a third of the rounds. The scheduler
      // lives through all 400 rounds, so what it remembers can refer to a path that has since
      // gone.
      if (pick(3) == 0 || session.paths.empty()) {
        const protocol::PathID id = protocol::PathID(pick(6));
        if (session.paths.contains(id)) {
          session.Remove(id);
        } else {
          session.Add(id);
        }
      }
      for (auto& [id, p] : session.paths) {
        p->state = states[pick(6)];
        p->Rtt(std::chrono::microseconds(pick(4) == 0 ? 0 : pick(600'000)));
        p->rtt.MeanDeviation = std::chrono::microseconds(pick(50'000));
        p->rtt.LatestRecordRTT = std::chrono::microseconds(pick(3) == 0 ? 0 : pick(600'000));
        p->cwnd = pick(4) == 0 ? 0 : pick(1'000'000);
        p->inflight = pick(1'000'000);
        // The full 64-bit range puts the products of bandwidth and RTT under overflow conditions
        // that realistic rates would not reach.
        p->bw_bps = pick(3) == 0 ? 0 : rng.Uint64();
        p->tracked = int64_t(pick(30000));
        p->sending_allowed = pick(2);
        p->stream_allowed = pick(2);
        p->red_allowed = pick(2);
        p->datagram_allowed = pick(2);
        p->maybe_alarm = pick(4) == 0;
        p->check_latest_rtt = pick(2);
        p->redundant = pick(3) != 0;
        p->priority = uint8_t(pick(256));
      }
      session.Reorder(pick(2));
      // Zero, negative, huge and NaN tolerances must not break the choice. A comparison with NaN
      // is false, which can send the code down a different branch than a number would.
      const double tolerances[] = {1.125, 0, -1, 1e300, std::numeric_limits<double>::quiet_NaN()};
      session.tolerance = tolerances[pick(5)];
      session.auto_switch = pick(4) != 0;
      session.queued = pick(2) ? rng.Uint64() : 0;
      session.conn_sent = rng.Uint64();
      session.conn_window = pick(2) ? rng.Uint64() : 0;
      SchedulerPath* lost = session.order.empty() ? nullptr : session.order[pick(session.order.size())];
      const Selection sel = s.SelectPath(session, {.retransmission_pending = bool(pick(2)),
                                                   .stream_retransmission_pending = bool(pick(2)),
                                                   .lost_from = pick(2) ? lost : nullptr});
      // Compares addresses with the session's current order, so a pointer kept from a removed path
      // would fail the check.
      auto enabled = [&](SchedulerPath* p) {
        return std::find(session.order.begin(), session.order.end(), p) != session.order.end();
      };
      if (sel.path != nullptr) {
        EXPECT_TRUE(enabled(sel.path));
      }
      for (SchedulerPath* p : sel.paths) EXPECT_TRUE(enabled(p));
      // With fewer than two enabled paths, path 0 is a valid answer, so the rule is tested only
      // from two upwards. FirstOf looks at the first entry alone, which leaves path 0 free to
      // appear later as a redundant copy.
      if (session.order.size() >= 2) {
        EXPECT_NE(FirstOf(sel), 0);
      }
      for (SchedulerPath* p : s.SelectDatagramFlowPath(session)) EXPECT_TRUE(enabled(p));
    }
  }
}

}  // namespace
}  // namespace rodudo
