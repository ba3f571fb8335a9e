/*
 * Checks how the control frames are written and parsed, and which values are refused on each side.
 * RST_STREAM, WINDOW_UPDATE, BLOCKED, CONNECTION_CLOSE, GOAWAY and PING go through the common
 * Frame functions and are parsed back by their type byte. STOP_WAITING is tested directly, because
 * its parser also needs the packet number and its length, which the frame's bytes do not contain.
 * Limits are tested on both sides of the boundary where the parser has one, and failed writes are
 * checked for their error text.
 */
#include "rodudo/internal/wire/control_frames.h"

#include <gtest/gtest.h>

#include "rodudo/internal/wire/frame.h"
#include "rodudo/internal/wire/test/frame_parse_any.h"
#include "rodudo/internal/wire/test/frame_test_util.h"

namespace rodudo::wire {
namespace {

using testing::Concat;
using testing::Hex;
using testing::kBig;
using testing::kLittle;
using testing::ParseAnyFrame;
using testing::ToHex;

struct WireCase {
  const char* name;
  Frame frame;
  protocol::VersionNumber version;
  const char* hex;
};

// Written through the Frame dispatch and parsed back through the type byte.
TEST(ControlFramesTest, WritesAndParsesExactBytes) {
  // The wire order differs from the order of the fields: RST_STREAM sends the 4-byte stream ID,
  // the 8-byte offset and then the 4-byte error code. The version selects the byte order of the
  // integers. A 2-byte length precedes a reason phrase, so "bye" is 03 00 62 79 65 in little
  // endian, and an empty phrase still sends its length 00 00.
  const WireCase cases[] = {
      {"RST_STREAM", RstStreamFrame{.StreamID = 5, .ErrorCode = 0x11, .ByteOffset = 0x1000}, kBig,
       "01 00 00 00 05 00 00 00 00 00 00 10 00 00 00 00 11"},
      {"RST_STREAM little", RstStreamFrame{.StreamID = 5, .ErrorCode = 0x11, .ByteOffset = 0x1000}, kLittle,
       "01 05 00 00 00 00 10 00 00 00 00 00 00 11 00 00 00"},
      {"WINDOW_UPDATE connection", WindowUpdateFrame{.StreamID = 0, .ByteOffset = 0x10000}, kBig,
       "04 00 00 00 00 00 00 00 00 00 01 00 00"},
      {"WINDOW_UPDATE little", WindowUpdateFrame{.StreamID = 3, .ByteOffset = 0x10000}, kLittle,
       "04 03 00 00 00 00 00 01 00 00 00 00 00"},
      {"BLOCKED", BlockedFrame{.StreamID = 7}, kBig, "05 00 00 00 07"},
      {"BLOCKED little", BlockedFrame{.StreamID = 7}, kLittle, "05 07 00 00 00"},
      {"CONNECTION_CLOSE empty reason", ConnectionCloseFrame{.ErrorCode = qerr::PeerGoingAway}, kBig,
       "02 00 00 00 10 00 00"},
      {"CONNECTION_CLOSE with reason", ConnectionCloseFrame{.ErrorCode = qerr::PeerGoingAway, .ReasonPhrase = "bye"},
       kLittle, "02 10 00 00 00 03 00 62 79 65"},
      {"GOAWAY", GoawayFrame{.ErrorCode = qerr::PeerGoingAway, .LastGoodStream = 9, .ReasonPhrase = "x"}, kBig,
       "03 00 00 00 10 00 00 00 09 00 01 78"},
      {"GOAWAY little", GoawayFrame{.ErrorCode = qerr::PeerGoingAway, .LastGoodStream = 9, .ReasonPhrase = "x"},
       kLittle, "03 10 00 00 00 09 00 00 00 01 00 78"},
      {"PING", PingFrame{.Code = 1, .SeqID = 7}, kBig, "07 00 01 00 07"},
      {"PING little", PingFrame{.Code = 2, .SeqID = 7}, kLittle, "07 02 00 07 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = Hex(c.hex);
    utils::Buffer b;
    ASSERT_TRUE(Write(c.frame, b, c.version).has_value());
    EXPECT_EQ(ToHex(b), ToHex(want));
    // The reason phrase counts as well: CONNECTION_CLOSE with "bye" gives 1 + 4 + 2 + 3 = 10.
    EXPECT_EQ(MinLength(c.frame, c.version).value(), want.size());

    utils::ByteReader r(want);
    auto parsed = ParseAnyFrame(r, c.version);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, c.frame);
    EXPECT_EQ(r.Len(), 0u);
    // Every cut is the end-of-input error.
    for (size_t n = 0; n < want.size(); ++n) {
      std::vector<uint8_t> cut(want.begin(), want.begin() + n);
      utils::ByteReader rc(cut);
      auto p = ParseAnyFrame(rc, c.version);
      ASSERT_FALSE(p.has_value()) << n;
      EXPECT_TRUE(p.error().Is(common::ErrorKind::kEndOfInput)) << n;
    }
  }
}

// The parser accepts a phrase of 1350 bytes (0x0546) and refuses 1351 (0x0547). The announced
// bytes are really there in both cases, so the refusal comes from the limit and not from running
// out of input. Each frame type reports its own error code with the same detail text.
TEST(ControlFramesTest, ReasonPhraseLengthIsBounded) {
  struct Case {
    const char* name;
    std::vector<uint8_t> head;  // up to the reason length
    uint32_t code;
  } const cases[] = {
      {"CONNECTION_CLOSE", Hex("02 00 00 00 10"), qerr::InvalidConnectionCloseData},
      {"GOAWAY", Hex("03 00 00 00 10 00 00 00 01"), qerr::InvalidGoawayData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto too_long = Concat(Concat(c.head, Hex("05 47")), std::vector<uint8_t>(1351, 'a'));
    utils::ByteReader r(too_long);
    auto parsed = ParseAnyFrame(r, kBig);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), common::ErrorKind::kQuicError);
    EXPECT_EQ(parsed.error().code(), c.code);
    EXPECT_EQ(parsed.error().detail(), "reason phrase too long");

    const auto longest = Concat(Concat(c.head, Hex("05 46")), std::vector<uint8_t>(1350, 'a'));
    utils::ByteReader ok(longest);
    EXPECT_TRUE(ParseAnyFrame(ok, kBig).has_value());
  }
}

// 0x10000 is one more than the 2-byte length field can hold; cut to 16 bits it would read as 0 and
// the phrase would be taken for further frames. This limit of the writer is separate from the
// parser's 1350.
TEST(ControlFramesTest, ReasonAboveSixteenBitsIsNotWritten) {
  const std::string reason(0x10000, 'r');
  utils::Buffer b;
  auto cc = ConnectionCloseFrame{.ErrorCode = qerr::InternalError, .ReasonPhrase = reason}.Write(b, kBig);
  ASSERT_FALSE(cc.has_value());
  EXPECT_EQ(cc.error().message(), kErrReasonTooLong);
  auto ga = GoawayFrame{.ErrorCode = qerr::InternalError, .ReasonPhrase = reason}.Write(b, kBig);
  ASSERT_FALSE(ga.has_value());
  EXPECT_EQ(ga.error().message(), kErrGoawayReasonTooLong);
}

// The frame sends the distance PacketNumber - LeastUnacked instead of LeastUnacked itself, in
// exactly PacketNumberLen bytes after the type byte. In the first case 100 - 90 = 10 is sent as
// 0A, and the receiver gets 90 back by subtracting it from the packet number it passes in. Both
// sides must therefore use the same packet number and length.
TEST(StopWaitingFrameTest, WritesDeltaInPacketNumberLength) {
  struct Case {
    const char* name;
    StopWaitingFrame frame;
    protocol::VersionNumber version;
    const char* hex;
  } const cases[] = {
      {"1 byte", {.LeastUnacked = 90, .PacketNumberLen = 1, .PacketNumber = 100}, kBig, "06 0A"},
      {"2 bytes", {.LeastUnacked = 0x100, .PacketNumberLen = 2, .PacketNumber = 0x1234}, kBig, "06 11 34"},
      {"2 bytes little", {.LeastUnacked = 0x100, .PacketNumberLen = 2, .PacketNumber = 0x1234}, kLittle, "06 34 11"},
      {"4 bytes", {.LeastUnacked = 1, .PacketNumberLen = 4, .PacketNumber = 0x10001}, kBig, "06 00 01 00 00"},
      {"6 bytes", {.LeastUnacked = 1, .PacketNumberLen = 6, .PacketNumber = 0x123456789ABD}, kBig,
       "06 12 34 56 78 9A BC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = Hex(c.hex);
    utils::Buffer b;
    ASSERT_TRUE(c.frame.Write(b, c.version).has_value());
    EXPECT_EQ(ToHex(b), ToHex(want));
    EXPECT_EQ(c.frame.MinLength(c.version).value(), want.size());

    utils::ByteReader r(want);
    auto parsed = ParseStopWaitingFrame(r, c.frame.PacketNumber, c.frame.PacketNumberLen, c.version);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->LeastUnacked, c.frame.LeastUnacked);
    // The parser uses its two arguments for the calculation but leaves these fields at 0, so a
    // parsed frame cannot be compared as a whole with the written one.
    EXPECT_EQ(parsed->PacketNumber, 0u);
    EXPECT_EQ(parsed->PacketNumberLen, 0u);
  }
}

// The subtraction must not go below zero: with packet number 5 a delta of 6 is an error, while a
// delta of 5 is the last valid one and gives LeastUnacked 0.
TEST(StopWaitingFrameTest, RejectsDeltaAbovePacketNumber) {
  const auto bytes = Hex("06 06");
  utils::ByteReader r(bytes);
  auto parsed = ParseStopWaitingFrame(r, 5, 1, kBig);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().code(), qerr::InvalidStopWaitingData);
  EXPECT_EQ(parsed.error().detail(), "invalid LeastUnackedDelta 6 > packetNumber 5");

