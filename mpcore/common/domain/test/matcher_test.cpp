#include "mpcore/common/domain/matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace mpcore::domain {
namespace {

std::vector<std::string> V(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST(SuccinctSetTest, WorkedExampleBitForBit) {
  const Matcher m(V({"a.cn"}), V({".b.cn"}));
  const SuccinctSet& s = m.set();
  EXPECT_EQ(s.labels(), std::string("nc.ab.\r"));
  // 01 01 01 001 1 01 01 1, bit 0 first.
  EXPECT_EQ(s.bitmap_bits(), 15u);
  ASSERT_EQ(s.label_bitmap().size(), 1u);
  EXPECT_EQ(s.label_bitmap()[0], (1u << 1) | (1u << 3) | (1u << 5) | (1u << 8) | (1u << 9) | (1u << 11) |
                                     (1u << 13) | (1u << 14));
  ASSERT_EQ(s.leaves().size(), 1u);
  EXPECT_EQ(s.leaves()[0], (1u << 4) | (1u << 7));

  struct Case {
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"x.b.cn", true}, {"b.cn", false}, {".b.cn", true}, {"a.cn", true}, {"x.a.cn", false}, {"cn", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.Match(c.name), c.match);
  }
}

TEST(SuccinctSetTest, NoKeysHoldsOnlyTheRoot) {
  const Matcher m({}, {});
  EXPECT_EQ(m.set().bitmap_bits(), 1u);
  EXPECT_EQ(m.set().label_bitmap()[0], 1u);
  EXPECT_FALSE(m.Match(""));
  EXPECT_FALSE(m.Match("a"));
}

TEST(MatcherTest, ExactAndSuffixEntries) {
  const Matcher m(V({"exact.com", "dup.cn", "Upper.org"}),
                  V({"example.com", ".b.cn", "x.cn", ".x.cn", "dup.cn", "", "a,,b"}));
  struct Case {
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"exact.com", true},      {"www.exact.com", false}, {"example.com", true}, {"a.example.com", true},
      {"b.cn", false},          {"c.b.cn", true},         {"x.cn", true},        {"y.x.cn", true},
      {"dup.cn", true},         {"s.dup.cn", true},       {"Example.com", false}, {"example.com.", false},
      {"upper.org", false},     {"Upper.org", true},      {"", false},           {"a,,b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.Match(c.name), c.match);
  }
}

TEST(ReverseDomainTest, CodePointsAndInvalidBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ascii", "a.cn", "nc.a"},
      {"two-byte characters keep their byte order", "\xC3\xA9.a", "a.\xC3\xA9"},
      {"four-byte character", "x\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80x"},
      {"a lone continuation byte moves alone", "a\x80" "b", "b\x80" "a"},
      {"a lead byte cut at the end", "ab\xE2\x82", "\x82\xE2" "ba"},
      {"overlong form is bytes", "\xC0\xAF", "\xAF\xC0"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReverseDomain(c.in), c.out);
  }
  EXPECT_EQ(ReverseDomainSuffix("a.b"), std::string("b.a\r"));
}

// The set agrees with a plain sorted set over many random keys (exact lookups of stored keys,
// of their prefixes and of random strings), which exercises rank and select across words.
TEST(SuccinctSetTest, AgreesWithASortedSet) {
  std::mt19937 rng(7);
  std::set<std::string> keys;
  while (keys.size() < 3000) {
    std::string k;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) k.push_back(static_cast<char>('a' + rng() % 5));
    keys.insert(k);
  }
  const std::vector<std::string> sorted(keys.begin(), keys.end());
  const SuccinctSet s(sorted);
  for (const auto& k : sorted) {
    ASSERT_TRUE(s.Has(k)) << k;
    const std::string prefix = k.substr(0, k.size() / 2);
    EXPECT_EQ(s.Has(prefix), keys.count(prefix) == 1) << prefix;
  }
  for (int i = 0; i < 3000; ++i) {
    std::string k;
    const int n = static_cast<int>(rng() % 14);
    for (int j = 0; j < n; ++j) k.push_back(static_cast<char>('a' + rng() % 6));
    EXPECT_EQ(s.Has(k), keys.count(k) == 1) << k;
  }
}

