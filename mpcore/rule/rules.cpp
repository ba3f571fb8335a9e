/*
 * Turns the text of traffic rules into integer keys, keeps the rules sorted in two tables and
 * answers which rule a flow hits first. AddRules stores each parsed key beside its original text:
 * the key serves matching, the text serves duplicate checks, deletion, listing and dumps.
 * MatchRule brings a flow's addresses into the same 128-bit form once, then walks one table until
 * a key accepts it. Connection IDs live in a separate map by speed mode and are joined to rules by
 * action on listing. Rules, IDs and probe addresses each have their own lock.
 */
#include "mpcore/rule/rules.h"

#include <algorithm>
#include <mutex>

#include "common/log.h"
#include "fmt/format.h"

namespace mpcore::rule {

using common::Error;
using common::Fail;
using common::Result;

namespace {

// A run of decimal digits at the start of `s`; its value (saturated) and length.
struct Number {
  uint64_t value = 0;
  size_t digits = 0;
};
Number ScanDigits(std::string_view s) {
  Number n;
  while (n.digits < s.size() && s[n.digits] >= '0' && s[n.digits] <= '9') {
    // The cap keeps the product inside 64 bits however many digits follow, and it lies above
    // 65535, so an oversized number still fails the range checks of ParsePortRange: "99999999"
    // becomes 1000000, "70000" stays as it is.
    n.value = std::min<uint64_t>(n.value * 10 + static_cast<uint64_t>(s[n.digits] - '0'), 1'000'000);
    ++n.digits;
  }
  return n;
}

// Reads "N" or "A-B" (text after B is ignored). `which` is "sport" or "dport".
Result<PortRange> ParsePortRange(std::string_view text, std::string_view which) {
  const std::string range_err = fmt::format("parse {} range err", which);
  const Error invalid(fmt::format("{} range is invalid", which));
  uint64_t start = 0;
  uint64_t end = 0;
  if (text.find('-') == std::string_view::npos) {
    const Number n = ScanDigits(text);
    // Here the digits must fill the whole text, so "80x" fails, while the two-number form below
    // accepts "1-2x".
    if (n.digits == 0 || n.digits != text.size()) {
      return Fail(Error(fmt::format("invalid number \"{}\"", text)).Wrap(range_err));
    }
    // The size is not checked yet: "65536" goes on to the last test and reports "range is
    // invalid", whereas "1-70000" fails earlier with a parse error.
    start = end = n.value;
  } else {
    // The two-number form reports its scanner error as "parse sport err" for both directions.
    const Number a = ScanDigits(text);
    if (a.digits == 0) return Fail(Error("expected a number before '-'").Wrap("parse sport err").Wrap(range_err));
    if (a.value > 65535) return Fail(Error("number out of range").Wrap("parse sport err").Wrap(range_err));
    // For "1000-2000" the rest is "-2000", then "2000" once the dash is removed. The dash must
    // follow the first number directly, so "1000 -2000" is refused.
    std::string_view rest = text.substr(a.digits);
    if (rest.empty() || rest.front() != '-') {
      return Fail(Error("expected '-' after the first number").Wrap("parse sport err").Wrap(range_err));
    }
    rest.remove_prefix(1);
    const Number b = ScanDigits(rest);
    if (b.digits == 0) return Fail(Error("expected a number after '-'").Wrap("parse sport err").Wrap(range_err));
    if (b.value > 65535) return Fail(Error("number out of range").Wrap("parse sport err").Wrap(range_err));
    start = a.value;
    end = b.value;
  }
  // Zero must be refused because PortRange::Contains takes a 0 at either end as any port: "0-10"
  // would match every port. The upper bound also makes the casts below lossless.
  if (start == 0 || end == 0 || end > 65535 || end < start) return Fail(invalid);
  return PortRange{static_cast<uint16_t>(start), static_cast<uint16_t>(end)};
}

// A bare address stands for its host prefix.
std::string ConvertIPCIDR(std::string_view text) {
  if (text.empty() || text.find('/') != std::string_view::npos) return std::string(text);
  return fmt::format("{}/{}", text, text.find(':') != std::string_view::npos ? 128 : 32);
}

std::string ConvertPortRange(std::string_view text) {
  // "80" becomes "80-80", so both spellings compare equal. The digits are kept as written: "080"
  // and "80" stay different.
  if (text.empty() || text.find('-') != std::string_view::npos) return std::string(text);
  return fmt::format("{}-{}", text, text);
}

Result<ipcidr::Prefix> ParseIPCIDR(std::string_view text) { return ipcidr::ParsePrefix(ConvertIPCIDR(text)); }

// Identity of two rules: priority, protocol text, and the normalised prefixes and ports.
bool SameRule(const NativeRuleMatch& a, const NativeRuleMatch& b) {
  // Action and Bypass take no part: adding the same match with another action counts as a
  // duplicate, and a deletion need not know the stored action. Type is left out too, because
  // callers search a single table.
  return a.Priority == b.Priority && a.Proto == b.Proto && ConvertIPCIDR(a.SrcIPCIDR) == ConvertIPCIDR(b.SrcIPCIDR) &&
         ConvertIPCIDR(a.DstIPCIDR) == ConvertIPCIDR(b.DstIPCIDR) &&
         ConvertPortRange(a.SrcPortRange) == ConvertPortRange(b.SrcPortRange) &&
         ConvertPortRange(a.DstPortRange) == ConvertPortRange(b.DstPortRange);
}

// A listing filter: priority 0 and empty texts match anything.
bool FilterMatches(const NativeRuleMatch& f, const NativeRuleMatch& r) {
  if (f.Priority != 0 && f.Priority != r.Priority) return false;
  if (!f.Proto.empty() && f.Proto != r.Proto) return false;
  if (!f.SrcIPCIDR.empty() && ConvertIPCIDR(f.SrcIPCIDR) != ConvertIPCIDR(r.SrcIPCIDR)) return false;
  if (!f.DstIPCIDR.empty() && ConvertIPCIDR(f.DstIPCIDR) != ConvertIPCIDR(r.DstIPCIDR)) return false;
  if (!f.SrcPortRange.empty() && ConvertPortRange(f.SrcPortRange) != ConvertPortRange(r.SrcPortRange)) return false;
  if (!f.DstPortRange.empty() && ConvertPortRange(f.DstPortRange) != ConvertPortRange(r.DstPortRange)) return false;
  return true;
}

// Priority is not looked at, so in DelRules a rule that carries nothing but a priority counts as
// empty and clears a table.
bool EmptyMatch(const NativeRuleMatch& m) {
  return m.SrcIPCIDR.empty() && m.DstIPCIDR.empty() && m.SrcPortRange.empty() && m.DstPortRange.empty() &&
         m.Proto.empty();
}

std::string PrefixText(const std::optional<ipcidr::Prefix>& p) {
  if (!p) return "<nil>";
  return fmt::format("{}/{}", ipcidr::IPString(p->addr.span()), p->bits);
}

std::string RuleText(const NativeRule& r) {
  std::string cids;
  for (size_t i = 0; i < r.Cid.size(); ++i) cids += fmt::format("{}{{Cid:{}}}", i ? " " : "", r.Cid[i].Cid);
  return fmt::format(
      "{{Type:{} Key:{{Priority:{} SrcIPCIDR:{} DstIPCIDR:{} SrcPortRange:{} DstPortRange:{} Proto:{}}} Action:{} "
      "Cid:[{}] Bypass:{}}}",
      static_cast<int>(r.Type), r.Key.Priority, r.Key.SrcIPCIDR, r.Key.DstIPCIDR, r.Key.SrcPortRange,
      r.Key.DstPortRange, r.Key.Proto, String(r.Action), cids, r.Bypass);
}

std::string KeyText(const InnerMatchKey& k) {
  return fmt::format(
      "{{srcIPNet:{} srcRange:{{start:{} end:{}}} dstIPNet:{} dstRange:{{start:{} end:{}}} protocol:{}}}",
      PrefixText(k.srcIPNet), k.srcRange.start, k.srcRange.end, PrefixText(k.dstIPNet), k.dstRange.start,
      k.dstRange.end, static_cast<int>(k.protocol));
}

std::string HexList(const std::vector<uint64_t>& ids) {
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i) s += fmt::format("{}{:x}", i ? " " : "", ids[i]);
  return s;
}

// The view points into `s`, which must outlive it; DumpRules passes fields of stored rules while
// it holds the rule lock.
std::string_view AnyIfEmpty(const std::string& s) { return s.empty() ? std::string_view("ANY") : std::string_view(s); }

}  // namespace

