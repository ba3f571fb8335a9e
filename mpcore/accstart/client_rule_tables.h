// The control service's and the path metric service's view of the client's speed-mode rule
// tables: the same tables the client classifies its flows by, so an edit through the control
// service changes how the next flow goes.
#pragma once

#include <string>
#include <vector>

#include "mpcore/localgrpc/rule_tables.h"
#include "mpcore/rule/rules.h"
#include "mpcore/speedtest/metric_service.h"

namespace mpcore::accstart {

class ClientRuleTables final : public localgrpc::RuleTables, public speedtest::ServiceRules {
 public:
  // `tables` outlive this object.
  explicit ClientRuleTables(rule::RuleTables& tables) : tables_(tables) {}

  localgrpc::RuleEditResult AddRules(const std::vector<localgrpc::NativeRule>& rules) override;
  localgrpc::RuleEditResult DelRules(const std::vector<localgrpc::NativeRule>& rules) override;
  common::Result<std::vector<localgrpc::NativeRule>> GetRules(
      const std::vector<localgrpc::NativeRule>& filter) override;

  void SetBypassRules(const std::string& mode, bool bypass) override { tables_.SetBypassRules(mode, bypass); }
  void SetProbeDestinations(const std::vector<std::string>& addrs) override { tables_.AddProbeAddrs(addrs); }
  std::vector<std::string> GetSupportedModes() override { return tables_.GetSupportedModes(); }

 private:
  rule::RuleTables& tables_;
};

}  // namespace mpcore::accstart
