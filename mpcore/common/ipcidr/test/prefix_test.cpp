/*
 * Tests prefix parsing and containment, the matcher built from a list, and address printing,
 * mostly through tables of named cases. Two helpers supply the address bytes: A goes through
 * ParseIP, and Mapped wraps its result in the 16-byte IPv4-mapped form. The same kinds of address
 * are put to Prefix::Contains and Matcher::Match, which pins down where the two differ.
 */
#include "mpcore/common/ipcidr/prefix.h"

#include <gtest/gtest.h>

namespace mpcore::ipcidr {
namespace {

// Returns empty bytes after recording a failure, so a bad literal does not dereference an empty
// optional. ASSERT_TRUE cannot be used here because it needs a function returning void.
std::vector<uint8_t> A(std::string_view text) {
  auto ip = ParseIP(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip ? std::vector<uint8_t>(ip->span().begin(), ip->span().end()) : std::vector<uint8_t>{};
}

std::vector<uint8_t> Mapped(std::string_view v4) {
  std::vector<uint8_t> m(10, 0);
  m.push_back(0xFF);
  m.push_back(0xFF);
  auto a = A(v4);
  m.insert(m.end(), a.begin(), a.end());
  return m;
}

TEST(PrefixTest, ParseAndContain) {
  struct Case {
    const char* name;
    const char* prefix;
    std::vector<uint8_t> addr;
    bool contains;
  };
  const Case cases[] = {
      {"host bits ignored", "10.1.2.3/8", A("10.200.0.1"), true},
      {"outside", "10.0.0.0/8", A("11.0.0.1"), false},
      {"mapped address tested as IPv4", "10.0.0.0/8", Mapped("10.9.9.9"), true},
      {"IPv4 prefix never holds IPv6", "0.0.0.0/0", A("2001:db8::1"), false},
      {"IPv6 prefix", "2001:db8::/32", A("2001:db8:1::5"), true},
      {"IPv6 /128", "2001:db8::1/128", A("2001:db8::2"), false},
      {"IPv6 ::/0 does not hold mapped IPv4", "::/0", Mapped("1.2.3.4"), false},
      {"odd length", "192.168.0.0/23", A("192.168.1.255"), true},
      {"odd length outside", "192.168.0.0/23", A("192.168.2.0"), false},
      {"name bytes", "0.0.0.0/0", std::vector<uint8_t>{'a', 'b', 'c'}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParsePrefix(c.prefix);
    // Must be an ASSERT: the next line dereferences p.
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->Contains(c.addr), c.contains);
  }
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "x/8", "10.0.0.0/8x",
                          "fe80::1%eth0/64", "010.0.0.1/8"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePrefix(bad).has_value());
  }
}

TEST(IpcidrMatcherTest, PrefixesAndSingleAddresses) {
  auto m = Matcher::New(std::vector<std::string>{"10.1.2.3/8", "192.0.2.7", "2001:db8::/32", "::ffff:0:0/96"});
  ASSERT_TRUE(m.has_value()) << m.error().message();
  struct Case {
    const char* name;
    std::vector<uint8_t> addr;
    bool match;
  };
  const Case cases[] = {
      {"inside /8", A("10.255.0.1"), true},
      {"single address", A("192.0.2.7"), true},
      {"next to the single address", A("192.0.2.8"), false},
      {"IPv6", A("2001:db8::99"), true},
      {"mapped matches only the IPv6 entry", Mapped("8.8.8.8"), true},
      {"mapped 10/8 not through the IPv4 entry", Mapped("10.0.0.1"), true},
      {"other length", std::vector<uint8_t>{1, 2, 3}, false},
      {"public IPv4", A("8.8.8.8"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m->Match(c.addr), c.match);
  }
  // Without an IPv6 entry the mapped form finds nothing, because Match chooses the range list by
  // byte count alone.
  auto v4only = Matcher::New(std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_FALSE(v4only->Match(Mapped("10.0.0.1")));
  auto empty = Matcher::New(std::vector<std::string>{});
  EXPECT_FALSE(empty->Match(A("1.2.3.4")));
  // One unreadable entry fails the whole build even after a good one, and the message quotes it.
  auto bad = Matcher::New(std::vector<std::string>{"10.0.0.0/8", "nonsense"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("nonsense"), std::string::npos);
}

TEST(IPStringTest, UsualText) {
  EXPECT_EQ(IPString(A("192.0.2.1")), "192.0.2.1");
  EXPECT_EQ(IPString(Mapped("192.0.2.1")), "192.0.2.1");
  EXPECT_EQ(IPString(A("2001:db8::1")), "2001:db8::1");
  EXPECT_EQ(IPString(std::vector<uint8_t>{1}), "?");
}

}  // namespace
}  // namespace mpcore::ipcidr
