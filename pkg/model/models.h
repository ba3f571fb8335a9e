// The JSON records of pathwarden's REST API and of the state files that share their form.
//
// Every record has ToJson (keys in the listed order, "omitted when empty" keys left out when the
// value is "", 0, false or an empty list) and FromJson (the lenient reading of json_codec.h).
// Decode<T>(text) parses a text and decodes it in one step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "pkg/model/json_codec.h"

namespace pkg::model {

// The acceleration configuration: body of POST /api/v2/client/mp-strandway and content of
// data/mp_client.json.
struct Client {
  int64_t ServiceMode = 0;
  std::string DataKey;
  std::string Vendor;
  std::string Sn;
  std::string SdkToken;
  std::string KeyID;
  std::string CipherText;
  std::string Signature;
  std::vector<std::string> Interfaces;
  std::string ScheduleMode;
  std::string AccGatewayDomain;
  std::string AccGateway;
  std::string GwPort;
  std::string UUID;
  int32_t RegisterEnv = 0;
  int32_t DisableCrypto = 0;
  int32_t FlowStatisticsInterval = 0;
  int32_t MaxRttDisableAggregation = 0;
  int32_t MaxRttThreshold = 0;
  int32_t MinSwitchRTT = 0;
  int32_t MaxDelayUntilFailed = 0;
  std::string Parameters;
  std::string CCAlgorithm;
  bool EnableRecreatePathPconn = false;
  bool AccRunning = false;

  bool operator==(const Client&) const = default;
};

// Reply of GET /api/v2/client/mp-strandway.
struct Status {
  bool Ready = false;
  std::string UUID;
  std::string DataKey;
  std::string KeyID;
  std::string CipherText;
  std::string Signature;
  std::string AccGatewayDomain;
  std::string SwVersion;
  std::string AccGateway;
  std::string GatewayPort;
  std::string GatewayList;
  std::vector<std::string> Interfaces;
  std::string ScheduleMode;
  int32_t RegisterEnv = 0;
  std::string Vendor;
  std::string Sn;
  int32_t DisableCrypto = 0;
  int32_t FlowStatisticsInterval = 0;
  int32_t MaxRttDisableAggregation = 0;
  int32_t MaxRttThreshold = 0;
  int32_t MinSwitchRTT = 0;
  int32_t MaxDelayUntilFailed = 0;
  std::string Parameters;
  std::string CCAlgorithm;
  std::string LogLevel;
  bool AutoUpload = false;
  int32_t UploadInterval = 0;
  bool EnableRecreatePathPconn = false;

  bool operator==(const Status&) const = default;
};

// One speed-mode rule (0 Global, 1 Direct, 2 Bonding, 3 FastSwitching, 4 Redundant).
struct SpeedModeRule {
  int32_t Priority = 0;
  std::string SrcIP;
  std::string DstIP;
  std::string Protocol;
  std::string SrcPorts;
  std::string DstPorts;
  int32_t SpeedMode = 0;

  // The rule's identity text "%d:%s:%s:%s:%s:%s:%d" (priority, the five texts trimmed, mode).
  std::string ToString() const;
  bool operator==(const SpeedModeRule&) const = default;
};

struct BusinessRoute {
  std::string SrcIP;
  std::string DstIP;
  std::string Protocol;
  std::string SrcPorts;
  std::string DstPorts;
  bool IsBlack = false;

  bool operator==(const BusinessRoute&) const = default;
};

struct PathFlowStatistics {
  std::string Interface;
  uint64_t TotalReceivedBytes = 0;
  uint64_t TotalSendBytes = 0;
  float ReceivedRate = 0;
  float SendRate = 0;
  float Lost = 0;
  int64_t Rtt = 0;
  int64_t State = 0;

  bool operator==(const PathFlowStatistics&) const = default;
};

// Body of every error reply and of the "OK" reply.
struct UserError {
  std::string Message;
  bool operator==(const UserError&) const = default;
};

// The customer callback registration (data/mp_callback.json).
struct Callback {
  std::string CallbackURL;

  // Empty URL: "callback url is empty". Anything but an absolute http or https URL with a host
  // (and an optional port): "invalid callback url: %s".
  [[nodiscard]] common::Result<bool> Valid() const;
  bool operator==(const Callback&) const = default;
};

// Body posted to the customer's callback URL on a disable event.
struct CallBackBody {
  std::string AccMode;
  bool Mandatory = false;
  int32_t Code = 0;
  std::string Reason;

