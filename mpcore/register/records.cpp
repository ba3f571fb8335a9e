/*
 * Converts between JSON text and the plain structs of the registration service. Each exported
 * decoder parses through Object, which insists on a JSON object, then pulls fields one at a time
 * with the Get overload chosen by the output's type, and MPS_TRY leaves at the first error.
 * Encoders fill an OrderedJson, so keys come out in the order of the assignments, and finish in
 * DumpCompact. The functions share no state and need no call order among themselves. A reply
 * envelope is decoded with its payload left as text, ready for a second decoder.
 */
#include "mpcore/register/records.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "common/json_text.h"

namespace mpcore::reg {
namespace {

using common::Json;
using common::OrderedJson;

// Only the type name of `v` goes into the message, so the offending value itself is not shown.
common::Result<void> TypeError(std::string_view record, std::string_view key, const Json& v, std::string_view want) {
  return common::Fail(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", common::JsonTypeName(v),
                                  record, key, want));
}

// A missing key and an explicit null both succeed with `out` untouched, so whatever the caller put
// there survives. The other overloads keep the same rule, and DecodeRegisterCache depends on it
// because its record belongs to the caller.
common::Result<void> Get(const Json& o, std::string_view rec, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(rec, key, *it, "string");
  out = it->get<std::string>();
  return {};
}

// Stores a JSON integer only if it fits Int, so nothing is silently truncated. Numbers written
// with a fraction or exponent, such as 1.0, are neither signed nor unsigned integers to the parser
// and end in the type error.
template <typename Int>
common::Result<void> GetInt(const Json& o, std::string_view rec, const char* key, Int& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  // Unsigned values are compared as uint64_t, since a value above the int64_t maximum would turn
  // negative if read as signed. For int32_t, 3000000000 exceeds 2147483647, skips this branch and
  // the next, and is reported as not fitting int32.
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(std::numeric_limits<Int>::max())) {
    out = Int(it->get<uint64_t>());
    return {};
  }
  // Unsigned numbers are excluded here because is_number_integer is true for them too; without
  // that test, one too large for the branch above could wrap to a negative value and be accepted.
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() >= std::numeric_limits<Int>::min() &&
      it->get<int64_t>() <= std::numeric_limits<Int>::max()) {
    out = Int(it->get<int64_t>());
    return {};
  }
  return TypeError(rec, key, *it, sizeof(Int) == 4 ? "int32" : "int64");
}

common::Result<void> Get(const Json& o, std::string_view rec, const char* key, int32_t& out) {
  return GetInt(o, rec, key, out);
}
common::Result<void> Get(const Json& o, std::string_view rec, const char* key, int64_t& out) {
  return GetInt(o, rec, key, out);
}
common::Result<void> Get(const Json& o, std::string_view rec, const char* key, double& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_number()) return TypeError(rec, key, *it, "float64");
  out = it->get<double>();
  return {};
}
common::Result<void> Get(const Json& o, std::string_view rec, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_boolean()) return TypeError(rec, key, *it, "bool");
  out = it->get<bool>();
  return {};
}

