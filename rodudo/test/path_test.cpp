/*
 * Exercises Path by itself: the session and health objects around it are fakes, and the clock
 * moves only when a test advances it. The fixture owns the io_context, a real UDP socket on
 * loopback and the connection; a test builds a path on these, calls into it, then reads the path's
 * own state or the counters in the fakes. Where the path's coroutine is spawned, the test has to
 * pump io_ itself, since no other thread runs it. Tables that reuse conn_ and session_ set them
 * again for each case. The free functions for loss rate, clock text and controller choice are
 * checked without the fixture.
 */
#include "rodudo/path.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "rodudo/qerr/errorcodes.h"

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using common::conn::Endpoint;

// Plays the session's part: the plain fields script the answers a test wants, and the counters
// record which calls the path made. An offer is only counted, so nothing further happens to an
// offered path.
class FakeSession final : public PathSession {
 public:
  // Log lines print this value in hexadecimal without a prefix, which is why the expected texts
  // further down contain "CID abcd".
  uint64_t ConnectionID() const override { return 0xabcd; }
  bool Closed() const override { return false; }
  bool HasCryptoSetup() const override { return true; }
  bool HandshakeComplete() const override { return true; }
  common::Duration IdleConnectionStateLifetime() const override { return 30s; }
  common::Duration HandshakeTimeout() const override { return 10s; }
  // The packet argument is ignored, so the outcome depends only on the two fields. A set
  // unpack_error wins over frames; otherwise frames is copied into the result and keeps its
  // content for another call.
  common::Result<UnpackedPacket> Unpack(const PathPacket&) override {
    if (unpack_error) return qerr::Fail(*unpack_error, "unpack");
    return UnpackedPacket{.level = protocol::EncryptionForwardSecure, .frames = frames};
  }
  // Frames are counted and nothing else, so the activity and recording that ReceiveRules observes
  // come from the path and not from frame handling in the session.
  common::Result<void> HandleFrames(Path&, std::vector<wire::Frame>& f) override {
    handled += f.size();
    return {};
  }
  // The comma expression bumps the counter first and then yields true, so the path gets the same
  // answer to each offer.
  bool OfferPathTimer(Path&) override { return ++timer_offers, true; }
  bool OfferCleanPath(Path&) override { return ++clean_offers, true; }
  size_t EnabledPathCount() const override { return enabled; }
  bool GroupHasOtherSelected(const Path&) const override { return group_selected; }
  // Although it returns no frames, the count matters: AckStep takes a call here as the sign that
  // SendAckFrame went on to acknowledge and did not ping or stop early.
  std::vector<wire::Frame> GetWindowUpdateFrames() override {
    ++window_update_asks;
    return {};
  }
  void SetPackerFrames(Path&, std::optional<wire::StopWaitingFrame>, std::optional<wire::AckFrame>,
                       std::vector<wire::Frame>) override {}
  // Adding the bool counts 1 for an ack-only packet and 0 for another one.
  common::Result<bool> PackAndSend(Path&, bool ack_only) override {
    packed_acks += ack_only;
    return true;
  }
  // Keeps the last value passed in; it does not take the minimum with the earlier one.
  void LowerPacingDeadline(common::TimePoint d) override { pacing_deadline = d; }
  void OfferStopPath(Path&) override { ++stop_offers; }
  common::TimePoint pacing_deadline{};
  int stop_offers = 0;
  std::vector<wire::Frame> frames;
  // Empty means that Unpack succeeds.
  std::optional<qerr::ErrorCode> unpack_error;
  size_t handled = 0, enabled = 1;
  bool group_selected = false;
  int timer_offers = 0, clean_offers = 0, window_update_asks = 0, packed_acks = 0;
};

