// The JSON records of the registration service: the reply envelope, the requests and replies of
// the registration, configuration and activation calls, the cache record and the ping message.
// Encoders write every key, in the order below. Decoders accept missing keys and null (the field
// keeps its zero value) and fail on a value of the wrong JSON type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mpcore::reg {

// Most entries a list of a reply may hold (access points, pong servers).
inline constexpr size_t kMaxListEntries = 256;

// Every reply: `code` 0 is success; `data` is kept as its raw JSON text.
struct MprResponse {
  int64_t code = 0;
  std::string message;
  std::string data;
};
[[nodiscard]] common::Result<MprResponse> DecodeMprResponse(std::string_view text);

struct AccessInfo {
  std::string region;
  std::string az;
  std::string public_addr;
  std::string detect_addr;
  int32_t vendor = 0;
  std::string cluster_id;
  double weight = 0;
  int32_t line_type = 0;
  bool operator==(const AccessInfo&) const = default;
};

struct SdkRegisterRequest {
  std::string data_key;
  std::string uuid;
  std::string zevk_ip;
  std::string device_id;
  std::string app_id;
  std::string sign;
  int32_t action = 0;
  std::string gw_id;
};
std::string EncodeSdkRegisterRequest(const SdkRegisterRequest& r);
[[nodiscard]] common::Result<SdkRegisterRequest> DecodeSdkRegisterRequest(std::string_view text);

struct SdkRegisterResponse {
  std::string token;
  std::vector<AccessInfo> access_info;
  std::vector<AccessInfo> recommend_access_info;
  int64_t expire_time = 0;
  std::string ip_library;
  int64_t ip_library_expire_time = 0;
  std::vector<std::string> pong_server_list;
  std::string qolt_auth_code;
};
[[nodiscard]] common::Result<SdkRegisterResponse> DecodeSdkRegisterResponse(std::string_view text);
std::string EncodeSdkRegisterResponse(const SdkRegisterResponse& r);

// The text kept by the cache service; `data` is the reply's raw `data` JSON.
struct RegisterCache {
  std::string data_key;
  std::string uuid;
  std::string zevk_ip;
  std::string device_id;
  std::string app_id;
  std::string sign;
  std::string data;  // written as Base64
  int32_t action = 0;
  std::string gw_id;
};
std::string EncodeRegisterCache(const RegisterCache& c);
// Fields that decoded are kept in `out` even when the whole fails.
[[nodiscard]] common::Result<void> DecodeRegisterCache(std::string_view text, RegisterCache& out);

// Body of "/mp/getConfig": `mode` is always 2.
std::string EncodeGetConfigRequest(std::string_view data_key);
// The `multi_operator_enable` flag of a GetConfigResponse (the other fields are checked for type).
[[nodiscard]] common::Result<bool> DecodeMultiOperatorEnable(std::string_view text);

// The `data_key` of an ActivateDeviceResponse.
[[nodiscard]] common::Result<std::string> DecodeActivateDeviceResponse(std::string_view text);
std::string EncodeActivateDeviceRequest(std::string_view vendor, std::string_view sn);

// The UDP ping: {"Content":"ping","Timestamp":<unix ns>}.
std::string EncodePingMessage(int64_t timestamp_ns);
// The `Timestamp` of a ping message; fails unless `text` is such a JSON object.
[[nodiscard]] common::Result<int64_t> DecodePingTimestamp(std::string_view text);

}  // namespace mpcore::reg
