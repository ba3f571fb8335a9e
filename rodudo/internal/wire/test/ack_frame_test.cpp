/*
 * Checks the exact bytes of ACK frames, the inputs the parser refuses and the frames the writer
 * refuses. Frames built by Ack are written into a buffer, compared with literal hex or parsed
 * back, and hand-made hex feeds the parser with malformed input. Ranges are inclusive at both ends
 * and run from the highest packet number down, and the frame's two bounds have to match the first
 * and the last of them. A list that exceeds the block limit is cut at its low end, which raises
 * LowestAcked on the receiving side.
 */
#include "rodudo/internal/wire/ack_frame.h"

#include <gtest/gtest.h>

#include <optional>

#include "rodudo/internal/wire/test/frame_test_util.h"

namespace rodudo::wire {
namespace {

using namespace std::chrono_literals;
using testing::Hex;
using testing::kBig;
using testing::kLittle;
using testing::ToHex;

struct WireCase {
  const char* name;
  AckFrame frame;
  protocol::VersionNumber version;
  const char* hex;
};

// Nothing is checked here, so a test can build a frame whose bounds contradict its ranges. An
// empty list stands for one unbroken run from lowest to largest.
AckFrame Ack(protocol::PathID path, protocol::PacketNumber largest, protocol::PacketNumber lowest,
             std::vector<AckRange> ranges, common::Duration delay = 0us) {
  AckFrame f;
  f.PathID = path;
  f.LargestAcked = largest;
  f.LowestAcked = lowest;
  f.AckRanges = std::move(ranges);
  f.DelayTime = delay;
  return f;
}

// Each case is written and parsed back, in the byte order its version selects.
TEST(AckFrameTest, WritesAndParsesExactBytes) {
  // In the first case 0x60 includes the range flag 0x20; then come largest 12, the delay, one
  // further block, the first block length 3 (10 to 12), a gap of 2 (packets 8 and 9), a block of 3
  // (5 to 7) and a timestamp count of 0. Without ranges the first block spans both bounds: 0x1234
  // - 0x1000 + 1 = 0x235. A gap byte holds at most 255, so the gap of 300 becomes FF with block
  // length 0, then 2D (45) with the real length 0x32.
  const WireCase cases[] = {
      {"two ranges, path 0", Ack(0, 12, 5, {{10, 12}, {5, 7}}), kBig, "60 0C 00 00 01 03 02 03 00"},
      {"two ranges, path 2", Ack(2, 12, 5, {{10, 12}, {5, 7}}), kBig, "70 02 0C 00 00 01 03 02 03 00"},
      {"delay big endian", Ack(0, 12, 5, {{10, 12}, {5, 7}}, 0x123us), kBig, "60 0C 01 23 01 03 02 03 00"},
      {"delay little endian", Ack(0, 12, 5, {{10, 12}, {5, 7}}, 0x123us), kLittle,
       "60 0C 23 01 01 03 02 03 00"},
      {"no ranges, 2-byte fields, big", Ack(0, 0x1234, 0x1000, {}), kBig, "45 12 34 00 00 02 35 00"},
      {"no ranges, 2-byte fields, little", Ack(0, 0x1234, 0x1000, {}), kLittle, "45 34 12 00 00 35 02 00"},
      {"gap of 300 in two blocks", Ack(0, 500, 50, {{400, 500}, {50, 99}}), kBig,
       "64 01 F4 00 00 02 65 FF 00 2D 32 00"},
      {"6-byte largest, 4-byte blocks", Ack(7, 0x123456789ABCULL, 0x123456789ABCULL - 0x10000, {}), kBig,
       "5E 07 12 34 56 78 9A BC 00 00 00 01 00 01 00"},
      {"6-byte largest, little", Ack(7, 0x123456789ABCULL, 0x123456789ABCULL - 0x10000, {}), kLittle,
       "5E 07 BC 9A 78 56 34 12 00 00 01 00 01 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> want = Hex(c.hex);
    utils::Buffer b;
    ASSERT_TRUE(c.frame.Write(b, c.version).has_value());
    EXPECT_EQ(ToHex(b), ToHex(want));
    // For ACK frames MinLength is the whole encoded size, ranges included.
    EXPECT_EQ(c.frame.MinLength(c.version).value(), want.size());

    utils::ByteReader r(want);
    auto parsed = ParseAckFrame(r, c.version);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(r.Len(), 0u);
    EXPECT_EQ(*parsed, c.frame);
  }
}

TEST(AckFrameTest, EveryTruncationIsEndOfInput) {
  const std::vector<uint8_t> frames[] = {
      Hex("70 02 0C 00 00 01 03 02 03 00"),
      Hex("64 01 F4 00 00 02 65 FF 00 2D 32 00"),
      Hex("5E 07 12 34 56 78 9A BC 00 00 00 01 00 01 00"),
      Hex("40 05 00 00 02 02 01 02 03 04 05 06 07 08"),  // two timestamps
  };
  for (const auto& full : frames) {
    SCOPED_TRACE(ToHex(full));
    utils::ByteReader whole(full);
    ASSERT_TRUE(ParseAckFrame(whole, kBig).has_value());
    EXPECT_EQ(whole.Len(), 0u);
    // Starting at 0 makes the empty reader a case too: it has to give the same error as a cut
    // inside a field.
    for (size_t n = 0; n < full.size(); ++n) {
      std::vector<uint8_t> cut(full.begin(), full.begin() + n);
      utils::ByteReader r(cut);
      auto parsed = ParseAckFrame(r, kBig);
      ASSERT_FALSE(parsed.has_value()) << n;
      EXPECT_TRUE(parsed.error().Is(common::ErrorKind::kEndOfInput)) << n << " " << parsed.error().message();
    }
  }
}

TEST(AckFrameTest, RejectsMalformedRanges) {
  // A range ends at the previous range's first packet minus the gap minus 1. Below 10 to 12, a gap
  // of 10 gives -1, which is no packet number, and a gap of 0 gives 9, which touches 10. A gap of
  // 2 gives 7, from where a block of 10 would reach down to -2.
  struct Case {
    const char* name;
    const char* hex;
    std::string_view error;
  } const cases[] = {
      {"ranges announced, zero blocks", "60 0C 00 00 00 03 00", kErrInvalidAckRanges},
      {"first block longer than largest", "40 05 00 00 06 00", kErrInvalidAckRanges},
      {"empty first block", "40 05 00 00 00 00", kErrInvalidFirstAckRange},
      {"gap reaches below zero", "60 0C 00 00 01 03 0A 01 00", kErrInvalidAckRanges},
      {"block longer than the numbers below the gap", "60 0C 00 00 01 03 02 0A 00", kErrInvalidAckRanges},
      {"only an unfinished long gap", "60 0C 00 00 01 03 05 00 00", kErrInvalidAckRanges},
      {"zero gap makes touching ranges", "60 0C 00 00 01 03 00 02 00", kErrInvalidAckRanges},
      {"ranges with largest 0", "60 00 00 00 01 00 00 00 00", kErrInvalidAckRanges},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Hex(c.hex);
    utils::ByteReader r(bytes);
    auto parsed = ParseAckFrame(r, kBig);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.error);
    // An empty first block has an error of its own, which the range error check must not match.
    EXPECT_EQ(IsInvalidAckRangesError(parsed.error()), c.error == kErrInvalidAckRanges);
  }
}

// A final block of length 0 only announces a gap and is dropped: where that gap would reach below
// packet 0 does not matter. A range that is kept may never reach there.
TEST(AckFrameTest, BelowZeroIsCheckedOnlyOnKeptRanges) {
  // After 5 to 7, a gap of 10 leads to 5 - 10 - 1 = -6. This passes while the closing block has
  // length 0, and LowestAcked stays 5; with a block of length 1 it is an error. Blocks of length 0
  // extend the gap, so in the fourth case 10 and 1 add up to 11 before the kept block.
  struct Case {
    const char* name;
    const char* hex;
    std::optional<AckFrame> want;  // nullopt: the range error
  } const cases[] = {
      {"final empty block with a gap below zero", "60 0C 00 00 02 03 02 03 0A 00 00",
       Ack(0, 12, 5, {{10, 12}, {5, 7}})},
      {"final long gap below zero", "60 0C 00 00 03 03 02 03 02 00 FF 00 00", Ack(0, 12, 5, {{10, 12}, {5, 7}})},
      {"final gap exactly to zero", "60 0C 00 00 02 03 02 03 04 00 00", Ack(0, 12, 5, {{10, 12}, {5, 7}})},
      {"kept block after a gap below zero", "60 0C 00 00 03 03 02 03 0A 00 01 01 00", std::nullopt},
      {"kept block that itself reaches below zero", "60 0C 00 00 02 03 02 03 0A 01 00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Hex(c.hex);
    utils::ByteReader r(bytes);
    auto parsed = ParseAckFrame(r, kBig);
    if (!c.want) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), kErrInvalidAckRanges);
      EXPECT_TRUE(IsInvalidAckRangesError(parsed.error()));
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, *c.want);
    EXPECT_EQ(r.Len(), 0u);
  }
}

