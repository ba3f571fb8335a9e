/*
 * Drives a PathSet, and the free functions for pings and reinjection, through scripted events and
 * checks which paths end up enabled, grouped, sorted, pinged, closed or freed. A typical test adds
 * fake paths through the fixture, calls the set with times counted from kT0, then reads the
 * outcome from the set's views, the fakes' flags and the lists kept by the recording session.
 * Order matters in two places: a path is added before it can be enabled, and it must be marked not
 * open before a clean-up frees it. The last test replays seeded random events and checks the
 * bookkeeping after each step.
 */
#include "rodudo/path_control.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>

#include "rodudo/test/path_fakes.h"

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using common::Duration;
using common::TimePoint;
using testing::FakeControlPath;
using testing::RecordingControlSession;
using testing::RecordingHealthSession;

// One hour past the clock's zero, so that it differs from a default-constructed TimePoint and the
// tests can subtract seconds from times near it without going below zero.
const TimePoint kT0 = TimePoint(1h);

// Sets just the number and the frames and leaves the rest of the packet at its defaults, since the
// tests follow frames from a path's in-flight records into the session's lists.
ackhandler::Packet PacketWith(std::vector<wire::Frame> frames, protocol::PacketNumber pn) {
  ackhandler::Packet p;
  p.PacketNumber = pn;
  p.Frames = std::move(frames);
  return p;
}

// The three data bytes are filler: the checks look at how many stream frames arrive and at their
// stream ID, not at the payload.
wire::StreamFrame Stream(protocol::StreamID id, protocol::ByteCount offset) {
  wire::StreamFrame s;
  s.StreamID = id;
  s.Offset = offset;
  s.Data = {1, 2, 3};
  return s;
}

// Member order matters: the session is declared before the set because the set's constructor is
// handed it. The set works with pointers to the fakes while `paths` owns them, so a fake that the
// set has freed stays alive and a test can still read its `freed`, `drops` or `close_requests`.
struct Fixture {
  RecordingControlSession session;
  PathSet set;
  std::vector<std::unique_ptr<FakeControlPath>> paths;
  // The connection ID 0xabc shows up in messages in hexadecimal without a prefix, as in "CID abc
  // Close unknown PathID 9".
  explicit Fixture(PathSetOptions o = {}) : set(0xabc, o, session) {}
  // The returned reference stays valid while more paths are added: the vector may move its
  // unique_ptrs, but the fakes themselves stay where they are on the heap.
  FakeControlPath& Add(uint8_t id, const char* ip, HealthState st = HealthState::kCandidate,
                       uint8_t prio = 64) {
    paths.push_back(std::make_unique<FakeControlPath>(id, ip, 5000, st, prio));
    set.Add(*paths.back());
    return *paths.back();
  }
};

// Path 0 and two paths of their own local addresses, both enabled: a (3, 10.0.0.1) and
// b (5, 10.0.1.1). `enabled` says whether the set took both.
struct TwoEnabledFixture : Fixture {
  // The initialisers run in declaration order, so all three paths are in the set before `enabled`
  // is computed.
  FakeControlPath& p0 = Add(0, "0.0.0.0", HealthState::kOk);
  FakeControlPath& a = Add(3, "10.0.0.1");
  FakeControlPath& b = Add(5, "10.0.1.1");
  // A constructor cannot use ASSERT_TRUE, which returns from the function, so the outcome is kept
  // here for each test to assert. The && stops at the first refusal: if a is refused, b is not
  // tried.
  const bool enabled = set.EnableDisabledPath(a, kT0).has_value() && set.EnableDisabledPath(b, kT0).has_value();
};

TEST(PathSetTest, OneEnabledPathPerLocalAddress) {
  Fixture f;
  f.Add(0, "0.0.0.0", HealthState::kOk);
  FakeControlPath& a = f.Add(1, "10.0.0.1");
  FakeControlPath& b = f.Add(3, "10.0.0.1");
  ASSERT_TRUE(f.set.EnableDisabledPath(a, kT0).has_value());
  // The two refusals have different messages: here another path of the group holds the slot, below
  // the path asked for is itself enabled already. A refusal leaves the candidate's state as it
  // was.
  const auto refused = f.set.EnableDisabledPath(b, kT0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kErrGroupAlreadyEnabled);
  EXPECT_EQ(b.State(), HealthState::kCandidate);
  const auto again = f.set.EnableDisabledPath(a, kT0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), kErrPathAlreadyEnabled);
  EXPECT_EQ(f.set.DumpPathGroup(b), "{isSelected:true SelectedPath:1 PathIDs:[1 3]}");
  EXPECT_EQ(f.set.EnabledIDs(), (std::vector<uint8_t>{0, 1}));
  // A successful enabling is announced to the session once; neither the refused path nor the
  // repeated request adds an entry.
  EXPECT_EQ(f.session.red_added, std::vector<uint8_t>{1});
  // Freeing the selected path releases the group for the second candidate.
  a.open = false;
  // This takes path 1 out of its group and out of the enabled list, and the group's selection
  // falls back to "false, 0". The group itself stays because path 3 is still in it.
  f.set.CleanUnavailablePath(a, kT0);
  EXPECT_TRUE(a.freed);
  EXPECT_EQ(f.set.DumpPathGroup(b), "{isSelected:false SelectedPath:0 PathIDs:[3]}");
  EXPECT_TRUE(f.set.EnableDisabledPath(b, kT0).has_value());
  EXPECT_EQ(f.set.EnabledIDs(), (std::vector<uint8_t>{0, 3}));
}

