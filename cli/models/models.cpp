/*
 * Turns the daemon's records into JSON and back, checks them against the rules for their fields
 * and prints them for debugging. The header's templates drive this code: FromJson and ListFromJson
 * call Decode, while StandardEncoding and MarshalBinary call ToJson. Decode checks only JSON
 * types, so a record can decode well and still fail Validate, which a caller runs as a separate
 * step. Optional fields keep "absent" apart from "empty" or 0, and encoding, debug text and
 * required checks all depend on that difference. The lists of allowed values at the end serve both
 * the checks and the failure texts.
 */
#include "cli/models/models.h"

#include <algorithm>
#include <cstdio>

namespace cli::models {
namespace {

using common::ReadInt32;
using common::ReadOptBool;
using common::ReadOptInt32;
using common::ReadOptString;
using common::ReadOptStringList;
using common::ReadString;

// Leaves the key out for an empty string, so a reader of the JSON cannot tell an empty field from
// one never set.
void PutText(OrderedJson& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

void PutInt(OrderedJson& out, const char* key, int32_t value) {
  if (value != 0) out[key] = value;
}

// Gives null for an absent value, so that the key is still written. A present zero, false or empty
// list keeps its own form: a SpeedMode of 0 encodes as 0, not null.
template <typename T>
OrderedJson OptionalValue(const std::optional<T>& value) {
  if (!value) return nullptr;
  return OrderedJson(*value);
}

// Lets null through along with objects, since a null record decodes to an empty one. The model
// name is used only in the error text.
common::Result<void> RequireObject(const Json& value, std::string_view model) {
  if (value.is_object() || value.is_null()) return {};
  return common::Fail("json: cannot unmarshal " + common::JsonTypeName(value) + " into value of type " +
                      std::string(model));
}

// Runs the readers in order and stops at the first failure.
template <typename... Steps>
common::Result<void> All(Steps&&... steps) {
  // The result starts as success, and the fold below calls a step only while it still holds
  // success. If the third of seven steps fails, the last four never run and the third's error is
  // returned; fields read by the first two keep their values.
  common::Result<void> result;
  ((result.has_value() ? (result = steps(), 0) : 0), ...);
  return result;
}

// Puts one space between items and none at the ends: {"tcp", "udp"} gives "tcp udp", and an empty
// list gives "".
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out;
}

// An absent list and an empty one both print as "[]", so this text does not tell them apart.
std::string ListText(const std::optional<std::vector<std::string>>& list) {
  return list ? "[" + Join(*list) + "]" : "[]";
}

// The branch is picked at compile time because std::to_string takes no std::string. A present but
// empty string prints as nothing, while an absent one prints as "<nil>".
template <typename T>
std::string OptText(const std::optional<T>& v) {
  if (!v) return "<nil>";
  if constexpr (std::is_same_v<T, bool>) {
    return *v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return *v;
  } else {
    return std::to_string(*v);
  }
}

// A reference in the debugging text form: its address, or "<nil>" when absent.
template <typename T>
std::string Reference(const std::optional<T>& v) {
  if (!v) return "<nil>";
  char buf[32];
  // The address is that of the value stored inside the optional, so the text shows presence but
  // not the value, and can differ between runs or between copies of a record.
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(&*v));
  return buf;
}

// The mask has a fixed length, so it does not reveal how long the secret is. An empty secret stays
// empty, which shows that none is set.
std::string Masked(const std::string& secret) { return secret.empty() ? "" : "******"; }

void CheckEnum(const std::string& value, std::string_view key,
               const std::vector<std::string>& allowed, std::vector<std::string>& failures) {
  // An empty value passes, because a plain string field cannot say whether it was missing. Fields
  // that must be present need their own check before this one.
  if (value.empty()) return;
  // The comparison is exact, letter case included: "TCP" against {tcp, udp} adds "protocol in body
  // should be one of [tcp udp]".
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return;
  failures.push_back(std::string(key) + " in body should be one of [" + Join(allowed) + "]");
}

// An empty failure list means the record is valid. Otherwise the code and message come from the
// defaults of ValidationError.
std::optional<ValidationError> Collect(std::vector<std::string> failures) {
  if (failures.empty()) return std::nullopt;
  ValidationError e;
  e.failures = std::move(failures);
  return e;
}

}  // namespace

