/*
 * Drives a datagram flow and the map of flows without a network. A fake session supplies the
 * clock, settings, live paths and send queue; a write puts frames in that queue, and the tests
 * take them out to check them or hand them to a second flow, which joins the fragments for a read.
 * Coroutine reads run on an io_context, either to their end or polled until they block. Time comes
 * from two places: frame ages and jitter delays use the fake clocks, which move when a test sets
 * them, while read and write deadlines are set from real monotonic time.
 */
#include "rodudo/datagram_flow.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <numeric>
#include <random>
#include <set>

#include "common/async/test/run.h"
#include "rodudo/datagram_flows_map.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using common::async::testing::RunCo;

// A session as the flows see it: a manual clock, a send queue, a set of live paths.
class FakeSession final : public DatagramSessionView {
 public:
  // The callback captures this, so the session must stay where it was built while its queue is in
  // use.
  explicit FakeSession(asio::io_context& io, size_t queue_capacity = 8192)
      : io_(io), queue_([this] { ++wakeups; }, queue_capacity) {}
  common::TimePoint Now() const override { return now; }
  int64_t WallNowNanos() const override { return wall_ns; }
  protocol::ConnectionID ConnectionID() const override { return 0xabc; }
  bool HasPath(protocol::PathID id) const override { return paths.contains(id); }
  DatagramFlowQueue& DatagramQueue() override { return queue_; }
  const DatagramFlowSettings& DatagramSettings() const override { return settings; }
  SizeClassPool& MessagePool() override { return pool_; }
  asio::any_io_executor Executor() const override { return io_.get_executor(); }

  // Frames the flows queued, in order.
  std::vector<DatagramFlowFrame> Drain() {
    std::vector<DatagramFlowFrame> out;
    while (auto f = queue_.Get()) out.push_back(std::move(*f));
    return out;
  }

  common::TimePoint now = common::TimePoint(1000s);
  int64_t wall_ns = 1'700'000'000'000'000'000;
  std::set<protocol::PathID> paths;
  DatagramFlowSettings settings;
  int wakeups = 0;

 private:
  asio::io_context& io_;
  DatagramFlowQueue queue_;
  SizeClassPool pool_;
};

// The pattern depends on the length, so a message's size is enough to rebuild it after a read:
// byte 0 of a 5-byte message is 5 and byte 1 is 36. The values repeat after 256 bytes, so swapped
// 1300-byte fragments show up as a mismatch.
std::vector<uint8_t> Message(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + n);
  return v;
}

TEST(DatagramFlowTest, MessagesAreCutIntoFragmentsOf1300Bytes) {
  struct Case {
    size_t size;
    std::vector<std::pair<uint64_t, bool>> fragments;  // offset, FragPresent
  };
  // The sizes sit around the cut: 1300 still fits one frame, 1301 leaves one byte for a second,
  // and 3000 gives 1300, 1300 and 400 bytes. An exact multiple such as 2600 gets no empty tail;
  // its second full fragment is the last and clears FragPresent.
  const Case cases[] = {
      {1, {{0, false}}},
      {1300, {{0, false}}},
      {1301, {{0, true}, {1300, false}}},
      {2600, {{0, true}, {1300, false}}},
      {3000, {{0, true}, {1300, true}, {2600, false}}},
  };
  asio::io_context io;
  FakeSession s(io);
  DatagramFlow flow(s, 1);
  uint32_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_EQ(*flow.Write(Message(c.size)), c.size);
    // The number counts messages, not frames, so the fragments of one message share it; the peer
    // joins them by it.
    ++seq;
    auto frames = s.Drain();
    ASSERT_EQ(frames.size(), c.fragments.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].FragOffset, c.fragments[i].first);
      EXPECT_EQ(frames[i].FragPresent, c.fragments[i].second);
      EXPECT_EQ(frames[i].SeqNum, seq);
      EXPECT_TRUE(frames[i].DataLenPresent);
      EXPECT_TRUE(frames[i].AckPresent);
    }
  }
  EXPECT_EQ(*flow.Write({}), 0u);  // sends nothing, takes no number
  EXPECT_TRUE(s.Drain().empty());
  ASSERT_TRUE(flow.Write(Message(5)).has_value());
  EXPECT_EQ(s.Drain()[0].SeqNum, seq + 1);
}

