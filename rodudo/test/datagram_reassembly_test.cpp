/*
 * Checks how fragments become whole messages and in what order timed messages leave. The sorter
 * takes frames through Push and gives a message from Pop once its bytes are complete, so the tests
 * call Pop after a piece to see whether that piece finished it. What the sorter keeps is bounded
 * by limits, and CollectGarbage frees it by age, with the time passed in by the test. The timing
 * queue is tested apart from the sorter: frames wait in it until OnTimer hands out the lowest
 * sequence number.
 */
#include "rodudo/datagram_reassembly.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace rodudo {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Message(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

// A fragment [from, to) of `msg`; the one reaching the end carries no fragment flag.
DatagramFlowFrame Fragment(uint32_t seq, const std::vector<uint8_t>& msg, size_t from, size_t to) {
  DatagramFlowFrame f;
  f.SeqNum = seq;
  f.FragOffset = from;
  f.FragPresent = to != msg.size();
  f.Data.assign(msg.begin() + static_cast<long>(from), msg.begin() + static_cast<long>(to));
  return f;
}

// Cuts to DataLen, since the pooled buffer of a joined message may be longer than the message.
std::vector<uint8_t> Bytes(const DatagramFlowFrame& f) {
  return {f.Data.begin(), f.Data.begin() + static_cast<long>(f.DataLen())};
}

class SorterTest : public ::testing::Test {
 protected:
  common::TimePoint now_ = common::TimePoint(100s);
  SizeClassPool pool_;
  DatagramFlowFrameSorter sorter_{9};
};

// Fragment orders that must all give back the one message, on the arrival of the last piece.
TEST_F(SorterTest, FragmentsInAnyOrderGiveTheMessageOnce) {
  const auto msg = Message(2600);
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> pieces;
  };
  const Case cases[] = {
      {"in order", {{0, 1300}, {1300, 2600}}},
      {"last first", {{1300, 2600}, {0, 1300}}},
      {"three, middle last", {{0, 1000}, {2000, 2600}, {1000, 2000}}},
      {"overlapping", {{0, 1500}, {1000, 2600}}},
      {"covering an earlier piece", {{1000, 1200}, {0, 1300}, {1300, 2600}}},
      {"extending a kept piece at the same offset", {{0, 500}, {1300, 2600}, {0, 1300}}},
      {"duplicates", {{0, 1300}, {0, 1300}, {1300, 2600}}},
  };
  // Each case needs a new number: the sorter is shared and remembers finished messages, so a
  // reused number would be refused as a duplicate.
  uint32_t seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DatagramFlowFrame> out;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      ASSERT_FALSE(out.has_value()) << "complete before piece " << i;
      ASSERT_TRUE(sorter_.Push(Fragment(seq, msg, c.pieces[i].first, c.pieces[i].second), now_).has_value());
      out = sorter_.Pop(seq, pool_);
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->DataLen(), 2600u);
    EXPECT_EQ(Bytes(*out), msg);
    EXPECT_TRUE(out->FragPresent);  // pooled buffer
    EXPECT_FALSE(sorter_.Pop(seq, pool_).has_value());
    ++seq;
  }
  // Pieces that overlapped or came twice must leave the byte count too, or it would creep up to
  // the limit.
  EXPECT_EQ(sorter_.KeptFragmentBytes(), 0u);
}

TEST_F(SorterTest, DeliveredMessagesMakeLaterFramesDuplicatesUntilForgotten) {
  DatagramFlowFrame whole;
  whole.SeqNum = 5;
  whole.Data = Message(10);
  ASSERT_TRUE(sorter_.Push(whole, now_).has_value());
  auto m = sorter_.Pop(5, pool_);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->FragPresent);
  auto dup = sorter_.Push(whole, now_ + 1s);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "duplicate datagram data");
  // The two seconds run from the first push at now_, not from the duplicate at 1 s, so 1999 ms
  // still remembers and 2 s forgets.
  sorter_.CollectGarbage(now_ + 1999ms);
  EXPECT_TRUE(sorter_.IsReassembleDone(5));
  sorter_.CollectGarbage(now_ + 2s);
  EXPECT_FALSE(sorter_.IsReassembleDone(5));
  EXPECT_TRUE(sorter_.Push(whole, now_ + 3s).has_value());  // starts anew
}

TEST_F(SorterTest, DisagreeingLastFragmentsKeepTheFirstTotal) {
  const auto msg = Message(3000);
  ASSERT_TRUE(sorter_.Push(Fragment(1, msg, 1000, 3000), now_).has_value());
  auto other_end = Fragment(1, msg, 1000, 2500);
  other_end.FragPresent = false;  // claims the message ends at 2500
  // Accepted without an error, but the total stays at 3000, so the message is not cut to 2500
  // bytes.
  ASSERT_TRUE(sorter_.Push(other_end, now_).has_value());
  ASSERT_TRUE(sorter_.Push(Fragment(1, msg, 0, 1000), now_).has_value());
  auto out = sorter_.Pop(1, pool_);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Bytes(*out), msg);
}