// With full mesh the group no longer limits enabling, so two paths of one address are enabled
// together. The group still has one selected slot, which the later call overwrites: after enabling
// 1 and then 3 it names 3.
TEST(PathSetTest, FullMeshEnablesEveryCandidate) {
  Fixture f({.enable_fullmesh = true});
  FakeControlPath& a = f.Add(1, "10.0.0.1");
  FakeControlPath& b = f.Add(3, "10.0.0.1");
  ASSERT_TRUE(f.set.EnableDisabledPath(a, kT0).has_value());
  ASSERT_TRUE(f.set.EnableDisabledPath(b, kT0).has_value());
  EXPECT_EQ(f.set.DumpPathGroups(),
            "{LocalAddr:10.0.0.1 PathGroup:{isSelected:true SelectedPath:3 PathIDs:[1 3]}}");
}

// Every path a gateway makes from the client's packets has the listening socket's address: with
// groups only one of them could be enabled, and redundant copies would have a single path.
TEST(PathSetTest, TheGatewayKeepsNoGroups) {
  // The redundant policy is switched on to show that both paths reach the session as redundant
  // copies, although they have the same address.
  Fixture f({.perspective = protocol::PerspectiveServer, .redundant_policy = true});
  f.Add(0, "0.0.0.0", HealthState::kOk);
  FakeControlPath& a = f.Add(1, "0.0.0.0");
  FakeControlPath& b = f.Add(3, "0.0.0.0");
  ASSERT_TRUE(f.set.EnableDisabledPath(a, kT0).has_value());
  ASSERT_TRUE(f.set.EnableDisabledPath(b, kT0).has_value());
  EXPECT_EQ(f.set.EnabledIDs(), (std::vector<uint8_t>{0, 1, 3}));
  EXPECT_TRUE(f.set.Groups().empty());
  // Without groups the group queries give empty answers instead of failing: an empty text, no
  // value, and false for the first-of-group question.
  EXPECT_EQ(f.set.DumpPathGroup(a), "");
  EXPECT_FALSE(f.set.GroupOf(a).has_value());
  EXPECT_FALSE(f.set.IsFirstOfUnselectedGroup(b));
  EXPECT_EQ(f.session.red_added, (std::vector<uint8_t>{1, 3}));
  a.open = false;
  f.set.CleanUnavailablePath(a, kT0);
  EXPECT_EQ(f.set.EnabledIDs(), (std::vector<uint8_t>{0, 3}));
}

// A lower priority number sorts first, so path 3 with 10 comes before 1 and 5 with 64, and the tie
// leaves 1 ahead of 5. Path 0 is enabled but has no place in this order.
TEST(PathSetTest, PrioritySortedPaths) {
  Fixture f;
  f.Add(0, "0.0.0.0", HealthState::kOk);
  FakeControlPath& a = f.Add(1, "10.0.0.1", HealthState::kCandidate, 64);
  FakeControlPath& b = f.Add(3, "10.0.1.1", HealthState::kCandidate, 10);
  FakeControlPath& c = f.Add(5, "10.0.2.1", HealthState::kCandidate, 64);
  for (FakeControlPath* p : {&a, &b, &c}) ASSERT_TRUE(f.set.EnableDisabledPath(*p, kT0).has_value());
  EXPECT_EQ(f.set.SortedIDs(), (std::vector<uint8_t>{3, 1, 5}));
  // Freeing takes the path out of the sorted order at once and has the session clear what its
  // packer holds for that ID.
  f.set.FreePath(a);
  EXPECT_EQ(f.set.SortedIDs(), (std::vector<uint8_t>{3, 5}));
  EXPECT_EQ(f.session.packer_cleared, std::vector<uint8_t>{1});
}

// A close started on this side resets the ping record, stops the send queue, asks the path to
// close and bars its ID from reuse for 10 s.
TEST(PathSetTest, ClosingAndTheBan) {
  Fixture f;
  FakeControlPath& a = f.Add(3, "10.0.0.1", HealthState::kOk);
  a.health.pinger.SendPing(kT0);
  const uint16_t seq = a.health.pinger.SendPing(kT0);
  // The answered ping gives the close something to wipe out, so that the zero expected from
  // ContOk() below is the result of a reset.
  a.health.pinger.OnReply(seq, kT0 + 10ms, Duration::zero(), Duration::zero());
  ASSERT_TRUE(f.set.ClosePath(3, false, true, kT0).has_value());
  EXPECT_EQ(a.State(), HealthState::kClosing);
  EXPECT_TRUE(a.send_queue_disabled);
  EXPECT_EQ(a.close_requests, 1);
  EXPECT_EQ(a.health.pinger.ContOk(), 0u);
  EXPECT_EQ(a.health.potentially_failed_time, kT0);
  // A second close repeats the steps and restarts the ban.
  ASSERT_TRUE(f.set.ClosePath(3, true, false, kT0 + 5s).has_value());
  EXPECT_EQ(a.close_requests, 2);
  struct Case {
    Duration at;
    bool want;
  };
  // The second close came at 5 s and the ban lasts 10 s, so it ends at 15 s: one nanosecond
  // earlier the ID is still refused, at exactly 15 s it is free.
  for (const Case& c : {Case{5s, false}, Case{15s - 1ns, false}, Case{15s, true}, Case{16s, true}}) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(f.set.CanReuse(3, kT0 + c.at), c.want);
  }
  // An ID that was not closed carries no ban, even if no path has used it.
  EXPECT_TRUE(f.set.CanReuse(9, kT0));
  const auto unknown = f.set.ClosePath(9, true, false, kT0);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "CID abc Close unknown PathID 9");
}

