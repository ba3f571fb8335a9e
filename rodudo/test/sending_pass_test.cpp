/*
 * Drives the sending pass against a fake session and fake paths, while packing and scheduling run
 * on a real PacketPacker and Scheduler. Tests load the fakes with losses, ACKs and window updates,
 * call one stage of the pass, then read the outcome from three places: the packets recorded in the
 * session, the control frames still queued in the packer, and the scheduler's quotas. Control
 * frames stay in the packer between calls, so the order of calls within a test matters, and table
 * tests build a new packer per case where leftovers would change the next result.
 */
#include "rodudo/sending_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>

#include "rodudo/test/fake_crypto.h"
#include "rodudo/test/fake_scheduler.h"

namespace rodudo {
namespace {

using protocol::PathID;

using testing::NoStreams;

// A path whose answers are scripted through public fields: a test sets them, the pass reads them
// through the interface, and the counters and vectors keep what the pass did. The defaults
// describe a healthy path with nothing lost and nothing to acknowledge.
struct FakeSendingPath final : SendingPath {
  PathID id = 0;
  int32_t state = kPathOk;
  std::deque<ackhandler::Packet> lost;
  std::optional<wire::AckFrame> ack;
  bool stream_allowed = true;
  std::vector<bool> stop_waiting_forced;
  common::SeededRandom rng{3};
  // Declared after rng because members are initialised in declaration order and the generator is
  // built from it. The fixed seed keeps runs repeatable.
  PacketNumberGenerator numbers{rng};

  PathID ID() const override { return id; }
  int32_t PotentiallyState() const override { return state; }
  // Hands out losses oldest first and removes each one, so a caller that drains the path until it
  // gets nullopt comes to an end.
  std::optional<ackhandler::Packet> DequeuePacketForRetransmission() override {
    if (lost.empty()) return std::nullopt;
    auto p = std::move(lost.front());
    lost.pop_front();
    return p;
  }
  // Gives a frame whether or not it is forced. The force flag of each call is kept instead, so a
  // test can check both how often the pass asked and how.
  std::optional<wire::StopWaitingFrame> GetStopWaitingFrame(bool force) override {
    stop_waiting_forced.push_back(force);
    wire::StopWaitingFrame sw;
    sw.LeastUnacked = 1;
    return sw;
  }
  // The exchange empties ack as it returns it, so one scripted ACK can go into one packet only; a
  // second call gets nullopt.
  std::optional<wire::AckFrame> GetAckFrame() override { return std::exchange(ack, std::nullopt); }
  bool SendingStreamPacketAllowed() override { return stream_allowed; }
  // The view points at this object's own number generator, so the path must stay at its address
  // while the packer uses the view. The session keeps paths behind unique_ptr for that.
  PackerPath PackerView() override { return PackerPath{.id = id, .priority = 64, .numbers = &numbers}; }
  void OnApplicationLimited() override { ++app_limited; }
  uint64_t PacketsSent() const override { return packets_sent; }
  int app_limited = 0;
  // Set by tests alone: sending through the fake session does not raise it.
  uint64_t packets_sent = 0;
};

struct FakeSendingSession final : SendingSession {
  std::map<PathID, std::unique_ptr<FakeSendingPath>> paths;
  std::vector<SendingPath*> order;
  bool handshake_complete = true;
  std::vector<wire::StreamFrame> stream_retrans;
  std::vector<wire::DatagramFlowFrame> datagram_retrans;
  std::vector<PathID> paths_frames;
  std::map<protocol::StreamID, protocol::ByteCount> windows;
  std::vector<std::pair<PathID, PackedPacket>> sent;
  std::vector<wire::WindowUpdateFrame> pending_updates;
  bool peer_blocked = true;

