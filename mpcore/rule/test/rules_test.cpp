/*
 * Exercises the parsing of rule texts, the rule tables and the text and JSON forms of Metadata.
 * IP, Flow and R build addresses, flows and rules from short arguments, and most tests run a table
 * of named cases through one call. Table tests use a RuleTables of their own from the fixture
 * rather than the process-wide one, so no rules, IDs or probe addresses carry over between them.
 * Within a test the state does build up, and later checks count on what earlier calls left behind.
 */
#include "mpcore/rule/rules.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "mpcore/common/ipcidr/prefix.h"

namespace mpcore::rule {
namespace {

// Text that does not parse is recorded as a failure and yields an empty vector, so the test goes
// on without reading an empty result.
std::vector<uint8_t> IP(std::string_view text) {
  auto ip = ipcidr::ParseIP(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip ? std::vector<uint8_t>(ip->span().begin(), ip->span().end()) : std::vector<uint8_t>{};
}

NativeRule R(uint32_t prio, NativeRuleAction action, NativeRuleMatch key = {},
             NativeRuleType type = NativeRuleType::kCustom) {
  // The priority argument replaces whatever the key carries, so the cases leave Priority out of
  // their match.
  key.Priority = prio;
  return NativeRule{.Type = type, .Key = key, .Action = action};
}

Metadata Flow(std::string_view src, uint16_t sport, std::string_view dst, uint16_t dport, IPProto proto) {
  Metadata m;
  // An empty text leaves SrcIP empty, which matching treats as an unknown source and lets pass.
  if (!src.empty()) m.SrcIP = IP(src);
  m.DstIP = IP(dst);
  m.DstType = m.DstIP.size() == 4 ? DstKind::kIPv4 : DstKind::kIPv6;
  m.SrcPort = sport;
  m.DstPort = dport;
  m.Protocol = proto;
  return m;
}

class RuleTablesTest : public ::testing::Test {
 protected:
  // AddRules logs an info line for each rule, and one test adds 10000 of them. The level is not
  // part of the fixture, so TearDown sets it to kInfo for whatever runs next.
  void SetUp() override { common::log::SetLevel(common::log::Level::kWarning); }
  void TearDown() override { common::log::SetLevel(common::log::Level::kInfo); }
  // GoogleTest builds a new fixture for each test, so both tables, the ID map and the probe set
  // start empty.
  RuleTables t;
};

TEST(ParseMatchKeyTest, PortsAndPrefixes) {
  struct Case {
    const char* name;
    NativeRuleMatch match;
    std::string error;  // prefix; empty: parses
    // Left at 0-0 these expect an open range, which is what ParseMatchKey leaves when the port
    // text is empty.
    PortRange sport{}, dport{};
  };
  // The two error styles show where a text fails. "0" and "65536" scan as numbers and fail the
  // final range test with "is invalid"; "1-70000" and "1-x" fail while the second number is read,
  // with a parse error.
  const Case cases[] = {
      {.name = "single port", .match = {.DstPortRange = "80"}, .dport = {80, 80}},
      {.name = "range", .match = {.SrcPortRange = "1000-2000"}, .sport = {1000, 2000}},
      {.name = "text after the second number ignored", .match = {.DstPortRange = "1-2x"}, .dport = {1, 2}},
      {.name = "65535 is a port", .match = {.DstPortRange = "65535"}, .dport = {65535, 65535}},
      {.name = "range up to 65535", .match = {.SrcPortRange = "1-65535"}, .sport = {1, 65535}},
      {.name = "0", .match = {.SrcPortRange = "0"}, .error = "sport range is invalid"},
      {.name = "0-10", .match = {.DstPortRange = "0-10"}, .error = "dport range is invalid"},
      {.name = "20-10", .match = {.DstPortRange = "20-10"}, .error = "dport range is invalid"},
      {.name = "65536", .match = {.SrcPortRange = "65536"}, .error = "sport range is invalid"},
      {.name = "letters", .match = {.SrcPortRange = "abc"}, .error = "parse sport range err: "},
      {.name = "bad second number", .match = {.DstPortRange = "1-x"}, .error = "parse dport range err: parse sport err: "},
      {.name = "second number over 16 bits", .match = {.DstPortRange = "1-70000"}, .error = "parse dport range err: parse sport err: "},
      {.name = "bad source prefix", .match = {.SrcIPCIDR = "10.0.0.0/40"}, .error = "parse src ip err: "},
      {.name = "bad destination", .match = {.DstIPCIDR = "example.com"}, .error = "parse dst ip err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = ParseMatchKey(c.match);
    if (!c.error.empty()) {
      ASSERT_FALSE(k.has_value());
      // Just the start is compared, because the rest comes from the wrapped cause. substr shortens
      // to the message's length, so a shorter message fails the comparison without throwing.
      EXPECT_EQ(k.error().message().substr(0, c.error.size()), c.error) << k.error().message();
      continue;
    }
    ASSERT_TRUE(k.has_value()) << k.error().message();
    EXPECT_EQ(k->srcRange.start, c.sport.start);
    EXPECT_EQ(k->srcRange.end, c.sport.end);
    EXPECT_EQ(k->dstRange.start, c.dport.start);
    EXPECT_EQ(k->dstRange.end, c.dport.end);
  }
  auto v6 = ParseMatchKey({.DstIPCIDR = "2001:db8::1"});
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->dstIPNet->bits, 128);  // a bare IPv6 address is its host prefix
  EXPECT_EQ(ParseMatchKey({.Proto = "TCP"})->protocol, IPProto::kTcp);
  // Protocol names are case-sensitive: "udp" is not recognised and leaves the protocol open. The
  // priority 9 rule of the next test builds on this.
  EXPECT_EQ(ParseMatchKey({.Proto = "udp"})->protocol, IPProto::kNone);
}

TEST_F(RuleTablesTest, MatchTakesTheFirstRuleInTableOrder) {
  // Added with priorities 5, 1, 5, 9, 3, 4, the rules are stored as 1, 3, 4, 5, 5, 9, with
  // Redundant before Direct among the fives. The expected actions below follow from that order.
  ASSERT_TRUE(t.AddRules(std::vector{
      R(5, NativeRuleAction::kRedundant, {.DstIPCIDR = "10.0.0.0/8"}),
      R(1, NativeRuleAction::kBonding, {.DstIPCIDR = "10.1.0.0/16", .DstPortRange = "443"}),
      R(5, NativeRuleAction::kDirect, {.DstIPCIDR = "10.0.0.0/8", .Proto = "UDP"}),
      R(9, NativeRuleAction::kFastSwitching, {.SrcIPCIDR = "192.168.1.0/24", .SrcPortRange = "1000-2000", .Proto = "udp"}),
      R(3, NativeRuleAction::kGlobal, {.DstIPCIDR = "2001:db8::1"}),
      R(4, NativeRuleAction::kBonding, {.DstIPCIDR = "1.2.3.4/32"}),
  }).ok);
  struct Case {
    const char* name;
    Metadata flow;
    std::optional<NativeRuleAction> action;
  };
  Metadata name_flow = Flow("", 5, "1.2.3.4", 80, IPProto::kTcp);  // source port 5 escapes priority 9
  name_flow.DstType = DstKind::kName;  // four name bytes that read like 1.2.3.4
  Metadata mapped = Flow("", 0, "::ffff:10.1.2.3", 443, IPProto::kTcp);
  const Case cases[] = {
      {"lowest priority wins", Flow("", 0, "10.1.2.3", 443, IPProto::kTcp), NativeRuleAction::kBonding},
      {"equal priority: first added", Flow("", 0, "10.9.9.9", 53, IPProto::kUdp), NativeRuleAction::kRedundant},
      {"destination port 0 passes", Flow("", 0, "10.1.2.3", 0, IPProto::kTcp), NativeRuleAction::kBonding},
      {"protocol 0 passes", Flow("", 0, "10.1.2.3", 443, IPProto::kNone), NativeRuleAction::kBonding},
      {"mapped destination tested as IPv4", mapped, NativeRuleAction::kBonding},
      {"lower-case udp matches TCP", Flow("192.168.1.7", 1500, "8.8.8.8", 80, IPProto::kTcp), NativeRuleAction::kFastSwitching},
      {"source port 0 passes", Flow("192.168.1.7", 0, "8.8.8.8", 80, IPProto::kUdp), NativeRuleAction::kFastSwitching},
      {"no source address passes", Flow("", 1500, "8.8.8.8", 80, IPProto::kUdp), NativeRuleAction::kFastSwitching},
      {"source port outside", Flow("192.168.1.7", 999, "8.8.8.8", 80, IPProto::kUdp), std::nullopt},
      {"bare IPv6 is a host prefix", Flow("", 5, "2001:db8::2", 80, IPProto::kTcp), std::nullopt},
      {"bare IPv6 host", Flow("", 0, "2001:db8::1", 80, IPProto::kTcp), NativeRuleAction::kGlobal},
      {"a name never satisfies a destination prefix", name_flow, std::nullopt},
      {"no rule", Flow("", 5, "8.8.4.4", 80, IPProto::kTcp), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = t.MatchRule(c.flow);
    // Has to stop the case on a mismatch, since the comparison below reads the expected action
    // whenever a rule was found.
    ASSERT_EQ(m.has_value(), c.action.has_value());
    if (m) {
      EXPECT_EQ(m->Action, *c.action);
    }
  }
  // The same flow hits the priority 1 rule in CUSTOM. As a SYSTEM flow it finds an empty table,
  // and CUSTOM is not tried instead.
  Metadata system_flow = Flow("", 0, "10.1.2.3", 443, IPProto::kTcp);
  system_flow.Type = NativeRuleType::kSystem;
  EXPECT_FALSE(t.MatchRule(system_flow).has_value());
}

TEST_F(RuleTablesTest, AddReportsDuplicatesAndStopsAtErrors) {
  auto r = t.AddRules(std::vector{R(1, NativeRuleAction::kBonding, {.DstIPCIDR = "10.1.1.1", .DstPortRange = "80"}),
                                  R(1, NativeRuleAction::kDirect, {.DstIPCIDR = "10.1.1.1/32", .DstPortRange = "80-80"}),
                                  R(2, NativeRuleAction::kDirect, {.DstIPCIDR = "::1"}),
                                  R(2, NativeRuleAction::kDirect, {.DstIPCIDR = "::1/128"})});
  EXPECT_TRUE(r.ok);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "rule exists");
  auto all = t.GetRules({});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Action, NativeRuleAction::kBonding);  // the first one stays

  // Priority 3 is added, priority 4 stops the batch and priority 5 is not reached, so the two
  // earlier rules become three.
  auto bad = t.AddRules(std::vector{R(3, NativeRuleAction::kDirect), R(4, NativeRuleAction::kDirect, {.SrcPortRange = "0"}),
                                    R(5, NativeRuleAction::kDirect)});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error->message(), "sport range is invalid");
  auto type = t.AddRules(std::vector{R(6, NativeRuleAction::kDirect, {}, static_cast<NativeRuleType>(2))});
  EXPECT_FALSE(type.ok);
  EXPECT_EQ(type.error->message(), "unknown rule type 2");
  EXPECT_EQ(t.GetRules({})->size(), 3u);  // the rule before the bad one stays

