// The rule tables that give a flow its speed mode, the probe-address set and the speed-mode
// session map.
//
// Two tables: CUSTOM (type 0, the integrator's rules) and SYSTEM (type 1, the metric service's
// probe rules), each sorted by ascending priority, rules of equal priority in the order they were
// added, and each holding at most kMaxRulesPerTable rules. Match texts are parsed once when a rule
// is added, so matching a flow is a walk over one table with integer and prefix tests under a
// shared lock that allocates nothing.
//
// Locks: the rule-table lock is taken before the speed-mode map lock and the probe-address lock,
// never after them. Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mpcore/common/ipcidr/prefix.h"
#include "mpcore/rule/metadata.h"

namespace mpcore::rule {

// The match part of a rule as text; an empty text means any.
struct NativeRuleMatch {
  uint32_t Priority = 0;     // lower first
  std::string SrcIPCIDR;     // "10.0.0.0/8" or a bare address
  std::string DstIPCIDR;
  std::string SrcPortRange;  // "80" or "8000-8080"
  std::string DstPortRange;
  std::string Proto;         // "TCP", "UDP" or anything else for any
  bool operator==(const NativeRuleMatch&) const = default;
};

struct NativeRuleCID {
  uint64_t Cid = 0;
  bool operator==(const NativeRuleCID&) const = default;
};

struct NativeRule {
  NativeRuleType Type = NativeRuleType::kCustom;
  NativeRuleMatch Key;
  NativeRuleAction Action = NativeRuleAction::kGlobal;
  std::vector<NativeRuleCID> Cid;  // filled only on listing
  bool Bypass = false;             // a matching flow goes Direct
  bool operator==(const NativeRule&) const = default;
};

// 0 in either end means any port.
struct PortRange {
  uint16_t start = 0;
  uint16_t end = 0;
  bool Contains(uint16_t port) const { return start == 0 || end == 0 || (start <= port && port <= end); }
};

// An address or a network as two 64-bit halves: IPv4 (4-byte or IPv4-mapped) in the low half.
struct Addr128 {
  enum Family : uint8_t { kNone = 0, kV4 = 4, kV6 = 6 };
  Family family = kNone;  // kNone: no address (or not one: a name)
  uint64_t hi = 0, lo = 0;
  // The form a flow address is tested in; kNone for lengths other than 4 and 16.
  static Addr128 Of(std::span<const uint8_t> addr);
};
// A prefix in the form MatchKey tests: family, network and mask.
struct CompiledPrefix {
  Addr128 net;
  uint64_t mask_hi = 0, mask_lo = 0;
  static CompiledPrefix Of(const ipcidr::Prefix& p);
  bool Contains(const Addr128& a) const {
    return a.family == net.family && ((a.hi ^ net.hi) & mask_hi) == 0 && ((a.lo ^ net.lo) & mask_lo) == 0;
  }
};

// The parsed match of a rule.
struct InnerMatchKey {
  std::optional<ipcidr::Prefix> srcIPNet;
  PortRange srcRange;
  std::optional<ipcidr::Prefix> dstIPNet;
  PortRange dstRange;
  IPProto protocol = IPProto::kNone;  // kNone: any
  // The prefixes as tested.
  std::optional<CompiledPrefix> src, dst;
};

// Parses a rule's match texts. Errors: "parse sport range err: ...", "sport range is invalid",
// "parse dport range err: ...", "dport range is invalid", "parse src ip err: ...",
// "parse dst ip err: ...". Ports run from 1 to 65535; a bare address is a host prefix (/32 or
// /128).
common::Result<InnerMatchKey> ParseMatchKey(const NativeRuleMatch& match);

// True when the key matches the flow: each of source prefix, destination prefix, protocol,
// source port and destination port is open in the key, unknown in the flow, or satisfied. A
// destination that is a name (DstType kName) never satisfies a destination prefix.
bool MatchKey(const InnerMatchKey& key, const Metadata& flow);

// What MatchRule hands out: the matching rule's table, priority, action and bypass flag as they
// stand at the time of the match.
struct MatchedRule {
  NativeRuleType Type = NativeRuleType::kCustom;
  uint32_t Priority = 0;
  NativeRuleAction Action = NativeRuleAction::kGlobal;
  bool Bypass = false;
};

// (ok, error) of the table changes: ok false means the call stopped at the error; ok true may
// still carry the last kept error ("rule exists", "rule table is empty", "not found such rule").
struct RuleChange {
  bool ok = true;
  std::optional<common::Error> error;
};

class RuleTables {
 public:
  static constexpr size_t kMaxRulesPerTable = 10'000;

  // Adds each rule to the table of its type, in order. Stops with (false, error) at a match that
  // does not parse, a type other than 0 or 1 ("unknown rule type %d") or a full table ("rule table
  // %d is full: at most 10000 rules"); earlier rules stay added. An identical rule already there
  // is skipped with "rule exists".
  RuleChange AddRules(std::span<const NativeRule> rules);
  // No rules: empties both tables. A rule with an all-empty match empties the table of its type
  // (-1 both); a rule with a match removes the identical rule from the table of its type. Any
  // other type stops with (false, "unknown rule type %d").
  RuleChange DelRules(std::span<const NativeRule> rules);
  // No filters: every CUSTOM rule, then every SYSTEM rule. Otherwise the rules that match each
  // filter as a query, joined in filter order (type 0 searches CUSTOM, -1 CUSTOM then SYSTEM, any
  // other SYSTEM); "not found" when one filter matches nothing. Each rule carries the connection
  // IDs of its action's speed mode.
  common::Result<std::vector<NativeRule>> GetRules(std::span<const NativeRule> filters) const;
  // The first rule, in table order, whose key matches the flow: CUSTOM for Type 0, else SYSTEM.
  std::optional<MatchedRule> MatchRule(const Metadata& flow) const;
  // The text table of both tables and the probe addresses.
  std::string DumpRules() const;
  // Sets Bypass on every CUSTOM rule whose action's text is `mode`.
  void SetBypassRules(std::string_view mode, bool bypass);
  // The action texts of the CUSTOM rules, each once, in order of first appearance.
  std::vector<std::string> GetSupportedModes() const;

  // Replaces the probe-address set.
  void AddProbeAddrs(std::span<const std::string> addrs);
  // Every member followed by one blank.
  std::string GetProbeAddrs() const;
  bool MatchProbeAddrs(std::string_view addr) const;

  // Appends `cid` to the mode's list (an ID already there is appended again).
  void InsertSession2Rule(SpeedMode mode, uint64_t cid);
  // Removes the first occurrence of `cid`; logs an error when it is not listed.
  void RemoveSessionFromRule(SpeedMode mode, uint64_t cid);
  std::vector<NativeRuleCID> LookupSessionIDForRule(NativeRuleAction action) const;

 private:
  struct Rule {
    NativeRule origRule;
    InnerMatchKey matchKey;
  };
  using Table = std::vector<Rule>;

  Table* TableOf(NativeRuleType type);
  std::vector<NativeRuleCID> LookupLocked(NativeRuleAction action) const;

  mutable std::shared_mutex rules_mu_;
  Table custom_;
  Table system_;

  mutable std::shared_mutex probe_mu_;
  std::set<std::string, std::less<>> probe_addrs_;

  mutable std::shared_mutex modes_mu_;
  std::map<SpeedMode, std::vector<uint64_t>> modes_;
};

// The process-wide tables.
RuleTables& Tables();

}  // namespace mpcore::rule