// Wide nodes whose labels span bitmap words, long single-child chains, childless nodes next to
// suffix markers: every lookup agrees with a plain sorted set (marker keys counted as suffixes).
TEST(SuccinctSetTest, WideNodesChainsAndMarkersAgreeWithASortedSet) {
  std::set<std::string> keys;
  for (int b = 14; b < 256; ++b) {
    keys.insert(std::string("w") + static_cast<char>(b));
    keys.insert(std::string("w") + static_cast<char>(b) + std::string(40, static_cast<char>(b)));
  }
  for (int i = 0; i < 200; ++i) {
    keys.insert("m" + std::to_string(i) + "a");     // a node without children, followed in level
    keys.insert("m" + std::to_string(i) + "b\r");  // order by a sibling whose first label is a marker
    keys.insert("c" + std::string(static_cast<size_t>(i % 50), 'z') + std::to_string(i));
  }
  const std::vector<std::string> sorted(keys.begin(), keys.end());
  const SuccinctSet s(sorted);
  auto want = [&](const std::string& k) {
    if (keys.count(k)) return true;
    for (size_t n = 0; n <= k.size() + 1 && n <= k.size(); ++n)
      if (keys.count(k.substr(0, n) + "\r")) return true;
    return false;
  };
  std::vector<std::string> probes;
  for (const auto& k : sorted) {
    probes.push_back(k);
    probes.push_back(k + "q");
    probes.push_back(k.substr(0, k.size() - 1));
    std::string changed = k;
    changed.back() = static_cast<char>(changed.back() ^ 1);
    probes.push_back(changed);
  }
  for (const auto& k : probes) EXPECT_EQ(s.Has(k), want(k)) << k;
}

// Random keys over every byte value, some ending in a suffix marker: a stored suffix covers
// every longer key whatever bytes sit beside its marker (bytes below 13 sort before it), and
// every lookup agrees with a plain sorted set.
TEST(SuccinctSetTest, EveryByteValueBesideAMarkerAgreesWithASortedSet) {
  std::mt19937 rng(13);
  auto byte = [&] {
    char b;
    do b = static_cast<char>(rng() % 256);
    while (b == '\r');  // a marker only ends a key
    return b;
  };
  std::set<std::string> keys;
  // Short keys over few leading bytes, so that markers share nodes with every other byte.
  for (int i = 0; i < 4000; ++i) {
    std::string k(1, static_cast<char>('a' + rng() % 3));
    const int n = static_cast<int>(rng() % 3);
    for (int j = 0; j < n; ++j) k.push_back(byte());
    if (rng() % 4 == 0) k.push_back('\r');
    keys.insert(k);
  }
  for (int b = 0; b < 256; ++b) {
    if (b == '\r') continue;
    keys.insert(std::string("z") + static_cast<char>(b));  // every byte beside the marker of "z"
  }
  keys.insert("z\r");
  const std::vector<std::string> sorted(keys.begin(), keys.end());
  const SuccinctSet s(sorted);
  auto want = [&](const std::string& k) {
    if (keys.count(k)) return true;
    for (size_t n = 0; n <= k.size(); ++n)
      if (keys.count(k.substr(0, n) + "\r")) return true;
    return false;
  };
  for (int b = 0; b < 256; ++b) {
    const std::string under = std::string("z") + static_cast<char>(b) + "x";
    EXPECT_TRUE(s.Has(under)) << "byte " << b;
  }
  for (const auto& k : sorted) {
    EXPECT_EQ(s.Has(k), want(k)) << ::testing::PrintToString(k);
    const std::string longer = k + byte();
    EXPECT_EQ(s.Has(longer), want(longer)) << ::testing::PrintToString(longer);
  }
  for (int i = 0; i < 20000; ++i) {
    std::string k(1, static_cast<char>('a' + rng() % 4));
    const int n = static_cast<int>(rng() % 5);
    for (int j = 0; j < n; ++j) k.push_back(static_cast<char>(rng() % 256));
    EXPECT_EQ(s.Has(k), want(k)) << ::testing::PrintToString(k);
  }
}

// A suffix entry covers a name whose next byte sorts before the marker.
TEST(MatcherTest, ASuffixCoversNamesWithLowBytes) {
  const std::vector<std::string> exact = {std::string("\x01.b.cn")};
  const std::vector<std::string> suffixes = {".b.cn"};
  const Matcher m(exact, suffixes);
  EXPECT_TRUE(m.Match(std::string("\x01.b.cn")));
  EXPECT_TRUE(m.Match(std::string("\x02.b.cn")));
  EXPECT_TRUE(m.Match("x.b.cn"));
  EXPECT_FALSE(m.Match("b.cn"));
}

}  // namespace
}  // namespace mpcore::domain
