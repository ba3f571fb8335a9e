/*
 * Converts a ClientConfig to the JSON hand-over text, back again, and to a log line.
 * MPCORE_CLIENT_CONFIG_FIELDS drives the key list, encoder, decoder and log text, so a field added
 * there shows up in each of them. The macros call ToJson, Read and LogValue by one name and let
 * the field's C++ type pick the overload; a field of a new type therefore needs all three.
 * Encoding uses ordered_json to keep the field order, while decoding looks keys up by name and
 * accepts them in any order.
 */
#include "mpcore/cmd/client_config.h"

#include <array>
#include <limits>

#include "common/text.h"

#include "common/log.h"

namespace mpcore::cmd {
namespace {

using Json = nlohmann::ordered_json;

Json ToJson(int32_t v) { return v; }
Json ToJson(uint32_t v) { return v; }
Json ToJson(bool v) { return v; }
Json ToJson(const std::string& v) { return v; }
Json ToJson(common::Duration v) { return v.count(); }
Json ToJson(double v) { return v; }
Json ToJson(const MetricConfigMap& m) {
  if (m.empty()) return nullptr;
  Json o = Json::object();
  // The map holds plain json and the output is ordered_json, a different type, so the value
  // crosses over as text.
  for (const auto& [k, v] : m) o[k] = Json::parse(v.dump());
  return o;
}
Json ToJson(const std::vector<RemoteAddrInfo>& l) {
  if (l.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& e : l)
    a.push_back(Json{{"ip", e.IP}, {"lineType", e.LineType}, {"port", e.Port}, {"weight", e.Weight}});
  return a;
}
Json ToJson(const std::vector<LinkLineInfo>& l) {
  if (l.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& e : l)
    a.push_back(Json{{"linkType", e.LinkType}, {"linkName", e.LinkName}, {"lineType", e.LineType}});
  return a;
}

// Names the key and the JSON type but leaves the value out, so a mistyped credential is not
// repeated in the error. A string under "tun_mtu" gives "json: cannot unmarshal string into field
// tun_mtu of type integer".
common::Error TypeError(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return common::Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " +
                       std::string(key) + " of type " + std::string(want));
}

template <typename Int>
common::Result<void> ReadInt(std::string_view key, const nlohmann::json& v, Int& out) {
  // Null leaves the target as it was, which is zero for a newly made record; the other Read
  // overloads do the same.
  if (v.is_null()) return {};
  // A number written with a fraction or exponent is a float to the parser, so 1.0 is refused here.
  if (!v.is_number_integer()) return common::Fail(TypeError(key, v, "integer"));
  // The parser stores non-negative integers as unsigned. The range is checked at 64 bits before
  // narrowing: 3000000000 fits a uint32_t but is refused for an int32_t, whose maximum is
  // 2147483647.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
      return common::Fail(TypeError(key, v, "integer in range"));
    out = static_cast<Int>(u);
    return {};
  }
  // Only signed values arrive here. For a uint32_t the minimum is 0, so -1 is refused instead of
  // wrapping round.
  const auto s = v.get<int64_t>();
  if (s < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
      s > static_cast<int64_t>(std::numeric_limits<Int>::max()))
    return common::Fail(TypeError(key, v, "integer in range"));
  out = static_cast<Int>(s);
  return {};
}

common::Result<void> Read(std::string_view key, const nlohmann::json& v, int32_t& out) {
  return ReadInt(key, v, out);
}
common::Result<void> Read(std::string_view key, const nlohmann::json& v, uint32_t& out) {
  return ReadInt(key, v, out);
}
common::Result<void> Read(std::string_view key, const nlohmann::json& v, common::Duration& out) {
  // Read at 64 bits because an int32_t of nanoseconds would end just above two seconds.
  int64_t n = 0;
  if (auto r = ReadInt(key, v, n); !r) return r;
  out = common::Duration(n);
  return {};
}
common::Result<void> Read(std::string_view key, const nlohmann::json& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return common::Fail(TypeError(key, v, "bool"));
  out = v.get<bool>();
  return {};
}
common::Result<void> Read(std::string_view key, const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return common::Fail(TypeError(key, v, "string"));
  out = v.get<std::string>();
  return {};
}
common::Result<void> Read(std::string_view key, const nlohmann::json& v, double& out) {
  if (v.is_null()) return {};
  // Integers pass too, so a factor written as 1 reads as 1.0.
  if (!v.is_number()) return common::Fail(TypeError(key, v, "number"));
  out = v.get<double>();
  return {};
}
common::Result<void> Read(std::string_view key, const nlohmann::json& v, MetricConfigMap& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return common::Fail(TypeError(key, v, "object"));
  for (const auto& [k, e] : v.items()) out[k] = e;
  return {};
}
common::Result<void> Read(std::string_view key, const nlohmann::json& v, std::vector<RemoteAddrInfo>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return common::Fail(TypeError(key, v, "array"));
  for (const auto& e : v) {
    // A wrong element is reported under the list's key, a wrong member below under its own, such
    // as "port".
    if (!e.is_object()) return common::Fail(TypeError(key, e, "object"));
    RemoteAddrInfo r;
    // A missing member is replaced by null, which Read skips, so it keeps its initial value just
    // as a missing top-level key does.
    if (auto x = Read("ip", e.value("ip", nlohmann::json()), r.IP); !x) return x;
    if (auto x = Read("lineType", e.value("lineType", nlohmann::json()), r.LineType); !x) return x;
    if (auto x = Read("port", e.value("port", nlohmann::json()), r.Port); !x) return x;
    if (auto x = Read("weight", e.value("weight", nlohmann::json()), r.Weight); !x) return x;
    // Appended only once every member has read. Entries added before a later failure are dropped
    // along with the record in DecodeClientConfig.
    out.push_back(std::move(r));
  }
  return {};
}
// Follows the same rules as the remote-address list above.
common::Result<void> Read(std::string_view key, const nlohmann::json& v, std::vector<LinkLineInfo>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return common::Fail(TypeError(key, v, "array"));
  for (const auto& e : v) {
    if (!e.is_object()) return common::Fail(TypeError(key, e, "object"));
    LinkLineInfo r;
    if (auto x = Read("linkType", e.value("linkType", nlohmann::json()), r.LinkType); !x) return x;
    if (auto x = Read("linkName", e.value("linkName", nlohmann::json()), r.LinkName); !x) return x;
    if (auto x = Read("lineType", e.value("lineType", nlohmann::json()), r.LineType); !x) return x;
    out.push_back(std::move(r));
  }
  return {};
}