  // An empty batch changes nothing here, while DelRules with an empty batch clears both tables.
  auto none = t.AddRules({});
  EXPECT_TRUE(none.ok);
  EXPECT_FALSE(none.error.has_value());
}

TEST_F(RuleTablesTest, TablesAreBounded) {
  std::vector<NativeRule> rules;
  for (uint32_t i = 0; i < RuleTables::kMaxRulesPerTable; ++i) {
    // The priority i differs for each rule, so none is skipped as a duplicate and the table fills
    // exactly. The ports run from 1 to 10000, which avoids the invalid port 0.
    rules.push_back(R(i, NativeRuleAction::kBonding, {.DstPortRange = std::to_string(i % 60000 + 1)}));
  }
  ASSERT_TRUE(t.AddRules(rules).ok);
  // Must be a new rule to reach the limit: the stored rule of priority 1 has port 2, so port 65535
  // is no duplicate. A duplicate would report "rule exists" with ok still true.
  auto over = t.AddRules(std::vector{R(1, NativeRuleAction::kBonding, {.DstPortRange = "65535"})});
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.error->message(), "rule table 0 is full: at most 10000 rules");
  // The limit counts per table, so SYSTEM still accepts rules while CUSTOM is full.
  EXPECT_TRUE(t.AddRules(std::vector{R(1, NativeRuleAction::kBonding, {}, NativeRuleType::kSystem)}).ok);
}