  // Rebuilds order from the map after each insertion, so EnabledPaths runs by ascending ID
  // whatever the order of the calls: adding 5 and then 3 gives 3, 5. The returned reference stays
  // valid when further IDs are added, because only the owning pointer moves into the map. Adding
  // an ID a second time destroys the earlier path and leaves references to it dangling.
  FakeSendingPath& Add(PathID id) {
    auto p = std::make_unique<FakeSendingPath>();
    p->id = id;
    auto& ref = *p;
    paths[id] = std::move(p);
    order.clear();
    for (auto& [i, q] : paths) order.push_back(q.get());
    return ref;
  }
  protocol::ConnectionID ConnectionID() const override { return 7; }
  std::span<SendingPath* const> EnabledPaths() override { return order; }
  bool HandshakeComplete() const override { return handshake_complete; }
  void AddStreamFrameForRetransmission(wire::StreamFrame f) override { stream_retrans.push_back(std::move(f)); }
  void PushDatagramFrame(wire::DatagramFlowFrame f) override { datagram_retrans.push_back(std::move(f)); }
  void SchedulePathsFrame(PathID p) override { paths_frames.push_back(p); }
  // A stream absent from windows yields an error rather than a zero window, which is how a test
  // plays a stream the session does not know.
  common::Result<protocol::ByteCount> GetReceiveWindow(protocol::StreamID s) override {
    const auto it = windows.find(s);
    if (it == windows.end()) return common::Fail("unknown stream");
    return it->second;
  }
  // Looks at stream frames only; datagram frames waiting in datagram_retrans do not count.
  bool HasFramesForRetransmission() const override { return !stream_retrans.empty(); }
  std::optional<wire::ClosePathFrame> PopClosePathFrame() override { return std::nullopt; }
  std::optional<wire::PathsFrame> PopPathsFrame(PathID) override { return std::nullopt; }
  // Succeeds on each call and appends in sending order, so tests can index sent to check which
  // path went first.
  common::Result<void> SendPackedPacket(SendingPath& p, PackedPacket packet) override {
    sent.emplace_back(p.ID(), std::move(packet));
    return {};
  }
  // Returns a copy and leaves pending_updates in place, so asking again gives the same updates.
  std::vector<wire::WindowUpdateFrame> GetWindowUpdateFrames() override { return pending_updates; }
  void ClearPeerBlocked() override { peer_blocked = false; }
};

// Counts the frames whose variant currently holds T. It works both on a sent packet's frames and
// on the packer's queue.
template <typename T>
size_t Count(const std::vector<wire::Frame>& frames) {
  size_t n = 0;
  for (const auto& f : frames) n += std::holds_alternative<T>(f) ? 1 : 0;
  return n;
}

class SendingPassTest : public ::testing::Test {
 protected:
  // The packer keeps its own handshake flag, apart from handshake_complete in the fake session. A
  // test that changes the session's flag leaves this one set.
  SendingPassTest() { packer_.SetHandshakeComplete(true); }
  // Builds a lost packet with the next packet number, starting at 1. The level defaults to
  // forward-secure, so a test names a level only when it wants a handshake packet.
  ackhandler::Packet Lost(std::vector<wire::Frame> frames,
                          protocol::EncryptionLevel level = protocol::EncryptionForwardSecure) {
    ackhandler::Packet p;
    p.PacketNumber = ++pn_;
    p.Frames = std::move(frames);
    p.EncryptionLevel = level;
    return p;
  }
  static wire::WindowUpdateFrame Wuf(protocol::StreamID s, protocol::ByteCount off) {
    wire::WindowUpdateFrame w;
    w.StreamID = s;
    w.ByteOffset = off;
    return w;
  }

