// The calls of the core's local control service that the rule store and the callback component
// make, as plain records. The control link implements `CoreClient` over its channel; tests use a
// scripted fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pkg::rule {

struct CoreRuleMatch {
  uint32_t priority = 0;
  std::string srcIPCIDR;
  std::string dstIPCIDR;
  std::string srcPortRange;
  std::string dstPortRange;
  std::string proto;
  bool operator==(const CoreRuleMatch&) const = default;
};

// RuleType: CUSTOM 0, SYSTEM 1, ANY -1. The connection ids are never filled by this daemon.
struct CoreRule {
  int32_t type = 0;
  std::optional<CoreRuleMatch> key;
  int32_t action = 0;
  bool bypass = false;
  bool operator==(const CoreRule&) const = default;
};

struct CoreResponse {
  bool isOK = false;
  std::string errMsg;
};

struct CoreRulesReply {
  std::optional<CoreResponse> response;
  std::vector<CoreRule> rules;
};

struct CorePathSample {
  std::string nic;
  uint64_t totalRxBytes = 0;
  uint64_t totalTxBytes = 0;
  float lost = 0;
  int64_t rtt = 0;
  float rxRate = 0;
  float txRate = 0;
  int64_t state = 0;
};

struct CorePathsReply {
  std::optional<CoreResponse> response;
  // The reply's map in its iteration order; a missing sample is nullopt.
  std::vector<std::pair<std::string, std::optional<CorePathSample>>> pathSamples;
};

// One ready connection to the core. Each call carries its own deadline; a call that ends without
// a reply returns an error whose text names the call and the transport failure.
class CoreClient {
 public:
  virtual ~CoreClient() = default;
  [[nodiscard]] virtual common::Result<CoreResponse> AddRules(const std::vector<CoreRule>& rules) = 0;
  [[nodiscard]] virtual common::Result<CoreResponse> DelRules(const std::vector<CoreRule>& rules) = 0;
  [[nodiscard]] virtual common::Result<CoreRulesReply> GetRules(const std::vector<CoreRule>& filter) = 0;
  [[nodiscard]] virtual common::Result<CorePathsReply> GetPathFlowStatistics() = 0;
};

// The error text of every core call made while no ready connection exists.
inline constexpr const char* kNotReady = "grpc is not ready yet";

}  // namespace pkg::rule
