/*
 * Checks the SOCKS5 address codec in both directions: text to wire bytes and back, an address cut
 * from the front of a longer input, a UDP header with its payload, and an address read from a
 * stream. The parsing tests walk tables of named cases; the others chain calls so that one
 * function's output feeds the next. In the stream test the order of writes and reads decides what
 * each call sees.
 */
#include "mpcore/socks5/addr.h"

#include "common/conn/pipe.h"
#include "mpcore/socks5/test/co_test.h"

namespace mpcore::socks5 {
namespace {

using testing::B;

TEST(AddrTest, ParseAddr) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<uint8_t>> want;
  } cases[] = {
      {"ipv4", "192.0.2.1:53", B(1, 192, 0, 2, 1, 0, 53)},
      {"ipv6 in brackets", "[::1]:53", B(4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53)},
      {"ipv4-mapped is type 1", "[::ffff:10.0.0.1]:80", B(1, 10, 0, 0, 1, 0, 80)},
      {"name of 9 bytes", "tgt.local:80", B(3, 9, 't', 'g', 't', '.', 'l', 'o', 'c', 'a', 'l', 0, 80)},
      {"port too large", "10.0.0.1:70000", std::nullopt},
      {"port not a number", "10.0.0.1:http", std::nullopt},
      {"no port", "10.0.0.1", std::nullopt},
      {"empty port", "10.0.0.1:", std::nullopt},
      {"name of 256 bytes", std::string(256, 'a') + ":80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ParseAddr(c.text);
    // Stops here on a mismatch, so c.want is dereferenced below only when both hold a value.
    ASSERT_EQ(a.has_value(), c.want.has_value());
    if (a) {
      EXPECT_EQ(a->bytes, *c.want);
    }
  }
  // 255 is the longest name one length byte can express: type 1 + length 1 + name 255 + port 2 =
  // 259 bytes.
  auto a = ParseAddr(std::string(255, 'a') + ":80");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes.size(), 259u);
}

TEST(AddrTest, AccessorsAndText) {
  EXPECT_EQ(AddrString(*ParseAddr("[2001:db8::1]:443")), "[2001:db8::1]:443");
  EXPECT_EQ(AddrString(*ParseAddr("host:80")), "host:80");
  EXPECT_EQ(AddrPort(*ParseAddr("host:8080")), 8080);
  EXPECT_FALSE(AddrUDPAddr(*ParseAddr("host:80")));
  EXPECT_FALSE(AddrUDPAddr(Addr{}));
  EXPECT_EQ(AddrUDPAddr(*ParseAddr("192.0.2.1:53"))->ToString(), "192.0.2.1:53");
}

TEST(AddrTest, SplitAddr) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    size_t want_len;  // 0: none
  } cases[] = {
      {"ipv4 with data after", B(1, 1, 2, 3, 4, 0, 80, 9, 9), 7},
      {"ipv4 short", B(1, 1, 2, 3, 4, 0), 0},
      {"name", B(3, 1, 'a', 0, 80), 5},
      {"name short", B(3, 5, 'a', 0, 80), 0},
      {"name without length", B(3), 0},
      {"ipv6 short", B(4, 0, 0), 0},
      {"unknown type", B(2, 1, 2, 3, 4, 0, 80), 0},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = SplitAddr(c.in);
    // A refused input counts as length 0, which no accepted address can have. In the first case 1
    // + 4 + 2 = 7 bytes are taken and the trailing 9, 9 stay out.
    EXPECT_EQ(a ? a->bytes.size() : 0, c.want_len);
  }
}

TEST(AddrTest, DecodeUDPPacket) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::string error;  // empty: decodes
  } cases[] = {
      {"four bytes", B(0, 0, 0, 1), "insufficient length of packet"},
      {"reserved set", B(0, 1, 0, 1, 1, 2, 3, 4, 0, 53), "reserved fields should be zero"},
      {"fragment 1", B(0, 0, 1, 1, 1, 2, 3, 4, 0, 53), "discarding fragmented payload"},
      {"unknown type", B(0, 0, 0, 9, 1, 2, 3, 4, 0, 53), "failed to read UDP header"},
      {"address cut", B(0, 0, 0, 1, 1, 2, 3, 4, 0), "failed to read UDP header"},
      {"no data", B(0, 0, 0, 1, 1, 2, 3, 4, 0, 53), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeUDPPacket(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(AddrTest, UDPHeaderRoundTrip) {
  const auto data = B(1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
  auto d = EncodeUDPPacket(*ParseAddr("192.0.2.1:53"), data);
  ASSERT_TRUE(d);
  // Three zero bytes (two reserved, one fragment number), then the 7-byte address, then the
  // payload: 3 + 7 + 10 = 20 bytes.
  EXPECT_EQ(*d, B(0, 0, 0, 1, 192, 0, 2, 1, 0, 53, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
  auto p = DecodeUDPPacket(*d);
  ASSERT_TRUE(p);
  EXPECT_EQ(AddrString(p->addr), "192.0.2.1:53");
  EXPECT_EQ(std::vector<uint8_t>(p->data.begin(), p->data.end()), data);
  EXPECT_EQ(EncodeUDPPacket(Addr{}, data).error().message(), "address is invalid");
}

TEST(AddrTest, ReadAddr) {
  testing::RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    auto [a, b] = common::conn::StreamPipe(ctx.get_executor());
    // 258 is one short of the 259 bytes the longest address takes. Nothing has been written yet,
    // so the refusal has to come from the buffer size, not from the data.
    std::vector<uint8_t> small(258), buf(kMaxAddrLen);
    auto r = co_await ReadAddr(*b, small);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().message(), "short buffer");
    (void)co_await a->Write(B(3, 2, 'h', 'i', 0, 80, 9, 1, 2, 3, 4));
    r = co_await ReadAddr(*b, buf);
    CO_ASSERT(r);
    EXPECT_EQ(AddrString(*r), "hi:80");
    // The first address took exactly its 6 bytes, so this call starts at the 9, an unknown address
    // type.
    r = co_await ReadAddr(*b, buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().message(), "SOCKS error: 8");
    EXPECT_EQ(r.error().code(), 8u);
    a->Close();
    // At most 1, 2, 3, 4 are left, fewer than the 7 bytes an IPv4 address needs, and the closed
    // end brings no more.
    r = co_await ReadAddr(*b, buf);
    EXPECT_FALSE(r);
  });
}

}  // namespace
}  // namespace mpcore::socks5