  protocol::PacketNumber pn_ = 0;
  FakeSendingSession session_;
  testing::FakeCrypto crypto_;
  NoStreams streams_;
  PacketBufferPool pool_;
  // Built from crypto_, streams_ and pool_, which therefore have to be declared above it;
  // scheduler_ depends on sched_session_ in the same way.
  PacketPacker packer_{7, protocol::PerspectiveClient, protocol::Version512, crypto_, streams_, pool_, false};
  testing::FakeSession sched_session_;
  Scheduler scheduler_ = testing::MakeScheduler(sched_session_, SchPolicy::kLowerRTTFirst);
};

TEST_F(SendingPassTest, LostFramesGoBackByType) {
  auto& p3 = session_.Add(3);
  session_.Add(5);
  // Sets the boundary for stream 5: a lost update to 1000 lies below the window, one to 5000
  // equals it and still counts as current. Stream 77 is left out so that its lookup fails.
  session_.windows = {{5, 5000}};
  wire::StreamFrame s;
  s.StreamID = 5;
  s.Data = {1, 2, 3};
  wire::RstStreamFrame rst;
  rst.StreamID = 9;
  p3.lost.push_back(Lost({s, wire::PathsFrame{}, Wuf(5, 1000), Wuf(5, 5000), Wuf(77, 9000), wire::DatagramFlowFrame{},
                          rst, wire::PingFrame{}}));
  // One call empties the mixed packet into several places: stream and datagram frames go to the
  // session, RST_STREAM and the current window update to the packer's queue. The packet is
  // forward-secure, so handshake stays empty.
  const Retransmission r = GetRetransmission(session_, packer_);
  EXPECT_TRUE(r.pending);
  EXPECT_FALSE(r.handshake.has_value());
  EXPECT_EQ(r.lost_from, &p3);
  ASSERT_EQ(session_.stream_retrans.size(), 1u);
  EXPECT_EQ(session_.datagram_retrans.size(), 1u);
  // A lost PATHS frame is not resent: a fresh one is scheduled for the path.
  EXPECT_EQ(session_.paths_frames, std::vector<PathID>{3});
  EXPECT_EQ(Count<wire::PathsFrame>(packer_.ControlFrames()), 0u);
  // WINDOW_UPDATE 1000 is superseded by the window 5000 and dropped; 5000 is resent; an unknown
  // stream's update is dropped.
  ASSERT_EQ(Count<wire::WindowUpdateFrame>(packer_.ControlFrames()), 1u);
  for (const auto& f : packer_.ControlFrames()) {
    if (auto* w = std::get_if<wire::WindowUpdateFrame>(&f)) {
      EXPECT_EQ(w->ByteOffset, 5000u);
    }
  }
  EXPECT_EQ(Count<wire::RstStreamFrame>(packer_.ControlFrames()), 1u);
  // A lost PING carries nothing to recover, so it is not queued again.
  EXPECT_EQ(Count<wire::PingFrame>(packer_.ControlFrames()), 0u);
}

TEST_F(SendingPassTest, NoPathAboveSixtyTakesNothing) {
  // Each state gets a session of its own, holding one loss that would be resent on a healthy path.
  for (int32_t state : {kPathPotentiallyFailed, kPathHighLossRate, kPathClosing, kPathCandidate}) {
    SCOPED_TRACE(state);
    FakeSendingSession session;
    auto& p = session.Add(1);
    p.state = state;
    p.lost.push_back(Lost({wire::RstStreamFrame{}}));
    const Retransmission r = GetRetransmission(session, packer_);
    EXPECT_FALSE(r.pending);
    // The packet must still be in the path's queue: taking it off and then declining to resend it
    // would lose its frames.
    EXPECT_EQ(p.lost.size(), 1u);
  }
}

TEST_F(SendingPassTest, HandshakePacketGoesAloneBehindAForcedStopWaiting) {
  auto& p0 = session_.Add(0);
  session_.handshake_complete = false;
  wire::StreamFrame crypto;
  crypto.StreamID = 1;
  crypto.Data = {9, 9};
  p0.lost.push_back(Lost({crypto}, protocol::EncryptionUnencrypted));
  // An unencrypted packet lost before the handshake is complete comes back whole in handshake,
  // instead of being split into frames for the session.
  const Retransmission r = GetRetransmission(session_, packer_);
  ASSERT_TRUE(r.handshake.has_value());
  EXPECT_EQ(r.lost_from, &p0);
  auto sent = PthSendPacket(session_, packer_, scheduler_, p0, {Wuf(0, 100)}, r.pending, r.handshake);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_TRUE(*sent);
  ASSERT_EQ(session_.sent.size(), 1u);
  const auto& frames = session_.sent[0].second.frames;
  // Exactly two frames: the window update passed to PthSendPacket does not join the retransmitted
  // handshake packet.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<wire::StopWaitingFrame>(frames[0]));
  EXPECT_TRUE(std::holds_alternative<wire::StreamFrame>(frames[1]));
  EXPECT_EQ(p0.stop_waiting_forced, std::vector<bool>{true});
  // After the handshake the same packet is dropped.
  session_.handshake_complete = true;
  p0.lost.push_back(Lost({crypto}, protocol::EncryptionUnencrypted));
  const Retransmission later = GetRetransmission(session_, packer_);
  // pending is true even though this loss leaves nothing to resend, so it must not be read as a
  // promise that frames were queued.
  EXPECT_TRUE(later.pending);
  EXPECT_FALSE(later.handshake.has_value());
  EXPECT_TRUE(session_.stream_retrans.empty());
}

TEST_F(SendingPassTest, WindowUpdatesGoOutTwiceAndCountTheQuota) {
  auto& p3 = session_.Add(3);
  // The updates passed in do not make a packet by themselves. They are queued again only after a
  // packet has gone out, so with an empty packer this call changes nothing.
  auto sent = PacketSending(session_, packer_, scheduler_, p3, {Wuf(5, 4000)});
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(*sent);  // nothing to pack yet: no quota, no requeue
  EXPECT_EQ(scheduler_.Quota(3), 0u);
  packer_.QueueControlFrame(Wuf(5, 4000), 3);
  sent = PacketSending(session_, packer_, scheduler_, p3, {Wuf(5, 4000)});
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
  // The quota moves from 0 to 1 for the one packet sent; the earlier call that packed nothing
  // added none.
  EXPECT_EQ(scheduler_.Quota(3), 1u);
  ASSERT_EQ(session_.sent.size(), 1u);
  EXPECT_EQ(Count<wire::WindowUpdateFrame>(session_.sent[0].second.frames), 1u);
  // Queued once more after the packet that carried it.
  EXPECT_EQ(Count<wire::WindowUpdateFrame>(packer_.ControlFrames()), 1u);
}

TEST_F(SendingPassTest, AckRemainingPaths) {
  struct Case {
    const char* name;
    bool window_update;
    bool ack_on_0;
    std::vector<PathID> expected;
  } cases[] = {
      {"nothing to give", false, false, {}},
      {"a window update on every ok path but 0", true, false, {3}},
      {"path 0 sends with an ACK", false, true, {0}},
  };
  // Four paths cover the ways to be passed over: 0 and 3 are healthy, 5 may not send a stream
  // packet and 7 is potentially failed. With a window update only 3 remains, since 0 does not send
  // for an update alone; with an ACK waiting, 0 does send.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSendingSession session;
    auto& p0 = session.Add(0);
    session.Add(3);
    session.Add(5).stream_allowed = false;  // may not send a stream packet
    session.Add(7).state = kPathPotentiallyFailed;
    if (c.ack_on_0) {
      wire::AckFrame ack;
      ack.LargestAcked = 4;
      ack.LowestAcked = 1;
      p0.ack = ack;
    }
    if (c.window_update) session.pending_updates = {Wuf(0, 8000)};
    // A packer per case keeps control frames queued by one case out of the next one's packets.
    PacketPacker packer{7, protocol::PerspectiveClient, protocol::Version512, crypto_, streams_, pool_, false};
    packer.SetHandshakeComplete(true);
    ASSERT_TRUE(AckRemainingPaths(session, packer, {}).has_value());
    std::vector<PathID> got;
    for (const auto& [id, packet] : session.sent) got.push_back(id);
    EXPECT_EQ(got, c.expected);
    // The blocked mark is cleared in each case, including the one where no packet goes out.
    EXPECT_FALSE(session.peer_blocked);
  }
}

TEST_F(SendingPassTest, PathWithNothingToSendGivesAcknowledgements) {
  auto& p3 = session_.Add(3);
  wire::AckFrame ack;
  ack.LargestAcked = 2;
  ack.LowestAcked = 1;
  session_.Add(5).ack = ack;
  auto sent = PthSendPacket(session_, packer_, scheduler_, p3, {}, false, std::nullopt);
  ASSERT_TRUE(sent.has_value());
  // The result speaks for the path that was asked to send. Path 3 had nothing, so it is false,
  // although an ACK packet left on path 5 during the same call.
  EXPECT_FALSE(*sent);
  ASSERT_EQ(session_.sent.size(), 1u);
  EXPECT_EQ(session_.sent[0].first, 5);
  EXPECT_EQ(Count<wire::AckFrame>(session_.sent[0].second.frames), 1u);
}

TEST_F(SendingPassTest, RedundantListWindowUpdatesOnlyWithTheFirst) {
  session_.Add(3);
  session_.Add(5);
  session_.Add(7);
  // The selection points at paths of this separate view, while packets leave on the session's
  // paths with the same IDs. Path 7 is healthy in session_, so it is the closing state seen in the
  // view that keeps it silent.
  testing::FakeSession view;
  view.Add(3);
  view.Add(5);
  view.Add(7).state = kPathClosing;  // not sent on
  view.Add(9);                       // gone from the session: skipped
  // The null first member marks a selection by list; a single chosen path would be set there
  // instead.
  const Selection sel{nullptr, {view.order[0], view.order[1], view.order[2], view.order[3]}};
  packer_.QueueControlFrame(Wuf(0, 6000), 3);
  auto sent = SendOnSelection(session_, packer_, scheduler_, sel, {Wuf(0, 6000)}, {});
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_TRUE(*sent);
  ASSERT_EQ(session_.sent.size(), 2u);
  EXPECT_EQ(session_.sent[0].first, 3);
  EXPECT_EQ(session_.sent[1].first, 5);
  // The first packet carried the update and queued it again; the second carried that copy and,
  // without the pass's updates, queued nothing.
  EXPECT_EQ(Count<wire::WindowUpdateFrame>(session_.sent[0].second.frames), 1u);
  EXPECT_EQ(Count<wire::WindowUpdateFrame>(session_.sent[1].second.frames), 1u);
  EXPECT_EQ(Count<wire::WindowUpdateFrame>(packer_.ControlFrames()), 0u);
  EXPECT_EQ(scheduler_.Quota(3), 1u);
  EXPECT_EQ(scheduler_.Quota(5), 1u);
}

// A selection that sends nothing reports false and leaves the paths' controllers alone: no path
// hears it is application-limited, whatever the selection held.
TEST_F(SendingPassTest, NothingToSendLeavesTheControllersAlone) {
  struct Case {
    const char* name;
    bool data;                   // a control frame waits to be packed
    std::vector<PathID> chosen;  // the selection's list (a single path when one entry)
  } cases[] = {
      {"the chosen path packed nothing", false, {3}},
      {"no path of a redundant list packed anything", false, {3, 5}},
      {"a packet went out", true, {3}},
      {"nothing chosen: every path blocked", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSendingSession session;
    session.Add(0);
    session.Add(3);
    session.Add(5);
    testing::FakeSession view;
    for (PathID id : c.chosen) view.Add(id);
    Selection sel;
    // One entry fills the single-path member, any other number fills the list. The empty case thus
    // leaves both unset, which is what a pass with every path blocked hands over.
    if (c.chosen.size() == 1) {
      sel.path = view.order[0];
    } else {
      sel.paths.assign(view.order.begin(), view.order.end());
    }
    PacketPacker packer{7, protocol::PerspectiveClient, protocol::Version512, crypto_, streams_, pool_, false};
    packer.SetHandshakeComplete(true);
    if (c.data) packer.QueueControlFrame(Wuf(0, 6000), 3);
    auto sent = SendOnSelection(session, packer, scheduler_, sel, {}, {});
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    EXPECT_EQ(*sent, c.data);
    // Checks all three paths of the session, so those outside the selection are covered too.
    for (const auto& [id, path] : session.paths) {
      SCOPED_TRACE(int(id));
      EXPECT_EQ(path->app_limited, 0);
    }
  }
}

// At the end of a pass that ran out of data, the paths that sent nothing while a sibling sent are
// application-limited; a path that carried the pass's data, and every path of a pass in which
// nothing was sent at all, hear nothing.
TEST_F(SendingPassTest, PathsLeftWithoutDataBySiblingsAreApplicationLimited) {
  struct Case {
    const char* name;
    std::vector<PathID> sent;     // paths that sent a packet during the pass
    std::vector<PathID> limited;  // paths told they are application-limited
  } cases[] = {
      {"the sibling took the pass's data", {3}, {0, 5}},
      {"both paths sent", {3, 5}, {0}},
      {"nothing was sent", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSendingSession session;
    // The count starts at 10 rather than 0, so a path that sent before this pass cannot be
    // mistaken for one that sent during it.
    for (PathID id : {0, 3, 5}) session.Add(id).packets_sent = 10;
    // Takes the starting counts, so it has to be built before the pass sends anything. In the
    // first case path 3 goes from 10 to 12 while 0 and 5 stay at 10, and those two are told.
    const PassSends pass(session);
    for (PathID id : c.sent) session.paths[id]->packets_sent += 2;
    pass.ReportApplicationLimited(session);
    for (const auto& [id, path] : session.paths) {
      SCOPED_TRACE(int(id));
      const bool told = std::find(c.limited.begin(), c.limited.end(), id) != c.limited.end();
      // Expects exactly one call for a limited path, so a repeated report fails as well.
      EXPECT_EQ(path->app_limited, told ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace rodudo