TEST(AckFrameTest, RangeErrorIsRecognisedByCodeNotText) {
  // Wrapping an error must keep it recognisable, while a plain error with the identical text must
  // not match.
  EXPECT_TRUE(IsInvalidAckRangesError(InvalidAckRangesError().Wrap("unpacking")));
  EXPECT_FALSE(IsInvalidAckRangesError(common::Error(std::string(kErrInvalidAckRanges))));
  EXPECT_FALSE(IsInvalidAckRangesError(common::Error(std::string(kErrInvalidFirstAckRange))));
}

TEST(AckFrameTest, AcceptsEmptyFrameBeforeAnyPacket) {
  // Largest 0 with a first block of 0: nothing acknowledged yet.
  const auto bytes = Hex("40 00 00 00 00 00");
  utils::ByteReader r(bytes);
  auto parsed = ParseAckFrame(r, kBig);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->LargestAcked, 0u);
  EXPECT_EQ(parsed->LowestAcked, 0u);
  EXPECT_TRUE(parsed->AckRanges.empty());
}

TEST(AckFrameTest, ReceivedBlockCountBeyondPacketIsRefusedBeforeReading) {
  // 255 blocks announced, none present.
  const auto bytes = Hex("60 0C 00 00 FF 03");
  utils::ByteReader r(bytes);
  auto parsed = ParseAckFrame(r, kBig);
  ASSERT_FALSE(parsed.has_value());
  // The 255 blocks would need 510 bytes, one for each gap and one for each length, so the result
  // is end of input and not a range error.
  EXPECT_TRUE(parsed.error().Is(common::ErrorKind::kEndOfInput));
}

