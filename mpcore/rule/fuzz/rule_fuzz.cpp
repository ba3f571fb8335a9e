// Parses fuzzed rule matches and matches fuzzed flows against the rules that parse. Input:
// six tab-separated match texts per line (src prefix, dst prefix, sport, dport, proto, action
// digit); a line starting with 'f' is a flow: type, dst kind, address bytes as text, ports.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "mpcore/common/ipcidr/prefix.h"
#include "mpcore/rule/rules.h"

using namespace mpcore::rule;

namespace {

// Keeps empty pieces: n separators give n + 1 views, and empty input gives one empty view. The
// views point into the input, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

// Turns any text into a port without failing: each character gives its low four bits as a digit,
// and the sum wraps at 65536. "443" gives 443, "70000" gives 4464, and empty text gives 0, the
// unknown port.
uint16_t Port(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) v = (v * 10 + static_cast<uint32_t>(c & 0x0F)) & 0xFFFF;
  return static_cast<uint16_t>(v);
}

// The match of a key by the prefix type's own containment test.
bool PlainMatch(const InnerMatchKey& k, const Metadata& f) {
  // A flow without a source address passes any source prefix. The destination line below does the
  // same, but a flow to a name fails every key that has a destination prefix.
  if (k.srcIPNet && !f.SrcIP.empty() && !k.srcIPNet->Contains(f.SrcIP)) return false;
  if (k.dstIPNet && !f.DstIP.empty() && (f.DstType == DstKind::kName || !k.dstIPNet->Contains(f.DstIP))) return false;
  if (f.Protocol != IPProto::kNone && k.protocol != IPProto::kNone && f.Protocol != k.protocol) return false;
  // Port 0 means unknown and so satisfies every range.
  if (f.SrcPort != 0 && !k.srcRange.Contains(f.SrcPort)) return false;
  if (f.DstPort != 0 && !k.dstRange.Contains(f.DstPort)) return false;
  return true;
}

}  // namespace

// Checks the rule tables against a simple model: rules are added one by one, then each flow's
// result is compared with a linear search over the stored rules. A disagreement traps, which the
// fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    common::log::SetLevel(common::log::Level::kFatal);
    return true;
  }();
  (void)quiet;
  // Fresh tables for each input keep a crash reproducible from that input alone.
  RuleTables tables;
  std::vector<NativeRule> rules;
  std::vector<Metadata> flows;
  uint32_t prio = 0;
  for (std::string_view line : Split(std::string_view(reinterpret_cast<const char*>(data), size), '\n')) {
    if (line.empty()) continue;
    auto f = Split(line.substr(1), '\t');
    // Pads short lines with empty views and drops extra fields, so f[0] to f[5] can be read
    // without checks.
    f.resize(6);
    if (line[0] == 'f') {
      Metadata m;
      m.Type = f[0] == "1" ? NativeRuleType::kSystem : NativeRuleType::kCustom;
      m.DstType = f[1] == "3" ? DstKind::kName : DstKind::kIPv4;
      if (auto ip = mpcore::ipcidr::ParseIP(f[2])) {
        m.DstIP.assign(ip->span().begin(), ip->span().end());
      } else {
        // Text that is no address goes in as raw bytes whatever the kind, so flows marked as IPv4
        // may also carry odd lengths.
        m.DstIP.assign(f[2].begin(), f[2].end());
      }
      if (auto ip = mpcore::ipcidr::ParseIP(f[3])) m.SrcIP.assign(ip->span().begin(), ip->span().end());
      m.DstPort = Port(f[4]);
      m.SrcPort = Port(f[5]);
      // The flow line has no protocol field; the parity of the destination port picks it, so 443
      // is TCP and 8080 is UDP.
      m.Protocol = (m.DstPort & 1) ? IPProto::kTcp : IPProto::kUdp;
      flows.push_back(m);
      continue;
    }
    // Priorities cycle through 0 to 6, so the eighth rule shares priority 0 with the first and
    // ties get exercised.
    NativeRuleMatch k{.Priority = prio++ % 7,
                      .SrcIPCIDR = std::string(f[0]),
                      .DstIPCIDR = std::string(f[1]),
                      .SrcPortRange = std::string(f[2]),
                      .DstPortRange = std::string(f[3]),
                      .Proto = std::string(f[4])};
    const bool parses = ParseMatchKey(k).has_value();
    // The action is the first character minus '0': '3' gives 3, while a letter gives a number
    // outside the enum, which is passed on as well.
    NativeRule r{.Type = line[0] == 's' ? NativeRuleType::kSystem : NativeRuleType::kCustom, .Key = k,
                 .Action = static_cast<NativeRuleAction>(f[5].empty() ? 0 : f[5][0] - '0')};
    auto change = tables.AddRules(std::vector{r});
    // A single rule must be accepted exactly when its key parses.
    if (change.ok != parses) __builtin_trap();
    if (parses) rules.push_back(r);
  }
  auto stored = tables.GetRules({});
  if (!stored) __builtin_trap();
  for (const auto& m : flows) {
    auto got = tables.MatchRule(m);
    // The first stored rule of the flow's table (in table order) whose key matches decides.
    const NativeRule* want = nullptr;
    for (const auto& r : *stored) {
      if ((r.Type == NativeRuleType::kCustom) != (m.Type == NativeRuleType::kCustom)) continue;
      // Dereferenced unchecked because the trap above lets only rules with parsing keys into the
      // tables.
      const auto key = *ParseMatchKey(r.Key);
      if (MatchKey(key, m) != PlainMatch(key, m)) __builtin_trap();
      if (MatchKey(key, m)) {
        want = &r;
        break;
      }
    }
    if (got.has_value() != (want != nullptr)) __builtin_trap();
    if (got && (got->Priority != want->Key.Priority || got->Action != want->Action)) __builtin_trap();
    // A rule with a destination prefix must not win for a flow to a name.
    if (want && m.DstType == DstKind::kName && !m.DstIP.empty() && !want->Key.DstIPCIDR.empty()) __builtin_trap();
  }
  (void)tables.DumpRules();
  (void)tables.GetRules(rules);
  (void)tables.DelRules(rules);
  return 0;
}