// Evaluates a Result once and returns its error from the enclosing function, whatever that
// function's own Result type holds. The do/while makes it a single statement, and the name `r_`
// keeps it from shadowing the local `r` that many of the arguments use.
#define MPS_TRY(expr)                                   \
  do {                                                  \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

// Rejects arrays, strings and other non-objects here, because looking up a key in them would find
// nothing and the decoder would return a record full of defaults.
common::Result<Json> Object(std::string_view text, std::string_view rec) {
  auto j = common::ParseJson(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return common::Fail(fmt::format("json: cannot unmarshal {} into {}", common::JsonTypeName(*j), rec));
  return j;
}

common::Result<AccessInfo> DecodeAccessInfo(const Json& o) {
  // List elements do not pass through Object, so the same check is made here; otherwise an entry
  // such as 5 would become an AccessInfo with default fields.
  if (!o.is_object()) return common::Fail(fmt::format("json: cannot unmarshal {} into AccessInfo", common::JsonTypeName(o)));
  AccessInfo a;
  const char* r = "AccessInfo";
  MPS_TRY(Get(o, r, "region", a.region));
  MPS_TRY(Get(o, r, "az", a.az));
  MPS_TRY(Get(o, r, "public_addr", a.public_addr));
  MPS_TRY(Get(o, r, "detect_addr", a.detect_addr));
  MPS_TRY(Get(o, r, "vendor", a.vendor));
  MPS_TRY(Get(o, r, "cluster_id", a.cluster_id));
  MPS_TRY(Get(o, r, "weight", a.weight));
  MPS_TRY(Get(o, r, "line_type", a.line_type));
  return a;
}

// Appends to `out` without clearing it, and one bad element fails the whole list. The record name
// in the type error is fixed, so this serves only fields of the register response.
common::Result<void> GetAccessList(const Json& o, const char* key, std::vector<AccessInfo>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_array()) return TypeError("sdkRegisterResponse", key, *it, "[]AccessInfo");
  // Checked before any element is decoded, so an oversized list costs no AccessInfo copies. 256
  // entries pass and 257 fail.
  if (it->size() > kMaxListEntries) return common::Fail(fmt::format("too many entries in {}", key));
  for (const auto& e : *it) {
    auto a = DecodeAccessInfo(e);
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return {};
}

// The keys here must stay the same as those DecodeAccessInfo looks up, or an encoded entry would
// lose fields without an error when read back.
OrderedJson EncodeAccessInfo(const AccessInfo& a) {
  OrderedJson o;
  o["region"] = a.region;
  o["az"] = a.az;
  o["public_addr"] = a.public_addr;
  o["detect_addr"] = a.detect_addr;
  o["vendor"] = a.vendor;
  o["cluster_id"] = a.cluster_id;
  o["weight"] = a.weight;
  o["line_type"] = a.line_type;
  return o;
}

std::string Base64(std::string_view in) {
  // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the extra byte. For 4 input bytes the buffer is 4 * 2 + 1 = 9, the call
  // returns 8, and the resize drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(std::max(n, 0)));
  return out;
}

// Expects padded Base64 in whole groups of 4 characters. The length is tested first because the
// output size and the padding arithmetic below both assume it.
common::Result<std::string> Unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return common::Fail("illegal base64 data");
  std::string out(3 * in.size() / 4 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  if (n < 0) return common::Fail("illegal base64 data");
  size_t len = size_t(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off by hand. "TQ=="
  // returns 3 and is cut to the single byte "M"; without this the text would gain trailing NULs.
  if (in.ends_with("==")) len -= 2;
  else if (in.ends_with("=")) len -= 1;
  out.resize(len);
  return out;
}

}  // namespace

common::Result<MprResponse> DecodeMprResponse(std::string_view text) {
  auto j = Object(text, "mprResponse");
  if (!j) return std::unexpected(j.error());
  MprResponse r;
  MPS_TRY(Get(*j, "mprResponse", "code", r.code));
  MPS_TRY(Get(*j, "mprResponse", "message", r.message));
  // The payload is written back to text rather than interpreted, since its shape depends on the
  // call that was made. A missing key gives the same "null" text as an explicit null, so callers
  // see one form for both.
  if (auto it = j->find("data"); it != j->end()) r.data = it->dump();
  else r.data = "null";
  return r;
}

std::string EncodeSdkRegisterRequest(const SdkRegisterRequest& r) {
  OrderedJson o;
  o["data_key"] = r.data_key;
  o["uuid"] = r.uuid;
  o["zevk_ip"] = r.zevk_ip;
  o["device_id"] = r.device_id;
  o["app_id"] = r.app_id;
  o["sign"] = r.sign;
  o["action"] = r.action;
  o["gw_id"] = r.gw_id;
  return common::DumpCompact(o, true);
}

common::Result<SdkRegisterRequest> DecodeSdkRegisterRequest(std::string_view text) {
  auto j = Object(text, "SdkRegisterRequest");
  if (!j) return std::unexpected(j.error());
  SdkRegisterRequest r;
  const char* n = "SdkRegisterRequest";
  MPS_TRY(Get(*j, n, "data_key", r.data_key));
  MPS_TRY(Get(*j, n, "uuid", r.uuid));
  MPS_TRY(Get(*j, n, "zevk_ip", r.zevk_ip));
  MPS_TRY(Get(*j, n, "device_id", r.device_id));
  MPS_TRY(Get(*j, n, "app_id", r.app_id));
  MPS_TRY(Get(*j, n, "sign", r.sign));
  MPS_TRY(Get(*j, n, "action", r.action));
  MPS_TRY(Get(*j, n, "gw_id", r.gw_id));
  return r;
}

// Decodes into a local record, so a failure in any field discards the ones already read and the
// caller gets either a complete response or an error.
common::Result<SdkRegisterResponse> DecodeSdkRegisterResponse(std::string_view text) {
  auto j = Object(text, "sdkRegisterResponse");
  if (!j) return std::unexpected(j.error());
  SdkRegisterResponse r;
  const char* n = "sdkRegisterResponse";
  MPS_TRY(Get(*j, n, "token", r.token));
  MPS_TRY(GetAccessList(*j, "access_info", r.access_info));
  MPS_TRY(GetAccessList(*j, "recommend_access_info", r.recommend_access_info));
  MPS_TRY(Get(*j, n, "expire_time", r.expire_time));
  MPS_TRY(Get(*j, n, "ip_library", r.ip_library));
  MPS_TRY(Get(*j, n, "ip_library_expire_time", r.ip_library_expire_time));
  // The list is handled inline because its elements are strings, not AccessInfo objects. A null
  // element is an error here, although a null list is accepted.
  if (auto it = j->find("pong_server_list"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return common::Fail(fmt::format("json: cannot unmarshal {} into field {}.pong_server_list of type []string", common::JsonTypeName(*it), n));
    if (it->size() > kMaxListEntries) return common::Fail("too many entries in pong_server_list");
    for (const auto& e : *it) {
      if (!e.is_string()) return common::Fail(fmt::format("json: cannot unmarshal {} into field {}.pong_server_list of type string", common::JsonTypeName(e), n));
      r.pong_server_list.push_back(e.get<std::string>());
    }
  }
  MPS_TRY(Get(*j, n, "qolt_auth_code", r.qolt_auth_code));
  return r;
}

std::string EncodeSdkRegisterResponse(const SdkRegisterResponse& r) {
  OrderedJson o;
  o["token"] = r.token;
  // Set to an array before the loop so that an empty list is written as [] and not as null.
  o["access_info"] = OrderedJson::array();
  for (const auto& a : r.access_info) o["access_info"].push_back(EncodeAccessInfo(a));
  o["recommend_access_info"] = OrderedJson::array();
  for (const auto& a : r.recommend_access_info) o["recommend_access_info"].push_back(EncodeAccessInfo(a));
  o["expire_time"] = r.expire_time;
  o["ip_library"] = r.ip_library;
  o["ip_library_expire_time"] = r.ip_library_expire_time;
  o["pong_server_list"] = r.pong_server_list;
  o["qolt_auth_code"] = r.qolt_auth_code;
  return common::DumpCompact(o, true);
}

std::string EncodeRegisterCache(const RegisterCache& c) {
  OrderedJson o;
  o["data_key"] = c.data_key;
  o["uuid"] = c.uuid;
  o["zevk_ip"] = c.zevk_ip;
  o["device_id"] = c.device_id;
  o["app_id"] = c.app_id;
  o["sign"] = c.sign;
  // The payload is itself JSON text; Base64 carries its bytes unchanged and avoids escaping quotes
  // inside the outer string.
  o["data"] = Base64(c.data);
  o["action"] = c.action;
  o["gw_id"] = c.gw_id;
  return common::DumpCompact(o, true);
}

// Writes straight into the caller's record, so the order of the reads decides what is filled when
// one fails: an illegal `data` leaves `action` and `gw_id` as they were.
common::Result<void> DecodeRegisterCache(std::string_view text, RegisterCache& c) {
  auto j = Object(text, "registerCache");
  if (!j) return std::unexpected(j.error());
  const char* n = "registerCache";
  MPS_TRY(Get(*j, n, "data_key", c.data_key));
  MPS_TRY(Get(*j, n, "uuid", c.uuid));
  MPS_TRY(Get(*j, n, "zevk_ip", c.zevk_ip));
  MPS_TRY(Get(*j, n, "device_id", c.device_id));
  MPS_TRY(Get(*j, n, "app_id", c.app_id));
  MPS_TRY(Get(*j, n, "sign", c.sign));
  // Decoded through a temporary so that `c.data` changes only once the Base64 is valid. Unlike the
  // other fields it is assigned even when the key is missing.
  std::string b64;
  MPS_TRY(Get(*j, n, "data", b64));
  auto data = Unbase64(b64);
  if (!data) return std::unexpected(data.error());
  c.data = std::move(*data);
  MPS_TRY(Get(*j, n, "action", c.action));
  MPS_TRY(Get(*j, n, "gw_id", c.gw_id));
  return {};
}

std::string EncodeGetConfigRequest(std::string_view data_key) {
  OrderedJson o;
  o["data_key"] = data_key;
  o["mode"] = 2;
  o["sdk_version"] = "";
  o["device_brand"] = "";
  o["device_model"] = "";
  o["device_version"] = "";
  return common::DumpCompact(o, true);
}

common::Result<bool> DecodeMultiOperatorEnable(std::string_view text) {
  auto j = Object(text, "GetConfigResponse");
  if (!j) return std::unexpected(j.error());
  // `acc` and `expire` exist only to have their types checked; their values are dropped. If the
  // flag is missing or null the result is false, not an error.
  bool acc = false, multi = false;
  int64_t expire = 0;
  MPS_TRY(Get(*j, "GetConfigResponse", "mp_acc_enable", acc));
  MPS_TRY(Get(*j, "GetConfigResponse", "multi_operator_enable", multi));
  MPS_TRY(Get(*j, "GetConfigResponse", "expire_time", expire));
  if (auto it = j->find("sla_config"); it != j->end() && !it->is_null() && !it->is_object())
    return common::Fail(fmt::format("json: cannot unmarshal {} into field GetConfigResponse.sla_config of type SlaConfig", common::JsonTypeName(*it)));
  return multi;
}

common::Result<std::string> DecodeActivateDeviceResponse(std::string_view text) {
  auto j = Object(text, "ActivateDeviceResponse");
  if (!j) return std::unexpected(j.error());
  std::string key;
  // A reply without the key yields an empty string as a success, so the caller has to test for
  // that itself.
  MPS_TRY(Get(*j, "ActivateDeviceResponse", "data_key", key));
  return key;
}

std::string EncodeActivateDeviceRequest(std::string_view vendor, std::string_view sn) {
  OrderedJson o;
  o["vendor"] = vendor;
  o["sn"] = sn;
  return common::DumpCompact(o, true);
}

std::string EncodePingMessage(int64_t timestamp_ns) {
  OrderedJson o;
  o["Content"] = "ping";
  o["Timestamp"] = timestamp_ns;
  return common::DumpCompact(o, true);
}

// A message without `Timestamp` decodes to 0. `Content` is read for its type alone.
common::Result<int64_t> DecodePingTimestamp(std::string_view text) {
  auto j = Object(text, "Message");
  if (!j) return std::unexpected(j.error());
  int64_t ts = 0;
  std::string content;
  MPS_TRY(Get(*j, "Message", "Content", content));
  MPS_TRY(Get(*j, "Message", "Timestamp", ts));
  return ts;
}

}  // namespace mpcore::reg
