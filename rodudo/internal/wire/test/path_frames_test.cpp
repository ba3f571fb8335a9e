/*
 * Pins the wire format of the ADD_ADDRESS, CLOSE_PATH, PATHS and PATH_INFO frames and the errors
 * their writers and parsers give. The central table holds Write, MinLength and the parser to one
 * and the same hex text per frame. The later tests call the functions of a single frame type for
 * what the table does not show: rounded values, shortened lists, malformed input and bytes that
 * follow a frame. The PATH_INFO body is a record that describes itself, a definition message
 * followed by a value message.
 */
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

// The fields are taken as given and not checked against each other, so the caller has to keep
// largest and lowest in step with the ranges. Ranges are listed from the highest packet number
// down.
ClosePathFrame ClosePath(protocol::PathID path, protocol::PacketNumber largest, protocol::PacketNumber lowest,
                         std::vector<AckRange> ranges) {
  ClosePathFrame f;
  f.PathID = path;
  f.LargestAcked = largest;
  f.LowestAcked = lowest;
  f.AckRanges = std::move(ranges);
  return f;
}

// The record "PathInfoFrame" of a PATH_INFO frame as the first type this process encodes (id 64):
// its definition message, then value messages.
#define PATH_INFO_DEFINITION                                                                          \
  "48 7F 03 01 01 0D 50 61 74 68 49 6E 66 6F 46 72 61 6D 65 01 FF 80 00 01 04 "  /* "PathInfoFrame", 64 */ \
  "01 06 50 61 74 68 49 44 01 06 00 "                                            /* PathID, unsigned */  \
  "01 08 50 72 69 6F 72 69 74 79 01 06 00 "                                      /* Priority, unsigned */ \
  "01 09 4C 6F 63 61 6C 41 64 64 72 01 0C 00 "                                   /* LocalAddr, string */ \
  "01 03 4E 49 43 01 0C 00 00 00 "                                               /* NIC, string */
// Path 1, priority 2, "192.0.2.1:4433", "eth0".
const char* kPathInfoHex = "13 " PATH_INFO_DEFINITION
                           "1D FF 80 01 01 01 02 01 0E 31 39 32 2E 30 2E 32 2E 31 3A 34 34 33 33 01 04 65 74 68 30 00";
// Path 0, priority 0, "10.0.0.2:5000", "wwan0": only the two texts are in the value.
const char* kPathInfoZeroHex = "13 " PATH_INFO_DEFINITION
                               "19 FF 80 03 0D 31 30 2E 30 2E 30 2E 32 3A 35 30 30 30 01 05 77 77 61 6E 30 00";

// In "CLOSE_PATH ranges", 0x10 announces ranges and 01 counts the blocks after the first. Largest
// is 0x14 = 20, the first block has 6 packets (15 to 20), the gap 4 (11 to 14) and the last block
// 0x0A = 10 (1 to 10). In "long gap", 300 packets are missing between 400 and 99, more than one
// gap byte holds, so the gap is split into FF with an empty block and then 2D: 255 + 45 = 300.
// That is why the count there is 2 for a single further range.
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
      {"PATH_INFO",
       PathInfoFrame{.PathID = 1, .Priority = 2, .LocalAddr = "192.0.2.1:4433", .NIC = "eth0"}, kBig, kPathInfoHex},
      {"PATH_INFO path 0, priority 0", PathInfoFrame{.LocalAddr = "10.0.0.2:5000", .NIC = "wwan0"}, kLittle,
       kPathInfoZeroHex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = Hex(c.hex);
    utils::Buffer b;
    auto written = Write(c.frame, b, c.version);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(ToHex(b), ToHex(want));
    // MinLength has to give the exact size of what Write produced, not just a lower bound.
    EXPECT_EQ(MinLength(c.frame, c.version).value(), want.size());

    // The parser reads the expected bytes and not the written ones, so a mistake made alike in
    // writer and parser can't cancel out.
    utils::ByteReader r(want);
    auto parsed = ParseAnyFrame(r, c.version);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, c.frame);
    EXPECT_EQ(r.Len(), 0u);
    // Each proper prefix, the empty one included, must fail as end of input. A prefix that parsed,
    // or failed with another kind of error, would mean that a length is not checked before a field
    // is used.
    for (size_t n = 0; n < want.size(); ++n) {
      std::vector<uint8_t> cut(want.begin(), want.begin() + n);
      utils::ByteReader rc(cut);
      auto p = ParseAnyFrame(rc, c.version);
      ASSERT_FALSE(p.has_value()) << n;
      EXPECT_TRUE(p.error().Is(common::ErrorKind::kEndOfInput)) << n << " " << p.error().message();
    }
  }
}