TEST(DatagramFlowTest, RedundantSessionsAskForNoAcks) {
  asio::io_context io;
  FakeSession s(io);
  s.settings.redundant = true;
  DatagramFlow flow(s, 1);
  ASSERT_TRUE(flow.Write(Message(10)).has_value());
  EXPECT_FALSE(s.Drain()[0].AckPresent);
}

TEST(DatagramFlowTest, AFullQueueTakesNoFragmentAndSaysSo) {
  asio::io_context io;
  FakeSession s(io, 2);
  DatagramFlow flow(s, 1);
  auto r = flow.Write(Message(3000));  // three fragments, room for two
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "datagram dropped");
  EXPECT_TRUE(r.error().Is(common::ErrorKind::kTimeout));  // temporary
  EXPECT_EQ(flow.GetCounters().writeReqDrop, 1u);
  // The two fragments that would have fit are not left behind; a peer could never complete the
  // message from them.
  EXPECT_TRUE(s.Drain().empty());
  EXPECT_TRUE(flow.Write(Message(2600)).has_value());  // still usable
  EXPECT_EQ(s.Drain().size(), 2u);
}

// A frame whose turn comes after it waited longer than the queue's largest age (counted from its
// flow's write, also when it comes back to be sent again) is dropped and counted; the end of a
// flow always goes, and frames of unknown age or a queue without a bound are never dropped.
TEST(DatagramFlowTest, FramesPastTheLargestAgeAreDroppedAndCounted) {
  const common::TimePoint now(1000s);
  auto frame = [&](common::Duration age, bool data = true) {
    DatagramFlowFrame f;
    f.FlowID = 1;
    f.DataLenPresent = data;
    f.Data = data ? Message(10) : std::vector<uint8_t>{};
    f.QueuedAt = now - age;
    return f;
  };
  struct Case {
    const char* name;
    common::Duration max_age;
    DatagramFlowFrame f;
    bool again;  // queued as a frame to send again
    bool taken;
  } cases[] = {
      {"fresh", 230ms, frame(100ms), false, true},
      {"exactly at the bound", 230ms, frame(230ms), false, true},
      {"past the bound", 230ms, frame(231ms), false, false},
      {"sent again past the bound", 230ms, frame(2s), true, false},
      {"sent again in time", 230ms, frame(50ms), true, true},
      {"end of the flow", 230ms, frame(5s, false), false, true},
      {"age unknown", 230ms, [] {
         DatagramFlowFrame f;
         f.DataLenPresent = true;
         return f;
       }(), false, true},
      {"no bound", 0ms, frame(5s), false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramFlowQueue q(nullptr);
    q.SetMaxAge(c.max_age);
    if (c.again) {
      q.PushDatagramFrame(c.f);
    } else {
      std::span<DatagramFlowFrame> one(&c.f, 1);
      ASSERT_TRUE(q.AddAll(one));
    }
    const auto got = q.Take(now);
    EXPECT_EQ(got.has_value(), c.taken);
    EXPECT_EQ(q.GetTotals().age_drops, c.taken ? 0u : 1u);
    // A frame past its age is removed, not just skipped, so the queue is empty whether or not Take
    // returned it.
    EXPECT_FALSE(q.Available());
  }
  // Old frames at the head go; the first fresh one behind them is taken.
  DatagramFlowQueue q(nullptr);
  // With the bound at 230 ms, the ages 1 s and 300 ms are too old and 10 ms is not, so one Take
  // discards two frames and returns the third.
  q.SetMaxAge(230ms);
  std::vector<DatagramFlowFrame> frames = {frame(1s), frame(300ms), frame(10ms)};
  frames[2].SeqNum = 3;
  ASSERT_TRUE(q.AddAll(frames));
  const auto got = q.Take(now);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->SeqNum, 3u);
  EXPECT_EQ(q.GetTotals().age_drops, 2u);
}

