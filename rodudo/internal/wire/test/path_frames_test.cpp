#include "rodudo/internal/wire/path_frames.h"

#include <gtest/gtest.h>

#include "rodudo/internal/wire/frame.h"
#include "rodudo/internal/wire/test/frame_parse_any.h"
#include "rodudo/internal/wire/test/frame_test_util.h"

namespace rodudo::wire {
namespace {

using namespace std::chrono_literals;
using testing::Concat;
using testing::Hex;
using testing::kBig;
using testing::kLittle;
using testing::ParseAnyFrame;
using testing::ToHex;

const std::array<uint8_t, 16> kDocV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

ClosePathFrame ClosePath(protocol::PathID path, protocol::PacketNumber largest, protocol::PacketNumber lowest,
                         std::vector<AckRange> ranges) {
  ClosePathFrame f;
  f.PathID = path;
  f.LargestAcked = largest;
  f.LowestAcked = lowest;
  f.AckRanges = std::move(ranges);
  return f;
}

// A PATH_INFO body: a 3-byte and a 2-byte message, each behind its length.
const char* kBodyHex = "03 AA BB CC 02 DD EE";

TEST(PathFramesTest, WritesAndParsesExactBytes) {
  struct Case {
    const char* name;
    Frame frame;
    protocol::VersionNumber version;
    const char* hex;
  } const cases[] = {
      {"ADD_ADDRESS v4", AddAddressFrame{.IPVersion = 4, .Addr = UDPAddr::V4(192, 0, 2, 1, 4433)}, kBig,
       "10 04 C0 00 02 01 11 51"},
      {"ADD_ADDRESS v4 little", AddAddressFrame{.IPVersion = 4, .Addr = UDPAddr::V4(192, 0, 2, 1, 4433)}, kLittle,
       "10 04 C0 00 02 01 51 11"},
      {"ADD_ADDRESS v4 as v6", AddAddressFrame{.IPVersion = 6, .Addr = UDPAddr::V4(192, 0, 2, 1, 4433)}, kBig,
       "10 06 00 00 00 00 00 00 00 00 00 00 FF FF C0 00 02 01 11 51"},
      {"ADD_ADDRESS v6", AddAddressFrame{.IPVersion = 6, .Addr = UDPAddr::V6(kDocV6, 443)}, kBig,
       "10 06 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB"},
      {"CLOSE_PATH no ranges", ClosePath(1, 20, 1, {}), kBig, "11 01 00 14 14"},
      {"CLOSE_PATH ranges", ClosePath(1, 20, 1, {{15, 20}, {1, 10}}), kBig, "11 01 10 01 14 06 04 0A"},
      {"CLOSE_PATH 2-byte fields", ClosePath(3, 0x1234, 0x1000, {}), kBig, "11 03 05 12 34 02 35"},
      {"CLOSE_PATH 2-byte fields little", ClosePath(3, 0x1234, 0x1000, {}), kLittle, "11 03 05 34 12 35 02"},
      {"CLOSE_PATH long gap", ClosePath(2, 500, 50, {{400, 500}, {50, 99}}), kBig,
       "11 02 14 02 01 F4 65 FF 00 2D 32"},
      {"PATHS none", PathsFrame{.MaxNumPaths = 8}, kBig, "12 08 00"},
      {"PATHS one", PathsFrame{.MaxNumPaths = 4, .NumPaths = 1, .PathIDs = {3}, .RemoteRTTs = {5000us}}, kLittle,
       "12 04 01 03 C4 11"},
      {"PATH_INFO", PathInfoFrame{.Body = Hex(kBodyHex)}, kBig, "13 03 AA BB CC 02 DD EE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = Hex(c.hex);
    utils::Buffer b;
    auto written = Write(c.frame, b, c.version);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(ToHex(b), ToHex(want));
    EXPECT_EQ(MinLength(c.frame, c.version).value(), want.size());

    utils::ByteReader r(want);
    auto parsed = ParseAnyFrame(r, c.version);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, c.frame);
    EXPECT_EQ(r.Len(), 0u);
    for (size_t n = 0; n < want.size(); ++n) {
      std::vector<uint8_t> cut(want.begin(), want.begin() + n);
      utils::ByteReader rc(cut);
      auto p = ParseAnyFrame(rc, c.version);
      ASSERT_FALSE(p.has_value()) << n;
      EXPECT_TRUE(p.error().Is(common::ErrorKind::kEndOfInput)) << n << " " << p.error().message();
    }
  }
}

TEST(AddAddressFrameTest, ReceivedIPv4IsKeptMapped) {
  const auto bytes = Hex("10 04 C0 00 02 01 11 51");
  utils::ByteReader r(bytes);
  auto f = ParseAddAddressFrame(r, kBig);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Addr.IPLen, 16);
  EXPECT_EQ(ToHex({f->Addr.IP.begin(), f->Addr.IP.end()}), "00 00 00 00 00 00 00 00 00 00 FF FF C0 00 02 01");
  EXPECT_EQ(f->Addr.String(), "192.0.2.1:4433");
  EXPECT_EQ(UDPAddr::V6(kDocV6, 443).String(), "[2001:db8::1]:443");
}

TEST(AddAddressFrameTest, Errors) {
  struct Case {
    const char* name;
    AddAddressFrame frame;
    std::string_view error;
  } const cases[] = {
      {"unknown version", {.IPVersion = 5, .Addr = UDPAddr::V4(192, 0, 2, 1, 1)}, kErrUnknownIPVersion},
      {"IPv6 address as version 4", {.IPVersion = 4, .Addr = UDPAddr::V6(kDocV6, 1)}, kErrAddrDoesNotMatchIPVersion},
      {"no address", {.IPVersion = 6}, kErrAddrDoesNotMatchIPVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::Buffer b;
    auto res = c.frame.Write(b, kBig);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), c.error);
    EXPECT_EQ(b.size(), 2u);  // type and IP version
  }
  auto len = AddAddressFrame{.IPVersion = 5}.MinLength(kBig);
  ASSERT_FALSE(len.has_value());
  EXPECT_EQ(len.error().message(), kErrUnknownIPVersion);

