/*
 * Maps the records to and from JSON and derives a few names, texts and checks from them. Encoding
 * runs from Encode through a ToJson overload, which fills an insertion-ordered object, to Marshal;
 * decoding runs from Decode through ParseJson to a FromJson overload, which hands DecodeObject a
 * table of keys and setters bound to the record's fields. The two directions are separate lists,
 * so a new field needs a line in both with the same key. A key omitted when empty reads back as
 * the zero value only if the target record is fresh, as it is in Decode.
 */
#include "pkg/model/models.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "common/text.h"

namespace pkg::model {
namespace {

// A 32-bit float as the JSON number of its shortest text that reads back as the same float
// ("0.1", "0", "1e-07"), not the digits of its widened double value.
OrderedJson Float32Json(float f) {
  // NaN and infinity have no JSON number form, so they skip the text step and the integer test.
  if (!std::isfinite(f)) return OrderedJson(static_cast<double>(f));
  // The float 0.1 widens to 0.10000000149011612; going through its shortest text gives the double
  // 0.1 instead.
  auto v = common::ParseFloat(common::FormatFloat32(f));
  double d = v ? *v : static_cast<double>(f);
  // Whole values become integers, so 5 is written as 5 and not as 5.0. The bound is 2^53, below
  // which each whole number has an exact double, and it also keeps the cast within int64_t.
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) return OrderedJson(static_cast<int64_t>(d));
  return OrderedJson(d);
}

// The result is a view into the argument and must not outlive that text; text of whitespace alone
// gives an empty view.
std::string_view Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  // For "  ab " b is 2 and e is 3, so two characters from position 2 are kept.
  return s.substr(b, e - b + 1);
}

