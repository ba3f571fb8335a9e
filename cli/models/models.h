// The records that travel in the bodies of the SDK daemon's REST API, as pathctl sees them.
//
// Each record writes its JSON keys in field order (OrderedJson). Keys marked "always" below are
// written even when absent, as null; the others are left out when empty or zero. Decoding is
// lenient: keys match regardless of letter case, unknown keys are ignored, a missing key or null
// leaves the field empty, and a value of the wrong JSON type is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_text.h"

namespace cli::models {

// The records' JSON forms are those of common/json_text.h.
using common::Json;
using common::OrderedJson;

// A traffic selector of the daemon's business routes. (The daemon's record also has "isBlack";
// pathctl never sends or shows it.)
struct BusinessRoute {
  std::string DstIP;     // "dstIP"
  std::string DstPorts;  // "dstPorts"
  std::string Protocol;  // "protocol": "tcp" or "udp"
  std::string SrcIP;     // "srcIP"
  std::string SrcPorts;  // "srcPorts"
  bool operator==(const BusinessRoute&) const = default;
};

// A speed-mode rule.
struct SpeedModeRule {
  std::string DstIP;                 // "dstIP"
  std::string DstPorts;              // "dstPorts"
  int32_t Priority = 0;              // "priority", left out when 0
  std::string Protocol;              // "protocol": "TCP", "UDP" or "ANY"
  std::optional<int32_t> SpeedMode;  // "speedMode", always (null when absent); 0..4
  std::string SrcIP;                 // "srcIP"
  std::string SrcPorts;              // "srcPorts"
  bool operator==(const SpeedModeRule&) const = default;
};

// The acceleration configuration that StartMPClient sends.
struct Client {
  std::string UUID;                                     // "UUID"
  std::string AccGateway;                               // "accGateway"
  std::string DataKey;                                  // "dataKey" (a credential)
  std::string GwPort;                                   // "gwPort"
  std::optional<std::vector<std::string>> Interfaces;  // "interfaces", always; required
  int32_t RegisterEnv = 0;                              // "registerEnv", left out when 0
  std::optional<std::string> ScheduleMode;              // "scheduleMode", always; required
  std::string Sn;                                       // "sn"
  std::string Vendor;                                   // "vendor"
  bool operator==(const Client&) const = default;
};

// The reply of GetMPStatus.
struct Status {
  std::string UUID;                                     // "UUID"
  std::string AccGateway;                               // "accGateway"
  std::string DataKey;                                  // "dataKey"
  std::string GatewayPort;                              // "gatewayPort"
  std::optional<std::vector<std::string>> Interfaces;  // "interfaces", always
  std::optional<bool> Ready;                            // "ready", always; required
  int32_t RegisterEnv = 0;                              // "registerEnv"
  std::string ScheduleMode;                             // "scheduleMode"
  std::string Sn;                                       // "sn"
  std::string SwVersion;                                // "swVersion"
  std::string Vendor;                                   // "vendor"
  bool operator==(const Status&) const = default;
};

// The message object of the daemon's replies.
struct UserError {
  std::string Message;  // "message"
  bool operator==(const UserError&) const = default;
};

// Record names as the error texts show them ("models.SpeedModeRule").
template <typename T>
constexpr std::string_view kModelName = "";
template <>
inline constexpr std::string_view kModelName<BusinessRoute> = "models.BusinessRoute";
template <>
inline constexpr std::string_view kModelName<SpeedModeRule> = "models.SpeedModeRule";
template <>
inline constexpr std::string_view kModelName<Client> = "models.Client";
template <>
inline constexpr std::string_view kModelName<Status> = "models.Status";
template <>
inline constexpr std::string_view kModelName<UserError> = "models.UserError";

OrderedJson ToJson(const BusinessRoute& r);
OrderedJson ToJson(const SpeedModeRule& r);
OrderedJson ToJson(const Client& r);
OrderedJson ToJson(const Status& r);
OrderedJson ToJson(const UserError& r);

// A list that may be absent: absent encodes as null, an empty list as [].
template <typename T>
OrderedJson ToJson(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const auto& item : *list) out.push_back(ToJson(item));
  return out;
}