// Keys appear in the order of these calls, so moving a line changes the encoded text. A record
// with no fields set encodes as {}.
OrderedJson ToJson(const BusinessRoute& r) {
  OrderedJson out = OrderedJson::object();
  PutText(out, "dstIP", r.DstIP);
  PutText(out, "dstPorts", r.DstPorts);
  PutText(out, "protocol", r.Protocol);
  PutText(out, "srcIP", r.SrcIP);
  PutText(out, "srcPorts", r.SrcPorts);
  return out;
}

OrderedJson ToJson(const SpeedModeRule& r) {
  OrderedJson out = OrderedJson::object();
  PutText(out, "dstIP", r.DstIP);
  PutText(out, "dstPorts", r.DstPorts);
  PutInt(out, "priority", r.Priority);
  PutText(out, "protocol", r.Protocol);
  // Bypasses PutInt on purpose: mode 0 is an allowed value and must not vanish from the output. An
  // empty rule encodes as {"speedMode":null}.
  out["speedMode"] = OptionalValue(r.SpeedMode);
  PutText(out, "srcIP", r.SrcIP);
  PutText(out, "srcPorts", r.SrcPorts);
  return out;
}

// The two required fields are written even when absent, so an empty record gives
// {"interfaces":null,"scheduleMode":null}. The data key is written in full here; masking belongs
// to DebugText.
OrderedJson ToJson(const Client& r) {
  OrderedJson out = OrderedJson::object();
  PutText(out, "UUID", r.UUID);
  PutText(out, "accGateway", r.AccGateway);
  PutText(out, "dataKey", r.DataKey);
  PutText(out, "gwPort", r.GwPort);
  out["interfaces"] = OptionalValue(r.Interfaces);
  PutInt(out, "registerEnv", r.RegisterEnv);
  out["scheduleMode"] = OptionalValue(r.ScheduleMode);
  PutText(out, "sn", r.Sn);
  PutText(out, "vendor", r.Vendor);
  return out;
}

OrderedJson ToJson(const Status& r) {
  OrderedJson out = OrderedJson::object();
  PutText(out, "UUID", r.UUID);
  PutText(out, "accGateway", r.AccGateway);
  PutText(out, "dataKey", r.DataKey);
  PutText(out, "gatewayPort", r.GatewayPort);
  out["interfaces"] = OptionalValue(r.Interfaces);
  out["ready"] = OptionalValue(r.Ready);
  PutInt(out, "registerEnv", r.RegisterEnv);
  // Here scheduleMode is a plain string and is dropped when empty, unlike the optional field of
  // the same key in Client.
  PutText(out, "scheduleMode", r.ScheduleMode);
  PutText(out, "sn", r.Sn);
  PutText(out, "swVersion", r.SwVersion);
  PutText(out, "vendor", r.Vendor);
  return out;
}

OrderedJson ToJson(const UserError& r) {
  OrderedJson out = OrderedJson::object();
  PutText(out, "message", r.Message);
  return out;
}

common::Result<void> Decode(const Json& v, BusinessRoute& out) {
  constexpr std::string_view kRec = "BusinessRoute";
  // Clearing first means no old value survives where a key is missing. It also means that a failed
  // decode has already wiped the caller's record, which is why UnmarshalBinary decodes into a
  // fresh one and swaps it in only on success.
  out = {};
  if (auto r = RequireObject(v, kModelName<BusinessRoute>); !r) return r;
  return All([&] { return ReadString(v, kRec, "dstIP", out.DstIP); },
             [&] { return ReadString(v, kRec, "dstPorts", out.DstPorts); },
             [&] { return ReadString(v, kRec, "protocol", out.Protocol); },
             [&] { return ReadString(v, kRec, "srcIP", out.SrcIP); },
             [&] { return ReadString(v, kRec, "srcPorts", out.SrcPorts); });
}

