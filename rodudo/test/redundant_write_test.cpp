/*
 * Checks how one stream write is copied over several paths and when it counts as done. A test
 * builds a RedundantWrite through the fixture, starts a write, then plays the packers by asking
 * for data path by path. The fixture's callbacks decide which paths may send and record signals
 * and bytes sent. Start a write before asking for data: outside a write the object hands out
 * nothing.
 */
#include "rodudo/redundant_write.h"

#include <gtest/gtest.h>

#include <set>

namespace rodudo {
namespace {

using protocol::PathID;

class RedundantWriteTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and not w, so returning w by value leaves them valid.
  // blocked_ is looked up at call time, so a change after Make still takes effect.
  RedundantWrite Make(std::vector<std::pair<PathID, bool>> paths) {
    RedundantWrite w({.path_may_send = [this](PathID id) { return !blocked_.contains(id); },
                      .signal_write = [this] { ++signals_; },
                      .sent_on_path = [this](PathID id, uint64_t n) { sent_[id] += n; },
                      .cid = 1,
                      .stream_id = 5});
    w.Init(paths);
    return w;
  }
  std::vector<uint8_t> data_ = std::vector<uint8_t>(3000, 7);
  std::set<PathID> blocked_;
  int signals_ = 0;
  std::map<PathID, uint64_t> sent_;
};

// The write has 3000 bytes and the room is 5000, so a single call frames everything. Path 0 does
// not hold a write back, nor does a path that takes no copies or may not send. The three counters
// tell which of these routes ended the write.
TEST_F(RedundantWriteTest, CompletionRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<PathID, bool>> paths;
    std::set<PathID> blocked;
    PathID framer;              // frames all of the write in one packet numbered 10
    bool ask_again_acked;       // then reports largest acked 10
    bool done_after_framing;
    bool done_at_end;
    uint64_t early, all, block;
  } cases[] = {
      {"paths 0 and 3: done when 3 framed all", {{0, true}, {3, true}}, {}, 3, false, true, true, 0, 1, 0},
      {"paths 3 and 5: early when 3 is acked", {{0, true}, {3, true}, {5, true}}, {}, 3, true, false, true, 1, 0, 0},
      {"path 5 may not send: blocked", {{0, true}, {3, true}, {5, true}}, {5}, 3, false, true, true, 0, 0, 1},
      {"a path without copies holds nothing", {{0, true}, {3, true}, {5, false}}, {}, 3, false, true, true, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blocked_ = c.blocked;
    signals_ = 0;
    RedundantWrite w = Make(c.paths);
    w.StartWrite(data_);
    EXPECT_FALSE(w.WriteDone());
    const auto got = w.GetDataForWriting(c.framer, 0, 10, 5000);
    EXPECT_EQ(got.size(), data_.size());
    EXPECT_EQ(w.WriteDone(), c.done_after_framing);
    if (c.ask_again_acked) {
      // The data travelled in packet 10, so a largest acked of 9 leaves the write open. Once 10 is
      // acked the write ends early, although path 5 has framed nothing.
      EXPECT_EQ(w.LenOfDataForWriting(c.framer, 9), (std::pair<protocol::ByteCount, bool>{0, true}));
      EXPECT_FALSE(w.WriteDone());
      EXPECT_EQ(w.LenOfDataForWriting(c.framer, 10), (std::pair<protocol::ByteCount, bool>{0, false}));
    }
    EXPECT_EQ(w.WriteDone(), c.done_at_end);
    EXPECT_EQ(w.EarlyWriteDoneCnt(), c.early);
    EXPECT_EQ(w.AllPthWriteDoneCnt(), c.all);
    EXPECT_EQ(w.RedPthBlockCnt(), c.block);
    if (c.done_at_end) {
      EXPECT_EQ(signals_, 1);
      EXPECT_EQ(w.WriteOffset(), data_.size());
      // Nothing between writes: no path is ready, the slower paths dropped the rest.
      for (const auto& [id, takes] : c.paths) {
        EXPECT_FALSE(w.GetRedWriteReady(id));
        EXPECT_EQ(w.GetStreamFrameOffset(id), data_.size());
        EXPECT_EQ(w.LenOfDataForWriting(id, 0), (std::pair<protocol::ByteCount, bool>{0, false}));
      }
    }
  }
}

// Framing 1000 bytes on path 3 leaves path 5 at offset 0 with all 3000 to send. The total counts
// copies separately: 1000 + 500 = 1500.
TEST_F(RedundantWriteTest, EachPathFramesFromItsOwnPosition) {
  RedundantWrite w = Make({{0, true}, {3, true}, {5, true}});
  w.StartWrite(data_);
  EXPECT_EQ(w.GetDataForWriting(3, 0, 1, 1000).size(), 1000u);
  EXPECT_EQ(w.GetStreamFrameOffset(3), 1000u);
  EXPECT_EQ(w.GetStreamFrameOffset(5), 0u);
  EXPECT_EQ(w.LenOfDataForWriting(5, 0), (std::pair<protocol::ByteCount, bool>{3000, true}));
  EXPECT_EQ(w.GetDataForWriting(5, 0, 1, 500).size(), 500u);
  EXPECT_EQ(w.TotalWriteBytes(), 1500u);
  EXPECT_EQ(sent_[3], 1000u);
  EXPECT_EQ(sent_[5], 500u);
}

TEST_F(RedundantWriteTest, PathJoiningMidWriteStartsAtTheFirstByte) {
  RedundantWrite w = Make({{0, true}, {3, true}});
  // A first write completes, so the second starts at offset 3000.
  w.StartWrite(data_);
  (void)w.GetDataForWriting(3, 0, 1, 5000);
  ASSERT_TRUE(w.WriteDone());
  std::vector<uint8_t> second(2000);
  for (size_t i = 0; i < second.size(); ++i) second[i] = uint8_t(i);
  w.StartWrite(second);
  (void)w.GetDataForWriting(3, 3000, 2, 1000);
  // Path 3 has reached offset 4000 by now, but the newcomer starts at 3000, the first byte of the
  // current write. Its first ten bytes are therefore 0 to 9.
  w.AddRedWritePath(7);
  EXPECT_TRUE(w.GetRedWriteReady(7));
  EXPECT_EQ(w.GetStreamFrameOffset(7), 3000u);
  const auto got = w.GetDataForWriting(7, 3000, 1, 10);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[9], 9);
  // Path 7 holds the write back until it framed all of it too.
  (void)w.GetDataForWriting(3, 4000, 3, 1000);
  EXPECT_FALSE(w.WriteDone());
  // With path 7 gone, the 2000 bytes framed by path 3 are enough to finish the write.
  w.DelRedWritePath(7);
  EXPECT_FALSE(w.GetRedWriteReady(7));
  EXPECT_EQ(w.LenOfDataForWriting(3, 0), (std::pair<protocol::ByteCount, bool>{0, false}));
  EXPECT_TRUE(w.WriteDone());
}