TEST_F(SorterTest, UnfinishedMessagesAreBoundedAndForgotten) {
  DatagramFlowFrameSorter small(1, ReassemblyLimits{.max_reassemblies = 4, .max_fragment_bytes = 5000,
                                                    .max_fragments_per_message = 3});
  const auto msg = Message(3000);
  // Ten messages send 1000 bytes each; four fill the reassembly limit and the other six are
  // dropped, which Push does not report as an error, so DroppedFragments is where it shows.
  for (uint32_t s = 0; s < 10; ++s) ASSERT_TRUE(small.Push(Fragment(s, msg, 0, 1000), now_).has_value());
  EXPECT_EQ(small.GetStats().queued_frag_frames, 4u);
  EXPECT_EQ(small.DroppedFragments(), 6u);
  EXPECT_EQ(small.KeptFragmentBytes(), 4000u);
  ASSERT_TRUE(small.Push(Fragment(0, msg, 1000, 2000), now_).has_value());  // 5000 bytes: at the cap
  ASSERT_TRUE(small.Push(Fragment(1, msg, 1000, 1100), now_).has_value());  // over the byte cap
  EXPECT_EQ(small.DroppedFragments(), 7u);
  // Unfinished messages go after 2 s without completing, and their bytes are given back to the
  // budget.
  small.CollectGarbage(now_ + 2s);
  EXPECT_EQ(small.GetStats().queued_frag_frames, 0u);
  EXPECT_EQ(small.KeptFragmentBytes(), 0u);
}

TEST_F(SorterTest, OddFragmentsAreIgnored) {
  const auto msg = Message(100);
  DatagramFlowFrame empty;
  empty.SeqNum = 3;
  empty.FragPresent = true;
  empty.FragOffset = 50;
  ASSERT_TRUE(sorter_.Push(empty, now_).has_value());  // no bytes: nothing kept
  ASSERT_TRUE(sorter_.Push(Fragment(3, msg, 0, 50), now_).has_value());
  EXPECT_FALSE(sorter_.Pop(3, pool_).has_value());
  ASSERT_TRUE(sorter_.Push(Fragment(3, msg, 50, 100), now_).has_value());
  auto out = sorter_.Pop(3, pool_);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Bytes(*out), msg);
}

TEST(TimingQueueTest, ReleasesInSequenceOrderOnePerFiring) {
  TimingQueue q;
  const common::TimePoint t(10s);
  for (uint32_t s : {7u, 5u, 6u}) {
    DatagramFlowFrame f;
    f.SeqNum = s;
    ASSERT_TRUE(q.Enqueue({f, t}));
  }
  EXPECT_EQ(q.Deadline(), t);
  std::vector<uint32_t> order;
  while (auto it = q.OnTimer()) order.push_back(it->Frame.SeqNum);
  EXPECT_EQ(order, (std::vector<uint32_t>{5, 6, 7}));
  EXPECT_FALSE(q.Deadline().has_value());
}

// The queue is ordered by number, not by time. Message 4 goes ahead of 10 but the deadline stays
// at 1 s, as moving it to 5 s would hold up 10.
TEST(TimingQueueTest, ALaterHeadKeepsTheArmedTime) {
  TimingQueue q;
  DatagramFlowFrame a, b;
  a.SeqNum = 10;
  b.SeqNum = 4;
  ASSERT_TRUE(q.Enqueue({a, common::TimePoint(1s)}));
  ASSERT_TRUE(q.Enqueue({b, common::TimePoint(5s)}));  // lower number, later time: leaves at 1 s
  EXPECT_EQ(q.Deadline(), common::TimePoint(1s));
  auto first = q.OnTimer();
  EXPECT_EQ(first->Frame.SeqNum, 4u);
  EXPECT_EQ(q.Deadline(), common::TimePoint(1s));  // re-armed at the new head's own time
}

TEST(TimingQueueTest, The25001stItemIsDropped) {
  TimingQueue q;
  DatagramFlowFrame f;
  for (uint32_t s = 0; s < 25000; ++s) {
    f.SeqNum = s;
    ASSERT_TRUE(q.Enqueue({f, common::TimePoint(1s)}));
  }
  f.SeqNum = 99999;
  // A full queue refuses the newcomer and keeps what it holds.
  EXPECT_FALSE(q.Enqueue({f, common::TimePoint(1s)}));
  EXPECT_EQ(q.Len(), 25000u);
}

}  // namespace
}  // namespace rodudo
