// The seam to the speed-mode rule tables that the local control service edits. The tables
// themselves belong to the acceleration client; tests use the in-memory tables of mpcore/testing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace mpcore::localgrpc {

struct NativeRuleMatch {
  uint32_t Priority = 0;
  std::string SrcIPCIDR, DstIPCIDR, SrcPortRange, DstPortRange, Proto;
  bool operator==(const NativeRuleMatch&) const = default;
};

struct NativeRule {
  int32_t Type = 0;  // 0 CUSTOM, 1 SYSTEM, -1 ANY
  NativeRuleMatch Key;
  int32_t Action = 0;  // 0 Global, 1 Direct, 2 Bonding, 3 FastSwitching, 4 Redundant
  std::vector<uint64_t> Cid;
  bool Bypass = false;
};

// The outcome of an edit: the success flag and the last error, which a success may carry too
// (such as "rule exists").
struct RuleEditResult {
  bool ok = true;
  std::optional<common::Error> error;
};

class RuleTables {
 public:
  virtual ~RuleTables() = default;
  virtual RuleEditResult AddRules(const std::vector<NativeRule>& rules) = 0;
  virtual RuleEditResult DelRules(const std::vector<NativeRule>& rules) = 0;
  [[nodiscard]] virtual common::Result<std::vector<NativeRule>> GetRules(
      const std::vector<NativeRule>& filter) = 0;
};

}  // namespace mpcore::localgrpc