TEST_F(RuleTablesTest, Delete) {
  // Clears both tables first and then puts one rule in each, so every case starts from one CUSTOM
  // and one SYSTEM rule whatever the case before removed.
  auto fill = [&] {
    t.DelRules({});
    ASSERT_TRUE(t.AddRules(std::vector{R(1, NativeRuleAction::kBonding, {.DstPortRange = "80"}),
                                       R(1, NativeRuleAction::kBonding, {.DstPortRange = "81"}, NativeRuleType::kSystem)})
                    .ok);
  };
  struct Case {
    const char* name;
    NativeRule del;
    bool ok;
    std::string error;
    size_t custom_left, system_left;
  };
  // The stored rules have action kBonding, yet the "identical rule" case deletes with kDirect and
  // "80-80": the action is ignored and the port is normalised. Priority 7 on an empty match is
  // ignored too. Type -1 is accepted for an empty match and refused once a port is given. In the
  // refused cases both rules survive.
  const Case cases[] = {
      {"empty match, type -1 empties both", R(0, NativeRuleAction::kGlobal, {}, NativeRuleType::kAny), true, "", 0, 0},
      {"empty match, type 0", R(7, NativeRuleAction::kGlobal, {}, NativeRuleType::kCustom), true, "", 0, 1},
      {"empty match, type 2 is refused", R(0, NativeRuleAction::kGlobal, {}, static_cast<NativeRuleType>(2)), false,
       "unknown rule type 2", 1, 1},
      {"identical rule", R(1, NativeRuleAction::kDirect, {.DstPortRange = "80-80"}), true, "", 0, 1},
      {"no such rule", R(1, NativeRuleAction::kDirect, {.DstPortRange = "82"}), true, "not found such rule", 1, 1},
      {"key with type -1", R(1, NativeRuleAction::kDirect, {.DstPortRange = "80"}, NativeRuleType::kAny), false,
       "unknown rule type -1", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill();
    auto r = t.DelRules(std::vector{c.del});
    EXPECT_EQ(r.ok, c.ok);
    // A call without an error is compared as the empty text, so success and the two kinds of
    // failure share one check.
    EXPECT_EQ(r.error ? r.error->message() : "", c.error);
    auto rules = t.GetRules({});
    size_t custom = 0, system = 0;
    // The conditional picks one of the two counters, and the increment applies to that one.
    for (const auto& rule : *rules) (rule.Type == NativeRuleType::kCustom ? custom : system)++;
    EXPECT_EQ(custom, c.custom_left);
    EXPECT_EQ(system, c.system_left);
  }
  t.DelRules({});
  // A missing table entry has two messages: with the table emptied first it is "rule table is
  // empty", not "not found such rule". Both leave ok true.
  auto empty = t.DelRules(std::vector{R(1, NativeRuleAction::kDirect, {.DstPortRange = "80"})});
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.error->message(), "rule table is empty");
}

