// The speed-mode rule store: the daemon's copy of the rules it handed to the core (kept in
// data/speed_mode_rules.json so the control link can replay them on every connect), the mapping
// between the REST record and the core's rule record, and the rule and flow-statistics calls to
// the core.
//
// One lock serialises the list, its file and the three rule calls (so rule changes reach the core
// one at a time). Every core call fails at once with "grpc is not ready yet" when the link has no
// ready connection; every failure carries a text.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "pkg/client/seams.h"
#include "pkg/model/models.h"
#include "pkg/rule/core_client.h"

namespace pkg::rule {

// At most this many stored rules.
inline constexpr size_t kMaxSpeedModeRules = 1000;

// REST record → core rule (priority 0 goes out as 255).
CoreRule ToCoreRule(const model::SpeedModeRule& r);
// Core rule → REST record (a missing key gives zero values).
model::SpeedModeRule FromCoreRule(const CoreRule& r);
// One statistics row per sample; below state 60 the loss reads 1.0 and the RTT -1; at exactly 60
// an RTT of 0 reads 1000.
model::PathFlowStatistics FromPathSample(const std::optional<CorePathSample>& s);
// True when both rules name the same pattern: priority, protocol, addresses ("a" equals "a/32")
// and ports ("80" equals "80-80"); the speed mode is not compared.
bool SamePattern(const model::SpeedModeRule& a, const model::SpeedModeRule& b);

class RuleStore final : public client::SpeedModeRuleSource {
 public:
  // `client` returns the ready connection or nullptr.
  using ClientGetter = std::function<std::shared_ptr<CoreClient>()>;
  RuleStore(std::string file, ClientGetter client);

  // Loads the rule file, creating it with [] when missing. Invalid content leaves the list empty
  // and is returned as the error.
  [[nodiscard]] common::Result<void> Load();

  std::vector<model::SpeedModeRule> GetSpeedModeRuleList() override;
  const std::string& file() const { return file_; }

  // Fails when an add of `r` would exceed kMaxSpeedModeRules (a rule with a stored pattern fits).
  [[nodiscard]] common::Result<void> CheckRoom(const model::SpeedModeRule& r);

  // Add: a rule with a stored pattern replaces that rule (its speed mode changes), any other is
  // appended. Delete: removes the rule of the same pattern; a rule whose five pattern texts are
  // all empty empties the list. The file is rewritten; its error is returned (the list keeps the
  // change).
  [[nodiscard]] common::Result<void> UpdateSpeedModeRuleList(bool add, const model::SpeedModeRule& r);
  // Empties the list and the file (a write failure is logged).
  void ClearSpeedModeRuleList();

  // The core calls. Add and delete succeed only when the core answered isOK with no error text;
  // a refusal gives the core's text (or one naming the call when the core gave none). An empty
  // list to delete asks the core to delete all rules; an empty filter asks for all rules.
  [[nodiscard]] common::Result<void> AddSpeedModeRules(const std::vector<model::SpeedModeRule>& rules);
  [[nodiscard]] common::Result<void> DeleteSpeedModeRules(const std::vector<model::SpeedModeRule>& rules);
  [[nodiscard]] common::Result<std::vector<model::SpeedModeRule>> GetSpeedModeRules(
      const std::vector<model::SpeedModeRule>& filter);
  [[nodiscard]] common::Result<std::vector<model::PathFlowStatistics>> GetPathFlowStatistics();

 private:
  common::Result<void> SaveLocked();

  std::string file_;
  ClientGetter client_;
  std::mutex mu_;
  std::vector<model::SpeedModeRule> rules_;
};

// The file text of a rule list: a JSON array indented by two spaces, <, > and & escaped.
std::string EncodeRuleFile(const std::vector<model::SpeedModeRule>& rules);

}  // namespace pkg::rule