  const auto bytes = Hex("10 05 C0 00 02 01 11 51");
  utils::ByteReader r(bytes);
  auto parsed = ParseAddAddressFrame(r, kBig);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), kErrUnknownIPVersion);
}

TEST(ClosePathFrameTest, RangeErrorsKeepThePathID) {
  struct Case {
    const char* name;
    const char* hex;
    protocol::PacketNumber largest;  // as far as read
  } const cases[] = {
      {"ranges announced, zero blocks", "11 03 10 00 14 06", 0},
      {"first block above largest", "11 03 00 05 06", 5},
      {"empty first block", "11 03 00 05 00", 5},
      {"gap below zero", "11 03 10 01 0C 03 0A 01", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Hex(c.hex);
    utils::ByteReader r(bytes);
    ClosePathFrame f;
    auto res = ParseClosePathFrame(r, kBig, f);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(IsInvalidAckRangesError(res.error())) << res.error().message();
    EXPECT_EQ(f.PathID, 3);
    EXPECT_EQ(f.LargestAcked, c.largest);
  }
}

TEST(ClosePathFrameTest, LongRangeListIsCutLikeAck) {
  std::vector<AckRange> ranges;
  for (int i = 0; i < 300; ++i) {
    const protocol::PacketNumber last = 5000 - 3 * i;
    ranges.push_back({last - 1, last});
  }
  ClosePathFrame f = ClosePath(4, ranges.front().Last, ranges.back().First, ranges);
  utils::Buffer b;
  ASSERT_TRUE(f.Write(b, kBig).has_value());
  EXPECT_EQ(f.MinLength(kBig).value(), b.size());
  utils::ByteReader r(b);
  auto parsed = ParseClosePathFrame(r, kBig);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->AckRanges.size(), 255u);
  EXPECT_EQ(parsed->LowestAcked, ranges[254].First);
  EXPECT_TRUE(parsed->AcksPacket(ranges[254].First));
  EXPECT_FALSE(parsed->AcksPacket(ranges[254].First - 1));
}