  const auto equal = Hex("06 05");
  utils::ByteReader r2(equal);
  auto zero = ParseStopWaitingFrame(r2, 5, 1, kBig);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->LeastUnacked, 0u);
}

TEST(StopWaitingFrameTest, WriteErrors) {
  struct Case {
    const char* name;
    StopWaitingFrame frame;
    std::string_view error;
    // The packet number is checked before anything is written, but the length only after the type
    // byte, so those failures leave one byte in the buffer. The first case also has LeastUnacked
    // above the packet number, and its error shows that the missing packet number is checked
    // first.
    size_t bytes_written;
  } const cases[] = {
      {"no packet number", {.LeastUnacked = 1, .PacketNumberLen = 1, .PacketNumber = 0},
       kErrStopWaitingPacketNumberNotSet, 0},
      {"least unacked above packet number", {.LeastUnacked = 11, .PacketNumberLen = 1, .PacketNumber = 10},
       kErrStopWaitingLeastUnackedTooLarge, 0},
      {"no length", {.LeastUnacked = 1, .PacketNumberLen = 0, .PacketNumber = 10},
       kErrStopWaitingPacketNumberLenNotSet, 1},
      {"length 3", {.LeastUnacked = 1, .PacketNumberLen = 3, .PacketNumber = 10},
       kErrStopWaitingPacketNumberLenNotSet, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::Buffer b;
    auto res = c.frame.Write(b, kBig);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), c.error);
    EXPECT_EQ(b.size(), c.bytes_written);
  }
  // Without a valid length the size of the delta is unknown, so MinLength fails with the same
  // error as Write.
  auto len = StopWaitingFrame{.LeastUnacked = 1, .PacketNumberLen = 0, .PacketNumber = 10}.MinLength(kBig);
  ASSERT_FALSE(len.has_value());
  EXPECT_EQ(len.error().message(), kErrStopWaitingPacketNumberLenNotSet);
}

}  // namespace
}  // namespace rodudo::wire