// The session's totals: a message that finds the queue full is counted once, whatever its
// fragments; frames queued again are counted as such.
TEST(DatagramFlowTest, TheQueueCountsWhereItsDatagramsWent) {
  asio::io_context io;
  FakeSession s(io, 2);
  DatagramFlow flow(s, 1);
  EXPECT_FALSE(flow.Write(Message(3000)).has_value());
  EXPECT_TRUE(flow.Write(Message(10)).has_value());
  EXPECT_EQ(s.DatagramQueue().GetTotals().write_drops, 1u);
  auto f = s.DatagramQueue().Take(s.now);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->QueuedAt, s.now) << "a frame carries its write time";
  s.DatagramQueue().PushDatagramFrame(*f);
  EXPECT_EQ(s.DatagramQueue().GetTotals().resent, 1u);
}

TEST(DatagramFlowTest, WriteRefusals) {
  asio::io_context io;
  FakeSession s(io);
  DatagramFlow flow(s, 1);
  // 66300 is 51 full fragments of 1300 bytes, the largest message a flow accepts; one byte more is
  // refused before anything is queued.
  auto big = flow.Write(Message(66301));
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(s.Drain().empty());
  EXPECT_TRUE(flow.Write(Message(66300)).has_value());
  // Deadlines are taken from the real clock, not from the session's now, so one a millisecond in
  // the past has expired at the time of the write.
  flow.SetWriteDeadline(common::MonoTime::now() - 1ms);
  auto late = flow.Write(Message(1));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "deadline exceeded");
  // An empty time lifts the deadline. Left in place, it could hide the closed state behind another
  // deadline error.
  flow.SetWriteDeadline({});
  flow.Close();
  auto closed = flow.Write(Message(1));
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(common::ErrorKind::kEndOfInput));
}

// Two flows connected through the fake sessions' queues, fragments reordered and duplicated on
// the way: every message is read back whole and equal.
TEST(DatagramFlowTest, MessagesSurviveReorderingAndDuplication) {
  asio::io_context io;
  FakeSession a(io), b(io);
  auto tx = std::make_shared<DatagramFlow>(a, 1);
  auto rx = std::make_shared<DatagramFlow>(b, 1);
  const std::vector<size_t> sizes = {1, 1301, 66300, 2600, 5};
  for (size_t n : sizes) ASSERT_TRUE(tx->Write(Message(n)).has_value());
  auto frames = a.Drain();
  std::mt19937 rng(42);
  std::vector<DatagramFlowFrame> wire = frames;
  // Five messages make 1 + 2 + 51 + 2 + 1 = 57 frames. The first ten are copied: the single frame
  // of the first message, both of the second and seven of the third, which gives 67 frames to
  // deliver.
  wire.insert(wire.end(), frames.begin(), frames.begin() + 10);  // duplicates
  std::shuffle(wire.begin(), wire.end(), rng);
  // Repeated frames are accepted without an error, even those for a message that is already whole;
  // they show up in rcvDupFrames instead.
  for (auto& f : wire) ASSERT_TRUE(rx->AddDatagramFlowFrame(f, b.now, 0).has_value());
  std::multiset<size_t> got;
  std::vector<uint8_t> buf(70000);
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto r = RunCo(io, rx->ReadMessage(buf));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The shuffle decides which message is complete first, so the expected bytes are rebuilt from
    // the length just read and the lengths are compared as a multiset.
    const auto want = Message(*r);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << *r;
    got.insert(*r);
  }
  EXPECT_EQ(got, std::multiset<size_t>(sizes.begin(), sizes.end()));
  EXPECT_EQ(rx->GetCounters().rcvReasmOKs, sizes.size());
  EXPECT_GT(rx->GetCounters().rcvDupFrames, 0u);
}