// A close asked for by the peer leads to the same closing state and the same ban as a local one;
// in addition the frame is handed to the path, which here keeps it whole with its acked range.
TEST(PathSetTest, PeerClosePath) {
  Fixture f;
  FakeControlPath& a = f.Add(3, "10.0.0.1", HealthState::kOk);
  const wire::ClosePathFrame frame{.PathID = 3, .LargestAcked = 10, .LowestAcked = 1};
  ASSERT_TRUE(f.set.HandleClosePathFrame(frame, kT0).has_value());
  EXPECT_EQ(a.State(), HealthState::kClosing);
  ASSERT_TRUE(a.peer_close.has_value());
  EXPECT_EQ(*a.peer_close, frame);
  EXPECT_FALSE(f.set.CanReuse(3, kT0 + 9s));
  // An unknown path: the error, nothing else changes.
  EXPECT_FALSE(f.set.HandleClosePathFrame({.PathID = 77}, kT0).has_value());
  EXPECT_EQ(f.set.PathIDs(), std::vector<uint8_t>{3});
}

// When a path's task ends, its in-flight stream frames go back to the session, the redundant
// sender is told, the path is freed and its group disappears with its last member. Both sides do
// this; they differ in the frames they send to the peer.
TEST(PathSetTest, TaskEndedPathIsCleanedAndItsGroupGoes) {
  for (auto perspective : {protocol::PerspectiveClient, protocol::PerspectiveServer}) {
    SCOPED_TRACE(perspective);
    Fixture f({.perspective = perspective});
    f.Add(0, "0.0.0.0", HealthState::kOk);
    FakeControlPath& a = f.Add(3, "10.0.0.1");
    ASSERT_TRUE(f.set.EnableDisabledPath(a, kT0).has_value());
    a.packets.push_back(PacketWith({Stream(5, 0)}, 1));
    // The ranges come with PathID 0 on purpose: the frame that reaches the session must carry 3,
    // so the set has to fill in the ID itself while keeping the acked range.
    a.ranges = wire::ClosePathFrame{.PathID = 0, .LargestAcked = 4, .LowestAcked = 1};
    a.open = false;
    f.set.OnPathTaskEnded(a, kT0);
    EXPECT_EQ(f.session.red_removed, std::vector<uint8_t>{3});
    EXPECT_EQ(f.session.stream.size(), 1u);
    EXPECT_TRUE(a.freed);
    EXPECT_TRUE(f.set.Groups().empty());
    EXPECT_EQ(f.set.PathIDs(), std::vector<uint8_t>{0});
    if (perspective == protocol::PerspectiveClient) {
      ASSERT_EQ(f.session.close_frames.size(), 1u);
      EXPECT_EQ(f.session.close_frames[0].PathID, 3);
      EXPECT_EQ(f.session.close_frames[0].LargestAcked, 4u);
      EXPECT_TRUE(f.set.SendsPathInfo());
    } else {
      EXPECT_TRUE(f.session.close_frames.empty());  // a server sends no CLOSE_PATH...
      EXPECT_FALSE(f.set.SendsPathInfo());          // ...and no PATH_INFO
    }
  }
  // A path without receive state still gets a CLOSE_PATH frame with its ID alone.
  Fixture f;
  FakeControlPath& a = f.Add(5, "10.0.0.1");
  f.set.AddClosePathFrame(a);
  ASSERT_EQ(f.session.close_frames.size(), 1u);
  EXPECT_EQ(f.session.close_frames[0], wire::ClosePathFrame{.PathID = 5});
  // A path still open is not freed.
  f.set.CleanUnavailablePath(a, kT0);
  EXPECT_FALSE(a.freed);
  EXPECT_EQ(f.set.PathIDs(), std::vector<uint8_t>{5});
}

