/*
 * Checks the bytes of datagram flow frames, the parser's length checks and the narrowing of wide
 * fields. Dgram builds the frames, which are written and compared with hex or parsed back. The
 * optional 2-byte length counts what follows it, header fields and data alike; without it the data
 * runs to the end of the input. A frame that is to be followed by another one therefore needs the
 * length field.
 */
#include "rodudo/internal/wire/datagram_flow_frame.h"

#include <gtest/gtest.h>

#include "rodudo/internal/wire/test/frame_test_util.h"

namespace rodudo::wire {
namespace {

using testing::Concat;
using testing::Hex;
using testing::kBig;
using testing::kLittle;
using testing::ToHex;

// DataRealLength, AckPresent and FragPresent keep their defaults; tests that need them set them
// afterwards.
DatagramFlowFrame Dgram(uint32_t flow, uint32_t seq, uint64_t frag, std::vector<uint8_t> data, bool len,
                        bool ts = false, uint32_t timestamp = 0) {
  DatagramFlowFrame f;
  f.FlowID = flow;
  f.SeqNum = seq;
  f.FragOffset = frag;
  f.Data = std::move(data);
  f.DataLenPresent = len;
  f.EnhancementPresent = ts;
  f.Timestamp = timestamp;
  return f;
}

TEST(DatagramFlowFrameTest, WritesAndParsesExactBytes) {
  const std::vector<uint8_t> data = {0xD1, 0xD2, 0xD3};
  DatagramFlowFrame flags = Dgram(0xABCDEF, 0x01020304, 0x1234, data, true, true, 0x0A0B0C0D);
  flags.AckPresent = true;
  flags.FragPresent = true;
  struct Case {
    const char* name;
    DatagramFlowFrame frame;
    protocol::VersionNumber version;
    const char* hex;
    // No data is counted here, and the 4 timestamp bytes are included even when the frame has
    // none: 1 + 2 + 3 + 4 + 2 + 4 = 16, or 14 without the length field.
    protocol::ByteCount min_length;
  } const cases[] = {
      {"length field", Dgram(5, 1, 0, data, true), kBig, "31 00 0C 00 00 05 00 00 00 01 00 00 D1 D2 D3", 16},
      {"length field, little", Dgram(5, 1, 0, data, true), kLittle,
       "31 0C 00 05 00 00 01 00 00 00 00 00 D1 D2 D3", 16},
      {"timestamp", Dgram(5, 1, 0, data, true, true, 0x11223344), kBig,
       "39 00 10 00 00 05 00 00 00 01 00 00 11 22 33 44 D1 D2 D3", 16},
      {"no length field", Dgram(5, 1, 0, data, false), kBig, "30 00 00 05 00 00 00 01 00 00 D1 D2 D3", 14},
      {"every flag, little", flags, kLittle, "3F 10 00 EF CD AB 04 03 02 01 34 12 0D 0C 0B 0A D1 D2 D3", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = Hex(c.hex);
    utils::Buffer b;
    ASSERT_TRUE(c.frame.Write(b, c.version).has_value());
    EXPECT_EQ(ToHex(b), ToHex(want));
    EXPECT_EQ(c.frame.MinLength(c.version).value(), c.min_length);
    EXPECT_EQ(c.frame.DataLen(), 3u);

    utils::ByteReader r(want);
    auto parsed = ParseDatagramFlowFrame(r, c.version);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, c.frame);
    EXPECT_EQ(r.Len(), 0u);
  }
}

TEST(DatagramFlowFrameTest, ShortFramesAreRefused) {
  // The flow ID, sequence number and fragment offset take 3 + 4 + 2 = 9 bytes, and a timestamp
  // raises that to 13. Fewer bytes than this give the frame's own error, whether the number comes
  // from the length field or from what is left. A length field of 13 with 12 bytes present is end
  // of input instead.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool end_of_input;
    std::string detail;
  } const cases[] = {
      {"8 bytes left, no length field", Hex("30 00 00 05 00 00 00 01 00"), false, "data len 8 too short"},
      {"timestamp announced, 12 left", Hex("38 00 00 05 00 00 00 01 00 00 01 02 03"), false, "data len 12 too short"},
      {"length field below header", Hex("31 00 08 00 00 05 00 00 00 01 00 00"), false, "data len 8 too short"},
      {"length field beyond packet", Hex("31 00 0D 00 00 05 00 00 00 01 00 00 D1 D2 D3"), true, ""},
      {"length field cut", Hex("31 00"), true, ""},
      {"type only", Hex("31"), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::ByteReader r(c.bytes);
    auto parsed = ParseDatagramFlowFrame(r, kBig);
    ASSERT_FALSE(parsed.has_value());
    if (c.end_of_input) {
      EXPECT_TRUE(parsed.error().Is(common::ErrorKind::kEndOfInput)) << parsed.error().message();
    } else {
      EXPECT_EQ(parsed.error().kind(), common::ErrorKind::kQuicError);
      EXPECT_EQ(parsed.error().code(), kDatagramFlowErrorCode);
      EXPECT_EQ(parsed.error().detail(), c.detail);
      EXPECT_EQ(parsed.error().message(), "ErrorCode(47): " + c.detail);
    }
  }
  // Twelve bytes without the length field: 3 bytes of data.
  const auto twelve = Hex("30 00 00 05 00 00 00 01 00 00 D1 D2 D3");
  utils::ByteReader r(twelve);
  auto ok = ParseDatagramFlowFrame(r, kBig);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Data.size(), 3u);
}

TEST(DatagramFlowFrameTest, OnlyLowBitsOfWideFieldsTravel) {
  DatagramFlowFrame f = Dgram(0x1234567, 9, 70000, {1}, true);
  utils::Buffer b;
  ASSERT_TRUE(f.Write(b, kBig).has_value());
  utils::ByteReader r(b);
  auto parsed = ParseDatagramFlowFrame(r, kBig);
  ASSERT_TRUE(parsed.has_value());
  // The flow ID travels in 24 bits, so 0x1234567 loses its top digit.
  EXPECT_EQ(parsed->FlowID, 0x234567u);
  // The offset travels in 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(parsed->FragOffset, 4464u);
}

TEST(DatagramFlowFrameTest, RealLengthLimitsTheDataWritten) {
  // A reassembly buffer longer than the message: only the message goes out.
  DatagramFlowFrame f = Dgram(5, 1, 0, {1, 2, 3, 4, 5, 6}, true);
  f.DataRealLength = 2;
  EXPECT_EQ(f.DataLen(), 2u);
  utils::Buffer b;
  ASSERT_TRUE(f.Write(b, kBig).has_value());
  // The length field follows the shortened data: 9 + 2 = 0x0B.
  EXPECT_EQ(ToHex(b), "31 00 0B 00 00 05 00 00 00 01 00 00 01 02");
}

TEST(DatagramFlowFrameTest, NextFrameFollowsLengthField) {
  // The length 0x0A covers 9 header bytes and 1 byte of data, so the reader must stop right before
  // the 5 bytes of the PING frame.
  const auto packet = Concat(Hex("31 00 0A 00 00 05 00 00 00 01 00 00 D1"), Hex("07 00 01 00 07"));
  utils::ByteReader r(packet);
  auto parsed = ParseDatagramFlowFrame(r, kBig);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Data, std::vector<uint8_t>{0xD1});
  EXPECT_EQ(r.Len(), 5u);
}

}  // namespace
}  // namespace rodudo::wire