// Ranges separated by a gap of one, highest first.
std::vector<AckRange> Ladder(size_t n, protocol::PacketNumber top) {
  std::vector<AckRange> ranges;
  for (size_t i = 0; i < n; ++i) {
    // The subtraction is unsigned, so top has to be at least 3 * (n - 1) + 1 or the numbers wrap
    // around.
    const protocol::PacketNumber last = top - 3 * i;
    ranges.push_back({last - 1, last});
  }
  return ranges;
}

TEST(AckFrameTest, LongRangeListIsCutAt255Blocks) {
  auto ranges = Ladder(300, 3000);
  AckFrame f = Ack(1, ranges.front().Last, ranges.back().First, ranges);
  // The count includes the first range, which has its own field: 1 + 254 further blocks, as a gap
  // of 1 fits into one block.
  EXPECT_EQ(detail::NumWritableNackRanges(f.AckRanges), 255u);
  for (auto v : {kBig, kLittle}) {
    utils::Buffer b;
    ASSERT_TRUE(f.Write(b, v).has_value());
    EXPECT_EQ(f.MinLength(v).value(), b.size());
    utils::ByteReader r(b);
    auto parsed = ParseAckFrame(r, v);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    ASSERT_EQ(parsed->AckRanges.size(), 255u);
    EXPECT_EQ(parsed->AckRanges.back(), ranges[254]);
    // ranges[254] starts at 3000 - 3 * 254 - 1 = 2237, while the frame itself said 2102. The
    // ranges below go unreported.
    EXPECT_EQ(parsed->LowestAcked, ranges[254].First);
    EXPECT_EQ(parsed->LargestAcked, f.LargestAcked);
  }
}