// Adds a key unless the value is empty ("omitted when empty").
void Opt(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// Serves integers and bools alike, with N{} being 0 or false. A dropped zero looks the same as a
// missing key, so a field whose zero must show in the output has to be set directly, not through
// Opt.
template <typename N>
requires std::is_arithmetic_v<N>
void Opt(OrderedJson& j, const char* key, N v) {
  if (v != N{}) j[key] = v;
}
void Opt(OrderedJson& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

bool IsAbsoluteUrl(std::string_view url) {
  // scheme ":" "//" host [":" port] [path...]; only http and https are useful for a POST target.
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon))
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 3);
  // Without a slash, query or fragment the search gives npos, and substr then takes the whole
  // rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info before the host is refused, while an @ later on, as in a path, is allowed. The empty
  // check is also what makes host.front() below valid.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  // Spaces, control bytes and DEL are refused in the whole URL, path and query included, so no raw
  // line break gets through.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  std::string_view host = authority;
  // An IPv6 literal has colons of its own, so the port is looked for only behind the closing
  // bracket: "[::1]:8080" gives close 4 and port "8080". A close of 1 means empty brackets.
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    host = host.substr(1, close - 1);
    std::string_view port = after.empty() ? std::string_view{} : after.substr(1);
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  auto pc = host.find(':');
  // An empty port, as in "host:", passes. A second colon lands in the port text and fails the
  // length or digit test, so an IPv6 address without brackets is refused.
  if (pc != std::string_view::npos) {
    std::string_view port = host.substr(pc + 1);
    host = host.substr(0, pc);
    if (port.size() > 5) return false;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  if (host.empty()) return false;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

std::string_view SpeedModeName(int64_t mode) {
  static constexpr std::array<std::string_view, 5> kNames = {"Global", "Direct", "Bonding", "FastSwitching",
                                                             "Redundant"};
  // The range is checked before the cast to size_t, so -1 and 5 give an empty name while 2 gives
  // "Bonding".
  if (mode < 0 || mode >= static_cast<int64_t>(kNames.size())) return "";
  return kNames[static_cast<size_t>(mode)];
}

std::string SpeedModeRule::ToString() const {
  return fmt::format("{}:{}:{}:{}:{}:{}:{}", Priority, Trim(SrcIP), Trim(DstIP), Trim(Protocol),
                     Trim(SrcPorts), Trim(DstPorts), SpeedMode);
}

// Success carries true and a bad URL comes back as an error, so callers must test the result
// itself rather than wait for a false. Only the form of the URL is checked; nothing is resolved or
// contacted.
common::Result<bool> Callback::Valid() const {
  if (CallbackURL.empty()) return common::Fail("callback url is empty");
  // Only an absolute http(s) URL can be posted to; a bare path has no host to reach.
  if (!IsAbsoluteUrl(CallbackURL)) {
    return common::Fail("invalid callback url: " + CallbackURL);
  }
  return true;
}

// A body with default values throughout yields "{}", since its keys are all omitted when empty.
std::string CallBackBody::ToJSONString() const { return Encode(*this); }

// The order of these statements is the order of the keys in the output. Only serviceMode is
// written when zero, so a default record encodes as {"serviceMode":0}.
OrderedJson ToJson(const Client& v) {
  OrderedJson j = OrderedJson::object();
  j["serviceMode"] = v.ServiceMode;
  Opt(j, "dataKey", v.DataKey);
  Opt(j, "vendor", v.Vendor);
  Opt(j, "sn", v.Sn);
  Opt(j, "sdkToken", v.SdkToken);
  Opt(j, "keyID", v.KeyID);
  Opt(j, "cipherText", v.CipherText);
  Opt(j, "signature", v.Signature);
  Opt(j, "interfaces", v.Interfaces);
  Opt(j, "scheduleMode", v.ScheduleMode);
  Opt(j, "accGatewayDomain", v.AccGatewayDomain);
  Opt(j, "accGateway", v.AccGateway);
  Opt(j, "gwPort", v.GwPort);
  Opt(j, "UUID", v.UUID);
  Opt(j, "registerEnv", v.RegisterEnv);
  Opt(j, "disableCrypto", v.DisableCrypto);
  Opt(j, "flowStatisticsInterval", v.FlowStatisticsInterval);
  Opt(j, "maxRttDisableAggregation", v.MaxRttDisableAggregation);
  Opt(j, "maxRttThreshold", v.MaxRttThreshold);
  Opt(j, "minSwitchRTT", v.MinSwitchRTT);
  Opt(j, "maxDelayUntilFailed", v.MaxDelayUntilFailed);
  Opt(j, "parameters", v.Parameters);
  Opt(j, "CCAlgorithm", v.CCAlgorithm);
  Opt(j, "enableRecreatePathPconn", v.EnableRecreatePathPconn);
  Opt(j, "accRunning", v.AccRunning);
  return j;
}

// The setters hold references into v, so the table is valid only while v lives and is used within
// this call. Decoding into a filled record works as a merge: keys missing from j keep their old
// values.
common::Result<void> FromJson(const Json& j, Client& v) {
  const FieldSpec fields[] = {
      {"serviceMode", I64(v.ServiceMode)},
      {"dataKey", Str(v.DataKey)},
      {"vendor", Str(v.Vendor)},
      {"sn", Str(v.Sn)},
      {"sdkToken", Str(v.SdkToken)},
      {"keyID", Str(v.KeyID)},
      {"cipherText", Str(v.CipherText)},
      {"signature", Str(v.Signature)},
      {"interfaces", StrList(v.Interfaces)},
      {"scheduleMode", Str(v.ScheduleMode)},
      {"accGatewayDomain", Str(v.AccGatewayDomain)},
      {"accGateway", Str(v.AccGateway)},
      {"gwPort", Str(v.GwPort)},
      {"UUID", Str(v.UUID)},
      {"registerEnv", I32(v.RegisterEnv)},
      {"disableCrypto", I32(v.DisableCrypto)},
      {"flowStatisticsInterval", I32(v.FlowStatisticsInterval)},
      {"maxRttDisableAggregation", I32(v.MaxRttDisableAggregation)},
      {"maxRttThreshold", I32(v.MaxRttThreshold)},
      {"minSwitchRTT", I32(v.MinSwitchRTT)},
      {"maxDelayUntilFailed", I32(v.MaxDelayUntilFailed)},
      {"parameters", Str(v.Parameters)},
      {"CCAlgorithm", Str(v.CCAlgorithm)},
      {"enableRecreatePathPconn", Bool(v.EnableRecreatePathPconn)},
      {"accRunning", Bool(v.AccRunning)},
  };
  return DecodeObject(j, "Client", fields);
}

// Here ready and autoUpload are written even when false, while enableRecreatePathPconn shows up
// only when true. The port key is gatewayPort, not the gwPort of Client, so the two texts are not
// interchangeable.
OrderedJson ToJson(const Status& v) {
  OrderedJson j = OrderedJson::object();
  j["ready"] = v.Ready;
  Opt(j, "UUID", v.UUID);
  Opt(j, "dataKey", v.DataKey);
  Opt(j, "keyID", v.KeyID);
  Opt(j, "cipherText", v.CipherText);
  Opt(j, "signature", v.Signature);
  Opt(j, "accGatewayDomain", v.AccGatewayDomain);
  Opt(j, "swVersion", v.SwVersion);
  Opt(j, "accGateway", v.AccGateway);
  Opt(j, "gatewayPort", v.GatewayPort);
  Opt(j, "GatewayList", v.GatewayList);
  Opt(j, "interfaces", v.Interfaces);
  Opt(j, "scheduleMode", v.ScheduleMode);
  Opt(j, "registerEnv", v.RegisterEnv);
  Opt(j, "vendor", v.Vendor);
  Opt(j, "sn", v.Sn);
  Opt(j, "disableCrypto", v.DisableCrypto);
  Opt(j, "flowStatisticsInterval", v.FlowStatisticsInterval);
  Opt(j, "maxRttDisableAggregation", v.MaxRttDisableAggregation);
  Opt(j, "maxRttThreshold", v.MaxRttThreshold);
  Opt(j, "minSwitchRTT", v.MinSwitchRTT);
  Opt(j, "maxDelayUntilFailed", v.MaxDelayUntilFailed);
  Opt(j, "parameters", v.Parameters);
  Opt(j, "CCAlgorithm", v.CCAlgorithm);
  Opt(j, "logLevel", v.LogLevel);
  j["autoUpload"] = v.AutoUpload;
  Opt(j, "uploadInterval", v.UploadInterval);
  Opt(j, "enableRecreatePathPconn", v.EnableRecreatePathPconn);
  return j;
}

// Entries are found by key, so their order need not follow ToJson. The setter type must fit the
// field's width: I32 refuses 2147483648 where I64 would take it.
common::Result<void> FromJson(const Json& j, Status& v) {
  const FieldSpec fields[] = {
      {"ready", Bool(v.Ready)},
      {"UUID", Str(v.UUID)},
      {"dataKey", Str(v.DataKey)},
      {"keyID", Str(v.KeyID)},
      {"cipherText", Str(v.CipherText)},
      {"signature", Str(v.Signature)},
      {"accGatewayDomain", Str(v.AccGatewayDomain)},
      {"swVersion", Str(v.SwVersion)},
      {"accGateway", Str(v.AccGateway)},
      {"gatewayPort", Str(v.GatewayPort)},
      {"GatewayList", Str(v.GatewayList)},
      {"interfaces", StrList(v.Interfaces)},
      {"scheduleMode", Str(v.ScheduleMode)},
      {"registerEnv", I32(v.RegisterEnv)},
      {"vendor", Str(v.Vendor)},
      {"sn", Str(v.Sn)},
      {"disableCrypto", I32(v.DisableCrypto)},
      {"flowStatisticsInterval", I32(v.FlowStatisticsInterval)},
      {"maxRttDisableAggregation", I32(v.MaxRttDisableAggregation)},
      {"maxRttThreshold", I32(v.MaxRttThreshold)},
      {"minSwitchRTT", I32(v.MinSwitchRTT)},
      {"maxDelayUntilFailed", I32(v.MaxDelayUntilFailed)},
      {"parameters", Str(v.Parameters)},
      {"CCAlgorithm", Str(v.CCAlgorithm)},
      {"logLevel", Str(v.LogLevel)},
      {"autoUpload", Bool(v.AutoUpload)},
      {"uploadInterval", I32(v.UploadInterval)},
      {"enableRecreatePathPconn", Bool(v.EnableRecreatePathPconn)},
  };
  return DecodeObject(j, "Status", fields);
}

// A speedMode of 0 is a real mode, Global, and stays visible in the output, whereas a priority of
// 0 is left out and reads back as 0.
OrderedJson ToJson(const SpeedModeRule& v) {
  OrderedJson j = OrderedJson::object();
  Opt(j, "priority", v.Priority);
  Opt(j, "srcIP", v.SrcIP);
  Opt(j, "dstIP", v.DstIP);
  Opt(j, "protocol", v.Protocol);
  Opt(j, "srcPorts", v.SrcPorts);
  Opt(j, "dstPorts", v.DstPorts);
  j["speedMode"] = v.SpeedMode;
  return j;
}

common::Result<void> FromJson(const Json& j, SpeedModeRule& v) {
  const FieldSpec fields[] = {
      {"priority", I32(v.Priority)},   {"srcIP", Str(v.SrcIP)},       {"dstIP", Str(v.DstIP)},
      {"protocol", Str(v.Protocol)},   {"srcPorts", Str(v.SrcPorts)}, {"dstPorts", Str(v.DstPorts)},
      {"speedMode", I32(v.SpeedMode)},
  };
  return DecodeObject(j, "SpeedModeRule", fields);
}

// All keys are optional, so a default route encodes as {} and isBlack appears only when true.
OrderedJson ToJson(const BusinessRoute& v) {
  OrderedJson j = OrderedJson::object();
  Opt(j, "srcIP", v.SrcIP);
  Opt(j, "dstIP", v.DstIP);
  Opt(j, "protocol", v.Protocol);
  Opt(j, "srcPorts", v.SrcPorts);
  Opt(j, "dstPorts", v.DstPorts);
  Opt(j, "isBlack", v.IsBlack);
  return j;
}

common::Result<void> FromJson(const Json& j, BusinessRoute& v) {
  const FieldSpec fields[] = {
      {"srcIP", Str(v.SrcIP)},       {"dstIP", Str(v.DstIP)},       {"protocol", Str(v.Protocol)},
      {"srcPorts", Str(v.SrcPorts)}, {"dstPorts", Str(v.DstPorts)}, {"isBlack", Bool(v.IsBlack)},
  };
  return DecodeObject(j, "BusinessRoute", fields);
}

// Each key is written even when zero, so readers can rely on the full set. The Lost field travels
// under the key "loss", and both directions must keep that spelling.
OrderedJson ToJson(const PathFlowStatistics& v) {
  OrderedJson j = OrderedJson::object();
  j["interface"] = v.Interface;
  j["totalReceivedBytes"] = v.TotalReceivedBytes;
  j["totalSendBytes"] = v.TotalSendBytes;
  j["receivedRate"] = Float32Json(v.ReceivedRate);
  j["sendRate"] = Float32Json(v.SendRate);
  j["loss"] = Float32Json(v.Lost);
  j["rtt"] = v.Rtt;
  j["state"] = v.State;
  return j;
}

// F32 accepts whole numbers as well as fractions, which the round trip depends on: Float32Json
// writes a rate of 5.0 as the integer 5. U64 lets the byte counters use their full unsigned range,
// past the limit of I64.
common::Result<void> FromJson(const Json& j, PathFlowStatistics& v) {
  const FieldSpec fields[] = {
      {"interface", Str(v.Interface)},
      {"totalReceivedBytes", U64(v.TotalReceivedBytes)},
      {"totalSendBytes", U64(v.TotalSendBytes)},
      {"receivedRate", F32(v.ReceivedRate)},
      {"sendRate", F32(v.SendRate)},
      {"loss", F32(v.Lost)},
      {"rtt", I64(v.Rtt)},
      {"state", I64(v.State)},
  };
  return DecodeObject(j, "PathFlowStatistics", fields);
}

OrderedJson ToJson(const UserError& v) {
  // Starting from an explicit object matters when the message is empty: a default OrderedJson
  // would stay null, and the reply would be null instead of {}.
  OrderedJson j = OrderedJson::object();
  Opt(j, "message", v.Message);
  return j;
}

common::Result<void> FromJson(const Json& j, UserError& v) {
  const FieldSpec fields[] = {{"message", Str(v.Message)}};
  return DecodeObject(j, "UserError", fields);
}

// The URL key is written even when empty, unlike the optional keys of other records.
OrderedJson ToJson(const Callback& v) {
  OrderedJson j = OrderedJson::object();
  j["callback_url"] = v.CallbackURL;
  return j;
}

// Checks only that the URL is a string. Any text is stored, so Valid has to be called before the
// URL is used.
common::Result<void> FromJson(const Json& j, Callback& v) {
  const FieldSpec fields[] = {{"callback_url", Str(v.CallbackURL)}};
  return DecodeObject(j, "Callback", fields);
}

// A false mandatory and a code of 0 are left out, so a receiver must treat a missing key as that
// default. With only code 3 set the text is {"code":3}.
OrderedJson ToJson(const CallBackBody& v) {
  OrderedJson j = OrderedJson::object();
  Opt(j, "acc_mode", v.AccMode);
  Opt(j, "mandatory", v.Mandatory);
  Opt(j, "code", v.Code);
  Opt(j, "reason", v.Reason);
  return j;
}

common::Result<void> FromJson(const Json& j, CallBackBody& v) {
  const FieldSpec fields[] = {{"acc_mode", Str(v.AccMode)},
                              {"mandatory", Bool(v.Mandatory)},
                              {"code", I32(v.Code)},
                              {"reason", Str(v.Reason)}};
  return DecodeObject(j, "CallBackBody", fields);
}

// Uses the same keys and the same omission rules as the log fields of Status: autoUpload is
// written even when false, the other two only when set.
OrderedJson ToJson(const ReportLogConfig& v) {
  OrderedJson j = OrderedJson::object();
  Opt(j, "logLevel", v.LogLevel);
  j["autoUpload"] = v.AutoUpload;
  Opt(j, "uploadInterval", v.UploadInterval);
  return j;
}

common::Result<void> FromJson(const Json& j, ReportLogConfig& v) {
  const FieldSpec fields[] = {{"logLevel", Str(v.LogLevel)},
                              {"autoUpload", Bool(v.AutoUpload)},
                              {"uploadInterval", I32(v.UploadInterval)}};
  return DecodeObject(j, "ReportLogConfig", fields);
}

// No key is optional here; unset ports are written as 0 and unset texts as "".
OrderedJson ToJson(const BypassRuleRequest& v) {
  OrderedJson j = OrderedJson::object();
  j["protocol"] = v.Protocol;
  j["src_port_start"] = v.SrcPortStart;
  j["src_port_end"] = v.SrcPortEnd;
  j["dst_ip"] = v.DstIP;
  j["dst_port"] = v.DstPort;
  return j;
}

// The ports are read as 64-bit integers and only their type is checked, so 70000 or -1 decodes
// without an error. The record name in error texts starts with a lower-case letter, as in
// "bypassRuleRequest.dst_port".
common::Result<void> FromJson(const Json& j, BypassRuleRequest& v) {
  const FieldSpec fields[] = {{"protocol", Str(v.Protocol)},
                              {"src_port_start", I64(v.SrcPortStart)},
                              {"src_port_end", I64(v.SrcPortEnd)},
                              {"dst_ip", Str(v.DstIP)},
                              {"dst_port", I64(v.DstPort)}};
  return DecodeObject(j, "bypassRuleRequest", fields);
}

// The rules setter passes the array on to the list overload of FromJson, which decodes element by
// element and replaces Rules only if all of them succeed. The setter ignores its position text, so
// an error names the element's field but neither "rules" nor the index. A null element becomes a
// rule with default values.
common::Result<void> FromJson(const Json& j, BypassRulesRequest& v) {
  const FieldSpec fields[] = {
      {"rules", [&v](const Json& value, std::string_view) { return FromJson(value, v.Rules); }}};
  return DecodeObject(j, "bypassRulesRequest", fields);
}

// This record is only written; it has no FromJson, so Decode cannot be used with it.
OrderedJson ToJson(const SystemInfo& v) {
  OrderedJson j = OrderedJson::object();
  if (v.Interfaces.empty()) {
    // The key stays present with a null value, so an empty list shows up neither as [] nor as a
    // missing key, as Opt would leave it.
    j["interfaces"] = nullptr;
  } else {
    j["interfaces"] = v.Interfaces;
  }
  j["procRunning"] = v.ProcRunning;
  return j;
}

}  // namespace pkg::model