Addr128 Addr128::Of(std::span<const uint8_t> a) {
  Addr128 out;
  // The first byte goes to the top of the integer, so the leading bits of an address line up with
  // masks made of leading ones.
  auto be64 = [](const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
  };
  if (auto v4 = ipcidr::To4(a)) {
    out.family = kV4;
    out.lo = uint64_t{(*v4)[0]} << 24 | uint64_t{(*v4)[1]} << 16 | uint64_t{(*v4)[2]} << 8 | (*v4)[3];
  } else if (a.size() == 16) {
    out.family = kV6;
    out.hi = be64(a.data());
    out.lo = be64(a.data() + 8);
  }
  return out;
}

CompiledPrefix CompiledPrefix::Of(const ipcidr::Prefix& p) {
  CompiledPrefix c;
  // Shifting a 64-bit value by 64 is undefined, so 0 bits and 64 or more are handled apart.
  // mask(24) is 0xffffff0000000000.
  auto mask = [](int bits) { return bits <= 0 ? uint64_t{0} : bits >= 64 ? ~uint64_t{0} : ~uint64_t{0} << (64 - bits); };
  // With 96 or more bits fixed, a mapped prefix covers mapped addresses alone and can be tested as
  // IPv4: 104 bits there are 8 IPv4 bits.
  const bool v4 = p.addr.len == 4 || (ipcidr::IsV4Mapped(p.addr.span()) && p.bits >= 96);
  c.net = Addr128::Of(p.addr.span());
  if (v4) {
    const int bits = p.addr.len == 4 ? p.bits : p.bits - 96;
    c.net.family = Addr128::kV4;
    // The address sits in the low 32 bits, so the mask moves down with it: for 8 bits,
    // 0xff00000000000000 becomes 0xff000000, which covers the 10 of 10.0.0.0. Zero bits give mask
    // 0 and match any IPv4 address.
    c.mask_lo = mask(bits) >> 32;
  } else {
    // An IPv6 network (an IPv4-mapped one shorter than 96 bits included: it holds no IPv4
    // address, since flows' mapped addresses are tested as IPv4).
    const auto b = p.addr.span();
    // The halves are read again from the bytes because Addr128::Of gives a mapped address the IPv4
    // form. This branch needs a 16-byte address.
    c.net.family = Addr128::kV6;
    c.net.hi = 0;
    c.net.lo = 0;
    for (int i = 0; i < 8; ++i) c.net.hi = c.net.hi << 8 | b[static_cast<size_t>(i)];
    for (int i = 8; i < 16; ++i) c.net.lo = c.net.lo << 8 | b[static_cast<size_t>(i)];
    // mask clamps both ends: 48 bits give a partial high mask and, from -16, a low mask of 0; 120
    // bits give a full high mask and 56 low bits.
    c.mask_hi = mask(p.bits);
    c.mask_lo = mask(p.bits - 64);
  }
  c.net.hi &= c.mask_hi;
  c.net.lo &= c.mask_lo;
  return c;
}

