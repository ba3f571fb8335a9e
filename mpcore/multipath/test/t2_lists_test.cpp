/*
 * Exercises the choice between sending an address directly and relaying it. With T2Acc on, an
 * address goes direct unless a whitelist holds it and no blacklist does. Fixed entries come from
 * the configuration, and Update adds the addresses learnt for a name that matches a domain list.
 * Match then consults both kinds, so names have to be fed in before the addresses are asked about.
 */
#include "mpcore/multipath/t2_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mpcore::multipath {
namespace {

using Addr = std::vector<uint8_t>;

const Addr kA{192, 0, 2, 1};
const Addr kB{198, 51, 100, 7};

struct Learn {
  std::string name;
  std::vector<Addr> addrs;
};

TEST(T2ListsTest, MatchDecidesDirect) {
  struct Case {
    std::string name;
    T2Config config;
    std::vector<Learn> learnt;
    Addr addr;
    bool direct;
  };
  T2Config on;
  on.T2Acc = true;
  // Each variant copies an earlier one, so a change to one carries over into those built from it.
  T2Config white_a = on;
  white_a.T2AccIPPrefixWhitelist = {"192.0.2.0/24"};
  T2Config white_black_a = white_a;
  white_black_a.T2AccIPPrefixBlacklist = {"192.0.2.1"};
  T2Config dom_white = on;
  dom_white.T2AccDomainSuffixWhitelist = {"example.com"};
  // The blacklisted name is not under example.com, so kA has to be learnt under two names to be in
  // both lists, where the blacklist wins.
  T2Config dom_both = dom_white;
  dom_both.T2AccDomainBlacklist = {"bad.example.org"};
  // With T2Acc off even kB, which no list holds, is not direct, so a false from Match does not by
  // itself mean that the address is whitelisted.
  T2Config off = dom_white;
  off.T2Acc = false;
  const std::vector<Case> cases = {
      {"on with empty lists: direct", on, {}, kA, true},
      {"static whitelist: relayed", white_a, {}, kA, false},
      {"static whitelist, other address: direct", white_a, {}, kB, true},
      {"static white and black: direct", white_black_a, {}, kA, true},
      {"learnt for whitelisted name: relayed", dom_white, {{"www.example.com", {kA}}}, kA, false},
      {"learnt for unlisted name: direct", dom_white, {{"www.example.net", {kA}}}, kA, true},
      {"learnt white, later black: direct", dom_both,
       {{"www.example.com", {kA}}, {"bad.example.org", {kA}}}, kA, true},
      {"name ending .t2acc enters both lists: direct", on, {{"x.t2acc", {kA}}}, kA, true},
      {"off: never direct", off, {{"www.example.com", {kA}}}, kB, false},
      {"off, learnt address: not direct", off, {{"www.example.com", {kA}}}, kA, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lists = T2Lists::New(c.config);
    ASSERT_TRUE(lists.has_value()) << lists.error().message();
    for (const auto& l : c.learnt) lists->Update(l.name, l.addrs);
    EXPECT_EQ(lists->Match(c.addr), c.direct);
  }
}

TEST(T2ListsTest, T2AccNameEntersBothDynamicLists) {
  T2Config c;
  c.T2Acc = true;
  auto lists = T2Lists::New(c);
  ASSERT_TRUE(lists.has_value());
  lists->Update("a.t2acc", std::vector<Addr>{kA, kB});
  EXPECT_EQ(lists->DynamicBlacklistSize(), 2u);
  EXPECT_EQ(lists->DynamicWhitelistSize(), 2u);
  lists->Update("other.name", std::vector<Addr>{kA});  // matches neither list
  EXPECT_EQ(lists->DynamicWhitelistSize(), 2u);
}

TEST(T2ListsTest, BadPrefixFailsTheBuild) {
  // The valid prefix comes first, so the build has to go on past it and name the entry that
  // failed.
  for (const bool black : {true, false}) {
    SCOPED_TRACE(black ? "blacklist" : "whitelist");
    T2Config c;
    (black ? c.T2AccIPPrefixBlacklist : c.T2AccIPPrefixWhitelist) = {"10.0.0.0/8", "not-a-prefix"};
    auto lists = T2Lists::New(c);
    ASSERT_FALSE(lists.has_value());
    EXPECT_NE(lists.error().message().find("not-a-prefix"), std::string::npos) << lists.error().message();
  }
}

// The dynamic lists are fed by DNS replies from the network, so they stay bounded: the entry
// learnt longest ago leaves first, and re-learning an address makes it the newest.
TEST(T2ListsTest, DynamicListsAreBoundedOldestOut) {
  T2Config c;
  c.T2Acc = true;
  c.T2AccDomainSuffixWhitelist = {"example.com"};
  c.MaxDynamicEntries = 3;
  auto lists = T2Lists::New(c);
  ASSERT_TRUE(lists.has_value());
  auto addr = [](uint8_t last) { return Addr{10, 0, 0, last}; };
  // Oldest first, the list goes from 1, 2, 3 to 2, 3, 1 when 1 is learnt again, and to 3, 1, 4
  // when 4 arrives.
  for (uint8_t i = 1; i <= 3; ++i) lists->Update("a.example.com", std::vector<Addr>{addr(i)});
  lists->Update("a.example.com", std::vector<Addr>{addr(1)});  // 1 is the newest now
  lists->Update("a.example.com", std::vector<Addr>{addr(4)});  // pushes out 2
  EXPECT_EQ(lists->DynamicWhitelistSize(), 3u);
  // False means that the address is still whitelisted and so relayed. Address 2 has dropped out
  // and falls back to direct.
  EXPECT_FALSE(lists->Match(addr(1)));
  EXPECT_TRUE(lists->Match(addr(2)));
  EXPECT_FALSE(lists->Match(addr(3)));
  EXPECT_FALSE(lists->Match(addr(4)));
  // Another 190 different addresses pass through and the size stays at three.
  for (uint8_t i = 10; i < 200; ++i) lists->Update("a.example.com", std::vector<Addr>{addr(i)});
  EXPECT_EQ(lists->DynamicWhitelistSize(), 3u);
}

TEST(BoundedAddrMapTest, LaterResolutionOverwritesName) {
  // With room for two entries, the single entry left after both puts shows a replacement and not
  // an eviction.
  BoundedAddrMap m(2);
  m.Put("192.0.2.1", "a");
  m.Put("192.0.2.1", "b");
  EXPECT_EQ(m.Get("192.0.2.1"), "b");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.Get("192.0.2.2"), std::nullopt);
}

}  // namespace
}  // namespace mpcore::multipath
