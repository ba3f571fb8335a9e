#include "rodudo/path_health.h"

#include <gtest/gtest.h>

#include <thread>

#include "rodudo/test/path_fakes.h"

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using common::Duration;
using common::TimePoint;
using testing::FakeHealthPath;
using testing::RecordingHealthSession;

const TimePoint kT0 = TimePoint(1h);

// Brings the pinger's next sequence number to `start` (all earlier requests swept away).
void AdvanceSequence(PathPinger& p, uint16_t start) {
  while (p.Sequence() != start) p.SendPing(kT0 - 10s);
  p.Sweep(kT0);
}

TEST(PathPingerTest, RingOfConsecutiveReplies) {
  struct Case {
    const char* name;
    uint16_t start;
    // Per request sent in order: 'o' in-time reply, 'l' late reply, '-' no reply.
    const char* replies;
    bool want_ok;
  };
  const Case cases[] = {
      {.name = "ten in a row from 0", .start = 0, .replies = "oooooooooo", .want_ok = true},
      {.name = "ten in a row from 100", .start = 100, .replies = "oooooooooo", .want_ok = true},
      {.name = "nine are not enough", .start = 0, .replies = "ooooooooo", .want_ok = false},
      {.name = "a gap in the run", .start = 0, .replies = "ooooo-ooooo", .want_ok = false},
      {.name = "a late reply empties the ring", .start = 0, .replies = "oooooooool", .want_ok = false},
      {.name = "ten new ones after a late reply", .start = 0, .replies = "oooloooooooooo", .want_ok = true},
      {.name = "nine new ones after a late reply", .start = 0, .replies = "ooolooooooooo", .want_ok = false},
      {.name = "twenty in a row", .start = 7, .replies = "oooooooooooooooooooo", .want_ok = true},
      {.name = "across the 65535 to 0 wrap", .start = 65530, .replies = "oooooooooo", .want_ok = true},
      {.name = "across the wrap ending at 65535", .start = 65526, .replies = "oooooooooo", .want_ok = true},
      {.name = "a gap across the wrap", .start = 65532, .replies = "oooo-oooooo", .want_ok = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathPinger p;
    AdvanceSequence(p, c.start);
    TimePoint now = kT0;
    for (const char* r = c.replies; *r; ++r) {
      const uint16_t seq = p.SendPing(now);
      if (*r == '-') continue;
      const Duration rtt = *r == 'l' ? 600ms : 20ms;
      EXPECT_NE(p.OnReply(seq, now + rtt, Duration::zero(), Duration::zero()).outcome,
                PathPinger::Outcome::kNotAwaited);
      now += 1ms;
    }
    EXPECT_EQ(p.CheckIfPathOk(), c.want_ok);
  }
}

TEST(PathPingerTest, InTimeWindowAndStrayReplies) {
  struct Case {
    const char* name;
    Duration rtt, srtt, max_disable;
    PathPinger::Outcome want;
  };
  const Case cases[] = {
      {.name = "no srtt: under 500 ms", .rtt = 499ms, .want = PathPinger::Outcome::kInTime},
      {.name = "no srtt: 500 ms is late", .rtt = 500ms, .want = PathPinger::Outcome::kLate},
      {.name = "srtt 100 ms: 149 ms", .rtt = 149ms, .srtt = 100ms, .want = PathPinger::Outcome::kInTime},
      {.name = "srtt 100 ms: 150 ms is late",
       .rtt = 150ms,
       .srtt = 100ms,
       .want = PathPinger::Outcome::kLate},
      {.name = "aggregation limit widens",
       .rtt = 700ms,
       .srtt = 100ms,
       .max_disable = 800ms,
       .want = PathPinger::Outcome::kInTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathPinger p;
    const uint16_t seq = p.SendPing(kT0);
    const auto r = p.OnReply(seq, kT0 + c.rtt, c.srtt, c.max_disable);
    EXPECT_EQ(r.outcome, c.want);
    EXPECT_EQ(r.rtt, c.rtt);
    // The same sequence again is a stray reply now.
    EXPECT_EQ(p.OnReply(seq, kT0 + c.rtt, c.srtt, c.max_disable).outcome, PathPinger::Outcome::kNotAwaited);
  }
  PathPinger p;
  EXPECT_EQ(p.OnReply(42, kT0, Duration::zero(), Duration::zero()).outcome, PathPinger::Outcome::kNotAwaited);
  EXPECT_EQ(p.TotalOk(), 0u);
}

TEST(PathPingerTest, SweepDropsRequestsOlderThanOneSecond) {
  PathPinger p;
  const uint16_t old_seq = p.SendPing(kT0);
  const uint16_t new_seq = p.SendPing(kT0 + 500ms);
  p.Sweep(kT0 + 1s);  // exactly 1 s: kept
  EXPECT_EQ(p.Awaiting(), 2u);
  p.Sweep(kT0 + 1s + 1ns);
  EXPECT_EQ(p.Awaiting(), 1u);
  EXPECT_EQ(p.OnReply(old_seq, kT0 + 1s + 2ns, Duration::zero(), 2s).outcome,
            PathPinger::Outcome::kNotAwaited);
  EXPECT_EQ(p.OnReply(new_seq, kT0 + 1s + 2ns, Duration::zero(), 2s).outcome, PathPinger::Outcome::kInTime);
}

// A potentially failed path with ten in-time replies: whether it is ok again.
TEST(PathHealthTest, RecoveryWaitsForTheFailedWaitAndTenReplies) {
  struct Case {
    const char* name;
    HealthState state;
    bool high_loss;
    double loss_rate;
    Duration replies_from;  // after the failure
    int replies;
    HealthState want;
  };
  const Case cases[] = {
      {.name = "ten replies after the wait",
       .state = HealthState::kPotentiallyFailed,
       .replies_from = 6s,
       .replies = 10,
       .want = HealthState::kOk},
      {.name = "ten replies before the wait",
       .state = HealthState::kPotentiallyFailed,
       .replies_from = 1s,
       .replies = 10,
       .want = HealthState::kPotentiallyFailed},
      {.name = "nine replies after the wait",
       .state = HealthState::kPotentiallyFailed,
       .replies_from = 6s,
       .replies = 9,
       .want = HealthState::kPotentiallyFailed},
      {.name = "high loss waits the larger wait",
       .state = HealthState::kHighLossRate,
       .high_loss = true,
       .loss_rate = 0.1,
       .replies_from = 6s,
       .replies = 10,
       .want = HealthState::kHighLossRate},
      {.name = "high loss after the larger wait",
       .state = HealthState::kHighLossRate,
       .high_loss = true,
       .loss_rate = 0.1,
       .replies_from = 21s,
       .replies = 10,
       .want = HealthState::kOk},
      {.name = "high loss without a loss rate: the short wait",
       .state = HealthState::kHighLossRate,
       .high_loss = true,
       .loss_rate = 0,
       .replies_from = 6s,
       .replies = 10,
       .want = HealthState::kOk},
      {.name = "a candidate is not recovered",
       .state = HealthState::kCandidate,
       .replies_from = 6s,
       .replies = 10,
       .want = HealthState::kCandidate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHealthPath p(3, c.state);
    p.health.params.MinWaitingWhenPathFailed = 5s;
    p.health.params.MaxWaitingWhenPathFailed = 20s;
    p.health.params.LossRate = c.loss_rate;
    p.health.is_high_loss_rate = c.high_loss;
    p.health.potentially_failed_time = kT0;
    p.inflight = 7;
    RecordingHealthSession s;
    s.need_enable = false;
    TimePoint now = kT0 + c.replies_from;
    for (int i = 0; i < c.replies; ++i) {
      const uint16_t seq = p.health.pinger.SendPing(now);
      health::HandlePing(s, p, {.Code = 2, .SeqID = seq}, now + 10ms);
      now += 100ms;
    }
    EXPECT_EQ(p.State(), c.want);
    if (c.want == HealthState::kOk) {
      // The data still recorded on the path went to the other paths before the records were emptied.
      EXPECT_EQ(s.reinjected, 7);
      EXPECT_FALSE(p.health.is_high_loss_rate);
      EXPECT_TRUE(s.Called("Report(3, PING potentiallyOK hook)"));
      EXPECT_TRUE(s.Called("SchedulePathsFrame"));
      EXPECT_EQ(p.health.pinger.ContOk(), 0u);  // the pinger was reset
    } else {
      EXPECT_EQ(s.reinjected, 0);
    }
  }
}

TEST(PathHealthTest, FifthInTimeReplyPostsTheCandidate) {
  FakeHealthPath p(5, HealthState::kCandidate);
  RecordingHealthSession s;
  TimePoint now = kT0;
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    const uint16_t seq = p.health.pinger.SendPing(now);
    health::HandlePing(s, p, {.Code = 2, .SeqID = seq}, now + 20ms);
    EXPECT_EQ(s.Called("PostEnable(5)"), i == 5);
    now += 100ms;
  }
  // The manager's refusal keeps it waiting.
  FakeHealthPath q(7, HealthState::kCandidate);
  RecordingHealthSession refusing;
  refusing.need_enable = false;
  for (int i = 0; i < 6; ++i) {
    const uint16_t seq = q.health.pinger.SendPing(now);
    health::HandlePing(refusing, q, {.Code = 2, .SeqID = seq}, now + 20ms);
  }
  EXPECT_FALSE(refusing.Called("PostEnable(7)"));
}

TEST(PathHealthTest, PingCodes) {
  FakeHealthPath p(1, HealthState::kPotentiallyFailed);
  RecordingHealthSession s;
  health::HandlePing(s, p, {.Code = 1, .SeqID = 65535}, kT0);
  EXPECT_EQ(s.calls, std::vector<std::string>{"ReplyPing(1, 65535)"});
  s.calls.clear();
  health::HandlePing(s, p, {.Code = 7, .SeqID = 1}, kT0);   // unknown code: logged only
  health::HandlePing(s, p, {.Code = 2, .SeqID = 99}, kT0);  // stray reply: ignored
  EXPECT_TRUE(s.calls.empty());
  EXPECT_EQ(p.health.pinger.TotalOk(), 0u);
  EXPECT_EQ(p.State(), HealthState::kPotentiallyFailed);
}

TEST(PathHealthTest, OnRTO) {
  struct Case {
    const char* name;
    uint8_t id;
    bool redundant;
    HealthState state;
    bool candidate_exists;
    bool want;
  };
  const Case cases[] = {
      {.name = "ok path with another candidate",
       .id = 3,
       .state = HealthState::kOk,
       .candidate_exists = true,
       .want = true},
      {.name = "path 0", .id = 0, .state = HealthState::kOk, .candidate_exists = true, .want = false},
      // A lost redundant path left in use would hold every redundant write back.
      {.name = "redundant path",
       .id = 3,
       .redundant = true,
       .state = HealthState::kOk,
       .candidate_exists = true,
       .want = true},
      {.name = "no other usable path",
       .id = 3,
       .state = HealthState::kOk,
       .candidate_exists = false,
       .want = false},
      {.name = "already failed",
       .id = 3,
       .state = HealthState::kPotentiallyFailed,
       .candidate_exists = true,
       .want = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHealthPath p(c.id, c.state);
    p.redundant = c.redundant;
    p.health.last_network_activity_time = kT0;
    p.loss_alarm = kT0 + 2s;
    RecordingHealthSession s;
    s.candidate_exists = c.candidate_exists;
    EXPECT_EQ(health::OnRTO(s, p, kT0 + 1s, kT0 + 3s), c.want);
    if (c.want) {
      EXPECT_EQ(p.State(), HealthState::kPotentiallyFailed);
      EXPECT_EQ(p.health.potentially_failed_time, kT0 + 3s);
      EXPECT_EQ(s.calls,
                (std::vector<std::string>{"Report(3, RTO potentiallyFailed hook)", "LogCandidatePaths(3)",
                                          "SendPing(3)", "SchedulePathsFrame"}));
    } else {
      EXPECT_EQ(p.State(), c.state);
      EXPECT_TRUE(s.calls.empty());
    }
  }
  // Activity after the last send: not a timeout of this path.
  FakeHealthPath p(3);
  p.health.last_network_activity_time = kT0 + 5s;
  p.loss_alarm = kT0 + 6s;
  RecordingHealthSession s;
  EXPECT_FALSE(health::OnRTO(s, p, kT0 + 1s, kT0 + 7s));
}

TEST(PathHealthTest, RemoteRTTVerdicts) {
  struct Case {
    Duration rtt;
    health::RemoteVerdict want;
  };
  const Case cases[] = {
      {599s, health::RemoteVerdict::kUsable},
      {600s, health::RemoteVerdict::kHighLoss},
      {1800s, health::RemoteVerdict::kHighLoss},
      {1800s + 1ns, health::RemoteVerdict::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtt.count());
    EXPECT_EQ(health::ClassifyRemoteRTT(c.rtt), c.want);
  }
}

// T3, T4 and T8 come from the peer: they never reach the monitoring hook.
TEST(PathHealthTest, PeerTransitionsCallNoHook) {
  FakeHealthPath p(3);
  health::SetHighLossRate(p, kT0);
  EXPECT_EQ(p.State(), HealthState::kHighLossRate);
  EXPECT_TRUE(p.health.is_high_loss_rate);
  EXPECT_EQ(p.loss_resets, 1);
  FakeHealthPath q(5);
  health::SetPotentiallyFailed(q, kT0);
  EXPECT_EQ(q.State(), HealthState::kPotentiallyFailed);
  EXPECT_EQ(q.health.potentially_failed_time, kT0);

  RecordingHealthSession s;
  p.inflight = 4;
  health::RestoreByPeer(s, p, kT0 + 1s);
  EXPECT_EQ(p.State(), HealthState::kOk);
  EXPECT_FALSE(p.health.is_high_loss_rate);
  EXPECT_EQ(s.reinjected, 4);
  EXPECT_TRUE(s.Called("Report(3, Received potentiallyOK)"));
  for (const auto& c : s.calls) EXPECT_EQ(c.find("hook"), std::string::npos) << c;
  EXPECT_FALSE(s.Called("SchedulePathsFrame"));
}

TEST(PathHealthTest, StopSendingPacketsOnlyFromOk) {
  for (HealthState st : {HealthState::kOk, HealthState::kCandidate, HealthState::kHighLossRate}) {
    SCOPED_TRACE(static_cast<int>(st));
    FakeHealthPath p(3, st);
    p.inflight = 2;
    RecordingHealthSession s;
    health::StopSendingPackets(s, p, kT0);
    if (st == HealthState::kOk) {
      EXPECT_EQ(p.State(), HealthState::kPotentiallyFailed);
      EXPECT_EQ(s.reinjected, 2);
      EXPECT_TRUE(s.Called("Report(3, Actively potentiallyFailed hook)"));
    } else {
      EXPECT_EQ(p.State(), st);
      EXPECT_TRUE(s.calls.empty());
    }
  }
}

TEST(PathHealthTest, IsCandidatePathExist) {
  using E = std::vector<std::pair<uint8_t, HealthState>>;
  struct Case {
    const char* name;
    E enabled;
    bool want;
  };
  const Case cases[] = {
      {"path 0 and self only", {{0, HealthState::kOk}, {3, HealthState::kOk}}, false},
      {"path 0, self and an ok path",
       {{0, HealthState::kOk}, {3, HealthState::kOk}, {5, HealthState::kOk}},
       true},
      {"path 0, self and a failed path",
       {{0, HealthState::kOk}, {3, HealthState::kOk}, {5, HealthState::kPotentiallyFailed}},
       false},
      {"two paths besides path 0 that is the only ok one",
       {{0, HealthState::kOk},
        {3, HealthState::kOk},
        {5, HealthState::kHighLossRate},
        {7, HealthState::kCandidate}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(health::IsCandidatePathExist(3, c.enabled), c.want);
  }
}

// The datagram alarm after an idle spell: answered last at T0, the path had nothing out until
// it sends again at T0 + 1 s, then once more 20 ms later (nothing can be answered yet). Noted as
// a send from idle, the silence starts at the first send, so no alarm; a path that keeps
// sending unanswered past the alarm delay is still suspected; a send noted while packets are
// outstanding moves nothing.
TEST(PathHealthTest, ASendAfterAnIdleSpellStartsTheSilence) {
  struct Case {
    const char* name;
    bool outstanding_at_first_send;  // packets were out when the path sent again
    bool noted;                      // the first send went through NoteSend
    common::Duration next_send;      // after the first send
    bool alarm;
  } cases[] = {
      {"idle, noted: the next send follows at once", false, true, 20ms, false},
      {"idle, noted: sending unanswered past the alarm delay", false, true, 400ms, true},
      {"idle, not noted: suspected before any answer could come", false, false, 20ms, true},
      {"packets out: noting moves nothing", true, true, 20ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHealthPath p(3);
    p.rtt.SetMinDelayUntilLost(150ms);
    p.rtt.SetMaxDelayUntilFailed(460ms);
    p.rtt.UpdateRTT(60ms, 0ms, kT0);
    p.health.last_network_activity_time = kT0;
    const TimePoint first = kT0 + 1s;
    p.has_sent_packets = c.outstanding_at_first_send;
    if (c.noted) health::NoteSend(p, first);
    p.has_sent_packets = true;
    p.last_datagram_send = first + c.next_send;
    EXPECT_EQ(health::MaybeAlarm(p, first + c.next_send), c.alarm);
  }
}

TEST(PathHealthTest, MaybeStopSendingPackets) {
  // Silent for longer than the alarm delay while packets are out: the path is offered to stop.
  FakeHealthPath p(3);
  p.has_sent_packets = true;
  p.rtt.SetMinDelayUntilLost(200ms);
  p.rtt.SetMaxDelayUntilFailed(2s);
  p.health.last_network_activity_time = kT0;
  p.last_datagram_send = kT0 + 3s;
  RecordingHealthSession s;
  health::MaybeStopSendingPackets(s, p, kT0 + 3s);
  EXPECT_EQ(s.calls,
            (std::vector<std::string>{"Report(3, MaybeAlarm potentiallyFailed hook)", "OfferStopPath(3)"}));
  // A redundant path is offered as well.
  p.redundant = true;
  s.calls.clear();
  health::MaybeStopSendingPackets(s, p, kT0 + 3s);
  EXPECT_EQ(s.calls,
            (std::vector<std::string>{"Report(3, MaybeAlarm potentiallyFailed hook)", "OfferStopPath(3)"}));
  // No other usable path: nothing.
  s.calls.clear();
  s.candidate_exists = false;
  health::MaybeStopSendingPackets(s, p, kT0 + 3s);
  EXPECT_TRUE(s.calls.empty());
}

// Stream traffic stops sending once its window is full, so its silence is timed up to now: the
// oldest packet the peer must answer is overdue by the alarm delay and the path has been quiet for
// the minimum delay until lost. Run on the session's acknowledgement tick for every path.
TEST(PathHealthTest, StreamAlarmTimesTheSilenceOfUnansweredPackets) {
  const TimePoint now = kT0 + 10s;
  struct Case {
    const char* name;
    uint8_t id;
    Duration srtt;    // zero: no sample, the delay is the 200 ms minimum
    Duration silent;  // since the last network activity
    Duration oldest;  // age of the oldest unanswered packet; zero: none
    bool want;
    HealthState state = HealthState::kOk;
    bool others = true;  // another usable path exists
  };
  const Case cases[] = {
      {"silent past the delay with packets out", 3, 0ms, 300ms, 400ms, true},
      {"silent, but not for the delay", 3, 0ms, 150ms, 400ms, false},
      {"idle path that has just sent: the wait starts at the send", 3, 0ms, 10s, 100ms, false},
      {"idle path whose send went unanswered", 3, 0ms, 10s, 300ms, true},
      {"nothing out", 3, 0ms, 10s, 0ms, false},
      {"path 0 is left to its timeout", 0, 0ms, 300ms, 400ms, false},
      {"a long smoothed RTT: the oldest packet is not overdue yet", 3, 400ms, 450ms, 500ms, false},
      {"a swollen RTT: the oldest packet overdue, quiet for the minimum", 3, 400ms, 250ms, 700ms, true},
      {"a swollen RTT: overdue, but answers are still coming", 3, 400ms, 150ms, 700ms, false},
      {"capped at the maximum delay until failed", 3, 5s, 2100ms, 2200ms, true},
      {"already out of use", 3, 0ms, 300ms, 400ms, false, HealthState::kPotentiallyFailed},
      {"the only usable path stays", 3, 0ms, 300ms, 400ms, false, HealthState::kOk, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHealthPath p(c.id, c.state);
    p.has_sent_packets = c.oldest > 0ms;
    p.rtt.SetMinDelayUntilLost(200ms);
    p.rtt.SetMaxDelayUntilFailed(2s);
    if (c.srtt > 0ms) p.rtt.UpdateRTT(c.srtt, 0ms, kT0);
    p.health.last_network_activity_time = now - c.silent;
    if (c.oldest > 0ms) p.oldest_retransmittable = now - c.oldest;
    RecordingHealthSession s;
    s.candidate_exists = c.others;
    health::MaybeStopSilentPath(s, p, now);
    const std::vector<std::string> want = {"Report(" + std::to_string(c.id) + ", StreamAlarm potentiallyFailed hook)",
                                           "OfferStopPath(" + std::to_string(c.id) + ")"};
    EXPECT_EQ(s.calls, c.want ? want : std::vector<std::string>{});
  }
}

// A path never acknowledged judges its packets by age alone: each tick's loss detection takes its
// one window update out as lost, and it is sent again before the next tick, so the oldest packet
// out is always younger than the alarm delay. The silence still runs from the first unanswered
// send, also when the lost packet went on another path; only an answer from the peer restarts it.
TEST(PathHealthTest, StreamAlarmTimesTheSilenceFromTheFirstUnansweredSend) {
  struct Case {
    const char* name;
    bool sent_again;     // each later tick sees a new copy sent 40 ms before; else nothing is out
    Duration answer_at;  // since the first send; zero: no answer
    int want_tick;       // the first tick (50 ms each) at which the alarm fires; 0: none by tick 12
  };
  const Case cases[] = {
      {"sent again on the path, no answer: the alarm delay after the first send", true, 0ms, 5},
      {"sent on another path, no answer", false, 0ms, 5},
      {"an answer restarts the silence at the copy still out", true, 120ms, 8},
      {"an answer and nothing out: no silence", false, 120ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHealthPath p(3);
    p.rtt.SetMinDelayUntilLost(200ms);
    p.rtt.SetMaxDelayUntilFailed(2s);
    p.health.last_network_activity_time = kT0 - 1s;
    int fired = 0;
    for (int tick = 1; tick <= 12 && fired == 0; ++tick) {
      const TimePoint now = kT0 + tick * 50ms;
      if (c.answer_at > 0ms && now >= kT0 + c.answer_at) p.health.last_network_activity_time = kT0 + c.answer_at;
      p.oldest_retransmittable = tick == 1 ? kT0 + 10ms : c.sent_again ? now - 40ms : TimePoint{};
      RecordingHealthSession s;
      s.candidate_exists = true;
      health::MaybeStopSilentPath(s, p, now);
      if (!s.calls.empty()) fired = tick;
    }
    EXPECT_EQ(fired, c.want_tick);
  }
}

TEST(PathHealthTest, SweepRecreatesSocketsOnlyWhenEnabled) {
  struct Case {
    const char* name;
    bool enabled;
    HealthState state;
    bool first_of_group;
    bool want;
  };
  const Case cases[] = {
      {"off", false, HealthState::kPotentiallyFailed, false, false},
      {"failed long enough", true, HealthState::kPotentiallyFailed, false, true},
      {"candidate first of an unselected group", true, HealthState::kCandidate, true, true},
      {"candidate not first", true, HealthState::kCandidate, false, false},
      {"ok path", true, HealthState::kOk, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHealthPath p(3, c.state);
    p.health.potentially_failed_time = kT0;
    p.health.last_reconnect_time = kT0;
    p.health.pinger.SendPing(kT0);
    RecordingHealthSession s;
    s.first_of_unselected_group = c.first_of_group;
    health::SweepPing(s, p, {.recreate_sockets = c.enabled, .recreate_interval = Duration::zero()},
                      kT0 + 301s);
    EXPECT_EQ(s.Called("RecreateSocket(3)"), c.want);
    EXPECT_EQ(p.health.pinger.Awaiting(), 0u);
    if (c.want) {
      EXPECT_EQ(p.health.last_reconnect_time, kT0 + 301s);
    }
  }
}

TEST(ReportQueueTest, BoundedAndCountsDrops) {
  ReportQueue q(3);
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&q, t] {
      for (int i = 0; i < 100; ++i) q.ReportTelvane("line " + std::to_string(t) + "." + std::to_string(i));
    });
  for (auto& t : producers) t.join();
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Dropped(), 397u);
  EXPECT_EQ(q.Take(2).size(), 2u);
  q.ReportTelvane("after");
  const auto rest = q.Take(10);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest.back(), "after");
}

}  // namespace
}  // namespace rodudo