// Decodes one record from a JSON value into a fresh record. JSON null gives an empty record;
// any other non-object fails with "json: cannot unmarshal <type> into value of type models.X".
[[nodiscard]] common::Result<void> Decode(const Json& value, BusinessRoute& out);
[[nodiscard]] common::Result<void> Decode(const Json& value, SpeedModeRule& out);
[[nodiscard]] common::Result<void> Decode(const Json& value, Client& out);
[[nodiscard]] common::Result<void> Decode(const Json& value, Status& out);
[[nodiscard]] common::Result<void> Decode(const Json& value, UserError& out);

template <typename T>
[[nodiscard]] common::Result<T> FromJson(const Json& value) {
  T out{};
  if (auto r = Decode(value, out); !r) return std::unexpected(r.error());
  return out;
}

// Decodes a list of records: null gives an absent list.
template <typename T>
[[nodiscard]] common::Result<std::optional<std::vector<T>>> ListFromJson(const Json& value) {
  if (value.is_null()) return std::optional<std::vector<T>>{};
  if (!value.is_array()) {
    return common::Fail("json: cannot unmarshal " + common::JsonTypeName(value) + " into value of type []" +
                        std::string(kModelName<T>));
  }
  std::vector<T> items;
  items.reserve(value.size());
  for (const auto& item : value) {
    auto decoded = FromJson<T>(item);
    if (!decoded) return std::unexpected(decoded.error());
    items.push_back(std::move(*decoded));
  }
  return std::optional<std::vector<T>>(std::move(items));
}

// The printed form of a record or list: compact JSON with <, > and & escaped.
template <typename T>
std::string StandardEncoding(const T& value) {
  return common::DumpCompact(ToJson(value), /*escape_html=*/true);
}

// The record in a debugging text form with field names, "&{Name:value ...}". Credentials are
// masked.
std::string DebugText(const BusinessRoute& r);
std::string DebugText(const SpeedModeRule& r);
std::string DebugText(const Client& r);
std::string DebugText(const Status& r);
std::string DebugText(const UserError& r);

// A composite validation error: code 422, "validation failure list", the failures in check
// order, each like "protocol in body should be one of [tcp udp]" or
// "interfaces in body is required".
struct ValidationError {
  int code = 422;
  std::string message = "validation failure list";
  std::vector<std::string> failures;
  std::string Text() const;
};

// Runs the record's checks in order and collects every failure; nullopt when all pass.
std::optional<ValidationError> Validate(const BusinessRoute& r);
std::optional<ValidationError> Validate(const SpeedModeRule& r);
std::optional<ValidationError> Validate(const Client& r);
std::optional<ValidationError> Validate(const Status& r);
std::optional<ValidationError> Validate(const UserError& r);

// The record's JSON text (not HTML-escaped); an absent record gives no bytes and no error.
template <typename T>
[[nodiscard]] common::Result<std::string> MarshalBinary(const T* record) {
  if (record == nullptr) return std::string();
  return common::DumpCompact(ToJson(*record), /*escape_html=*/false);
}

// Decodes `bytes` into a fresh record that then replaces `target` whole. On error `target` is
// left as it was.
template <typename T>
[[nodiscard]] common::Result<void> UnmarshalBinary(std::string_view bytes, T& target) {
  auto parsed = common::ParseJson(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  auto fresh = FromJson<T>(*parsed);
  if (!fresh) return std::unexpected(fresh.error());
  target = std::move(*fresh);
  return {};
}

// Allowed values of the enumerated fields, in the order offered for completion.
const std::vector<std::string>& BusinessRouteProtocols();   // tcp udp
const std::vector<std::string>& SpeedModeRuleProtocols();   // TCP UDP ANY
const std::vector<int32_t>& SpeedModes();                   // 0 1 2 3 4
const std::vector<std::string>& ScheduleModes();            // bonding redundant rtc
const std::vector<std::string>& Vendors();                  // rk-tm520 po-lw3300

}  // namespace cli::models
