/*
 * Checks how stream data is put back in order from frames that arrive out of order, overlap or
 * repeat. Frames built with position-dependent bytes go in through Push, the missing ranges are
 * read back from the sorter's gap list, and Pop must then hand out the stream in order. A table
 * covers the overlap cases, and separate tests cover buffer ownership, the gap limit and empty FIN
 * frames. No sorter is shared between tests or table rows, so a row's result depends on its own
 * pushes alone.
 */
#include "rodudo/stream_frame_sorter.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace rodudo {
namespace {

using protocol::ByteCount;
// End of the last, open-ended gap: an untouched sorter has the single gap {0, kMax}.
constexpr ByteCount kMax = std::numeric_limits<ByteCount>::max();

// The value depends on the absolute stream offset, so overlapping frames agree on shared bytes and
// a cut at the wrong place shows up as wrong content. Offset 0 gives 7, offset 100 gives 3107 mod
// 256 = 35.
uint8_t ByteAt(ByteCount off) { return static_cast<uint8_t>(off * 31 + 7); }

wire::StreamFrame Frame(ByteCount off, ByteCount len, bool fin = false) {
  wire::StreamFrame f;
  f.StreamID = 5;
  f.Offset = off;
  f.FinBit = fin;
  for (ByteCount i = 0; i < len; ++i) f.Data.push_back(ByteAt(off + i));
  return f;
}

struct Push {
  ByteCount off, len;
  bool fin = false;
  std::string error = "";  // expected error text, empty for success
};

// The two pair lists differ in meaning: gaps hold start and exclusive end, popped holds offset and
// length. After bytes 0 to 150 arrive in two frames, the gap is {150, kMax} while the second frame
// pops as {100, 50}.
struct Case {
  std::string name;
  std::vector<Push> pushes;
  std::vector<std::pair<ByteCount, ByteCount>> gaps;    // after all pushes
  std::vector<std::pair<ByteCount, ByteCount>> popped;  // frames Pop hands out, in order
};

// Flattens the sorter's linked list into pairs so that a whole gap list can be compared at once,
// order included.
std::vector<std::pair<ByteCount, ByteCount>> GapsOf(const StreamFrameSorter& s) {
  std::vector<std::pair<ByteCount, ByteCount>> out;
  for (auto* g = s.Gaps().Front(); g != nullptr; g = g->Next())
    out.emplace_back(g->Value.Start, g->Value.End);
  return out;
}

TEST(StreamFrameSorterTest, WorkedExamples) {
  const std::string dup(kErrDuplicateStreamData);
  // A queued frame is replaced only when a new one covers it whole. Pushing 20..50 over a queued
  // 30..40 leaves one 30-byte frame, but pushing 0..25 against a queued 20..30 cuts the new frame
  // to 0..20.
  const std::vector<Case> cases = {
      {.name = "reverse order",
       .pushes = {{100, 100}, {0, 100}},
       .gaps = {{200, kMax}},
       .popped = {{0, 100}, {100, 100}}},
      {.name = "overlap after the first frame is cut to the new bytes",
       .pushes = {{0, 100}, {50, 100}},
       .gaps = {{150, kMax}},
       .popped = {{0, 100}, {100, 50}}},
      {.name = "shorter frame at a queued offset is a duplicate",
       .pushes = {{0, 100}, {0, 80, false, dup}},
       .gaps = {{100, kMax}},
       .popped = {{0, 100}}},
      {.name = "longer frame at a queued offset keeps its new tail",
       .pushes = {{0, 100}, {0, 120}},
       .gaps = {{120, kMax}},
       .popped = {{0, 100}, {100, 20}}},
      {.name = "frame inside received data",
       .pushes = {{0, 100}, {20, 30, false, dup}},
       .gaps = {{100, kMax}},
       .popped = {{0, 100}}},
      {.name = "empty frame with FIN is stored",
       .pushes = {{0, 300}, {300, 0, true}},
       .gaps = {{300, kMax}},
       .popped = {{0, 300}, {300, 0}}},
      {.name = "empty frame without FIN",
       .pushes = {{0, 0, false, std::string(kErrStreamDataEmpty)}},
       .gaps = {{0, kMax}},
       .popped = {}},
      {.name = "frame covering a gap, the received range after it and part of the next gap",
       .pushes = {{10, 10}, {30, 10}, {20, 30}, {0, 10}},
       .gaps = {{50, kMax}},
       .popped = {{0, 10}, {10, 10}, {20, 30}}},
      {.name = "frame covering two received ranges replaces every frame in them",
       .pushes = {{10, 5}, {15, 5}, {30, 10}, {5, 40}, {0, 5}},
       .gaps = {{45, kMax}},
       .popped = {{0, 5}, {5, 40}}},
      {.name = "frame starting in received data and ending before the next range",
       .pushes = {{0, 10}, {30, 10}, {5, 20}},
       .gaps = {{25, 30}, {40, kMax}},
       .popped = {{0, 10}, {10, 15}}},
      {.name = "frame filling a gap exactly",
       .pushes = {{0, 10}, {20, 10}, {10, 10}},
       .gaps = {{30, kMax}},
       .popped = {{0, 10}, {10, 10}, {20, 10}}},
      {.name = "frame spanning into received data is cut at the range",
       .pushes = {{20, 10}, {0, 25}},
       .gaps = {{30, kMax}},
       .popped = {{0, 20}, {20, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFrameSorter s;
    for (const Push& p : c.pushes) {
      auto r = s.Push(Frame(p.off, p.len, p.fin));
      if (p.error.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().message();
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), p.error);
      }
    }
    EXPECT_EQ(GapsOf(s), c.gaps);
    for (const auto& [off, len] : c.popped) {
      auto f = s.Pop();
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->Offset, off);
      // Must stop the test on a mismatch, since the loop below indexes Data up to len.
      ASSERT_EQ(f->DataLen(), len);
      for (ByteCount i = 0; i < len; ++i) ASSERT_EQ(f->Data[i], ByteAt(off + i));
    }
    // Nothing more is ready at the read position, though frames may still be queued: with 25..30
    // missing, the one at 30 stays behind.
    EXPECT_FALSE(s.Pop().has_value());
  }
}

TEST(StreamFrameSorterTest, CutFrameGetsABufferOfItsOwnUncutKeepsItsBuffer) {
  StreamFrameSorter s;
  wire::StreamFrame first = Frame(0, 100);
  // Reserve before taking the pointer, because growing the vector may move its bytes.
  first.Data.reserve(1452);
  const uint8_t* first_buf = first.Data.data();
  ASSERT_TRUE(s.Push(std::move(first)).has_value());
  wire::StreamFrame second = Frame(50, 100);
  second.Data.reserve(1452);
  ASSERT_TRUE(s.Push(std::move(second)).has_value());
  auto a = s.Pop();
  auto b = s.Pop();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Data.data(), first_buf);
  EXPECT_EQ(b->Offset, 100u);
  // Of 50..150 only the last 50 bytes are new. A capacity of 50 instead of 1452 shows they were
  // copied out, so a small remainder doesn't hold a packet-sized buffer.
  EXPECT_EQ(b->Data.capacity(), 50u);
}

