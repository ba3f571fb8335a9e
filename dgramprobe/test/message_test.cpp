/*
 * Checks the probe's wire format in both directions. ProbePayload builds the data,
 * MessagePacker::Pack encodes a MetricMessage, and Unpack reads a reply made of the public address
 * as text, a TAB and the encoded message. The tests build replies by hand around packed bytes, as
 * a reflector would send them back.
 */
#include "dgramprobe/message/message.h"

#include <gtest/gtest.h>

#include <string>

namespace dgramprobe::message {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(ProbePayloadTest, MarkerPaddedToLength) {
  struct Case {
    int64_t length;
    size_t want_size;
  };
  // The 18-byte marker is the smallest payload, so 0 and -1 both give 18 bytes. From 19 upwards
  // the requested length is met by adding zero bytes.
  for (const Case& c : {Case{0, 18}, Case{-1, 18}, Case{18, 18}, Case{19, 19}, Case{1000, 1000}}) {
    SCOPED_TRACE(c.length);
    auto p = ProbePayload(c.length);
    ASSERT_EQ(p.size(), c.want_size);
    EXPECT_EQ(std::string(p.begin(), p.begin() + 18), "PING...PING...PING");
    for (size_t i = 18; i < p.size(); ++i) ASSERT_EQ(p[i], 0);
  }
}

TEST(MessagePackerTest, ToolRecordHasFiveFieldsAndRoundTrips) {
  MessagePacker packer;
  MetricMessage m;
  m.ID = 10000;
  m.Timestamp = common::typedvalue::Instant::FromUnixNanos(1735689600'123456789LL, 0);
  m.Device = "pa0";
  m.Data = ProbePayload(0);
  auto bytes = packer.Pack(m);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  const std::string text(bytes->begin(), bytes->end());
  // The name must not appear in the encoded bytes at all, not even with an empty value.
  EXPECT_EQ(text.find("IsT2Acc"), std::string::npos);
  EXPECT_NE(text.find(std::string("\x01\x05\x01\x02ID", 6)), std::string::npos);  // five fields, ID first

  // Replies are read from a 1024-byte buffer: zero bytes follow the stream.
  std::vector<uint8_t> reply = Bytes("198.51.100.7:4242\t");
  reply.insert(reply.end(), bytes->begin(), bytes->end());
  // Unpack has to stop at the end of the message and ignore the padding, since it is given the
  // whole buffer and not the received length.
  reply.resize(1024, 0);
  auto pong = packer.Unpack(reply);
  ASSERT_TRUE(pong.has_value()) << pong.error().message();
  EXPECT_EQ(pong->publicAddr, "198.51.100.7:4242");
  EXPECT_EQ(pong->message.ID, 10000u);
  EXPECT_EQ(pong->message.Timestamp.UnixNanos(), 1735689600'123456789LL);
  EXPECT_EQ(pong->message.Device, "pa0");
  EXPECT_EQ(pong->message.Data, ProbePayload(0));
}

TEST(MessagePackerTest, BadReplies) {
  MessagePacker packer;
  auto bytes = packer.Pack({.ID = 1, .Device = "x"});
  ASSERT_TRUE(bytes.has_value());
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    const char* want_error;  // nullptr: any error
  };
  std::vector<uint8_t> cut = Bytes("a\t");
  // Half of a valid message after a proper TAB: the address part passes, so the error has to come
  // from decoding.
  cut.insert(cut.end(), bytes->begin(), bytes->begin() + long(bytes->size() / 2));
  // Without a TAB the exact text matters, as the garbage case of the namespace tests looks for it
  // in the log. In "\x05garbage" the escape ends before the g, which is not a hex digit.
  const Case cases[] = {
      {"no tab", Bytes("no separator"), "invalid pong message"},
      {"empty", {}, "invalid pong message"},
      {"cut stream", cut, nullptr},
      {"garbage after tab", Bytes("a\t\x05garbage"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pong = packer.Unpack(c.input);
    ASSERT_FALSE(pong.has_value());
    if (c.want_error) {
      EXPECT_EQ(pong.error().message(), c.want_error);
    }
  }
  // A leading TAB gives an empty public address.
  std::vector<uint8_t> tab_first{'\t'};
  tab_first.insert(tab_first.end(), bytes->begin(), bytes->end());
  auto pong = packer.Unpack(tab_first);
  ASSERT_TRUE(pong.has_value());
  // An empty address is accepted; what makes a reply invalid is the missing TAB.
  EXPECT_EQ(pong->publicAddr, "");
  EXPECT_EQ(pong->message.ID, 1u);
}

}  // namespace
}  // namespace dgramprobe::message