  std::string ToJSONString() const;
  bool operator==(const CallBackBody&) const = default;
};

// The log settings as the REST API and the log settings file carry them.
struct ReportLogConfig {
  std::string LogLevel;
  bool AutoUpload = false;
  int32_t UploadInterval = 0;
  bool operator==(const ReportLogConfig&) const = default;
};

// One probe-bypass rule; also one element of a batch.
struct BypassRuleRequest {
  std::string Protocol;
  int64_t SrcPortStart = 0;
  int64_t SrcPortEnd = 0;
  std::string DstIP;
  int64_t DstPort = 0;
  bool operator==(const BypassRuleRequest&) const = default;
};
using BypassRuleItem = BypassRuleRequest;
struct BypassRulesRequest {
  std::vector<BypassRuleItem> Rules;
};

// Reply of GET /api/v2/client/info.
struct SystemInfo {
  std::vector<std::string> Interfaces;  // null when empty
  bool ProcRunning = false;
};

// Events queued on the callback component.
struct MetricAccEvent {
  std::string Mode;
  std::string Action;  // "add", "del", "del_all"
  bool Status = false;
  uint32_t ModeHash = 0;
  bool operator==(const MetricAccEvent&) const = default;
};
struct MetricPhyEvent {
  std::string Action;  // "start", "stop", ...
  bool IsMaster = false;
  std::string IfName;
  bool Status = false;
  std::string IP;
  int32_t NetworkType = 0;
  bool operator==(const MetricPhyEvent&) const = default;
};

// The speed-mode name of a number (the names of the control contract's RuleAction values);
// "" for numbers without a name.
std::string_view SpeedModeName(int64_t mode);

OrderedJson ToJson(const Client& v);
OrderedJson ToJson(const Status& v);
OrderedJson ToJson(const SpeedModeRule& v);
OrderedJson ToJson(const BusinessRoute& v);
OrderedJson ToJson(const PathFlowStatistics& v);
OrderedJson ToJson(const UserError& v);
OrderedJson ToJson(const Callback& v);
OrderedJson ToJson(const CallBackBody& v);
OrderedJson ToJson(const ReportLogConfig& v);
OrderedJson ToJson(const BypassRuleRequest& v);
OrderedJson ToJson(const SystemInfo& v);
template <typename T>
OrderedJson ToJson(const std::vector<T>& list) {
  OrderedJson a = OrderedJson::array();
  for (const T& item : list) a.push_back(ToJson(item));
  return a;
}

[[nodiscard]] common::Result<void> FromJson(const Json& j, Client& out);
[[nodiscard]] common::Result<void> FromJson(const Json& j, Status& out);
[[nodiscard]] common::Result<void> FromJson(const Json& j, SpeedModeRule& out);
[[nodiscard]] common::Result<void> FromJson(const Json& j, BusinessRoute& out);
[[nodiscard]] common::Result<void> FromJson(const Json& j, PathFlowStatistics& out);
[[nodiscard]] common::Result<void> FromJson(const Json& j, UserError& out);
[[nodiscard]] common::Result<void> FromJson(const Json& j, Callback& out);
[[nodiscard]] common::Result<void> FromJson(const Json& j, CallBackBody& out);
[[nodiscard]] common::Result<void> FromJson(const Json& j, ReportLogConfig& out);
[[nodiscard]] common::Result<void> FromJson(const Json& j, BypassRuleRequest& out);
[[nodiscard]] common::Result<void> FromJson(const Json& j, BypassRulesRequest& out);
template <typename T>
[[nodiscard]] common::Result<void> FromJson(const Json& j, std::vector<T>& out) {
  if (j.is_null()) return {};
  if (!j.is_array()) {
    return common::Fail("json: cannot decode " + JsonTypeName(j) + " into a list");
  }
  std::vector<T> list;
  list.reserve(j.size());
  for (const Json& item : j) {
    T v{};
    if (auto r = FromJson(item, v); !r) return std::unexpected(r.error());
    list.push_back(std::move(v));
  }
  out = std::move(list);
  return {};
}

// Parses `text` and decodes it into a fresh T (JSON null gives the zero record).
template <typename T>
[[nodiscard]] common::Result<T> Decode(std::string_view text, bool first_value_only = false) {
  auto j = ParseJson(text, first_value_only);
  if (!j) return std::unexpected(j.error());
  T v{};
  if (auto r = FromJson(*j, v); !r) return std::unexpected(r.error());
  return v;
}

template <typename T>
std::string Encode(const T& v) {
  return Marshal(ToJson(v));
}

}  // namespace pkg::model