// Four address bytes arrive, but the parsed address is held in 16 bytes with the FF FF prefix of a
// mapped IPv4 address. String still prints the dotted form, while a real IPv6 address gets
// brackets and shortened zeros.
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

// Write puts out the type byte and the IP version before it looks at the address, so a failed call
// leaves these two bytes in the buffer. A caller that goes on using the buffer has to cut it back
// itself.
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
  // The length depends on the IP version as well, so MinLength returns an error for a version it
  // doesn't know instead of a number.
  auto len = AddAddressFrame{.IPVersion = 5}.MinLength(kBig);
  ASSERT_FALSE(len.has_value());
  EXPECT_EQ(len.error().message(), kErrUnknownIPVersion);

  const auto bytes = Hex("10 05 C0 00 02 01 11 51");
  utils::ByteReader r(bytes);
  auto parsed = ParseAddAddressFrame(r, kBig);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), kErrUnknownIPVersion);
}

// The overload with an output frame fills it field by field, so what was read before the error
// stays usable. In "gap below zero" the first block covers 10 to 12 and the gap of 10 would put
// the next block's end at 10 - 10 - 1 = -1. When ranges are announced with zero blocks, the parser
// stops before the largest packet number, which therefore stays 0.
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
    // The path ID is looked at after the failure, so this needs the overload that takes f; the
    // other one returns only the error.
    auto res = ParseClosePathFrame(r, kBig, f);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(IsInvalidAckRangesError(res.error())) << res.error().message();
    EXPECT_EQ(f.PathID, 3);
    EXPECT_EQ(f.LargestAcked, c.largest);
  }
}

// The blocks give 10 to 12, then a gap of 2 and 5 to 7. The last gap of 10 would lead to 5 - 10 -
// 1 = -6, but its block is empty and acknowledges nothing, so it is dropped and the lowest packet
// stays 5. The same overrun with a block of one packet is an error in the test above.
TEST(ClosePathFrameTest, FinalEmptyBlockBelowZeroIsDropped) {
  const auto bytes = Hex("11 03 10 02 0C 03 02 03 0A 00");
  utils::ByteReader r(bytes);
  auto parsed = ParseClosePathFrame(r, kBig);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(*parsed, ClosePath(3, 12, 5, {{10, 12}, {5, 7}}));
  EXPECT_EQ(r.Len(), 0u);
}

TEST(ClosePathFrameTest, LongRangeListIsCutLikeAck) {
  std::vector<AckRange> ranges;
  for (int i = 0; i < 300; ++i) {
    // Each range holds two packets and leaves one missing: 4999 to 5000, then 4996 to 4997, so no
    // two ranges can merge.
    const protocol::PacketNumber last = 5000 - 3 * i;
    ranges.push_back({last - 1, last});
  }
  ClosePathFrame f = ClosePath(4, ranges.front().Last, ranges.back().First, ranges);
  utils::Buffer b;
  ASSERT_TRUE(f.Write(b, kBig).has_value());
  // The length must be worked out from the shortened list as well, or it would exceed what Write
  // puts out.
  EXPECT_EQ(f.MinLength(kBig).value(), b.size());
  utils::ByteReader r(b);
  auto parsed = ParseClosePathFrame(r, kBig);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->AckRanges.size(), 255u);
  // The lowest packet moves up with the cut: range 254 ends at 5000 - 762 = 4238 and starts at
  // 4237. Packet 4236 lies in the gap below it, so it must not count as acknowledged.
  EXPECT_EQ(parsed->LowestAcked, ranges[254].First);
  EXPECT_TRUE(parsed->AcksPacket(ranges[254].First));
  EXPECT_FALSE(parsed->AcksPacket(ranges[254].First - 1));
}

