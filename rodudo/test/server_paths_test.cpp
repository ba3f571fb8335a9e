// The server's decisions about client-made paths: which unknown path IDs make a path, when a
// new path is enabled, and the policy and controller it runs.
#include "rodudo/server_paths.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using Verdict = RemotePathVerdict;
using State = ServerPathSet::State;

// An arbitrary fixed start. The tests pass each time in explicitly, so ban periods are checked to
// the nanosecond without waiting.
const common::TimePoint kT0 = common::TimePoint(100s);

// Runs each row on a new set: play the history, ask for a decision on one ID, then check the
// verdict, whether the opening was needed, and the effect on size and drop counters.
TEST(ServerPathSetTest, UnknownPathIDs) {
  struct Case {
    const char* name;
    std::function<void(ServerPathSet&)> before;  // earlier history of the session
    protocol::PathID id;
    common::Duration at;  // after kT0
    bool opens_ok;        // what the packet's opening says (allowCreatePathFromRemote)
    Verdict want;
    bool want_asked;  // the (costly) opening was asked for
  };
  // Creates path 3 and closes it at kT0, so a row's at is also the time since the ban began.
  auto close3 = [](ServerPathSet& s) {
    ASSERT_EQ(s.Decide(3, kT0, [] { return true; }), Verdict::kCreate);
    s.OnPathClosed(3, kT0);
  };
  // Path 0 already takes one place, so 31 client paths with the odd IDs 1 to 61 reach the cap of
  // 32. ID 201 is then still unused and meets the cap rather than an existing path.
  auto fill = [](ServerPathSet& s) {
    for (protocol::PathID id = 1; s.Size() < kMaxServerPaths; id += 2) {
      ASSERT_EQ(s.Decide(id, kT0, [] { return true; }), Verdict::kCreate);
    }
  };
  // The rows also fix the order of the checks. Path 0 is known although its ID is even, and path 1
  // is known although the set is full, so the lookup comes before parity and cap. Parity, ban and
  // cap are settled without the opening, which saves its cost for packets that would be dropped
  // anyway. The ban is half-open: 10 s less 1 ns is still banned, 10 s is not.
  const std::vector<Case> cases = {
      {"odd ID makes a path", nullptr, 1, 0s, true, Verdict::kCreate, true},
      {"odd high ID makes a path", nullptr, 255, 0s, true, Verdict::kCreate, true},
      {"path 0 is known", nullptr, 0, 0s, true, Verdict::kKnown, false},
      {"even ID is the server's parity", nullptr, 2, 0s, true, Verdict::kEvenID, false},
      {"even ID is dropped even when it opens", nullptr, 254, 0s, true, Verdict::kEvenID, false},
      {"ACK-first or unopenable packet", nullptr, 5, 0s, false, Verdict::kRefused, true},
      {"closed ID banned at once", close3, 3, 0s, true, Verdict::kBanned, false},
      {"closed ID banned just before 10 s", close3, 3, 10s - 1ns, true, Verdict::kBanned, false},
      {"closed ID usable at 10 s", close3, 3, 10s, true, Verdict::kCreate, true},
      {"ban is per ID", close3, 5, 0s, true, Verdict::kCreate, true},
      {"over the cap of 32 paths", fill, 201, 0s, true, Verdict::kOverCap, false},
      {"existing path at the cap is known", fill, 1, 0s, true, Verdict::kKnown, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerPathSet set("2.1.0");
    if (c.before) c.before(set);
    bool asked = false;
    const size_t size_before = set.Size();
    // Stands in for opening the packet. Setting asked inside the callback shows whether Decide
    // called it at all.
    const Verdict got = set.Decide(c.id, kT0 + c.at, [&] {
      asked = true;
      return c.opens_ok;
    });
    EXPECT_EQ(got, c.want) << ToString(got);
    EXPECT_EQ(asked, c.want_asked);
    if (got == Verdict::kCreate) {
      // Decide adds the path itself when it answers kCreate, so the caller has no separate step
      // for registering it.
      EXPECT_EQ(set.Size(), size_before + 1);
      EXPECT_TRUE(set.Has(c.id));
      EXPECT_EQ(set.StateOf(c.id), State::kCandidate);
    } else {
      EXPECT_EQ(set.Size(), size_before);
      // A known path is no drop and has no count to check. Each other refusal must be counted once
      // under its own verdict.
      if (got != Verdict::kKnown) {
        EXPECT_EQ(set.Dropped(got), 1u);
      }
    }
    EXPECT_LE(set.Size(), kMaxServerPaths);
  }
}

TEST(ServerPathSetTest, ACkFirstPacketsMakeNoPath) {
  wire::AckFrame ack;
  wire::PingFrame ping;
  wire::StreamFrame stream;
  struct Case {
    const char* name;
    bool opened;
    std::vector<wire::Frame> frames;
    bool want;
  };
  // Only the first frame decides: a PING followed by an ACK may make a path, the reverse may not.
  // An opened packet without frames is allowed, and the unopened row holds a harmless PING so that
  // the flag alone explains the refusal.
  const std::vector<Case> cases = {
      {"not opened", false, {ping}, false},
      {"ACK first", true, {ack, ping}, false},
      {"ACK after a PING", true, {ping, ack}, true},
      {"STREAM first", true, {stream}, true},
      {"no frames", true, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AllowCreatePathFromRemote(c.opened, c.frames), c.want);
  }
}

TEST(ServerPathSetTest, EnablingAClientPath) {
  // A client that announced a version text reports its paths in PATHS: the new path waits as a
  // candidate until the client reports it below 600 s.
  ServerPathSet set("2.1.0");
  ASSERT_EQ(set.Decide(1, kT0, [] { return true; }), Verdict::kCreate);
  ASSERT_EQ(set.Decide(3, kT0, [] { return true; }), Verdict::kCreate);
  EXPECT_EQ(set.StateOf(1), State::kCandidate);

  struct Step {
    const char* name;
    protocol::PathID id;
    common::Duration remote_rtt;
    bool want_enable;
  };
  // The steps share one set and build on each other: path 1 is refused at 600 s, enabled 1 ns
  // below it, and then refused at 20 ms because it is no longer a candidate.
  const std::vector<Step> steps = {
      {"600 s does not enable", 1, 600s, false},
      {"1800 s does not enable", 1, 1800s, false},
      {"just below 600 s enables", 1, 600s - 1ns, true},
      {"an enabled path is not enabled again", 1, 20ms, false},
      {"path 0 is never enabled by PATHS", 0, 20ms, false},
      {"an unknown path is not made by PATHS", 7, 20ms, false},
      {"another candidate enables on a small RTT", 3, 35ms, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(set.OnPathsEntry(s.id, s.remote_rtt), s.want_enable);
  }
  EXPECT_EQ(set.StateOf(1), State::kEnabled);
  EXPECT_EQ(set.StateOf(3), State::kEnabled);
  // The entry for path 7 in the steps must leave no trace: a report can enable a path but not
  // create one.
  EXPECT_FALSE(set.Has(7));

  // A client without a version text never reports its candidates: the path is enabled at once.
  ServerPathSet old_client("");
  ASSERT_EQ(old_client.Decide(1, kT0, [] { return true; }), Verdict::kCreate);
  EXPECT_EQ(old_client.StateOf(1), State::kEnabled);
  // False because the path is already enabled, not because of its RTT: the same report succeeds
  // further down, once the path is a candidate again.
  EXPECT_FALSE(old_client.OnPathsEntry(1, 20ms));
  // The client reports it not in use: a candidate again, enabled by its next usable report.
  old_client.OnDisabled(1);
  EXPECT_EQ(old_client.StateOf(1), State::kCandidate);
  EXPECT_FALSE(old_client.OnPathsEntry(1, 1800s));
  EXPECT_TRUE(old_client.OnPathsEntry(1, 20ms));
  old_client.OnDisabled(0);  // path 0 stays enabled
  EXPECT_EQ(old_client.StateOf(0), State::kEnabled);
  old_client.OnDisabled(9);  // an unknown path is not made
  EXPECT_FALSE(old_client.Has(9));
}

TEST(ServerPathSetTest, ClosingAndRemoving) {
  ServerPathSet set("v");
  ASSERT_EQ(set.Decide(1, kT0, [] { return true; }), Verdict::kCreate);
  // Closing path 0 is ignored altogether: it is neither removed nor banned.
  set.OnPathClosed(0, kT0);  // path 0 lives as long as the session
  EXPECT_TRUE(set.Has(0));
  EXPECT_FALSE(set.Banned(0, kT0));

  set.OnPathClosed(1, kT0);
  EXPECT_FALSE(set.Has(1));
  EXPECT_TRUE(set.Banned(1, kT0 + 9s));
  EXPECT_FALSE(set.Banned(1, kT0 + 10s));

  // A path whose creation failed is removed without a ban and may come again.
  ASSERT_EQ(set.Decide(5, kT0, [] { return true; }), Verdict::kCreate);
  // Unlike OnPathClosed, Remove starts no ban, so the same ID is accepted again at the same
  // instant.
  set.Remove(5);
  EXPECT_FALSE(set.Banned(5, kT0));
  EXPECT_EQ(set.Decide(5, kT0, [] { return true; }), Verdict::kCreate);

  // Closing frees room under the cap.
  ServerPathSet full("v", 2);
  // The second constructor argument is the cap. With 2, path 0 and one client path fill the set.
  ASSERT_EQ(full.Decide(1, kT0, [] { return true; }), Verdict::kCreate);
  EXPECT_EQ(full.Decide(3, kT0, [] { return true; }), Verdict::kOverCap);
  full.OnPathClosed(1, kT0);
  // Being refused over the cap does not ban an ID, so path 3 gets in as soon as there is room.
  EXPECT_EQ(full.Decide(3, kT0, [] { return true; }), Verdict::kCreate);
  // The drop count is a running total: the later success for the same ID does not take it back.
  EXPECT_EQ(full.Dropped(Verdict::kOverCap), 1u);
}

TEST(ServerPathSetTest, OneOliaMapPerSession) {
  ServerPathSet a("v"), b("v");
  ASSERT_NE(a.OliaMap(), nullptr);
  // Repeated calls must give the same pointer, while two sets must not share a map, or one
  // session's state would reach another.
  EXPECT_EQ(a.OliaMap(), a.OliaMap());
  EXPECT_NE(a.OliaMap(), b.OliaMap());
}

TEST(ServerPathModesTest, TheClientsAnnouncedModesReadBack) {
  struct Case {
    handshake::SchRunningMode run_mode;
    SchPolicy want_policy;
    bool want_latest_rtt;
  };
  // Two of the announced modes split into a policy and a separate flag: CheckLatestRTT becomes
  // kLowerRTTFirst with check_latest_rtt set, and FastSwitchingCheckLatestRTT does the same for
  // kFastSwitching. Values outside the known modes, such as 42 and -1, fall back to kLowerRTTFirst
  // without the flag instead of failing.
  const std::vector<Case> cases = {
      {handshake::LowRTTFirst, SchPolicy::kLowerRTTFirst, false},
      {handshake::Redundant, SchPolicy::kRedundant, false},
      {handshake::ECF, SchPolicy::kECF, false},
      {handshake::BLEST, SchPolicy::kBLEST, false},
      {handshake::CheckLatestRTT, SchPolicy::kLowerRTTFirst, true},
      {handshake::FastSwitching, SchPolicy::kFastSwitching, false},
      {handshake::FastSwitchingCheckLatestRTT, SchPolicy::kFastSwitching, true},
      {handshake::BondingPriorityBased, SchPolicy::kPriorityBasedBonding, false},
      {handshake::FastSwitchingPriorityBased, SchPolicy::kPriorityBasedFastSwitching, false},
      {42, SchPolicy::kLowerRTTFirst, false},
      {-1, SchPolicy::kLowerRTTFirst, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_mode);
    const auto m = ModesFromClient(c.run_mode, "olia");
    EXPECT_EQ(m.sch_mode, c.want_policy);
    EXPECT_EQ(m.check_latest_rtt, c.want_latest_rtt);
    // The controller name passes through unchanged and does not depend on the mode.
    EXPECT_EQ(m.congestion_control, "olia");
  }
  EXPECT_EQ(ModesFromClient(handshake::LowRTTFirst, "").congestion_control, "");
}

}  // namespace
}  // namespace rodudo