TEST_F(RuleTablesTest, ListingFiltersAndSessionIDs) {
  ASSERT_TRUE(t.AddRules(std::vector{R(1, NativeRuleAction::kBonding, {.DstIPCIDR = "10.0.0.1", .Proto = "TCP"}),
                                     R(2, NativeRuleAction::kRedundant, {.DstPortRange = "53", .Proto = "UDP"}),
                                     R(1, NativeRuleAction::kBonding, {.DstPortRange = "9000"}, NativeRuleType::kSystem)})
                  .ok);
  // IDs belong to the mode, not to a rule, so both kBonding rules list them, the SYSTEM one
  // included, while the kRedundant rule lists none.
  t.InsertSession2Rule(SpeedMode::kBonding, 0x1a);
  t.InsertSession2Rule(SpeedMode::kBonding, 0x2b);
  struct Case {
    const char* name;
    std::vector<NativeRule> filters;
    std::vector<uint32_t> priorities;  // of the result, in order; empty with `error`
    std::string error;
  };
  // Priority 0 in a filter means any, and the filter's action is not compared. The filters 2, 1
  // return priorities 2, 1, so results follow the filter order and not the table order. In the
  // last case the first filter does find a rule, yet the second one's miss turns the whole call
  // into "not found".
  const Case cases[] = {
      {"type -1 searches CUSTOM then SYSTEM", {R(1, NativeRuleAction::kGlobal, {}, NativeRuleType::kAny)}, {1, 1}},
      {"type 0 and normalised prefix", {R(0, NativeRuleAction::kGlobal, {.DstIPCIDR = "10.0.0.1/32"})}, {1}},
      {"type 1", {R(0, NativeRuleAction::kGlobal, {}, NativeRuleType::kSystem)}, {1}},
      {"two filters joined", {R(2, NativeRuleAction::kGlobal), R(1, NativeRuleAction::kGlobal)}, {2, 1}},
      {"protocol compared as given", {R(0, NativeRuleAction::kGlobal, {.Proto = "udp"})}, {}, "not found"},
      {"one filter without match fails all", {R(2, NativeRuleAction::kGlobal), R(7, NativeRuleAction::kGlobal)}, {}, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = t.GetRules(c.filters);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::vector<uint32_t> prios;
    for (const auto& rule : *r) prios.push_back(rule.Key.Priority);
    EXPECT_EQ(prios, c.priorities);
  }
  auto all = t.GetRules({});
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Cid, (std::vector<NativeRuleCID>{{0x1a}, {0x2b}}));
  EXPECT_TRUE((*all)[1].Cid.empty());
  // Without filters an empty table is a normal empty result; "not found" needs a filter that
  // matches nothing.
  EXPECT_TRUE(RuleTables().GetRules({})->empty());
}