// Holds JSON keys, not field names. A new secret field must be added here or FormatForLog prints
// it, and the array size must grow with it: too small does not compile, too large leaves empty
// keys at the end.
constexpr std::array<std::string_view, 9> kCredentialKeys = {
    "data_key",  "token",         "socks5_pass", "key_id",        "cipher_text",
    "signature", "rimgate_token", "auth_code",   "qolt_auth_code"};

std::string LogValue(int32_t v) { return std::to_string(v); }
std::string LogValue(uint32_t v) { return std::to_string(v); }
std::string LogValue(bool v) { return v ? "true" : "false"; }
std::string LogValue(const std::string& v) { return v; }
std::string LogValue(common::Duration v) { return common::FormatDuration(v); }
std::string LogValue(double v) { return common::FormatFloat(v); }
// The map iterates in key order, so equal configurations give equal text, for example "map[a:1
// b:true]".
std::string LogValue(const MetricConfigMap& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += " ";
    first = false;
    s += k + ":" + v.dump();
  }
  return s + "]";
}
// Shows just the count, as in "[2 entries]", which keeps the entries' contents out of the log.
template <typename T>
std::string LogValue(const std::vector<T>& l) {
  return "[" + std::to_string(l.size()) + " entries]";
}

}  // namespace

const std::vector<std::string_view>& ClientConfigKeys() {
  // Built once, on the first call. The views point at string literals, so they stay valid for the
  // life of the process.
  static const std::vector<std::string_view> keys = {
#define MPCORE_CC_KEY(name, key, kind) key,
      MPCORE_CLIENT_CONFIG_FIELDS(MPCORE_CC_KEY)
#undef MPCORE_CC_KEY
  };
  return keys;
}

common::Result<std::string> EncodeClientConfig(const ClientConfig& c) {
  // An ordered object keeps keys in the order of insertion, here the order of the field list.
  Json o = Json::object();
#define MPCORE_CC_ENCODE(name, key, kind) o[key] = ToJson(c.name);
  MPCORE_CLIENT_CONFIG_FIELDS(MPCORE_CC_ENCODE)
#undef MPCORE_CC_ENCODE
  try {
    // dump throws on a string that is not valid UTF-8; the catch turns that into a failed result.
    return o.dump();
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(std::string("json: ") + e.what());
  }
}

common::Result<ClientConfig> DecodeClientConfig(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parse. The limit itself, 4194304 bytes,
  // is still accepted.
  if (text.size() > kMaxHandOverBytes) {
    return common::Fail("configuration text of " + std::to_string(text.size()) + " bytes exceeds " +
                        std::to_string(kMaxHandOverBytes));
  }
  nlohmann::json o;
  try {
    // Both ends are given, so text left over after the first JSON value is an error too.
    o = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(std::string("invalid configuration text: ") + e.what());
  }
  if (!o.is_object()) return common::Fail("invalid configuration text: not a JSON object");
  ClientConfig c;
// Expands to one lookup for each field. A missing key leaves the zero value, the first value of a
// wrong type ends the whole decode, and keys outside the field list are not looked at.
#define MPCORE_CC_DECODE(name, key, kind)                                    \
  if (auto it = o.find(key); it != o.end()) {                                \
    if (auto r = Read(key, *it, c.name); !r) return common::Fail(r.error()); \
  }
  MPCORE_CLIENT_CONFIG_FIELDS(MPCORE_CC_DECODE)
#undef MPCORE_CC_DECODE
  return c;
}

bool IsCredentialKey(std::string_view key) {
  // Compares exactly, with case, so callers must pass the JSON key as the field list spells it.
  for (auto k : kCredentialKeys)
    if (k == key) return true;
  return false;
}

std::string FormatForLog(const ClientConfig& c) {
  std::string s = "{";
  bool first = true;
// Filters by JSON key but prints the field name. The separator is written before each field but
// the first one shown, so a skipped credential leaves no double space.
#define MPCORE_CC_LOG(name, key, kind) \
  if (!IsCredentialKey(key)) {         \
    if (!first) s += " ";              \
    first = false;                     \
    s += #name ":" + LogValue(c.name); \
  }
  MPCORE_CLIENT_CONFIG_FIELDS(MPCORE_CC_LOG)
#undef MPCORE_CC_LOG
  return s + "}";
}

void LogRegisterEnv(int64_t reg_env) {
  // Zero, which is also what a missing "reg_env" decodes to, takes the default branch and is
  // logged as prod.
  switch (reg_env) {
    case -2:
      LOG_INFO("[MainProcess] Register to pre env");
      break;
    case -1:
      LOG_INFO("[MainProcess] Register to test env");
      break;
    case 1:
      LOG_INFO("[MainProcess] Register to intl env");
      break;
    default:
      LOG_INFO("[MainProcess] Register to prod env");
      break;
  }
}

}  // namespace mpcore::cmd