// Counts pings and stop checks and otherwise reports calm. The alarm field is the one switch a
// test can flip to make the path look suspect.
class FakeHealth final : public PathHealth {
 public:
  void SendPing(Path&) override { ++pings; }
  void MaybeStopSendingPackets(Path&) override { ++stop_checks; }
  void ResetLossRateStats(Path&) override {}
  uint64_t ContOkCnt(const Path&) const override { return 0; }
  bool MaybeAlarm(Path&) override { return alarm; }
  bool OnRTO(Path&, common::TimePoint, uint32_t) override { return false; }
  bool alarm = false;
  int pings = 0, stop_checks = 0;
};

// Member order matters here: io_ must exist before socket_, and socket_ and gw_ before conn_.
// Destruction runs the other way, so the connection and the socket are gone before the io_context
// is.
class PathTest : public ::testing::Test {
 protected:
  PathTest() {
    socket_->open(asio::ip::udp::v4());
    // Port 0 lets the system pick a free port, so test processes running side by side do not
    // collide. The socket must be open before it can be bound.
    socket_->bind({asio::ip::address_v4::loopback(), 0});
  }
  std::unique_ptr<Path> MakePath(uint8_t id) {
    return std::make_unique<Path>(io_.get_executor(), PathOptions{.path_id = id, .nic = "eth0"}, conn_, session_,
                                  health_, clock_, random_);
  }
  // The header and data spans point into the fixture's arrays, so a packet must not outlive the
  // fixture. The receive time is read from the manual clock; advance the clock first if the packet
  // has to look newer than the path.
  PathPacket Packet(protocol::PacketNumber pn, Endpoint from) {
    PathPacket p;
    p.header.PacketNumber = pn;
    p.header_bytes = std::span(hdr_);
    p.data = std::span(payload_);
    p.remote = from;
    p.rcv_time = clock_.Now();
    return p;
  }

  asio::io_context io_;
  // Starting at one hour keeps readings away from the zero time point, which IsZero reports as
  // unset.
  common::ManualClock clock_{common::TimePoint(1h)};
  // A fixed seed gives the same random sequence on each run.
  common::SeededRandom random_{7};
  FakeSession session_;
  FakeHealth health_;
  std::shared_ptr<asio::ip::udp::socket> socket_ = std::make_shared<asio::ip::udp::socket>(io_);
  Endpoint gw_{asio::ip::make_address("127.0.0.1"), 4000};
  Endpoint other_{asio::ip::make_address("127.0.0.1"), 4001};
  UdpConn conn_{socket_, {gw_}, gw_};
  std::array<uint8_t, 12> hdr_{};
  std::array<uint8_t, 100> payload_{};
};