TEST_F(RuleTablesTest, SessionMap) {
  t.InsertSession2Rule(SpeedMode::kRedundant, 7);
  t.InsertSession2Rule(SpeedMode::kRedundant, 7);
  t.InsertSession2Rule(SpeedMode::kRedundant, 8);
  t.RemoveSessionFromRule(SpeedMode::kRedundant, 7);
  // From 7, 7, 8 one removal takes the first 7 and leaves 7, 8.
  EXPECT_EQ(t.LookupSessionIDForRule(NativeRuleAction::kRedundant), (std::vector<NativeRuleCID>{{7}, {8}}));
  t.RemoveSessionFromRule(SpeedMode::kRedundant, 99);  // not listed: nothing changes
  t.RemoveSessionFromRule(SpeedMode::kBonding, 7);     // no entry
  EXPECT_EQ(t.LookupSessionIDForRule(NativeRuleAction::kRedundant).size(), 2u);
  t.InsertSession2Rule(SpeedMode::kGlobal, 5);
  // An action value that is not known maps to SpeedMode::kGlobal, so the lookup returns the ID
  // inserted for that mode.
  EXPECT_EQ(t.LookupSessionIDForRule(static_cast<NativeRuleAction>(7)), (std::vector<NativeRuleCID>{{5}}));
}