// The speed mode goes through the optional reader so that a missing key stays distinct from 0,
// which Validate relies on.
common::Result<void> Decode(const Json& v, SpeedModeRule& out) {
  constexpr std::string_view kRec = "SpeedModeRule";
  out = {};
  if (auto r = RequireObject(v, kModelName<SpeedModeRule>); !r) return r;
  return All([&] { return ReadString(v, kRec, "dstIP", out.DstIP); },
             [&] { return ReadString(v, kRec, "dstPorts", out.DstPorts); },
             [&] { return ReadInt32(v, kRec, "priority", out.Priority); },
             [&] { return ReadString(v, kRec, "protocol", out.Protocol); },
             [&] { return ReadOptInt32(v, kRec, "speedMode", out.SpeedMode); },
             [&] { return ReadString(v, kRec, "srcIP", out.SrcIP); },
             [&] { return ReadString(v, kRec, "srcPorts", out.SrcPorts); });
}

common::Result<void> Decode(const Json& v, Client& out) {
  constexpr std::string_view kRec = "Client";
  out = {};
  if (auto r = RequireObject(v, kModelName<Client>); !r) return r;
  return All([&] { return ReadString(v, kRec, "UUID", out.UUID); },
             [&] { return ReadString(v, kRec, "accGateway", out.AccGateway); },
             [&] { return ReadString(v, kRec, "dataKey", out.DataKey); },
             [&] { return ReadString(v, kRec, "gwPort", out.GwPort); },
             [&] { return ReadOptStringList(v, kRec, "interfaces", out.Interfaces); },
             [&] { return ReadInt32(v, kRec, "registerEnv", out.RegisterEnv); },
             [&] { return ReadOptString(v, kRec, "scheduleMode", out.ScheduleMode); },
             [&] { return ReadString(v, kRec, "sn", out.Sn); },
             [&] { return ReadString(v, kRec, "vendor", out.Vendor); });
}

common::Result<void> Decode(const Json& v, Status& out) {
  constexpr std::string_view kRec = "Status";
  out = {};
  if (auto r = RequireObject(v, kModelName<Status>); !r) return r;
  return All([&] { return ReadString(v, kRec, "UUID", out.UUID); },
             [&] { return ReadString(v, kRec, "accGateway", out.AccGateway); },
             [&] { return ReadString(v, kRec, "dataKey", out.DataKey); },
             [&] { return ReadString(v, kRec, "gatewayPort", out.GatewayPort); },
             [&] { return ReadOptStringList(v, kRec, "interfaces", out.Interfaces); },
             [&] { return ReadOptBool(v, kRec, "ready", out.Ready); },
             [&] { return ReadInt32(v, kRec, "registerEnv", out.RegisterEnv); },
             [&] { return ReadString(v, kRec, "scheduleMode", out.ScheduleMode); },
             [&] { return ReadString(v, kRec, "sn", out.Sn); },
             [&] { return ReadString(v, kRec, "swVersion", out.SwVersion); },
             [&] { return ReadString(v, kRec, "vendor", out.Vendor); });
}

common::Result<void> Decode(const Json& v, UserError& out) {
  out = {};
  // One field needs only one reader, so its result is returned directly without All.
  if (auto r = RequireObject(v, kModelName<UserError>); !r) return r;
  return ReadString(v, "UserError", "message", out.Message);
}

std::string DebugText(const BusinessRoute& r) {
  return "&{DstIP:" + r.DstIP + " DstPorts:" + r.DstPorts + " Protocol:" + r.Protocol +
         " SrcIP:" + r.SrcIP + " SrcPorts:" + r.SrcPorts + "}";
}

// Zero and empty fields are printed too, unlike in the JSON form: an unset priority shows as
// "Priority:0" and an unset speed mode as "SpeedMode:<nil>".
std::string DebugText(const SpeedModeRule& r) {
  return "&{DstIP:" + r.DstIP + " DstPorts:" + r.DstPorts + " Priority:" +
         std::to_string(r.Priority) + " Protocol:" + r.Protocol +
         " SpeedMode:" + OptText(r.SpeedMode) + " SrcIP:" + r.SrcIP + " SrcPorts:" + r.SrcPorts +
         "}";
}

std::string DebugText(const Client& r) {
  return "&{UUID:" + r.UUID + " AccGateway:" + r.AccGateway + " DataKey:" + Masked(r.DataKey) +
         " GwPort:" + r.GwPort + " Interfaces:" + ListText(r.Interfaces) +
         " RegisterEnv:" + std::to_string(r.RegisterEnv) +
         " ScheduleMode:" + OptText(r.ScheduleMode) + " Sn:" + r.Sn + " Vendor:" + r.Vendor + "}";
}

