// Probe bypass rules: mangle rules in "mp_bypass_dispatch" that give named probe traffic the skip
// mark (0x10/0xf0), so the business-mark chain returns before marking it. The chain itself is
// made and removed by the business routes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "pkg/route/business/firewall.h"

namespace pkg::probe {

struct ProbeBypassTuple {
  std::string Protocol;
  int64_t SrcPortStart = 0;
  int64_t SrcPortEnd = 0;
  std::string DstIP;    // empty: any
  int64_t DstPort = 0;  // below 1: any
  bool operator==(const ProbeBypassTuple&) const = default;
};

std::vector<std::string> BypassRuleSpec(const ProbeBypassTuple& t);

class ProbeBypassOps {
 public:
  virtual ~ProbeBypassOps() = default;
  [[nodiscard]] virtual common::Result<void> AddProbeBypassRules(const std::vector<ProbeBypassTuple>& t) = 0;
  [[nodiscard]] virtual common::Result<void> DeleteProbeBypassRules(
      const std::vector<ProbeBypassTuple>& t) = 0;
};

class ProbeBypass final : public ProbeBypassOps {
 public:
  explicit ProbeBypass(route::business::Firewall& fw) : fw_(fw) {}
  // Fails when the chain is missing, or when any rule could not be added (naming each).
  common::Result<void> AddProbeBypassRules(const std::vector<ProbeBypassTuple>& t) override;
  // Rules that are not there count as deleted; a missing chain deletes nothing and succeeds;
  // any other failure is returned, naming each tuple.
  common::Result<void> DeleteProbeBypassRules(const std::vector<ProbeBypassTuple>& t) override;

 private:
  route::business::Firewall& fw_;
};

}  // namespace pkg::probe