// Ports are parsed before addresses and source before destination, so a rule with several bad
// texts reports the first in that order. Fields whose text is empty keep their open defaults.
Result<InnerMatchKey> ParseMatchKey(const NativeRuleMatch& m) {
  InnerMatchKey k;
  if (m.Proto == "TCP") k.protocol = IPProto::kTcp;
  if (m.Proto == "UDP") k.protocol = IPProto::kUdp;
  if (!m.SrcPortRange.empty()) {
    auto r = ParsePortRange(m.SrcPortRange, "sport");
    if (!r) return Fail(r.error());
    k.srcRange = *r;
  }
  if (!m.DstPortRange.empty()) {
    auto r = ParsePortRange(m.DstPortRange, "dport");
    if (!r) return Fail(r.error());
    k.dstRange = *r;
  }
  if (!m.SrcIPCIDR.empty()) {
    auto p = ParseIPCIDR(m.SrcIPCIDR);
    if (!p) return Fail(p.error().Wrap("parse src ip err"));
    // Both forms are set together: srcIPNet is what KeyText prints, src is what Matches tests.
    k.srcIPNet = *p;
    k.src = CompiledPrefix::Of(*p);
  }
  if (!m.DstIPCIDR.empty()) {
    auto p = ParseIPCIDR(m.DstIPCIDR);
    if (!p) return Fail(p.error().Wrap("parse dst ip err"));
    k.dstIPNet = *p;
    k.dst = CompiledPrefix::Of(*p);
  }
  return k;
}

