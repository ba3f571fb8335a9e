/*
 * Translates rules between the control service's plain structs and the client's typed rule tables,
 * then forwards each call to those tables. Edits convert inward and return the tables' verdict
 * unchanged; queries convert the filter inward and the matches outward. No rule is stored here, so
 * both sides see one state.
 */
#include "mpcore/accstart/client_rule_tables.h"

namespace mpcore::accstart {

namespace {

// Connection IDs are not carried inward; they only travel out, in FromTable.
rule::NativeRule ToTable(const localgrpc::NativeRule& r) {
  rule::NativeRule out;
  // Any type number is kept: the tables refuse the ones they do not know by number.
  out.Type = static_cast<rule::NativeRuleType>(r.Type);
  // Filled by position, so the order must match the key's fields. Swapping the two CIDRs or the
  // two port ranges would still compile.
  out.Key = {r.Key.Priority, r.Key.SrcIPCIDR, r.Key.DstIPCIDR, r.Key.SrcPortRange, r.Key.DstPortRange, r.Key.Proto};
  out.Action = static_cast<rule::NativeRuleAction>(r.Action);
  out.Bypass = r.Bypass;
  return out;
}

localgrpc::NativeRule FromTable(const rule::NativeRule& r) {
  localgrpc::NativeRule out;
  out.Type = static_cast<int32_t>(r.Type);
  out.Key = {r.Key.Priority, r.Key.SrcIPCIDR, r.Key.DstIPCIDR, r.Key.SrcPortRange, r.Key.DstPortRange, r.Key.Proto};
  out.Action = static_cast<int32_t>(r.Action);
  // Only the ID itself is taken from each table entry.
  for (const auto& c : r.Cid) out.Cid.push_back(c.Cid);
  out.Bypass = r.Bypass;
  return out;
}

std::vector<rule::NativeRule> ToTable(const std::vector<localgrpc::NativeRule>& rules) {
  std::vector<rule::NativeRule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) out.push_back(ToTable(r));
  return out;
}

}  // namespace

// Both parts of the result are passed on, since ok and error are separate: a caller may treat a
// rule that already exists as success.
localgrpc::RuleEditResult ClientRuleTables::AddRules(const std::vector<localgrpc::NativeRule>& rules) {
  const auto r = tables_.AddRules(ToTable(rules));
  return {r.ok, r.error};
}

localgrpc::RuleEditResult ClientRuleTables::DelRules(const std::vector<localgrpc::NativeRule>& rules) {
  const auto r = tables_.DelRules(ToTable(rules));
  return {r.ok, r.error};
}

common::Result<std::vector<localgrpc::NativeRule>> ClientRuleTables::GetRules(
    const std::vector<localgrpc::NativeRule>& filter) {
  auto r = tables_.GetRules(ToTable(filter));
  // A failed query is returned as an error, which keeps it distinct from an empty list of matches.
  if (!r) return common::Fail(r.error());
  std::vector<localgrpc::NativeRule> out;
  out.reserve(r->size());
  for (const auto& x : *r) out.push_back(FromTable(x));
  return out;
}

}  // namespace mpcore::accstart
