/*
 * Turns a stored configuration into the core's argument list and its credential environment.
 * BuildCoreCommand drives the work: ConfigToOptions lays down the base options and overlays the
 * configuration's Parameters text, then MergeExtend fills in names from the extend text that are
 * still absent, and the metric options go on last. Every stage keeps one entry per name, so
 * precedence depends on whether a stage replaces an entry or skips it. Nothing is kept between
 * calls.
 */
#include "pkg/client/core_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/log.h"

namespace pkg::client {
namespace {

// Lets a negative number serve as a value: "-5" is an integer, while "-5ms" is not and so names an
// option. A sign alone is not an integer.
bool IsDecimalInteger(std::string_view t) {
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Replaces in place, so an overridden option keeps its position. Leaving out the value turns an
// existing option into a switch.
void Put(std::vector<CoreOption>& opts, std::string name, std::string value = {}) {
  for (auto& o : opts) {
    if (o.name == name) {
      o.value = std::move(value);
      return;
    }
  }
  opts.push_back({std::move(name), std::move(value)});
}

// Names as ParseOptionText yields them, without the dash. Both free-text sources, Parameters and
// the extend text, are filtered against this set.
const std::set<std::string, std::less<>> kCredentialOptions = {"d", "keyID", "cipherText", "signature"};

}  // namespace

std::vector<std::string> CoreCommand::Args() const {
  std::vector<std::string> args;
  for (const auto& o : options) {
    args.push_back("-" + o.name);
    if (!o.value.empty()) args.push_back(o.value);
  }
  return args;
}

std::string CoreCommand::Text() const {
  std::string text;
  for (const auto& a : Args()) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

// A small state machine over tokens: "-a 1 2 -b -5" gives a=1 and b=-5. The 2 is dropped because a
// already has its value, and -5 is taken as a value because it is a decimal integer.
std::vector<CoreOption> ParseOptionText(std::string_view text) {
  std::vector<CoreOption> out;
  CoreOption* current = nullptr;
  bool has_value = false;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j == i) break;
    std::string_view tok = text.substr(i, j - i);
    i = j;
    if (tok.front() == '-' && !IsDecimalInteger(tok)) {
      std::string name(tok.substr(1));
      // A lone "-" names nothing and also ends the current option, so a token after it is dropped
      // instead of becoming a value.
      if (name.empty()) {
        current = nullptr;
        continue;
      }
      // Put clears the value of a repeated name, so "-a 1 -a" leaves a as a switch.
      Put(out, name);
      // Looked up again after each Put, because growing the vector may move its elements and leave
      // an older pointer dangling.
      current = &*std::find_if(out.begin(), out.end(), [&](const CoreOption& o) { return o.name == name; });
      has_value = false;
      continue;
    }
    if (current && !has_value) {
      current->value = std::string(tok);
      has_value = true;
    }
  }
  return out;
}

// Order matters here: the options pushed first can be replaced by Parameters, while those put
// after the Parameters loop override it.
CoreCommand ConfigToOptions(const model::Client& c, const CoreOptionInputs& in) {
  CoreCommand cmd;
  auto& o = cmd.options;
  o.push_back({"enableMpHandshake", ""});
  if (!c.AccGateway.empty()) {
    // Each non-empty gateway gets the same port: "a,,b" with no GwPort becomes "a:443,b:443".
    std::string port = c.GwPort.empty() ? "443" : c.GwPort;
    std::string list;
    size_t i = 0;
    for (;;) {
      size_t j = c.AccGateway.find(',', i);
      std::string item = c.AccGateway.substr(i, j == std::string::npos ? std::string::npos : j - i);
      if (!item.empty()) list += item + ":" + port + ",";
      if (j == std::string::npos) break;
      i = j + 1;
    }
    while (!list.empty() && list.back() == ',') list.pop_back();
    o.push_back({"c", list});
  }
  o.push_back({"m", std::to_string(c.ServiceMode)});
  // An empty credential adds no entry at all, rather than a variable with an empty value.
  auto env = [&](const char* key, const std::string& v) {
    if (!v.empty()) cmd.env.emplace_back(key, v);
  };
  // The service mode selects which credentials are passed; any mode other than 1 and 2 uses the
  // data key.
  if (c.ServiceMode == 1) {
    env("MPS_KEY_ID", c.KeyID);
    env("MPS_CIPHER_TEXT", c.CipherText);
    env("MPS_SIGNATURE", c.Signature);
    if (!c.AccGatewayDomain.empty()) o.push_back({"gatewayDomain", c.AccGatewayDomain});
  } else if (c.ServiceMode == 2) {
    env("MPS_CIPHER_TEXT", c.CipherText);
  } else {
    env("MPS_DATA_KEY", c.DataKey);
    if (!c.Vendor.empty() && !c.Sn.empty()) {
      LOG_INFO("vendor and sn will be supported later");
      o.push_back({"vendor", c.Vendor});
      o.push_back({"sn", c.Sn});
    }
  }
  if (c.RegisterEnv != 0) o.push_back({"regEnv", std::to_string(c.RegisterEnv)});
  if (!c.Interfaces.empty()) {
    std::string list;
    for (size_t k = 0; k < c.Interfaces.size(); ++k) list += (k ? "," : "") + c.Interfaces[k];
    o.push_back({"I", list});
  }
  if (c.DisableCrypto == 1) o.push_back({"disableCrypto", ""});
  // An unknown mode is only logged: the command is still built, without enhancedMode. An empty
  // mode does the same silently.
  if (c.ScheduleMode == "rtc") {
    o.push_back({"datagram", ""});
    o.push_back({"enhancedMode", "6"});
  } else if (c.ScheduleMode == "bonding") {
    o.push_back({"enhancedMode", "4"});
  } else if (c.ScheduleMode == "redundant") {
    o.push_back({"datagram", ""});
    o.push_back({"enhancedMode", "1"});
  } else if (!c.ScheduleMode.empty()) {
    LOG_ERROR("schedule mode {} is not supported yet", c.ScheduleMode);
  }
  o.push_back({"u", c.UUID.empty() ? in.uuid : c.UUID});
  if (in.biz_route_table != 0) o.push_back({"tunRtTable", std::to_string(in.biz_route_table)});
  if (!in.log_level.empty()) o.push_back({"logLevel", in.log_level});
  // Passed even when unset, with 0 standing for 3.
  o.push_back({"reportSessionInterval",
               std::to_string(c.FlowStatisticsInterval == 0 ? 3 : c.FlowStatisticsInterval)});
  // For this and the next three limits, 0 leaves the option out; other values get a unit, so 200
  // becomes "200ms".
  if (c.MaxDelayUntilFailed != 0)
    o.push_back({"maxDelayUntilFailed", fmt::format("{}ms", c.MaxDelayUntilFailed)});
  if (c.MaxRttDisableAggregation != 0) {
    o.push_back({"maxRTTDisableAggregation", fmt::format("{}ms", c.MaxRttDisableAggregation)});
  }
  if (c.MinSwitchRTT != 0) o.push_back({"minSwitchRTT", fmt::format("{}ms", c.MinSwitchRTT)});
  if (c.MaxRttThreshold != 0) o.push_back({"maxRTT", fmt::format("{}ms", c.MaxRttThreshold)});
  // Put makes Parameters win over the options above: "-enhancedMode 1" replaces the value chosen
  // from the schedule mode.
  for (auto& p : ParseOptionText(c.Parameters)) {
    if (kCredentialOptions.contains(p.name)) {
      LOG_WARN("credential option -{} in parameters is ignored", p.name);
      continue;
    }
    Put(o, std::move(p.name), std::move(p.value));
  }
  // Put after Parameters, so a configured algorithm beats a "-cc" given there.
  if (!c.CCAlgorithm.empty()) Put(o, "cc", c.CCAlgorithm);
  if (c.EnableRecreatePathPconn) Put(o, "enableRecreatePathPconn");
  Put(o, "acc");
  return cmd;
}

// Unlike Parameters, this text can only add: a name already in the base keeps the base's value.
CoreCommand MergeExtend(CoreCommand base, std::string_view extend_text) {
  for (auto& e : ParseOptionText(extend_text)) {
    if (kCredentialOptions.contains(e.name)) {
      LOG_WARN("credential option -{} in the extend file is ignored", e.name);
      continue;
    }
    bool held = std::any_of(base.options.begin(), base.options.end(),
                            [&](const CoreOption& b) { return b.name == e.name; });
    if (!held) base.options.push_back(std::move(e));
  }
  return base;
}

CoreCommand BuildCoreCommand(const model::Client& c, const CoreOptionInputs& in) {
  CoreCommand cmd = ConfigToOptions(c, in);
  LOG_INFO("BASE_CLIENT_OPTIONS is {}", cmd.Text());
  // Text of blanks alone counts as empty, so it triggers neither the merge nor the metric options.
  bool extend_empty = std::all_of(in.extend_text.begin(), in.extend_text.end(),
                                  [](unsigned char ch) { return std::isspace(ch); });
  if (!in.extend_text.empty()) {
    LOG_INFO("EXTEND_CLIENT_OPTIONS is {}", in.extend_text);
  }
  if (!extend_empty) {
    cmd = MergeExtend(std::move(cmd), in.extend_text);
    // Put after the merge, so these values replace metric options of the same names from the
    // extend text.
    if (in.callback_url_set) {
      Put(cmd.options, "advancedMetric");
      Put(cmd.options, "metric");
      Put(cmd.options, "metricConfig", in.metric_config_file);
    } else {
      LOG_WARN("get extend config callback is not set");
    }
  }
  LOG_INFO("FINAL_MP_CLIENT_OPTIONS is {}", cmd.Text());
  return cmd;
}

}  // namespace pkg::client