// Each row sends one packet numbered 7 to a new path and checks four separate effects: the
// activity time, the history used for acknowledgements, the datagram count and the connection's
// remote address. Only a decryption failure keeps the old remote when the source is new; a packet
// that decrypts but holds bad frames still moves it.
TEST_F(PathTest, ReceiveRules) {
  struct Case {
    const char* name;
    std::vector<wire::Frame> frames;
    std::optional<qerr::ErrorCode> unpack_error;
    // True sends from port 4001 in place of 4000. The address is the same, so a change of port
    // alone counts as a new source.
    bool new_source;
    bool want_ok;
    bool want_activity;
    bool want_recorded;  // tracked for acknowledgement
    uint64_t want_datagram_packets;
    Endpoint want_remote;
  };
  const Endpoint gw{asio::ip::make_address("127.0.0.1"), 4000};
  const Endpoint other{asio::ip::make_address("127.0.0.1"), 4001};
  const Case cases[] = {
      {.name = "PING request: no activity, counted only", .frames = {wire::PingFrame{.Code = 1}},
       .unpack_error = {}, .new_source = false, .want_ok = true, .want_activity = false, .want_recorded = false,
       .want_datagram_packets = 0, .want_remote = gw},
      {.name = "PING reply: activity, counted only", .frames = {wire::PingFrame{.Code = 2}}, .unpack_error = {},
       .new_source = false, .want_ok = true, .want_activity = true, .want_recorded = false,
       .want_datagram_packets = 0, .want_remote = gw},
      {.name = "stream frame: activity, recorded", .frames = {wire::StreamFrame{.StreamID = 5}}, .unpack_error = {},
       .new_source = false, .want_ok = true, .want_activity = true, .want_recorded = true,
       .want_datagram_packets = 0, .want_remote = gw},
      {.name = "datagram without ack: counted as datagram", .frames = {wire::DatagramFlowFrame{.AckPresent = false}},
       .unpack_error = {}, .new_source = false, .want_ok = true, .want_activity = false, .want_recorded = false,
       .want_datagram_packets = 1, .want_remote = gw},
      {.name = "undecryptable from a new source keeps the remote", .frames = {}, .unpack_error = qerr::DecryptionFailure,
       .new_source = true, .want_ok = false, .want_activity = false, .want_recorded = false,
       .want_datagram_packets = 0, .want_remote = gw},
      {.name = "decrypted from a new source switches the remote", .frames = {wire::PingFrame{.Code = 2}},
       .unpack_error = {}, .new_source = true, .want_ok = true, .want_activity = true, .want_recorded = false,
       .want_datagram_packets = 0, .want_remote = other},
      {.name = "other unpack errors still switch the remote", .frames = {}, .unpack_error = qerr::InvalidFrameData,
       .new_source = true, .want_ok = false, .want_activity = false, .want_recorded = false,
       .want_datagram_packets = 0, .want_remote = other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection is shared by the rows, and the row before the last leaves it on port 4001.
    // Without this reset the last row would pass even if the path had not switched the remote.
    conn_.SetCurrentRemoteAddr(gw);
    session_.frames = c.frames;
    session_.unpack_error = c.unpack_error;
    // A new path per row starts with an empty receive history and zero counters, so the checks
    // below see this packet alone.
    auto path = MakePath(1);
    const auto before = path->LastNetworkActivity();
    // The manual clock stands still by itself. Without this step a refreshed activity time could
    // equal the old one and the comparison below would miss it.
    clock_.Advance(10ms);
    auto r = path->HandlePacket(Packet(7, c.new_source ? other : gw));
    EXPECT_EQ(r.has_value(), c.want_ok);
    EXPECT_EQ(path->LastNetworkActivity() != before, c.want_activity);
    const auto stats = path->Received().GetStatistics();
    // LargestObserved becomes 7 only if the packet entered the receive history, so the comparison
    // doubles as a test for "recorded".
    EXPECT_EQ(path->Received().GetDebugStatistics().LargestObserved == 7, c.want_recorded);
    EXPECT_EQ(stats.datagram_packets, c.want_datagram_packets);
    EXPECT_EQ(conn_.RemoteAddr(), c.want_remote);
    if (c.want_ok) {
      EXPECT_EQ(path->LastRcvdPacketNumber(), 7u);
    }
  }
}

// Runs one SendAckFrame call per row and tells the outcomes apart by two counters:
// window_update_asks for acknowledging, pings for probing. For example, path 3 as a candidate
// gives one ping while its group has no other selected path, and neither effect once it has one.
TEST_F(PathTest, AckStep) {
  struct Case {
    const char* name;
    uint8_t id;
    PathState state;
    size_t enabled;
    bool group_selected;
    int want_asks, want_pings;
  };
  const Case cases[] = {
      {"path 0 silent with two paths enabled", 0, PathState::kOk, 2, false, 0, 0},
      {"path 0 alone acknowledges", 0, PathState::kOk, 1, false, 1, 0},
      {"closing does nothing", 3, PathState::kClosing, 2, false, 0, 0},
      {"candidate of a selected group does nothing", 3, PathState::kCandidate, 2, true, 0, 0},
      {"candidate of a free group is pinged", 3, PathState::kCandidate, 2, false, 0, 1},
      {"potentially failed is pinged", 3, PathState::kPotentiallyFailed, 2, false, 0, 1},
      {"ok path acknowledges", 3, PathState::kOk, 2, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes per row start the counters at zero, so the expected numbers are not sums over
    // earlier rows.
    FakeSession s;
    FakeHealth h;
    s.enabled = c.enabled;
    s.group_selected = c.group_selected;
    Path p(io_.get_executor(), PathOptions{.path_id = c.id}, conn_, s, h, clock_, random_);
    // A new path starts as a candidate, so the state under test has to be set explicitly.
    p.SetState(c.state);
    p.SendAckFrame();
    EXPECT_EQ(s.window_update_asks, c.want_asks);
    EXPECT_EQ(h.pings, c.want_pings);
  }
}

// The path task is a handler of its timer: a firing goes to the session's timer queue; closing
// drains the send queue, marks the path closed and hands it to the clean-up queue.
TEST_F(PathTest, TaskHandsTimerFiringsToTheSessionAndEndsOnClose) {
  auto p = MakePath(3);
  p->SetState(PathState::kOk);
  // Run does not execute yet. It starts when io_ is pumped below, because this thread is not
  // inside the io_context.
  asio::co_spawn(io_, p->Run(), asio::detached);
  // The timer waits in real time, so the loop has to wait too. One round runs at most one handler
  // or gives up after 50 ms, which limits the wait to about 5 s if the timer does not fire.
  for (int i = 0; i < 100 && session_.timer_offers == 0; ++i) io_.run_one_for(50ms);
  EXPECT_GE(session_.timer_offers, 1);
  EXPECT_GE(p->TimerCount(), 1u);
  EXPECT_FALSE(common::IsZero(p->Timer().Last()));
  EXPECT_TRUE(p->RequestClose());
  // A second request reports false, and the clean-up count of 1 below shows that it does not queue
  // the path twice.
  EXPECT_FALSE(p->RequestClose());
  bool closed = false;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    co_await p->WaitClosed();
    closed = true;
  }, asio::detached);
  for (int i = 0; i < 100 && !closed; ++i) io_.run_one_for(50ms);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(p->Open());
  EXPECT_EQ(session_.clean_offers, 1);
  EXPECT_TRUE(p->HandlePacket(Packet(9, gw_))) << "a closed path drops packets without error";
  // Packet 9 was accepted without error but not processed: the last received number is still 0.
  EXPECT_EQ(p->LastRcvdPacketNumber(), 0u);
}