// The acknowledgement, ping and PATHS frames are dropped, as they describe a moment that has
// passed. The window update is not among the control frames either: whether it is worth resending
// depends on the current window, and the split is given nothing but the packets.
TEST(PathSetTest, ReinjectionKeepsOnlyResendableFrames) {
  ackhandler::InflightPackets in;
  in.packets.push_back(PacketWith({Stream(5, 0), wire::WindowUpdateFrame{.StreamID = 5, .ByteOffset = 100},
                                   wire::AckFrame{.LargestAcked = 1, .LowestAcked = 1}},
                                  1));
  in.packets.push_back(PacketWith({wire::ClosePathFrame{.PathID = 7}, wire::BlockedFrame{.StreamID = 3},
                                   wire::PingFrame{.Code = 1}, wire::PathsFrame{}},
                                  2));
  wire::DatagramFlowFrame d;
  d.FlowID = 9;
  d.AckPresent = true;
  in.packets.push_back(PacketWith({d}, 3));
  const ReinjectedFrames out = SplitForReinjection(in);
  ASSERT_EQ(out.stream.size(), 1u);
  EXPECT_EQ(out.stream[0].StreamID, 5u);
  ASSERT_EQ(out.control.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wire::ClosePathFrame>(out.control[0]));
  EXPECT_EQ(out.blocked.size(), 1u);
  ASSERT_EQ(out.datagram.size(), 1u);
  EXPECT_EQ(out.datagram[0].FlowID, 9u);
}

