/*
 * Checks the bytes of the stream header and of the UDP frame head, and how the frame parser
 * answers when the data is whole, cut or wrong. The parser gets the bytes so far plus an optional
 * end error: without one a cut head asks for more, with one it becomes an error naming the field
 * that was being read. The parser also applies the process-wide block-private switch, so these
 * tests set it themselves.
 */
#include "mpcore/proxy/codec.h"

#include <gtest/gtest.h>

#include "mpcore/proxy/settings.h"
#include "mpcore/proxy/test/test_connections.h"

namespace mpcore::proxy {
namespace {

using testing::Bytes;
using testing::Ep;

TEST(EncodeHeaderTest, WorkedExamples) {
  struct Case {
    const char* name;
    Command command;
    common::conn::Endpoint dst;
    Bytes want;
  };
  // The header is a zero byte, the command, the address type (1 for IPv4, 4 for IPv6), the
  // address, the port with its high byte first, a zero byte and CR LF. Port 443 is 0x01BB. IPv4
  // takes 3 + 4 + 2 + 1 + 2 = 12 bytes and IPv6 takes 24.
  const Case cases[] = {
      {"control stream", Command::kControl, Ep("0.0.0.0", 0), {0x00, 0x05, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0x0A}},
      {"TCP to 192.0.2.10:443", Command::kTCP, Ep("192.0.2.10", 443),
       {0x00, 0x01, 0x01, 0xC0, 0x00, 0x02, 0x0A, 0x01, 0xBB, 0x00, 0x0D, 0x0A}},
      {"the same from the mapped form", Command::kTCP, Ep("::ffff:192.0.2.10", 443),
       {0x00, 0x01, 0x01, 0xC0, 0x00, 0x02, 0x0A, 0x01, 0xBB, 0x00, 0x0D, 0x0A}},
      {"UDP to IPv6", Command::kUDP, Ep("2001:db8::1", 53),
       {0x00, 0x03, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x35, 0x00, 0x0D, 0x0A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = EncodeHeader(c.command, c.dst);
    EXPECT_EQ(Bytes(h.span().begin(), h.span().end()), c.want);
  }
}

TEST(AppendFrameTest, FrameBytesAndTheLengthLimit) {
  Bytes out;
  const Bytes payload(1000, 0x5A);
  ASSERT_TRUE(AppendFrame(out, AddressBytes(asio::ip::make_address("198.51.100.7")), 53, payload).has_value());
  // A frame head has no command: type 1, four address bytes, port 0x0035 = 53, length 0x03E8 =
  // 1000 and CR LF, 11 bytes before the payload.
  Bytes want = {0x01, 0xC6, 0x33, 0x64, 0x07, 0x00, 0x35, 0x03, 0xE8, 0x0D, 0x0A};
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(out, want);

  Bytes v6;
  ASSERT_TRUE(AppendFrame(v6, AddressBytes(asio::ip::make_address("2001:db8::1")), 53, Bytes(5)).has_value());
  // The IPv6 head is 1 + 16 + 2 + 2 + 2 = 23 bytes.
  EXPECT_EQ(v6.size(), 23u + 5u);

  Bytes big;
  EXPECT_TRUE(AppendFrame(big, AddressBytes(asio::ip::make_address("192.0.2.1")), 1, Bytes(65514)).has_value());
  // A refused frame must append nothing, as the buffer may already hold frames waiting to be sent.
  const Bytes before = big;
  auto r = AppendFrame(big, AddressBytes(asio::ip::make_address("192.0.2.1")), 1, Bytes(65515));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "payload length too large");
  EXPECT_EQ(big, before);
}

TEST(ParseFrameHeadTest, CutsChecksAndErrors) {
  SetBlockPrivate(true);
  const Bytes good = {0x01, 0xC6, 0x33, 0x64, 0x07, 0x00, 0x35, 0x03, 0xE8, 0x0D, 0x0A};
  const common::Error eof = common::Error::EndOfInput();
  const common::Error timeout("deadline exceeded", common::ErrorKind::kTimeout);
  struct Case {
    const char* name;
    Bytes data;
    const common::Error* end;
    HeadStatus status;
    std::string error;
  };
  auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + static_cast<long>(n)); };
  Bytes len65515 = good;
  // Bytes 7 and 8 hold the length: 0xFFEB is 65515, one over the limit, and 0xFFEA is 65514.
  len65515[7] = 0xFF;
  len65515[8] = 0xEB;
  Bytes len65514 = good;
  len65514[7] = 0xFF;
  len65514[8] = 0xEA;
  Bytes bad_crlf = good;
  bad_crlf[10] = 0x00;
  Bytes blocked = good;
  blocked[1] = 10;
  // An end exactly between two fields keeps the text EOF and one inside a field becomes unexpected
  // EOF: cut(5) stops after the address, cut(8) after one of the two length bytes. A timeout keeps
  // its own text in both places, and before the first byte no field name is added.
  const Case cases[] = {
      {"whole head", good, nullptr, HeadStatus::kDone, ""},
      {"65514 accepted", len65514, nullptr, HeadStatus::kDone, ""},
      {"nothing, no end yet", {}, nullptr, HeadStatus::kNeedMore, ""},
      {"cut in the port, no end yet", cut(6), nullptr, HeadStatus::kNeedMore, ""},
      {"end between frames is the plain error", {}, &eof, HeadStatus::kError, "EOF"},
      {"deadline between frames", {}, &timeout, HeadStatus::kError, "deadline exceeded"},
      {"end after the type", cut(1), &eof, HeadStatus::kError, "read ipv4 failed: EOF"},
      {"end inside the address", cut(3), &eof, HeadStatus::kError, "read ipv4 failed: unexpected EOF"},
      {"end after the address", cut(5), &eof, HeadStatus::kError, "read port failed: EOF"},
      {"end inside the length", cut(8), &eof, HeadStatus::kError, "read length failed: unexpected EOF"},
      {"end before the end mark", cut(9), &eof, HeadStatus::kError, "read crlf failed: EOF"},
      {"deadline inside the port", cut(6), &timeout, HeadStatus::kError, "read port failed: deadline exceeded"},
      {"IPv6 cut", {0x04, 1, 2}, &eof, HeadStatus::kError, "read ipv6 failed: unexpected EOF"},
      {"address type 3", {0x03, 1, 2, 3, 4}, nullptr, HeadStatus::kError, "unsupport address type"},
      {"length 65515", len65515, nullptr, HeadStatus::kError, "payload length too large"},
      {"wrong end mark", bad_crlf, nullptr, HeadStatus::kError, "read crlf failed: end mark is [13 0], not CR LF"},
      {"blocked before the port is there", cut(5), nullptr, HeadStatus::kError, ""},
      {"blocked source", blocked, nullptr, HeadStatus::kError, "blocked ip: [10 51 100 7]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = c.data;
    // Five bytes hold the type and the whole address 10.51.100.7. The parser must refuse it at
    // once instead of asking for the port. This line finds its case by name, so the two strings
    // must stay equal.
    if (std::string(c.name) == "blocked before the port is there") data[1] = 10;
    const HeadResult r = ParseFrameHead(data, c.end, nullptr);
    EXPECT_EQ(r.status, c.status);
    if (c.status == HeadStatus::kError) {
      ASSERT_TRUE(r.error.has_value());
      if (!c.error.empty()) {
        EXPECT_EQ(r.error->message(), c.error);
      }
    }
  }
  // The input holds none of the 1000 payload bytes it announces: kDone speaks for the head alone,
  // and size tells where the payload starts.
  const HeadResult ok = ParseFrameHead(good, nullptr, nullptr);
  EXPECT_EQ(ok.head.port, 53);
  EXPECT_EQ(ok.head.length, 1000);
  EXPECT_EQ(ok.head.size, 11u);
  // The added field name changes the message but not the kind, so callers can still recognise an
  // end of input.
  EXPECT_EQ(ParseFrameHead(cut(1), &eof, nullptr).error->kind(), common::ErrorKind::kEndOfInput);
}

TEST(ParseFrameHeadTest, DecoderRunsBeforeTheBlockedTest) {
  SetBlockPrivate(true);
  const Bytes frame = {0x01, 8, 8, 8, 8, 0x00, 0x35, 0x00, 0x00, 0x0D, 0x0A};
  const AddressDecoder to_private = [](ipcidr::IP& ip) -> common::Result<void> {
    ip.bytes[0] = 10;
    return {};
  };
  const HeadResult r = ParseFrameHead(frame, nullptr, &to_private);
  ASSERT_EQ(r.status, HeadStatus::kError);
  EXPECT_EQ(r.error->message(), "blocked ip: [10 8 8 8]");
  SetBlockPrivate(false);
  // The same frame passes with the switch off, which shows that the refusal came from the block
  // test and not from the decoder.
  EXPECT_EQ(ParseFrameHead(frame, nullptr, &to_private).status, HeadStatus::kDone);
  SetBlockPrivate(true);
}

}  // namespace
}  // namespace mpcore::proxy