TEST(PathsFrameTest, RoundTripTimesKeepTwelveBits) {
  const PathsFrame f{.MaxNumPaths = 4, .NumPaths = 2, .PathIDs = {0, 1}, .RemoteRTTs = {30ms, 45500us}};
  const auto want = Hex("12 04 02 00 26 A6 01 2B 1B");
  utils::Buffer b;
  ASSERT_TRUE(f.Write(b, kBig).has_value());
  EXPECT_EQ(ToHex(b), ToHex(want));
  EXPECT_EQ(f.MinLength(kBig).value(), 9u);
  utils::ByteReader r(want);
  auto parsed = ParsePathsFrame(r, kBig);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->PathIDs, (std::vector<protocol::PathID>{0, 1}));
  EXPECT_EQ(parsed->RemoteRTTs, (std::vector<common::Duration>{30ms, 45488us}));
}

TEST(PathsFrameTest, Errors) {
  const auto more = Hex("12 02 03 00 00 01 01 00 01 02 00 02");
  utils::ByteReader r(more);
  auto parsed = ParsePathsFrame(r, kBig);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), kErrPathsMoreThanMax);

  // A count the packet cannot hold is refused before anything is reserved.
  const auto short_packet = Hex("12 FF FF 00 00 01");
  utils::ByteReader rs(short_packet);
  auto s = ParsePathsFrame(rs, kBig);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(common::ErrorKind::kEndOfInput));

  struct Case {
    const char* name;
    PathsFrame frame;
    std::string_view error;
  } const cases[] = {
      {"advertised count differs", {.MaxNumPaths = 4, .NumPaths = 2, .PathIDs = {1}, .RemoteRTTs = {1ms}},
       kErrPathsCountMismatch},
      {"RTT count differs", {.MaxNumPaths = 4, .NumPaths = 1, .PathIDs = {1}, .RemoteRTTs = {}},
       kErrPathsRttCountMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::Buffer b;
    auto res = c.frame.Write(b, kBig);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), c.error);
    EXPECT_EQ(b.size(), 3u);
  }
}

TEST(PathInfoFrameTest, BodyEndsAfterTwoMessages) {
  // Further frames follow the body in the same packet.
  const auto packet = Concat(Hex("13 03 AA BB CC 02 DD EE"), Hex("07 00 01 00 07"));
  utils::ByteReader r(packet);
  auto f = ParsePathInfoFrame(r, kBig);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(ToHex(f->Body), "03 AA BB CC 02 DD EE");
  EXPECT_EQ(r.Len(), 5u);

  // A message of 128 bytes has a two-byte length prefix.
  const auto long_body = Concat(Concat(Hex("FF 80"), std::vector<uint8_t>(128, 1)), Hex("01 00"));
  std::vector<uint8_t> packet2 = Concat(Hex("13"), long_body);
  utils::ByteReader r2(packet2);
  auto g = ParsePathInfoFrame(r2, kBig);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Body, long_body);
}

TEST(PathInfoFrameTest, MalformedBodies) {
  struct Case {
    const char* name;
    const char* hex;
    bool end_of_input;
  } const cases[] = {
      {"length prefix of 16 bytes", "13 F0 00", false},
      {"empty message", "13 00 01 00", false},
      {"first message beyond packet", "13 05 01 02", true},
      {"second message missing", "13 01 AA", true},
      {"long prefix cut", "13 FE 01", true},
      {"huge length", "13 F8 FF FF FF FF FF FF FF FF 00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Hex(c.hex);
    utils::ByteReader r(bytes);
    auto f = ParsePathInfoFrame(r, kBig);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Is(common::ErrorKind::kEndOfInput), c.end_of_input) << f.error().message();
    if (!c.end_of_input) {
      EXPECT_EQ(f.error().message(), kErrPathInfoBodyLength);
    }
  }
  // A body that is not exactly two messages is not written.
  for (const char* body : {"", "03 AA BB CC", "03 AA BB CC 01 DD EE"}) {
    SCOPED_TRACE(body);
    utils::Buffer b;
    auto res = PathInfoFrame{.Body = Hex(body)}.Write(b, kBig);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), kErrPathInfoBodyNotTwoMessages);
    EXPECT_TRUE(b.empty());
  }
}

}  // namespace
}  // namespace rodudo::wire