TEST_F(RuleTablesTest, BypassAndSupportedModes) {
  // CUSTOM and SYSTEM hold a rule with the same match, so one flow can read the bypass flag of
  // either table by changing its Type alone.
  ASSERT_TRUE(t.AddRules(std::vector{R(1, NativeRuleAction::kBonding, {.DstPortRange = "80"}),
                                     R(2, static_cast<NativeRuleAction>(7), {.DstPortRange = "81"}),
                                     R(3, NativeRuleAction::kBonding, {.DstPortRange = "82"}),
                                     R(1, NativeRuleAction::kBonding, {.DstPortRange = "80"}, NativeRuleType::kSystem)})
                  .ok);
  // Three CUSTOM rules give two names: the second Bonding is dropped, and the unknown action value
  // 7 prints as "Unspec".
  EXPECT_EQ(t.GetSupportedModes(), (std::vector<std::string>{"Bonding", "Unspec"}));
  t.SetBypassRules("Bonding", true);
  Metadata f = Flow("", 0, "1.1.1.1", 80, IPProto::kTcp);
  EXPECT_TRUE(t.MatchRule(f)->Bypass);
  f.Type = NativeRuleType::kSystem;
  EXPECT_FALSE(t.MatchRule(f)->Bypass);  // SYSTEM rules never change
  t.SetBypassRules("Bonding", false);
  f.Type = NativeRuleType::kCustom;
  EXPECT_FALSE(t.MatchRule(f)->Bypass);
  EXPECT_TRUE(RuleTables().GetSupportedModes().empty());
}

TEST_F(RuleTablesTest, DumpAndProbeAddresses) {
  // The first line break ends the header row and the second closes the dump. With no probe address
  // the ProbeAddrs line is left out altogether.
  EXPECT_EQ(t.DumpRules(),
            "Type     Priority SrcIP            SrcPort      DstIP            DstPort      Protocol Action           "
            "Bypass   CIDs\n\n");
  ASSERT_TRUE(t.AddRules(std::vector{R(1, NativeRuleAction::kBonding, {.DstIPCIDR = "10.0.0.0/8", .DstPortRange = "80", .Proto = "TCP"})}).ok);
  t.InsertSession2Rule(SpeedMode::kBonding, 0x1a);
  t.AddProbeAddrs(std::vector<std::string>{"10.0.0.1:9000"});
  EXPECT_TRUE(t.MatchProbeAddrs("10.0.0.1:9000"));
  EXPECT_FALSE(t.MatchProbeAddrs("10.0.0.1:9001"));
  // IDs print in hexadecimal, each with a blank after it, hence "1a ". Two blanks follow the probe
  // address: one from GetProbeAddrs, one from the format of the line.
  EXPECT_EQ(t.DumpRules(),
            "Type     Priority SrcIP            SrcPort      DstIP            DstPort      Protocol Action           "
            "Bypass   CIDs\n"
            "0        1        ANY              ANY          10.0.0.0/8       80           TCP      Bonding          "
            "false    1a \n"
            "\nProbeAddrs: 10.0.0.1:9000  \n\n");
  t.AddProbeAddrs(std::vector<std::string>{"a:1", "b:2"});
  // The second AddProbeAddrs replaced the set, so the address that matched before is gone.
  EXPECT_FALSE(t.MatchProbeAddrs("10.0.0.1:9000"));
  EXPECT_EQ(t.GetProbeAddrs(), "a:1 b:2 ");
}