// A sent packet re-arms the path timer for the new clock reading; one sent while an expiry waits
// to be taken leaves that expiry in place, so it still reaches the session.
TEST_F(PathTest, SentPacketReArmsTheTimerAndKeepsAWaitingExpiry) {
  auto p = MakePath(3);
  p->SetState(PathState::kOk);
  asio::co_spawn(io_, p->Run(), asio::detached);
  // Runs what is ready without waiting, so the task gets as far as arming its timer and no
  // further.
  io_.poll();
  utils::Timer& timer = p->Timer().Underlying();
  ASSERT_FALSE(common::IsZero(timer.Deadline()));
  // Moves the clock far enough that a deadline left over from the first arming cannot match the
  // expected one.
  clock_.Advance(1s);
  p->SignalSentPacket();
  io_.poll();
  EXPECT_EQ(timer.Deadline(), clock_.Now() + PathTimer::kMaxWait) << "re-armed from the new clock reading";
  // Let the timer fire, stopping before the task takes the expiry.
  for (int i = 0; i < 100 && !timer.Expired(); ++i) io_.run_one_for(50ms);
  ASSERT_TRUE(timer.Expired());
  // The loop has to stop after the timer's own handler and before the task resumes. If the task
  // had already taken the expiry, the rest of the test would prove nothing.
  ASSERT_EQ(session_.timer_offers, 0);
  clock_.Advance(1s);
  p->SignalSentPacket();
  io_.poll();
  EXPECT_EQ(timer.DrainCounter(), 0u) << "the waiting expiry was discarded";
  EXPECT_EQ(session_.timer_offers, 1);
  EXPECT_FALSE(timer.Expired());
  EXPECT_EQ(timer.Deadline(), clock_.Now() + PathTimer::kMaxWait) << "re-armed by the task after the expiry";
  EXPECT_TRUE(p->RequestClose());
  // Pumps until the task has offered the path for clean-up, so that it works through the close
  // while p is still alive.
  for (int i = 0; i < 100 && session_.clean_offers == 0; ++i) io_.run_one_for(50ms);
}