// A round-trip time is sent in 16 bits as an exponent and a 12-bit mantissa whose top bit is
// implied. 30000us is 3750 * 8 and survives exactly. 45500us needs steps of 16, 45500 / 16 =
// 2843.75 is cut to 2843, and 2843 * 16 = 45488us comes back. The length is 3 bytes plus 3 for
// each path, here 9.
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
  // The three entries are complete, so only the count of 3 against the maximum of 2 can be the
  // cause of the error.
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
    // Type, maximum and count are already written when the mismatch is found, and they stay in the
    // buffer.
    EXPECT_EQ(b.size(), 3u);
  }
}

TEST(PathInfoFrameTest, RecordEndsAfterItsValue) {
  // Further frames follow the record in the same packet.
  const auto packet = Concat(Hex(kPathInfoHex), Hex("07 00 01 00 07"));
  utils::ByteReader r(packet);
  auto f = ParsePathInfoFrame(r, kBig);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(*f, (PathInfoFrame{.PathID = 1, .Priority = 2, .LocalAddr = "192.0.2.1:4433", .NIC = "eth0"}));
  // The parser has to stop at the end of the value message and leave the five bytes of what
  // follows to the next parser.
  EXPECT_EQ(r.Len(), 5u);

  // A value message of 128 bytes or more has a multi-byte length prefix.
  const PathInfoFrame long_addr{.PathID = 7, .Priority = 1, .LocalAddr = std::string(130, 'a'), .NIC = "eth1"};
  utils::Buffer b;
  ASSERT_TRUE(long_addr.Write(b, kBig).has_value());
  EXPECT_EQ(long_addr.MinLength(kBig).value(), b.size());
  b.push_back(0x07);
  utils::ByteReader r2(b);
  auto g = ParsePathInfoFrame(r2, kBig);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(*g, long_addr);
  EXPECT_EQ(r2.Len(), 1u);
}

// end_of_input separates a packet that is too short from one that is wrong however long it is. A
// prefix byte from F8 up gives the number of length bytes as its distance from 0x100: FE asks for
// two and one is there, so input ran out, whereas F0 would ask for 16 and is refused at once. The
// value FE 01 00 is 256, one more than a PathID can hold.
TEST(PathInfoFrameTest, MalformedRecordsAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool end_of_input;
  } const cases[] = {
      {"length prefix of 16 bytes", Hex("13 F0 00"), false},
      {"empty message", Hex("13 00 01 00"), false},
      {"first message beyond packet", Hex("13 05 01 02"), true},
      {"definition only", Hex("13 " PATH_INFO_DEFINITION), true},
      {"long prefix cut", Hex("13 FE 01"), true},
      {"huge length", Hex("13 F8 FF FF FF FF FF FF FF FF 00"), false},
      {"value without its definition", Hex("13 03 FF 80 00"), false},
      {"PathID as a string",
       Hex("13 25 7F 03 01 01 0D 50 61 74 68 49 6E 66 6F 46 72 61 6D 65 01 FF 80 00 01 01 "
           "01 06 50 61 74 68 49 44 01 0C 00 00 00 "
           "06 FF 80 01 01 31 00"),
       false},
      {"PathID above 255", Hex("13 " PATH_INFO_DEFINITION "07 FF 80 01 FE 01 00 00"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::ByteReader r(c.bytes);
    auto f = ParsePathInfoFrame(r, kBig);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Is(common::ErrorKind::kEndOfInput), c.end_of_input) << f.error().message();
  }
}

// A second frame from the same process repeats the definition, so each frame can be read without
// any earlier one. The encoder must not treat the type as already announced.
TEST(PathInfoFrameTest, EveryFrameCarriesTheDefinition) {
  const PathInfoFrame f{.PathID = 3, .Priority = 1, .LocalAddr = "10.0.0.2:5000", .NIC = "wwan0"};
  utils::Buffer first, second;
  ASSERT_TRUE(f.Write(first, kBig).has_value());
  ASSERT_TRUE(f.Write(second, kBig).has_value());
  EXPECT_EQ(ToHex(first), ToHex(second));
  // 74 bytes are the type byte, the length byte 0x48 and the 72 bytes of definition it counts.
  EXPECT_EQ(ToHex({first.begin(), first.begin() + 74}), ToHex(Hex("13 " PATH_INFO_DEFINITION)));
}

}  // namespace
}  // namespace rodudo::wire