TEST(DatagramFlowTest, ReadEnds) {
  asio::io_context io;
  FakeSession s(io);
  auto flow = std::make_shared<DatagramFlow>(s, 2);
  std::vector<uint8_t> small(10), buf(100);

  // A message longer than the buffer stays for a larger one.
  DatagramFlowFrame m;
  m.FlowID = 2;
  m.SeqNum = 1;
  m.DataLenPresent = true;
  m.Data = Message(50);
  ASSERT_TRUE(flow->AddDatagramFlowFrame(m, s.now, 0).has_value());
  // The failed read must not consume the message: the next read, with 100 bytes of room, still
  // gets its 50.
  auto short_read = RunCo(io, flow->ReadMessage(small));
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().message(), "short buffer");
  EXPECT_EQ(*RunCo(io, flow->ReadMessage(buf)), 50u);

  // Nothing queued and a past deadline.
  flow->SetReadDeadline(common::MonoTime::now() - 1ms);
  auto timeout = RunCo(io, flow->ReadMessage(buf));
  ASSERT_FALSE(timeout.has_value());
  EXPECT_EQ(timeout.error().message(), "deadline exceeded");
  flow->SetReadDeadline({});

  // The peer's end of the flow: end of stream now and later.
  DatagramFlowFrame end;
  end.FlowID = 2;
  end.SeqNum = 2;
  ASSERT_TRUE(flow->AddDatagramFlowFrame(end, s.now, 0).has_value());
  for (int i = 0; i < 2; ++i) {
    auto eof = RunCo(io, flow->ReadMessage(buf));
    ASSERT_FALSE(eof.has_value());
    EXPECT_TRUE(eof.error().Is(common::ErrorKind::kEndOfInput));
  }
}

TEST(DatagramFlowTest, ABlockedReadWakesOnAMessageAndOnCancel) {
  asio::io_context io;
  FakeSession s(io);
  auto flow = std::make_shared<DatagramFlow>(s, 2);
  std::vector<uint8_t> buf(100);
  std::vector<common::Result<size_t>> results;
  // The coroutine refers to the locals of the test, so it has to finish before the test returns;
  // cancelling the second read and running io to the end does that.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    results.push_back(co_await flow->ReadMessage(buf));
    results.push_back(co_await flow->ReadMessage(buf));
  }, asio::detached);
  io.poll();
  EXPECT_TRUE(results.empty());
  DatagramFlowFrame m;
  m.SeqNum = 1;
  m.DataLenPresent = true;
  m.Data = Message(7);
  ASSERT_TRUE(flow->AddDatagramFlowFrame(m, s.now, 0).has_value());
  io.poll();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(*results[0], 7u);
  flow->Cancel(common::Error("session closed"));
  io.run();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].error().message(), "session closed");
}

TEST(DatagramFlowTest, EnhancedMessagesLeaveInOrderAtTheirReleaseTime) {
  asio::io_context io;
  FakeSession s(io);
  s.settings.enhanced = true;
  auto flow = std::make_shared<DatagramFlow>(s, 2);
  for (uint32_t seq : {7u, 5u, 6u}) {
    DatagramFlowFrame m;
    m.SeqNum = seq;
    m.DataLenPresent = true;
    m.EnhancementPresent = true;
    // The length equals the sequence number, because a read returns the length and not the number.
    m.Data = std::vector<uint8_t>(seq, uint8_t(seq));
    ASSERT_TRUE(flow->AddDatagramFlowFrame(m, s.now, 3).has_value());  // released 3 ms on
  }
  std::vector<uint8_t> buf(100);
  std::vector<size_t> order;
  for (int i = 0; i < 3; ++i) order.push_back(*RunCo(io, flow->ReadMessage(buf)));
  EXPECT_EQ(order, (std::vector<size_t>{5, 6, 7}));
}

TEST(DatagramFlowTest, PathStatisticsRollOverAndForgetGonePaths) {
  asio::io_context io;
  FakeSession s(io);
  s.settings.path_stats = true;
  s.paths = {1, 3};
  DatagramFlow flow(s, 1);
  flow.UpdatePathStats(1, 100, 0);
  flow.UpdatePathStats(3, 0, 50);
  flow.UpdatePathStats(1, 20, 5);
  auto first = flow.GetPathStats();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].TotalRxBytes, 120u);
  EXPECT_EQ(first[1].TotalTxBytes, 5u);
  EXPECT_EQ(first[1].LastTotalRxBytes, 0u);
  s.paths = {1};  // path 3 is gone and idle since the last collection
  // Collecting has a side effect: the totals just reported become the Last values of the next
  // collection, so 120 appears there. Path 3 is dropped because it is no longer live and moved no
  // bytes in between.
  auto second = flow.GetPathStats();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[1].LastTotalRxBytes, 120u);
  EXPECT_FALSE(second.contains(3));
}

