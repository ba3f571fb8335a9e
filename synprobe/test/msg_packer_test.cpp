/*
 * Pins the frame format from both sides: exact bytes and lengths for what NewMetricMsg and Pack
 * produce, and the header that UnpackHdr reads back. DataLenFor is checked against the same table,
 * so it cannot drift from the frames really built.
 */
#include "synprobe/pack/msg_packer.h"

#include <gtest/gtest.h>

#include <string>

namespace synprobe::pack {
namespace {

// Taking ints lets character literals and numbers stand in one list without narrowing errors.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

TEST(MsgPackerTest, FirstFrameOnEth0IsTheFiftyFourByteExample) {
  // All eight bytes differ, so a wrong byte order or a shifted field shows up in the comparison.
  const int64_t send = 0x0123456789abcdefLL;
  auto bytes = MsgPacker::Pack(NewMetricMsg(1, send, "eth0", 0));
  ASSERT_TRUE(bytes.has_value());
  std::vector<uint8_t> want = Bytes({0,    0,    0,    0,    0,    0,    0,    1,     // ID
                                     0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,  // send time
                                     0,    0,    0,    0x22,                          // DataLen 34
                                     'e',  't',  'h',  '0',  0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0});
  for (char c : std::string("PING...PING...PING")) want.push_back(uint8_t(c));
  EXPECT_EQ(*bytes, want);
  // 8 + 8 + 4 header bytes, 16 of device name and 18 of marker make 54.
  EXPECT_EQ(bytes->size(), 54u);
}

TEST(MsgPackerTest, PayloadLengthsAndNames) {
  struct Case {
    const char* name;
    std::string ifname;
    int64_t payload_len;
    uint32_t want_data_len;
    std::string want_device;  // 16 bytes
  };
  // The cases sit on both sides of the 18-byte marker. DataLen is 16 plus the larger of 18 and the
  // payload length, so 18 gives 34 and 19 gives 35.
  const Case cases[] = {
      {"zero payload keeps the marker", "eth0", 0, 34, std::string("eth0") + std::string(12, '\0')},
      {"negative payload keeps the marker", "eth0", -5, 34, std::string("eth0") + std::string(12, '\0')},
      {"18 keeps the marker", "eth0", 18, 34, std::string("eth0") + std::string(12, '\0')},
      {"19 adds one zero", "eth0", 19, 35, std::string("eth0") + std::string(12, '\0')},
      {"default 1000", "wlan0", 1000, 1016, std::string("wlan0") + std::string(11, '\0')},
      {"long name cut to 16", "abcdefghijklmnopqrstu", 0, 34, "abcdefghijklmnop"},
      {"empty name", "", 0, 34, std::string(16, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = NewMetricMsg(7, 42, c.ifname, c.payload_len);
    EXPECT_EQ(msg.Hdr.DataLen, c.want_data_len);
    EXPECT_EQ(DataLenFor(c.payload_len), c.want_data_len);
    auto bytes = MsgPacker::Pack(msg);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size(), 20u + c.want_data_len);
    EXPECT_EQ(std::string(bytes->begin() + 20, bytes->begin() + 36), c.want_device);
    EXPECT_EQ(std::string(bytes->begin() + 36, bytes->begin() + 54), "PING...PING...PING");
    // Bytes 36 to 53 are the marker, so padding starts at 54; a 54-byte frame skips the loop.
    // ASSERT stops at the first wrong byte instead of reporting each one.
    for (size_t i = 54; i < bytes->size(); ++i) ASSERT_EQ((*bytes)[i], 0) << i;
  }
}

TEST(MsgPackerTest, UnpackHdr) {
  auto zeros = MsgPacker::UnpackHdr(std::vector<uint8_t>(20, 0));
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(*zeros, (MetricMsgHeader{0, 0, 0}));

  // One byte short of a header is already an end of input.
  auto short_read = MsgPacker::UnpackHdr(std::vector<uint8_t>(19, 0));
  ASSERT_FALSE(short_read.has_value());
  EXPECT_TRUE(short_read.error().Is(common::ErrorKind::kEndOfInput));
  EXPECT_EQ(short_read.error().message(), "EOF");

  // An ID with its top bit set and a negative time show that neither loses its sign or high bits
  // on the way. DataLen is 16 + 100 = 116.
  auto frame = MsgPacker::Pack(NewMetricMsg(0xfedcba9876543210ULL, -1, "eth1", 100));
  ASSERT_TRUE(frame.has_value());
  auto whole = MsgPacker::UnpackHdr(*frame);
  // A reader has just these 20 bytes when it decodes the header, so the result must not depend on
  // what follows.
  auto head = MsgPacker::UnpackHdr(std::span<const uint8_t>(frame->data(), 20));
  ASSERT_TRUE(whole.has_value() && head.has_value());
  EXPECT_EQ(*whole, *head);
  EXPECT_EQ(*whole, (MetricMsgHeader{0xfedcba9876543210ULL, -1, 116}));
}

}  // namespace
}  // namespace synprobe::pack
