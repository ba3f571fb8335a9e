/*
 * Seals address and time pairs into tokens and opens them again, checking that both values survive
 * and that damaged tokens are refused. The first test goes through CookieGenerator alone. The
 * second keeps the underlying source at hand, so it can seal malformed contents that NewToken of
 * the generator would not produce.
 */
#include "rodudo/internal/handshake/cookie_generator.h"

#include <gtest/gtest.h>

namespace rodudo::handshake {
namespace {

TEST(CookieGeneratorTest, RoundTrips) {
  auto g = CookieGenerator::New();
  ASSERT_TRUE(g.has_value());
  struct Case {
    const char* name;
    RemoteAddress addr;
    int64_t t;
    const char* text;
  } cases[] = {
      {"ipv4", {true, {192, 0, 2, 7}, ""}, 1700000000, "192.0.2.7"},
      {"ipv6", {true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ""}, 0, "2001:db8::1"},
      {"mapped ipv4", {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}, ""}, 128, "10.0.0.1"},
      {"other kind", {false, {}, "unix:/tmp/s"}, -5, "unix:/tmp/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = (*g)->NewToken(c.addr, c.t);
    ASSERT_TRUE(token.has_value());
    auto cookie = (*g)->DecodeToken(*token);
    ASSERT_TRUE(cookie.has_value()) << cookie.error().message();
    ASSERT_TRUE(cookie->has_value());
    EXPECT_EQ((*cookie)->RemoteAddr, c.text);
    EXPECT_EQ((*cookie)->SentTimeUnix, c.t);
  }
  // An empty token is not an error: the call succeeds and yields no cookie.
  auto none = (*g)->DecodeToken({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(CookieGeneratorTest, RejectsBadTokens) {
  auto src = crypto::NewStkSource();
  CookieGenerator g(*src);
  auto tok = g.NewToken({true, {1, 2, 3, 4}, ""}, 5);
  Bytes bad = *tok;
  // One flipped bit in the last byte is enough for opening to fail.
  bad.back() ^= 1;
  EXPECT_FALSE(g.DecodeToken(bad).has_value());
  // Valid sealing, bad contents.
  struct Case {
    const char* name;
    // For example, 0x30 0x06 announces six content bytes, an empty-valued octet string and the
    // integer 5, so 0xAA 0xBB are the two left over that the message counts.
    Bytes der;
    const char* error;
  } cases[] = {
      {"trailing bytes", {0x30, 0x06, 0x04, 0x01, 0x00, 0x02, 0x01, 0x05, 0xAA, 0xBB}, "rest when unpacking token: 2"},
      {"not a sequence", {0x04, 0x00}, nullptr},
      {"truncated", {0x30, 0x09, 0x04, 0x01}, nullptr},
      {"integer too large", {0x30, 0x0C, 0x04, 0x00, 0x02, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = (*src)->NewToken(c.der);
    auto r = g.DecodeToken(*sealed);
    ASSERT_FALSE(r.has_value());
    if (c.error) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace rodudo::handshake