namespace {

// A flow's addresses in the form the keys test, made once per match.
struct FlowAddrs {
  // dst_is_name has to be declared before dst: members are initialised in declaration order, and
  // the initialiser of dst reads it. Without that test, a name of four bytes would be taken for an
  // IPv4 address.
  bool has_src = false, has_dst = false, dst_is_name = false;
  Addr128 src, dst;
  explicit FlowAddrs(const Metadata& f)
      : has_src(!f.SrcIP.empty()),
        has_dst(!f.DstIP.empty()),
        dst_is_name(f.DstType == DstKind::kName),
        src(Addr128::Of(f.SrcIP)),
        dst(dst_is_name ? Addr128{} : Addr128::Of(f.DstIP)) {}
};

bool Matches(const InnerMatchKey& k, const Metadata& f, const FlowAddrs& a) {
  // A missing source skips the test. An address that is present but neither 4 nor 16 bytes long
  // has family kNone, which equals no compiled prefix, and so fails it.
  if (k.src && a.has_src && !k.src->Contains(a.src)) return false;
  // A name never lies in a prefix (its Addr128 has no family).
  if (k.dst && a.has_dst && !k.dst->Contains(a.dst)) return false;
  if (f.Protocol != IPProto::kNone && k.protocol != IPProto::kNone && f.Protocol != k.protocol) return false;
  // Port 0 in the flow means unknown and passes, whatever range the key has.
  if (f.SrcPort != 0 && !k.srcRange.Contains(f.SrcPort)) return false;
  if (f.DstPort != 0 && !k.dstRange.Contains(f.DstPort)) return false;
  return true;
}

}  // namespace

// Converts the flow's addresses on each call; MatchRule converts them once and calls Matches
// directly for the whole table.
bool MatchKey(const InnerMatchKey& k, const Metadata& f) { return Matches(k, f, FlowAddrs(f)); }

// Returns null for kAny as well as for unknown types. The caller must hold rules_mu_ for as long
// as it uses the pointer.
RuleTables::Table* RuleTables::TableOf(NativeRuleType type) {
  switch (type) {
    case NativeRuleType::kCustom: return &custom_;
    case NativeRuleType::kSystem: return &system_;
    default: return nullptr;
  }
}

RuleChange RuleTables::AddRules(std::span<const NativeRule> rules) {
  // One exclusive lock spans the batch, so readers see either none of it or its final outcome,
  // including the rules kept when a later one fails.
  std::unique_lock lock(rules_mu_);
  RuleChange out;
  for (const NativeRule& r : rules) {
    // Parsing precedes the type check, so a rule wrong in both ways reports its match error. The
    // early returns also replace a "rule exists" noted earlier in the batch.
    auto key = ParseMatchKey(r.Key);
    if (!key) return {false, key.error()};
    LOG_INFO("Add origRule:{} matchKey:{}", RuleText(r), KeyText(*key));
    Table* table = TableOf(r.Type);
    if (table == nullptr) return {false, Error(fmt::format("unknown rule type {}", static_cast<int>(r.Type)))};
    // Checked before the size limit, so adding a known rule to a full table is skipped with "rule
    // exists" and the batch goes on.
    const bool exists =
        std::any_of(table->begin(), table->end(), [&](const Rule& e) { return SameRule(e.origRule.Key, r.Key); });
    if (exists) {
      out.error = Error("rule exists");
      continue;
    }
    if (table->size() >= kMaxRulesPerTable) {
      return {false, Error(fmt::format("rule table {} is full: at most {} rules", static_cast<int>(r.Type),
                                       kMaxRulesPerTable))};
    }
    // upper_bound lands behind the rules of equal priority: into 1, 5, 5, 9 a new 5 goes just
    // before the 9. MatchRule relies on this for first-added-wins.
    auto pos = std::upper_bound(table->begin(), table->end(), r.Key.Priority,
                                [](uint32_t p, const Rule& e) { return p < e.origRule.Key.Priority; });
    NativeRule stored = r;
    // GetRules looks the IDs up afresh, so those sent by the caller are not kept.
    stored.Cid.clear();
    table->insert(pos, Rule{std::move(stored), std::move(*key)});
  }
  return out;
}