TEST_F(RedundantWriteTest, CloseMakesPathsReadyForTheFin) {
  RedundantWrite w = Make({{0, true}, {3, true}, {5, false}});
  EXPECT_FALSE(w.GetRedWriteReady(3));  // nothing before the first write
  w.SetRedWriteReady();
  EXPECT_TRUE(w.GetRedWriteReady(0));
  EXPECT_TRUE(w.GetRedWriteReady(3));
  EXPECT_FALSE(w.GetRedWriteReady(5));
  EXPECT_EQ(w.LenOfDataForWriting(3, 0), (std::pair<protocol::ByteCount, bool>{0, false}));
}

TEST_F(RedundantWriteTest, OddCallsLoseNothing) {
  RedundantWrite w = Make({{0, true}, {3, true}});
  EXPECT_TRUE(w.GetDataForWriting(3, 0, 1, 100).empty());  // no write
  w.StartWrite(data_);
  EXPECT_TRUE(w.GetDataForWriting(9, 0, 1, 0).empty());  // unknown path, no room
  (void)w.GetDataForWriting(3, 77, 1, 100);             // offset out of step: logged, data still handed out
  EXPECT_EQ(w.GetStreamFrameOffset(3), 100u);
  // After a failure the remaining 2900 bytes are no longer handed out.
  w.Fail();
  EXPECT_TRUE(w.GetDataForWriting(3, 100, 2, 100).empty());
  EXPECT_EQ(w.LenOfDataForWriting(3, 0), (std::pair<protocol::ByteCount, bool>{0, false}));
  w.DelRedWritePath(42);
}

}  // namespace
}  // namespace rodudo