TEST(StreamFrameSorterTest, GapLimit) {
  for (const auto& [name, frames, ok] : std::vector<std::tuple<std::string, size_t, bool>>{
           {"2499 islands leave 2500 gaps", 2499, true},
           {"2500 islands would leave 2501 gaps", 2500, false}}) {
    SCOPED_TRACE(name);
    StreamFrameSorter s;
    // One-byte islands at offsets 1, 3, 5 and so on each split the last gap, so n islands leave n
    // + 1 gaps. The loop stops one short so that the result of the final push can be checked by
    // itself.
    for (size_t i = 0; i + 1 < frames; ++i) ASSERT_TRUE(s.Push(Frame(2 * i + 1, 1)).has_value());
    auto r = s.Push(Frame(2 * (frames - 1) + 1, 1));
    EXPECT_EQ(r.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(r.error().message(), std::string(kErrTooManyGaps));
    }
    // A refused push leaves the state as it was: with 2500 frames, 2500 gaps and 2499 queued
    // frames remain.
    EXPECT_EQ(s.GetStatus().gaps, ok ? frames + 1 : frames);
    EXPECT_EQ(s.GetStatus().queued_frames, ok ? frames : frames - 1);
  }
}

TEST(StreamFrameSorterTest, FinOnlyFramesDoNotPileUp) {
  StreamFrameSorter s;
  ASSERT_TRUE(s.Push(Frame(0, 10)).has_value());
  // These lie beyond the gap at 10, so none can be popped meanwhile; of the hundred only one stays
  // queued beside the data frame.
  for (ByteCount off = 100; off < 200; ++off) ASSERT_TRUE(s.Push(Frame(off, 0, true)).has_value());
  EXPECT_EQ(s.GetStatus().queued_frames, 2u);
  ASSERT_TRUE(s.Pop().has_value());
  EXPECT_FALSE(s.Push(Frame(5, 0, true)).has_value());  // below the read position
}

}  // namespace
}  // namespace rodudo