RuleChange RuleTables::DelRules(std::span<const NativeRule> rules) {
  std::unique_lock lock(rules_mu_);
  if (rules.empty()) {
    LOG_INFO("Request delete all rules");
    custom_.clear();
    system_.clear();
    return {};
  }
  RuleChange out;
  for (const NativeRule& r : rules) {
    LOG_INFO("Delete rule:{}", RuleText(r));
    // Must come before TableOf: kAny is valid for an empty match but is refused for a rule with a
    // match. A refusal leaves earlier deletions of the batch in place.
    if (EmptyMatch(r.Key)) {
      switch (r.Type) {
        case NativeRuleType::kAny:
          custom_.clear();
          system_.clear();
          break;
        case NativeRuleType::kCustom: custom_.clear(); break;
        case NativeRuleType::kSystem: system_.clear(); break;
        default: return {false, Error(fmt::format("unknown rule type {}", static_cast<int>(r.Type)))};
      }
      continue;
    }
    Table* table = TableOf(r.Type);
    if (table == nullptr) return {false, Error(fmt::format("unknown rule type {}", static_cast<int>(r.Type)))};
    if (table->empty()) {
      out.error = Error("rule table is empty");
      continue;
    }
    // One hit is enough, because AddRules admits no two rules with the same identity into a table.
    auto it = std::find_if(table->begin(), table->end(), [&](const Rule& e) { return SameRule(e.origRule.Key, r.Key); });
    if (it == table->end()) {
      out.error = Error("not found such rule");
      continue;
    }
    table->erase(it);
  }
  return out;
}

// Takes modes_mu_ itself, so the caller must not hold that lock; GetRules and DumpRules call it
// while holding rules_mu_. A mode without a list gives an empty result.
std::vector<NativeRuleCID> RuleTables::LookupLocked(NativeRuleAction action) const {
  std::shared_lock lock(modes_mu_);
  std::vector<NativeRuleCID> out;
  auto it = modes_.find(ToSpeedMode(action));
  if (it == modes_.end()) return out;
  for (uint64_t id : it->second) out.push_back({id});
  return out;
}

std::vector<NativeRuleCID> RuleTables::LookupSessionIDForRule(NativeRuleAction action) const {
  return LookupLocked(action);
}

Result<std::vector<NativeRule>> RuleTables::GetRules(std::span<const NativeRule> filters) const {
  std::shared_lock lock(rules_mu_);
  std::vector<NativeRule> out;
  auto emit = [&](const Rule& e) {
    // Works on a copy, so the IDs do not enter the table and the result stays usable after the
    // lock is released.
    NativeRule r = e.origRule;
    r.Cid = LookupLocked(r.Action);
    out.push_back(std::move(r));
  };
  if (filters.empty()) {
    LOG_INFO("Request get all rules");
    for (const Rule& e : custom_) emit(e);
    for (const Rule& e : system_) emit(e);
    return out;
  }
  // Each filter is run on its own, so a rule that fits two filters is listed twice.
  for (const NativeRule& f : filters) {
    std::vector<const Table*> tables;
    if (f.Type == NativeRuleType::kCustom) {
      tables = {&custom_};
    } else if (f.Type == NativeRuleType::kAny) {
      tables = {&custom_, &system_};
    } else {
      tables = {&system_};
    }
    bool found = false;
    for (const Table* t : tables) {
      for (const Rule& e : *t) {
        if (!FilterMatches(f.Key, e.origRule.Key)) continue;
        emit(e);
        found = true;
      }
    }
    // Rules collected for earlier filters are discarded as well.
    if (!found) return Fail("not found");
  }
  return out;
}

std::optional<MatchedRule> RuleTables::MatchRule(const Metadata& flow) const {
  std::shared_lock lock(rules_mu_);
  // Any type other than kCustom, kAny included, searches the SYSTEM table; there is no fallback
  // from one table to the other.
  const Table& table = flow.Type == NativeRuleType::kCustom ? custom_ : system_;
  const FlowAddrs addrs(flow);
  for (const Rule& e : table) {
    if (Matches(e.matchKey, flow, addrs)) {
      // Values are copied out, so the result holds after the lock is gone and does not follow a
      // later SetBypassRules.
      return MatchedRule{e.origRule.Type, e.origRule.Key.Priority, e.origRule.Action, e.origRule.Bypass};
    }
  }
  return std::nullopt;
}