// Checks the sending tests in three situations: an open path, a full send queue and a raised
// alarm. Pacing is disabled to keep the pacer out of the answers.
TEST_F(PathTest, SendingChecks) {
  auto p = PathOptions{.path_id = 3, .disable_pacing = true};
  Path path(io_.get_executor(), p, conn_, session_, health_, clock_, random_);
  path.SetState(PathState::kOk);
  EXPECT_TRUE(path.SendingDatagramFlowAllowed());
  EXPECT_TRUE(path.SendingStreamPacketAllowed());
  EXPECT_TRUE(path.RedSendingAllowed());
  path.SetState(PathState::kPotentiallyFailed);
  EXPECT_FALSE(path.RedSendingAllowed()) << "60 and below never take redundant copies";
  // A full send queue refuses every check and counts the refusals of the last two.
  PacketBufferPool pool;
  for (size_t i = 0; i < SendQueue::kCapacity; ++i)
    path.Queue().Send(std::make_unique<PacketBuffer>(pool, pool.Get()));
  EXPECT_FALSE(path.SendingAllowed());
  EXPECT_FALSE(path.SendQueueAvailable());
  EXPECT_FALSE(path.SendingDatagramFlowAllowed());
  EXPECT_FALSE(path.SendingStreamPacketAllowed());
  // Four checks were refused, but only the datagram and stream checks count a refusal, hence 2.
  EXPECT_EQ(path.Disallowed(), 2u);
  // The alarm test offers the path for stopping only when another path is usable.
  health_.alarm = true;
  EXPECT_FALSE(path.InternalSendingAllowed(true, 2));
  EXPECT_EQ(session_.stop_offers, 1);
  // With one usable path the alarm is disregarded and the offer count stays at 1. The send queue
  // is still full, so this result also shows that the check does not consult the queue.
  EXPECT_TRUE(path.InternalSendingAllowed(true, 1));
  EXPECT_EQ(session_.stop_offers, 1);
  bool closed = false;
  // The queued buffers come from pool, which is declared after path and is destroyed before it.
  // Closing the queue here deals with them while both still exist.
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { co_await path.Queue().Close(); closed = true; }, asio::detached);
  // Run was not spawned for this path, so io_ runs out of work and returns once the close has
  // finished.
  io_.run();
  EXPECT_TRUE(closed);
}

// The rate is the second argument over the first, so (4, 1) gives 0.25. Equal arguments are an
// exception and give 0.0, not 1.0.
TEST(PathFunctionsTest, LossRateAndClockTime) {
  EXPECT_EQ(CalcLossRate(3, 3), 0.0);
  EXPECT_EQ(CalcLossRate(4, 1), 0.25);
  EXPECT_EQ(CalcLossRate(100, 0), 0.0);
  common::ManualClock clock;
  EXPECT_EQ(FormatClockTime(common::TimePoint{}, clock), "00:00:00.000");
  EXPECT_EQ(FormatClockTime(clock.Now(), clock).size(), 12u);
}