TEST(DatagramFlowTest, FinishedAfterCloseOrIdleAfterWriting) {
  asio::io_context io;
  FakeSession s(io);
  DatagramFlow open(s, 1);
  EXPECT_FALSE(open.Finished());
  // Close itself queues the end-of-flow frame. It takes the next number, 1 here as nothing was
  // written, and asks for no ack.
  open.Close();
  EXPECT_TRUE(open.Finished());
  auto frames = s.Drain();
  ASSERT_EQ(frames.size(), 1u);  // the end-of-flow frame
  EXPECT_FALSE(frames[0].DataLenPresent);
  EXPECT_FALSE(frames[0].AckPresent);
  EXPECT_EQ(frames[0].SeqNum, 1u);
}

// ---- the map ----

class FlowsMapTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  FakeSession s_{io_};
};

TEST_F(FlowsMapTest, APeerFrameOpensEveryLowerFlowAndAcceptTakesThemInOrder) {
  DatagramFlowsMap m(s_);
  // The peer's flows have even numbers and ours odd ones. A frame for 6 may overtake those for 2
  // and 4, so they are opened with it and the map holds three.
  auto f = m.GetOrOpenDatagramFlow(6);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->FlowID(), 6u);
  EXPECT_EQ(m.Size(), 3u);
  for (uint32_t want : {2u, 4u, 6u}) {
    auto a = RunCo(io_, m.AcceptDatagramFlow());
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)->FlowID(), want);
  }
  EXPECT_EQ((*m.OpenDatagramFlow())->FlowID(), 1u);
  EXPECT_EQ((*m.OpenDatagramFlow())->FlowID(), 3u);
}

TEST_F(FlowsMapTest, ClosedAndForeignIDs) {
  DatagramFlowsMap m(s_);
  auto one = m.OpenDatagramFlow();
  ASSERT_TRUE(m.RemoveDatagramFlow(1).has_value());
  auto again = m.GetOrOpenDatagramFlow(1);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, nullptr);  // closed already: ignored
  // Odd numbers are ours to open and 7 has not been opened, so a frame for it is an error, unlike
  // one for a flow that has come and gone.
  auto seven = m.GetOrOpenDatagramFlow(7);
  ASSERT_FALSE(seven.has_value());
  EXPECT_EQ(seven.error().code(), 15u);
  EXPECT_NE(seven.error().message().find("attempted to open datagram flow 7 from server-side"), std::string::npos);
  EXPECT_EQ(m.RemoveDatagramFlow(1).error().message(), "attempted to remove non-existing datagram flow: 1");
}

TEST_F(FlowsMapTest, APeerFlowFarAheadOpensNothing) {
  DatagramFlowsMap m(s_);
  // 16,777,214 is an even number, so it is the peer's to use, but opening it would mean making
  // 8,388,607 flows. The limit is checked before the first is made, so the size stays 0.
  auto far = m.GetOrOpenDatagramFlow(0xFFFFFE);
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().code(), static_cast<uint32_t>(qerr::TooManyOpenStreams));
  EXPECT_EQ(m.Size(), 0u);
  s_.settings.max_peer_flows = 3;
  EXPECT_TRUE(m.GetOrOpenDatagramFlow(6).has_value());
  EXPECT_FALSE(m.GetOrOpenDatagramFlow(8).has_value());
}

TEST_F(FlowsMapTest, CloseWithErrorCancelsFlowsAndEndsAccepts) {
  DatagramFlowsMap m(s_);
  auto mine = *m.OpenDatagramFlow();
  std::optional<common::Error> accept_err;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    auto r = co_await m.AcceptDatagramFlow();
    if (!r) accept_err = r.error();
  }, asio::detached);
  // Lets the accept block first, so that CloseWithError has a waiting caller to wake.
  io_.poll();
  m.CloseWithError(common::Error("gone"));
  io_.run();
  ASSERT_TRUE(accept_err);
  EXPECT_EQ(accept_err->message(), "gone");
  EXPECT_EQ(m.OpenDatagramFlow().error().message(), "gone");
  EXPECT_EQ(mine->Write(Message(1)).error().message(), "gone");
}