std::string RuleTables::DumpRules() const {
  std::shared_lock lock(rules_mu_);
  // Header and rows share the format to keep columns aligned. The widths are minimums: a longer
  // text, such as a full IPv6 prefix, pushes the rest of its row right.
  constexpr auto kLine = "{:<8} {:<8} {:<16} {:<12} {:<16} {:<12} {:<8} {:<16} {:<8} {}\n";
  std::string out = fmt::format(kLine, "Type", "Priority", "SrcIP", "SrcPort", "DstIP", "DstPort", "Protocol", "Action",
                                "Bypass", "CIDs");
  for (const Table* t : {&custom_, &system_}) {
    for (const Rule& e : *t) {
      const NativeRule& r = e.origRule;
      std::string cids;
      for (const auto& c : LookupLocked(r.Action)) cids += fmt::format("{:x} ", c.Cid);
      out += fmt::format(kLine, static_cast<int>(r.Type), r.Key.Priority, AnyIfEmpty(r.Key.SrcIPCIDR),
                         AnyIfEmpty(r.Key.SrcPortRange), AnyIfEmpty(r.Key.DstIPCIDR), AnyIfEmpty(r.Key.DstPortRange),
                         AnyIfEmpty(r.Key.Proto), String(r.Action), r.Bypass ? "true" : "false", cids);
    }
  }
  const std::string probes = GetProbeAddrs();
  if (!probes.empty()) out += fmt::format("\nProbeAddrs: {} \n", probes);
  out += "\n";
  return out;
}

void RuleTables::SetBypassRules(std::string_view mode, bool bypass) {
  std::unique_lock lock(rules_mu_);
  LOG_INFO("[Metric] Set {} rules bypass: {}", mode, bypass);
  // Rules added later are not affected; they keep the Bypass they come with.
  for (Rule& e : custom_) {
    if (String(e.origRule.Action) == mode) e.origRule.Bypass = bypass;
  }
}

std::vector<std::string> RuleTables::GetSupportedModes() const {
  std::shared_lock lock(rules_mu_);
  std::vector<std::string> out;
  // The table is sorted by priority, so the names come out in that order, not in the order the
  // rules were added.
  for (const Rule& e : custom_) {
    const std::string_view name = String(e.origRule.Action);
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  }
  return out;
}

void RuleTables::AddProbeAddrs(std::span<const std::string> addrs) {
  std::unique_lock lock(probe_mu_);
  // The set drops duplicates and sorts, which fixes the order GetProbeAddrs prints. An empty span
  // clears it.
  probe_addrs_ = std::set<std::string, std::less<>>(addrs.begin(), addrs.end());
}

std::string RuleTables::GetProbeAddrs() const {
  std::shared_lock lock(probe_mu_);
  std::string out;
  for (const auto& a : probe_addrs_) out += a + " ";
  return out;
}

bool RuleTables::MatchProbeAddrs(std::string_view addr) const {
  std::shared_lock lock(probe_mu_);
  // std::less<> lets find take the string_view without building a string. The whole text must be
  // equal, port included.
  return probe_addrs_.find(addr) != probe_addrs_.end();
}

void RuleTables::InsertSession2Rule(SpeedMode mode, uint64_t cid) {
  std::unique_lock lock(modes_mu_);
  LOG_INFO("Insert CID {:x} to {} SpeedModeMap", cid, String(mode));
  // Creates the list on a mode's first use. Repeated IDs are kept, so each insertion needs its own
  // removal.
  auto& ids = modes_[mode];
  ids.push_back(cid);
  LOG_INFO("Insert CID {:x} to {} SpeedModeMap ok, current: {{[{}]}}", cid, String(mode), HexList(ids));
}

void RuleTables::RemoveSessionFromRule(SpeedMode mode, uint64_t cid) {
  std::unique_lock lock(modes_mu_);
  LOG_INFO("Remove CID {:x} from {} SpeedModeMap", cid, String(mode));
  auto it = modes_.find(mode);
  if (it == modes_.end()) {
    LOG_ERROR("Remove CID {:x} from {} SpeedModeMap err: no any CID", cid, String(mode));
    return;
  }
  auto pos = std::find(it->second.begin(), it->second.end(), cid);
  if (pos == it->second.end()) {
    LOG_ERROR("Remove CID {:x} from {} SpeedModeMap err: not found", cid, String(mode));
    return;
  }
  // An emptied list stays in the map, so a further removal for this mode logs "not found" rather
  // than "no any CID".
  it->second.erase(pos);
  LOG_INFO("Remove CID {:x} from {} SpeedModeMap ok, current: {{[{}]}}", cid, String(mode), HexList(it->second));
}

RuleTables& Tables() {
  // Built on the first call; the language makes that initialisation safe when several threads
  // arrive together.
  static RuleTables tables;
  return tables;
}

}  // namespace mpcore::rule