TEST(PathFunctionsTest, ControllerChoiceAndLogLines) {
  struct Case {
    const char* name;
    std::string configured;
    // nullopt stands for an unset variable and "" for one set to nothing; both leave the
    // configured name in force.
    std::optional<std::string> env;
    std::string want_name;
    // The flag is true if either source says olia. With "olia" configured and "bbr" in the
    // environment the name becomes bbr, yet the flag stays true.
    bool want_olia;
    std::string want_log;
  };
  const Case cases[] = {
      {"default", "", std::nullopt, "", false, "CID ab PathID 1 use default(bbr) congestion control, outerGain:1.50"},
      {"none", "none", std::nullopt, "none", false, "CID ab PathID 1 disable congestion control, outerGain:1.50"},
      {"named", "cubic", std::nullopt, "cubic", false, "CID ab PathID 1 use cubic congestion control, outerGain:1.50"},
      {"environment wins", "cubic", "bbr2", "bbr2", false,
       "CID ab PathID 1 use bbr2 congestion control, outerGain:1.50"},
      {"empty environment ignored", "cubic", "", "cubic", false,
       "CID ab PathID 1 use cubic congestion control, outerGain:1.50"},
      {"configured olia stays olia", "olia", "bbr", "bbr", true,
       "CID ab PathID 1 use bbr congestion control, outerGain:1.50"},
      {"olia from the environment", "", "olia", "olia", true,
       "CID ab PathID 1 use olia congestion control, outerGain:1.50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ChooseController(0xab, PathOptions{.path_id = 1, .congestion_control = c.configured,
                                                  .env_congestion_control = c.env, .outer_gain = 1.5});
    EXPECT_EQ(got.name, c.want_name);
    EXPECT_EQ(got.olia, c.want_olia);
    EXPECT_EQ(got.log, c.want_log);
  }
}

// A configured value wins over the negotiated one unless it is zero, which counts as not
// configured. So 0 ms gives way to 250 ms, while 3 s beats 10 s.
TEST_F(PathTest, SetupTakesConfiguredOverNegotiatedSettings) {
  PathOptions o{.path_id = 1};
  o.config_min_delay_until_lost = 0ms;
  o.negotiated_min_delay_until_lost = 250ms;
  o.config_max_delay_until_failed = 3s;
  o.negotiated_max_delay_until_failed = 10s;
  o.negotiated_time_reordering_fraction = 0.125;
  o.disable_pacing = o.config_disable_pacing = true;
  Path p(io_.get_executor(), o, conn_, session_, health_, clock_, random_);
  EXPECT_EQ(p.RttStats().MinDelayUntilLost(), 250ms);
  EXPECT_EQ(p.RttStats().MaxDelayUntilFailed(), 3s);
  EXPECT_EQ(p.RttStats().TimeReorderingFraction(), 0.125);
  // Before a first sample both RTT figures read 60 s, so they must not be taken for measurements.
  EXPECT_EQ(p.RttStats().LatestRecordRTT(), 60s);
  EXPECT_EQ(p.RttStats().CongestionMinRTT(), 60s);
  EXPECT_EQ(p.SettingsLog(),
            "CID abcd PathID 1 maxDelayUntilFailed:3s minDelayUntilLost:250ms timeReorderingFraction:0.125 "
            "disableReinject:false disablePacing:true (config:true, handshake:false)");
  EXPECT_EQ(p.State(), PathState::kCandidate);
  EXPECT_FALSE(p.GetClosePathFrame()) << "nothing received yet";
}

TEST_F(PathTest, ReportLineOfANewPath) {
  auto p = MakePath(1);
  const std::string line = p->DumpPathInfo("RTO", "potentiallyFailed", true);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(line.rfind("***WARNING***: CID abcd PathID 1 ifName:eth0 CheckLatestRTT:false Redundant:false (", 0), 0u)
      << line;
  EXPECT_NE(line.find("RTO potentiallyFailed; history 0"), std::string::npos) << line;
  EXPECT_NE(line.find("LastTimer 00:00:00.000 "), std::string::npos) << line;
  // With nothing sent the rate prints as zero, not as the result of dividing 0 by 0.
  EXPECT_NE(line.find("lossRate:0.0000(0/0)"), std::string::npos) << line;
}

}  // namespace
}  // namespace rodudo