TEST(AckFrameTest, LongGapsCountTowardsTheBlockLimit) {
  // Each gap of 300 takes two blocks: 127 further ranges fit (254 blocks), the rest is cut.
  std::vector<AckRange> ranges;
  protocol::PacketNumber last = 1'000'000;
  for (int i = 0; i < 200; ++i) {
    ranges.push_back({last - 9, last});
    last -= 10 + 300;
  }
  AckFrame f = Ack(0, ranges.front().Last, ranges.back().First, ranges);
  // This counts blocks and not ranges: 1 + 127 * 2 = 255, which is why 128 ranges come back below.
  EXPECT_EQ(detail::NumWritableNackRanges(f.AckRanges), 255u);
  utils::Buffer b;
  ASSERT_TRUE(f.Write(b, kBig).has_value());
  EXPECT_EQ(f.MinLength(kBig).value(), b.size());
  utils::ByteReader r(b);
  auto parsed = ParseAckFrame(r, kBig);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  ASSERT_EQ(parsed->AckRanges.size(), 128u);
  for (size_t i = 0; i < 128; ++i) EXPECT_EQ(parsed->AckRanges[i], ranges[i]) << i;
}

TEST(AckFrameTest, RangesWhoseFirstGapIsTooLongAreSentWithoutRanges) {
  // The gap below the first range needs more than 254 blocks: only the first range fits. It goes
  // out in the form without ranges, which the receiver accepts (a block count of 0 it would not).
  AckFrame f = Ack(0, 100'000, 10, {{99'990, 100'000}, {10, 20}});
  utils::Buffer b;
  ASSERT_TRUE(f.Write(b, kBig).has_value());
  EXPECT_EQ(f.MinLength(kBig).value(), b.size());
  // Packets 21 to 99,989 are missing, a gap of 99,969 that would take 393 blocks. The range flag
  // 0x20 has to be clear instead.
  EXPECT_EQ(b[0] & 0x20, 0);
  utils::ByteReader r(b);
  auto parsed = ParseAckFrame(r, kBig);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->LargestAcked, 100'000u);
  // The lower bound must move up to the start of the first range. Sending the frame's own 10
  // without ranges would acknowledge the missing packets as well.
  EXPECT_EQ(parsed->LowestAcked, 99'990u);
  EXPECT_TRUE(parsed->AckRanges.empty());
}

// The lowest packet number is not sent as such: the receiver works it out from the block lengths.
// A frame whose bounds contradict its ranges would therefore come back different, and Write
// refuses it.
TEST(AckFrameTest, InconsistentFramesAreNotWritten) {
  struct Case {
    const char* name;
    AckFrame frame;
    std::string_view error;
  } const cases[] = {
      {"largest above first range", Ack(0, 13, 5, {{10, 12}, {5, 7}}), kErrLargestAckedMismatch},
      {"lowest below last range", Ack(0, 12, 4, {{10, 12}, {5, 7}}), kErrLowestAckedMismatch},
      {"lowest above largest", Ack(0, 12, 13, {}), kErrLowestAckedMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::Buffer b;
    auto res = c.frame.Write(b, kBig);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), c.error);
  }
}

// The delay is the time given to Write minus PacketReceivedTime, sent as a 16-bit float of
// microseconds. Values below 4096 go out unchanged; 1000000 is shifted right by 8 to 3906, and 8 *
// 2048 + 3906 = 0x4F42, which reads back as 999936.
TEST(AckFrameTest, DelayIsMeasuredFromArrival) {
  const common::TimePoint arrival(10s);
  struct Case {
    common::Duration elapsed;
    const char* delay_hex;
  } const cases[] = {
      {0us, "00 00"},
      {1s, "4F 42"},          // UFloat16 of 1000000 us
      {1500ns, "00 01"},      // whole microseconds, rounded down
      {100000h, "FF FF"},     // clamped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToHex(Hex(c.delay_hex)));
    AckFrame f = Ack(0, 1, 1, {});
    f.PacketReceivedTime = arrival;
    utils::Buffer b;
    ASSERT_TRUE(f.Write(b, kBig, arrival + c.elapsed).has_value());
    // The frame keeps the exact duration, even 1500ns; rounding and clamping affect just the
    // bytes.
    EXPECT_EQ(f.DelayTime, c.elapsed);
    EXPECT_EQ(ToHex({b.begin() + 2, b.begin() + 4}), ToHex(Hex(c.delay_hex)));
  }
  AckFrame early = Ack(0, 1, 1, {});
  early.PacketReceivedTime = arrival;
  utils::Buffer b;
  // A time before the arrival has to give a delay of 0, not a negative one.
  ASSERT_TRUE(early.Write(b, kBig, arrival - 1ms).has_value());
  EXPECT_EQ(early.DelayTime, 0ns);
}

TEST(AckFrameTest, AcksPacket) {
  const AckFrame ranged = Ack(0, 12, 5, {{10, 12}, {5, 7}});
  const AckFrame whole = Ack(0, 12, 5, {});
  // Packets 8 and 9 lie in the gap, so the ranged frame leaves them out while the frame without
  // ranges covers them.
  struct Case {
    protocol::PacketNumber pn;
    bool ranged, whole;
  } const cases[] = {
      {4, false, false}, {5, true, true}, {7, true, true},   {8, false, true},
      {9, false, true},  {10, true, true}, {12, true, true}, {13, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pn);
    EXPECT_EQ(ranged.AcksPacket(c.pn), c.ranged);
    EXPECT_EQ(whole.AcksPacket(c.pn), c.whole);
  }
}

TEST(AckFrameTest, ParseIntoReusesRangeStorage) {
  AckFrame f = Ack(0, 12, 5, {{10, 12}, {5, 7}});
  utils::Buffer b;
  ASSERT_TRUE(f.Write(b, kBig).has_value());
  AckFrame reused;
  // A one-byte block count allows 255 blocks after the first range, so 256 entries hold the
  // longest list and the storage must not move.
  reused.AckRanges.reserve(256);
  const AckRange* storage = reused.AckRanges.data();
  for (int i = 0; i < 3; ++i) {
    utils::ByteReader r(b);
    ASSERT_TRUE(ParseAckFrame(r, kBig, reused).has_value());
    // On the later passes equality also shows that old ranges are replaced and not appended to.
    EXPECT_EQ(reused, f);
    EXPECT_EQ(reused.AckRanges.data(), storage);
  }
  // A frame without ranges leaves none behind from the last parse.
  const auto plain = Hex("40 05 00 00 05 00");
  utils::ByteReader r(plain);
  ASSERT_TRUE(ParseAckFrame(r, kBig, reused).has_value());
  EXPECT_TRUE(reused.AckRanges.empty());
  EXPECT_EQ(reused.LowestAcked, 1u);
}

// A single range is invalid because an unbroken run is expressed by an empty list. Neighbours need
// at least one missing packet between them: below 10 to 12, the range 5 to 9 touches and fails,
// while 5 to 7 passes.
TEST(AckFrameTest, ValidateAckRanges) {
  struct Case {
    const char* name;
    std::vector<AckRange> ranges;
    bool valid;
  } const cases[] = {
      {"none", {}, true},
      {"one", {{1, 12}}, false},
      {"descending", {{10, 12}, {5, 7}, {1, 2}}, true},
      {"first does not end at largest", {{10, 11}, {5, 7}}, false},
      {"touching", {{10, 12}, {5, 9}}, false},
      {"overlapping", {{10, 12}, {5, 10}}, false},
      {"inverted", {{10, 12}, {7, 5}}, false},
      {"ascending", {{10, 12}, {14, 15}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::ValidateAckRanges(12, c.ranges), c.valid);
  }
}

}  // namespace
}  // namespace rodudo::wire