TEST(MetadataTest, TextsAndAddresses) {
  Metadata v6 = Flow("10.0.0.2", 40000, "2001:db8::1", 443, IPProto::kTcp);
  // An IPv6 address is bracketed so that its own colons stay apart from the one before the port.
  EXPECT_EQ(v6.DestinationAddress(), "[2001:db8::1]:443");
  EXPECT_EQ(v6.SourceAddress(), "10.0.0.2:40000");
  ASSERT_TRUE(v6.TCPAddr().has_value());
  EXPECT_EQ(v6.TCPAddr()->ToString(), "[2001:db8::1]:443");
  // The flow is TCP, so asking for its UDP address yields nothing.
  EXPECT_FALSE(v6.UDPAddr().has_value());
  Metadata name;
  name.DstType = DstKind::kName;
  // For a kName destination, DstIP holds the characters of the name, not address bytes. It prints
  // as text, but gives no TCPAddr even though the protocol is TCP.
  name.DstIP = {'a', '.', 'b'};
  name.DstPort = 80;
  name.Protocol = IPProto::kTcp;
  EXPECT_EQ(name.DestinationAddress(), "a.b:80");
  EXPECT_FALSE(name.TCPAddr().has_value());
  EXPECT_EQ(name.SourceAddress(), "<nil>:0");
  EXPECT_EQ(String(SpeedMode::kFastSwitching), "FastSwitching");
  // The fallbacks differ by type: an unknown SpeedMode prints "Global" and an unknown
  // NativeRuleAction prints "Unspec", although ToSpeedMode maps that same action to kGlobal.
  EXPECT_EQ(String(static_cast<SpeedMode>(9)), "Global");
  EXPECT_EQ(String(NativeRuleAction::kGlobal), "Global");
  EXPECT_EQ(String(static_cast<NativeRuleAction>(9)), "Unspec");
  EXPECT_EQ(ToSpeedMode(static_cast<NativeRuleAction>(9)), SpeedMode::kGlobal);
  EXPECT_EQ(ToSpeedMode(NativeRuleAction::kRedundant), SpeedMode::kRedundant);
}

TEST(MetadataTest, JsonFormRoundTrips) {
  Metadata v4 = Flow("10.0.0.2", 40000, "192.0.2.1", 443, IPProto::kTcp);
  // Comparing the dumped text pins member names, their order and the numeric values, such as 6 for
  // TCP and 17 for UDP.
  EXPECT_EQ(ToJson(v4).dump(),
            R"({"type":0,"dstType":1,"sourceIP":"10.0.0.2","destinationIP":"192.0.2.1","sourcePort":40000,)"
            R"("destinationPort":443,"protocol":6})");
  Metadata mapped = Flow("", 0, "::ffff:10.1.2.3", 53, IPProto::kUdp);
  mapped.Type = NativeRuleType::kSystem;
  // A mapped destination is written in dotted IPv4 form but keeps dstType 4 from its 16 bytes. The
  // absent source address becomes null, not an empty string.
  EXPECT_EQ(ToJson(mapped).dump(),
            R"({"type":1,"dstType":4,"sourceIP":null,"destinationIP":"10.1.2.3","sourcePort":0,)"
            R"("destinationPort":53,"protocol":17})");
  Metadata name;
  name.DstType = DstKind::kName;
  name.DstIP = {'a', '.', 'b'};
  name.DstPort = 80;
  // Covers IPv4, IPv6 and a name without source address. Equality is judged by the String() text,
  // not member by member.
  for (const Metadata& m : {v4, Flow("2001:db8::2", 1, "2001:db8::1", 443, IPProto::kTcp), name}) {
    SCOPED_TRACE(m.String());
    auto back = MetadataFromJson(common::Json::parse(ToJson(m).dump()));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->String(), m.String());
  }
}

TEST(MetadataTest, JsonFormRefusesBadValues) {
  // Missing members and null are accepted. 65536 is the first value past the 16-bit port range,
  // and 1.5 is refused as no integer. With dstType 3 the destination text is not parsed as an
  // address, so any words pass.
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({})", ""},
      {R"({"sourceIP":null,"protocol":null})", ""},
      {R"({"destinationPort":65536})", "\"destinationPort\" must be an integer in [0, 65535], got 65536"},
      {R"({"sourcePort":-1})", "\"sourcePort\" must be an integer"},
      {R"({"protocol":"6"})", "\"protocol\" must be an integer in [0, 255], got string"},
      {R"({"protocol":1.5})", "\"protocol\" must be an integer"},
      {R"({"destinationIP":"10.0.0.256"})", "\"destinationIP\" is no IP address"},
      {R"({"sourceIP":[10,0,0,1]})", "\"sourceIP\" must be a string, got array"},
      {R"({"dstType":3,"destinationIP":"not an address"})", ""},
      {R"([1])", "want an object, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = MetadataFromJson(common::Json::parse(c.text));
    if (*c.error == 0) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      // Looks for the expected text anywhere in the message, so wording around it does not matter.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace mpcore::rule