TEST_F(FlowsMapTest, CalcDelay) {
  s_.settings.jitter_delay_ms = 20;  // X = 230 with the default 460 ms threshold
  DatagramFlowsMap m(s_);
  const uint32_t now_ms = static_cast<uint32_t>(s_.wall_ns / 1'000'000);
  EXPECT_EQ(m.CalcDelay(1, 0).delay_ms, 0u);
  EXPECT_TRUE(common::IsZero(m.CalcDelay(1, 0).base));
  EXPECT_EQ(m.CalcDelay(1, now_ms - 50).delay_ms, 0u);  // one active path: no smoothing
  EXPECT_FLOAT_EQ(m.SmoothedDelay(1), 50);
  // Path 3 is now the slowest, so its 80 ms sets the target for both paths: 80 + 20 = 100 ms in
  // total, of which a frame here has already spent 80.
  EXPECT_EQ(m.CalcDelay(3, now_ms - 80).delay_ms, 20u);  // two paths active: 80 + 20 - 80
  EXPECT_FLOAT_EQ(m.SmoothedDelay(3), 80);
  EXPECT_EQ(m.HighestSmoothedDelayPath(), 3);
  EXPECT_EQ(m.CalcDelay(1, now_ms - 50).delay_ms, 50u);  // min(80, 280) + 20 - 50
  EXPECT_EQ(m.CalcDelay(3, now_ms - 80).delay_ms, 20u);

  // A jump of 300 ms above the smoothed 50 counts as 280, with B = 0.025.
  DatagramFlowsMap j(s_);
  (void)j.CalcDelay(1, now_ms - 50);
  (void)j.CalcDelay(1, now_ms - 350);
  // The sample is 350 but the limit is 50 + 230 = 280, so the result is 48.75 + 7 = 55.75 ms; one
  // late frame moves the average only a little.
  EXPECT_FLOAT_EQ(j.SmoothedDelay(1), 0.975f * 50 + 0.025f * 280);
}

TEST_F(FlowsMapTest, CalcDelayAcrossTheWrapOfThe32BitClock) {
  DatagramFlowsMap m(s_);
  s_.settings.single_path_smoothing = true;
  // Our clock just wrapped past 2^32 ms; the stamp was taken 40 ms earlier, before the wrap.
  s_.wall_ns = (int64_t{1} << 32) * 1'000'000 + 10'000'000;
  (void)m.CalcDelay(1, 0xFFFFFFFFu - 29);
  // Cut to 32 bits the clock reads 10 and the stamp is 2^32 - 30, so the difference has to be
  // taken modulo 2^32: 10 + 30 = 40 ms.
  EXPECT_FLOAT_EQ(m.SmoothedDelay(1), 40);
}

TEST_F(FlowsMapTest, CalcDelayTargetIsCappedAndNeverNegative) {
  // Needed because with one active path the delay is otherwise 0, and the cap would not be seen.
  s_.settings.single_path_smoothing = true;
  s_.settings.jitter_delay_ms = 500;
  DatagramFlowsMap m(s_);
  const uint32_t now_ms = static_cast<uint32_t>(s_.wall_ns / 1'000'000);
  // 10 + 500 - 10 would hold the frame for 500 ms; the cap brings it down to 230.
  EXPECT_EQ(m.CalcDelay(1, now_ms - 10).delay_ms, 230u);
  s_.settings.jitter_delay_ms = 0;
  DatagramFlowsMap n(s_);
  (void)n.CalcDelay(1, now_ms - 10);
  // The smoothed value becomes 0.975 * 10 + 0.025 * 200 = 14.75 ms. The frame already took 200, so
  // the difference is below zero and it goes at once.
  EXPECT_EQ(n.CalcDelay(1, now_ms - 200).delay_ms, 0u);
}

}  // namespace
}  // namespace rodudo