// A window update in flight on a failing path may be the last one the peer would get: a peer
// that has used up its window sends nothing more and waits for it. It is resent while it still
// announces the stream's window; a superseded one, or one of a stream that is gone, is not.
TEST(PathSetTest, ReinjectionResendsTheWindowUpdatesStillCurrent) {
  struct Case {
    const char* name;
    protocol::StreamID stream;
    protocol::ByteCount offset;
    bool resent;
  };
  // The session below reports a window of 9000 for the connection, under stream ID 0, and 4000 for
  // stream 5. An update is resent if its offset still equals the reported one: 1000 for stream 5
  // is out of date, and stream 7 has no entry at all.
  const Case cases[] = {
      {"the stream's current window", 5, 4000, true},
      {"the connection's current window", 0, 9000, true},
      {"superseded by a later update", 5, 1000, false},
      {"a stream that is gone", 7, 4000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.session.receive_windows = {{0, 9000}, {5, 4000}};
    f.Add(0, "0.0.0.0", HealthState::kOk);
    FakeControlPath& a = f.Add(3, "10.0.0.1", HealthState::kOk);
    // The stream frame beside the update is resent in each case, which shows that a dropped update
    // does not take the rest of its packet with it.
    a.packets.push_back(
        PacketWith({Stream(5, 0), wire::WindowUpdateFrame{.StreamID = c.stream, .ByteOffset = c.offset}}, 1));
    f.set.SendInflightFromRemainingPaths(a, kT0);
    EXPECT_EQ(f.session.stream.size(), 1u);
    std::vector<wire::Frame> expected;
    if (c.resent)
      expected.emplace_back(wire::WindowUpdateFrame{.StreamID = c.stream, .ByteOffset = c.offset});
    // Comparing the whole list, not just looking for the update, also catches an unexpected extra
    // control frame.
    EXPECT_EQ(f.session.control, expected);
    EXPECT_EQ(a.drops, 1);
  }
}

// Enabling a path and draining path 0 are separate steps: after EnableDisabledPath the session has
// still received nothing. The drain for path 3 then moves all five frames off path 0 and empties
// its records in one go, hence a single drop.
TEST(PathSetTest, EnablingDrainsTheInitialPath) {
  Fixture f;
  FakeControlPath& p0 = f.Add(0, "0.0.0.0", HealthState::kOk);
  for (int i = 1; i <= 5; ++i) p0.packets.push_back(PacketWith({Stream(5, 100 * i)}, i));
  FakeControlPath& a = f.Add(3, "10.0.0.1");
  ASSERT_TRUE(f.set.EnableDisabledPath(a, kT0).has_value());
  f.set.DrainInitialPathFrames(0, kT0);  // enabling path 0 itself drains nothing
  EXPECT_TRUE(f.session.stream.empty());
  f.set.DrainInitialPathFrames(3, kT0);
  EXPECT_EQ(f.session.stream.size(), 5u);
  EXPECT_TRUE(p0.packets.empty());
  EXPECT_EQ(p0.drops, 1);
  // With nothing in flight the records are still emptied.
  f.set.SendInflightFromRemainingPaths(a, kT0);
  EXPECT_EQ(a.drops, 1);
}

// Code 1 marks a request, numbered by the path's own pinger, and code 2 a reply, which echoes the
// number it was given (4242 here). A closing path yields neither, while a candidate must already
// answer so that it can be probed before it is enabled.
TEST(PathSetTest, PingFrames) {
  struct Case {
    HealthState state;
    bool sends;
  };
  for (const Case& c : {Case{HealthState::kCandidate, true}, Case{HealthState::kOk, true},
                        Case{HealthState::kClosing, false}}) {
    SCOPED_TRACE(static_cast<int>(c.state));
    FakeControlPath p(3, "10.0.0.1", 5000, c.state);
    const auto req = PreparePingRequest(p, kT0);
    const auto reply = PreparePingReply(p, 4242);
    EXPECT_EQ(req.has_value(), c.sends);
    EXPECT_EQ(reply.has_value(), c.sends);
    if (c.sends) {
      EXPECT_EQ(*req, (wire::PingFrame{.Code = 1, .SeqID = 0}));
      EXPECT_EQ(*reply, (wire::PingFrame{.Code = 2, .SeqID = 4242}));
      EXPECT_EQ(p.health.send_ping_cnt, 1u);
      EXPECT_EQ(p.health.resp_ping_cnt, 1u);
    }
    // This holds for the closing path too: preparing a request advances the pinger from 0 to 1
    // even when no frame comes out.
    EXPECT_EQ(p.health.pinger.Sequence(), 1);  // the reply does not touch the sequence
  }
}

// The result is a pair: whether to ping now, and whether this is the keep-alive pass. The
// keep-alive falls due at a quarter of the timeout, 30 s / 4 = 7.5 s after the last ping. Before
// that, a pass needs a finished handshake, 100 ms since the last scheduling, and either three
// streams or one datagram flow.
TEST(PathSetTest, ShouldSendPing) {
  struct Case {
    const char* name;
    Duration since_ping;
    Duration since_sched;
    size_t streams, flows;
    bool handshake;
    std::pair<bool, bool> want;
  };
  const Case cases[] = {
      {"keep-alive at a quarter of 30 s", 7500ms, 7500ms, 0, 0, true, {true, true}},
      {"just before the quarter", 7500ms - 1ns, 7500ms, 0, 0, true, {false, false}},
      {"three streams after 100 ms", 1s, 100ms, 3, 0, true, {true, false}},
      {"three streams before 100 ms", 1s, 99ms, 3, 0, true, {false, false}},
      {"two streams, no flow", 1s, 1s, 2, 0, true, {false, false}},
      {"one datagram flow", 1s, 1s, 0, 1, true, {true, false}},
      {"before the handshake", 1s, 1s, 3, 0, false, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    FakeControlPath& a = f.Add(3, "10.0.0.1", HealthState::kPotentiallyFailed);
    // A potentially failed path that may not send is a ping target, so the first pass below
    // returns exactly this one.
    a.sending_allowed = false;
    const TimePoint now = kT0 + 10s;
    // One pass that pinged sets the last ping time; a later empty pass sets only the schedule time.
    ASSERT_EQ(f.set.SchedulePingFrame(now - c.since_ping, false).size(), 1u);
    // A closing path is not pinged, which leaves the second pass without targets and so separates
    // the two times the cases vary.
    a.SetState(HealthState::kClosing);
    ASSERT_TRUE(f.set.SchedulePingFrame(now - c.since_sched, false).empty());
    EXPECT_EQ(f.set.ShouldSendPing(now, 30s, c.streams, c.flows, 1000, c.handshake), c.want);
  }
}

// The paths are set up so that one stands for each rule of selection, and the wanted IDs are the
// same in all three cases: neither the redundant policy nor the keep-alive flag changes who is
// probed.
TEST(PathSetTest, PingTargets) {
  struct Case {
    const char* name;
    bool redundant;
    bool keep_alive;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"normal pass", false, false, {1, 5}},
      // An enabled redundant path is probed on every pass, not only on the keep-alive pass.
      {"redundant pass", true, false, {1, 5}},
      {"redundant keep-alive", true, true, {1, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({.redundant_policy = c.redundant});
    f.Add(0, "0.0.0.0", HealthState::kOk);        // skipped: not the only path
    FakeControlPath& a = f.Add(1, "10.0.0.1");    // enabled below
    f.Add(3, "10.0.0.1");                         // candidate of a selected group
    f.Add(5, "10.0.1.1");                         // candidate of a group without selection
    f.Add(7, "10.0.2.1", HealthState::kClosing);  // closing
    // Being able to send with packets in flight is what spares this path: its traffic will bring
    // acknowledgements or losses, so a ping would tell nothing more.
    FakeControlPath& busy = f.Add(9, "10.0.3.1", HealthState::kPotentiallyFailed);
    busy.packets.push_back(PacketWith({Stream(5, 0)}, 1));  // may send and has packets in flight
    ASSERT_TRUE(f.set.EnableDisabledPath(a, kT0).has_value());
    std::vector<uint8_t> got;
    for (ControlPath* p : f.set.SchedulePingFrame(kT0, c.keep_alive)) got.push_back(p->ID());
    EXPECT_EQ(got, c.want);
  }
  // Path 0 alone is pinged.
  Fixture f;
  f.Add(0, "0.0.0.0", HealthState::kOk).sending_allowed = false;
  EXPECT_EQ(f.set.SchedulePingFrame(kT0, false).size(), 1u);
}

// A write error makes the set offer the session to stop the path, provided the path is ok, is not
// path 0 and another path can take over. The redundant flag does not change this.
TEST(PathSetTest, WriteErrorStopsOnlyAReplaceableOkPath) {
  struct Case {
    const char* name;
    uint8_t id;
    HealthState state;
    bool redundant;
    bool third_ok;
    bool want;
  };
  const Case cases[] = {
      {"ok path with an ok alternative", 3, HealthState::kOk, false, true, true},
      {"no ok alternative", 3, HealthState::kOk, false, false, false},
      {"path 0", 0, HealthState::kOk, false, true, false},
      {"redundant", 3, HealthState::kOk, true, true, true},
      {"already failed", 3, HealthState::kPotentiallyFailed, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoEnabledFixture f;
    ASSERT_TRUE(f.enabled);
    FakeControlPath &p0 = f.p0, &a = f.a, &b = f.b;
    // Path 0 is still ok at this point, yet the case expects no offer: path 0 does not count as an
    // alternative.
    if (!c.third_ok) b.SetState(HealthState::kPotentiallyFailed);
    FakeControlPath& target = c.id == 0 ? p0 : a;
    target.SetState(c.state);
    target.redundant = c.redundant;
    f.set.OnWriteError(&target, common::Error("sendmmsg: network unreachable"));
    EXPECT_EQ(!f.session.stop_offers.empty(), c.want);
  }
  Fixture f;
  f.set.OnWriteError(nullptr, common::Error("x"));  // no path: nothing
  EXPECT_TRUE(f.session.stop_offers.empty());
}

// The peer reports path health through RTT values: from 600 s up to and including 1800 s means
// high loss, anything above means failed, and an ordinary value such as 50 ms means usable. A bad
// report needs another ok path besides path 0, otherwise it is not acted on. A candidate seen
// usable is not switched here; its enabling is posted to the session.
TEST(PathSetTest, PeerPathsFrame) {
  struct Case {
    const char* name;
    HealthState state;
    Duration remote_rtt;
    bool alternative_ok;
    HealthState want;
    bool want_reinjected;
    bool want_enable_post;
  };
  const Case cases[] = {
      {"high loss at 600 s", HealthState::kOk, 600s, true, HealthState::kHighLossRate, true, false},
      {"high loss at 1800 s", HealthState::kOk, 1800s, true, HealthState::kHighLossRate, true, false},
      {"failed above 1800 s", HealthState::kOk, 1800s + 1ns, true, HealthState::kPotentiallyFailed, true,
       false},
      {"no alternative: nothing", HealthState::kOk, 1900s, false, HealthState::kOk, false, false},
      {"failed path seen usable", HealthState::kPotentiallyFailed, 50ms, true, HealthState::kOk, true, false},
      {"high-loss path seen usable", HealthState::kHighLossRate, 50ms, true, HealthState::kOk, true, false},
      {"candidate seen usable", HealthState::kCandidate, 50ms, true, HealthState::kCandidate, false, true},
      {"failed path seen failed", HealthState::kPotentiallyFailed, 1900s, true,
       HealthState::kPotentiallyFailed, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoEnabledFixture f;
    ASSERT_TRUE(f.enabled);
    FakeControlPath &a = f.a, &b = f.b;
    if (!c.alternative_ok) b.SetState(HealthState::kPotentiallyFailed);
    a.SetState(c.state);
    // One packet in flight makes reinjection visible: if the state changes, its stream frame turns
    // up in the session and the path's records are empty.
    a.packets.push_back(PacketWith({Stream(5, 0)}, 1));
    RecordingHealthSession health;
    // The session's reinjection goes through the set; the records are emptied only after it.
    health.on_reinject = [&](HealthPath& p) {
      f.set.SendInflightFromRemainingPaths(*f.set.Find(p.ID()), kT0);
    };
    const wire::PathsFrame frame{
        .MaxNumPaths = 8, .NumPaths = 3, .PathIDs = {3, 0, 99}, .RemoteRTTs = {c.remote_rtt, 10ms, 10ms}};
    f.set.HandlePathsFrame(frame, health, kT0);
    EXPECT_EQ(a.State(), c.want);
    EXPECT_EQ(f.session.stream.size(), c.want_reinjected ? 1u : 0u);
    EXPECT_EQ(a.packets.empty(), c.want_reinjected);
    if (c.want_reinjected) {
      EXPECT_EQ(f.session.reinjected_from, std::vector<protocol::PathID>{3});
    }
    EXPECT_EQ(f.session.enable_posts, c.want_enable_post ? std::vector<uint8_t>{3} : std::vector<uint8_t>{});
    for (const auto& call : health.calls) EXPECT_EQ(call.find("hook"), std::string::npos) << call;
    // The reported value is stored in each case, including those in which the state stays as it
    // was.
    EXPECT_EQ(f.set.RemoteRTTs().at(3), c.remote_rtt);
    EXPECT_EQ(f.set.RemoteRTTs().count(99), 1u);  // recorded, but names no path
  }
}

// PATHS frames sent on paths of different delays can arrive out of order. A report of a path as
// failing within the largest smoothed RTT (100 ms here) after the peer began to see it usable is
// older than that report and changes nothing; later it counts. A usable report is never held
// back (a candidate's "1800 s" is followed at once by the report that enables it).
TEST(PathSetTest, APathsFrameOvertakenByANewerOneIsIgnored) {
  struct Report {
    Duration after;  // since the previous report
    Duration remote_rtt;
  };
  struct Case {
    const char* name;
    std::vector<Report> reports;
    HealthState want;
  };
  // In the fourth case the failure at 150 ms is outside the window and counts, the usable report
  // at 155 ms restores the path, and the failure at 175 ms, 20 ms later, is ignored. In the last
  // case the window runs from the first usable report: the failure at 120 ms is past 100 ms,
  // although it comes just 30 ms after the repeat at 90 ms.
  const Case cases[] = {
      {"a candidate's 1800 s arriving after the report that enabled it",
       {{0ms, 30ms}, {20ms, 1800s}},
       HealthState::kOk},
      {"high loss reported after the window", {{0ms, 30ms}, {150ms, 1800s}}, HealthState::kHighLossRate},
      {"failed, then usable at once", {{0ms, 3600s}, {20ms, 30ms}}, HealthState::kOk},
      {"usable, failed after the window, usable at once, a late failure",
       {{0ms, 30ms}, {150ms, 3600s}, {5ms, 30ms}, {20ms, 1800s}},
       HealthState::kOk},
      {"repeated usable reports do not hold a failure back",
       {{0ms, 30ms}, {90ms, 30ms}, {30ms, 3600s}},
       HealthState::kPotentiallyFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoEnabledFixture f;
    ASSERT_TRUE(f.enabled);
    FakeControlPath &a = f.a, &b = f.b;
    FakeControlPath& d = f.Add(7, "10.0.2.1");
    ASSERT_TRUE(f.set.EnableDisabledPath(d, kT0).has_value());
    // This sample on another path sets the window to 100 ms; a and d get none, so the limit has to
    // come from the largest RTT of the set, not from that of the reported path.
    b.rtt.UpdateRTT(100ms, 0ms, kT0);
    RecordingHealthSession health;
    TimePoint now = kT0;
    for (const Report& r : c.reports) {
      now += r.after;
      const wire::PathsFrame frame{
          .MaxNumPaths = 8, .NumPaths = 1, .PathIDs = {3}, .RemoteRTTs = {r.remote_rtt}};
      f.set.HandlePathsFrame(frame, health, now);
    }
    EXPECT_EQ(a.State(), c.want);
  }
}

// IDs and RTTs are paired by position up to the shorter list. Two IDs with no RTT give no pair, so
// nothing is recorded; one ID with two RTTs gives the pair 3 and 10 ms, and the 20 ms is left
// over. The recovery to ok needs no alternative path.
TEST(PathSetTest, PathsFrameWithUnevenListsUsesTheCommonPart) {
  Fixture f;
  FakeControlPath& a = f.Add(3, "10.0.0.1", HealthState::kPotentiallyFailed);
  RecordingHealthSession health;
  const wire::PathsFrame uneven{.NumPaths = 2, .PathIDs = {3, 5}, .RemoteRTTs = {}};
  f.set.HandlePathsFrame(uneven, health, kT0);
  EXPECT_EQ(a.State(), HealthState::kPotentiallyFailed);
  EXPECT_TRUE(f.set.RemoteRTTs().empty());
  const wire::PathsFrame more_rtts{.NumPaths = 1, .PathIDs = {3}, .RemoteRTTs = {10ms, 20ms}};
  f.set.HandlePathsFrame(more_rtts, health, kT0);
  EXPECT_EQ(a.State(), HealthState::kOk);
  EXPECT_EQ(f.set.RemoteRTTs().size(), 1u);
}

// Path 1 is added after path 3 and is still the first of the group, so the lowest ID decides, not
// the order of adding. Once the group has a selection, it has no such first path any more.
TEST(PathSetTest, FirstOfUnselectedGroupAndGroupViews) {
  Fixture f;
  FakeControlPath& a = f.Add(3, "10.0.0.1");
  FakeControlPath& b = f.Add(1, "10.0.0.1");
  b.health.send_ping_cnt = 6;
  EXPECT_TRUE(f.set.IsFirstOfUnselectedGroup(b));
  EXPECT_FALSE(f.set.IsFirstOfUnselectedGroup(a));
  // The first part of the result lists the other members of the group, without the path asked
  // about; the second tells whether the group has a selected path.
  const auto g = f.set.GroupOf(a);
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->first.size(), 1u);
  EXPECT_EQ(g->first[0].id, 1);
  EXPECT_EQ(g->first[0].send_ping_cnt, 6u);
  EXPECT_FALSE(g->second);
  ASSERT_TRUE(f.set.EnableDisabledPath(b, kT0).has_value());
  EXPECT_FALSE(f.set.IsFirstOfUnselectedGroup(b));
  EXPECT_TRUE(f.set.GroupOf(a)->second);
}

// The gateway's side: it answers pings, closes a path on the client's CLOSE_PATH and refuses the
// ID for 10 s, and sends neither CLOSE_PATH nor PATH_INFO.
TEST(PathSetTest, GatewaySide) {
  Fixture f({.perspective = protocol::PerspectiveServer});
  FakeControlPath& a = f.Add(1, "203.0.113.9", HealthState::kOk);
  EXPECT_EQ(PreparePingReply(a, 17), (wire::PingFrame{.Code = 2, .SeqID = 17}));
  const wire::ClosePathFrame frame{.PathID = 1, .LargestAcked = 3, .LowestAcked = 1};
  ASSERT_TRUE(f.set.HandleClosePathFrame(frame, kT0).has_value());
  EXPECT_EQ(a.peer_close, frame);
  EXPECT_FALSE(PreparePingReply(a, 18).has_value());  // closing: silent
  a.open = false;
  f.set.OnPathTaskEnded(a, kT0 + 1s);
  EXPECT_TRUE(a.freed);
  EXPECT_TRUE(f.session.close_frames.empty());
  EXPECT_FALSE(f.set.SendsPathInfo());
  // The ban counts from the CLOSE_PATH at kT0, not from the end of the task one second later, and
  // outlives the freed path: it is refused at 9 s and free at 10 s rather than 11 s.
  EXPECT_FALSE(f.set.CanReuse(1, kT0 + 9s));
  EXPECT_TRUE(f.set.CanReuse(1, kT0 + 10s));
}

// Seeded random peer input and run-loop events; after every step the bookkeeping holds together.
TEST(PathSetTest, RandomEventsKeepTheBookkeepingConsistent) {
  for (uint32_t seed : {1u, 2u, 3u, 42u}) {
    SCOPED_TRACE(seed);
    // The generator's sequence is fixed by the C++ standard, so the seed shown in a failure's
    // trace is enough to replay the same draws.
    std::mt19937 rng(seed);
    Fixture f;
    RecordingHealthSession health;
    f.Add(0, "0.0.0.0", HealthState::kOk);
    const char* ips[] = {"10.0.0.1", "10.0.1.1", "10.0.2.1"};
    // The odd IDs 1 to 11 fall in pairs on the three addresses: id % 3 puts 3 and 9 on the first,
    // 1 and 7 on the second, 5 and 11 on the third. Each group thus has a rival for its slot.
    for (uint8_t id = 1; id <= 11; id += 2) f.Add(id, ips[id % 3]);
    TimePoint now = kT0;
    const Duration rtts[] = {10ms, 599s, 600s, 1800s, 1800s + 1ns, 5000s};
    for (int step = 0; step < 3000; ++step) {
      now += 7ms;
      // Draws from 0 to 15 also hit IDs that name no path, such as 2 or 13, so the handlers meet
      // unknown IDs and `p` can be null below.
      const auto pick = [&] { return static_cast<uint8_t>(rng() % 16); };
      ControlPath* p = f.set.Find(pick());
      switch (rng() % 8) {
        case 0:
          if (p) (void)f.set.EnableDisabledPath(*p, now);
          break;
        case 1: {
          wire::PathsFrame frame;
          for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) {
            frame.PathIDs.push_back(pick());
            frame.RemoteRTTs.push_back(rtts[rng() % 6]);
          }
          f.set.HandlePathsFrame(frame, health, now);
          break;
        }
        case 2:
          (void)f.set.HandleClosePathFrame({.PathID = pick()}, now);
          break;
        case 3:
          if (p) health::HandlePing(health, *p, {.Code = static_cast<uint16_t>(rng() % 4), .SeqID = 0}, now);
          break;
        case 4:
          // The end of a task is delivered just for a path that an earlier step marked not open,
          // so other events can fall between the two.
          if (p && p->ID() != 0 && !p->Open()) f.set.OnPathTaskEnded(*p, now);
          break;
        case 5:
          if (p && p->ID() != 0) static_cast<FakeControlPath*>(p)->open = false;
          break;
        case 6:
          // `p` goes in unchecked because OnWriteError accepts null and then does nothing.
          f.set.OnWriteError(p, common::Error("write failed"));
          break;
        case 7:
          // Plays the part of the run loop for posted enablings. The path may have been freed
          // since the post, hence the new lookup by ID.
          for (uint8_t id : f.session.enable_posts)
            if (ControlPath* q = f.set.Find(id)) (void)f.set.EnableDisabledPath(*q, now);
          f.session.enable_posts.clear();
          break;
      }
      // At most one enabled path per local address, and the group names it.
      std::map<std::string, int> enabled_per_addr;
      for (uint8_t id : f.set.EnabledIDs()) {
        ASSERT_NE(f.set.Find(id), nullptr);
        if (id != 0) ++enabled_per_addr[f.set.Find(id)->LocalAddr().address.to_string()];
      }
      for (const auto& [addr, n] : enabled_per_addr) {
        ASSERT_EQ(n, 1) << addr;
        ASSERT_TRUE(f.set.Groups().at(addr).selected);
      }
      // Sorted paths are exactly the enabled ones other than path 0.
      std::vector<uint8_t> sorted = f.set.SortedIDs();
      // The set orders these by priority, so they are put in ID order for the comparison.
      // EnabledIDs() is not sorted here: the check relies on it coming in ascending order.
      std::sort(sorted.begin(), sorted.end());
      std::vector<uint8_t> enabled = f.set.EnabledIDs();
      std::erase(enabled, 0);
      ASSERT_EQ(sorted, enabled);
      // Every grouped path exists and every path but 0 is grouped once.
      std::set<uint8_t> grouped;
      for (const auto& [addr, g] : f.set.Groups()) {
        // A group has to go together with its last path; an empty one left behind would fail here.
        ASSERT_FALSE(g.paths.empty());
        for (const auto& [id, q] : g.paths) {
          ASSERT_EQ(f.set.Find(id), q);
          // insert() reports false for an ID already seen, which catches a path listed in two
          // groups.
          ASSERT_TRUE(grouped.insert(id).second);
        }
      }
      std::vector<uint8_t> all = f.set.PathIDs();
      std::erase(all, 0);
      ASSERT_EQ(std::vector<uint8_t>(grouped.begin(), grouped.end()), all);
    }
  }
}

}  // namespace
}  // namespace rodudo