std::string DebugText(const Status& r) {
  return "&{UUID:" + r.UUID + " AccGateway:" + r.AccGateway + " DataKey:" + Masked(r.DataKey) +
         " GatewayPort:" + r.GatewayPort + " Interfaces:" + ListText(r.Interfaces) +
         " Ready:" + Reference(r.Ready) + " RegisterEnv:" + std::to_string(r.RegisterEnv) +
         " ScheduleMode:" + r.ScheduleMode + " Sn:" + r.Sn + " SwVersion:" + r.SwVersion +
         " Vendor:" + r.Vendor + "}";
}

std::string DebugText(const UserError& r) { return "&{Message:" + r.Message + "}"; }

// Failures follow the message in check order, as in "validation failure list; speedMode in body is
// required". The numeric code is not part of the text.
std::string ValidationError::Text() const {
  std::string out = message;
  for (const auto& f : failures) out += "; " + f;
  return out;
}

std::optional<ValidationError> Validate(const BusinessRoute& r) {
  std::vector<std::string> failures;
  CheckEnum(r.Protocol, "protocol", BusinessRouteProtocols(), failures);
  return Collect(std::move(failures));
}

std::optional<ValidationError> Validate(const SpeedModeRule& r) {
  std::vector<std::string> failures;
  CheckEnum(r.Protocol, "protocol", SpeedModeRuleProtocols(), failures);
  if (!r.SpeedMode) {
    failures.push_back("speedMode in body is required");
  } else {
    const auto& modes = SpeedModes();
    if (std::find(modes.begin(), modes.end(), *r.SpeedMode) == modes.end()) {
      // The values are spelled out because Join takes only strings; a change to SpeedModes() must
      // be repeated in this text. A mode of 5 ends up here, while 0 passes.
      failures.push_back("speedMode in body should be one of [0 1 2 3 4]");
    }
  }
  return Collect(std::move(failures));
}

std::optional<ValidationError> Validate(const Client& r) {
  std::vector<std::string> failures;
  // Only presence is checked, so an empty list passes.
  if (!r.Interfaces) failures.push_back("interfaces in body is required");
  if (!r.ScheduleMode) {
    failures.push_back("scheduleMode in body is required");
  } else if (r.ScheduleMode->empty()) {
    failures.push_back("scheduleMode in body should be one of [" + Join(ScheduleModes()) + "]");
  } else {
    CheckEnum(*r.ScheduleMode, "scheduleMode", ScheduleModes(), failures);
  }
  CheckEnum(r.Vendor, "vendor", Vendors(), failures);
  return Collect(std::move(failures));
}

std::optional<ValidationError> Validate(const Status& r) {
  std::vector<std::string> failures;
  // A value of false passes, since the rule asks only that the key was there.
  if (!r.Ready) failures.push_back("ready in body is required");
  CheckEnum(r.ScheduleMode, "scheduleMode", ScheduleModes(), failures);
  CheckEnum(r.Vendor, "vendor", Vendors(), failures);
  return Collect(std::move(failures));
}

std::optional<ValidationError> Validate(const UserError&) { return std::nullopt; }

// The list is built on the first call and then shared by reference. Its order shows in the failure
// text. These names are lower case while those for speed-mode rules are upper case, so the two
// lists cannot stand in for each other.
const std::vector<std::string>& BusinessRouteProtocols() {
  static const std::vector<std::string> kValues{"tcp", "udp"};
  return kValues;
}
const std::vector<std::string>& SpeedModeRuleProtocols() {
  static const std::vector<std::string> kValues{"TCP", "UDP", "ANY"};
  return kValues;
}
const std::vector<int32_t>& SpeedModes() {
  static const std::vector<int32_t> kValues{0, 1, 2, 3, 4};
  return kValues;
}
const std::vector<std::string>& ScheduleModes() {
  static const std::vector<std::string> kValues{"bonding", "redundant", "rtc"};
  return kValues;
}
const std::vector<std::string>& Vendors() {
  static const std::vector<std::string> kValues{"rk-tm520", "po-lw3300"};
  return kValues;
}

}  // namespace cli::models
