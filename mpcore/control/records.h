// The records of the gateway control channel, declared once for the device (client) and the
// gateway (service) side. Record names, field names, their order and types are the wire format
// (the typed-value encoding names every field).
//
// Each record has its typed-value type (`...Type()`), and a struct with `ToValue` and `From`
// (which reads a value decoded as that type; a value of another shape is a programming error).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/typedvalue/type.h"
#include "common/typedvalue/value.h"

namespace mpcore::control {

using common::typedvalue::TypeRef;
using common::typedvalue::Value;

// Method names of the service "Control".
inline constexpr const char* kAuth = "Control.Auth";
inline constexpr const char* kRiruzeAuth = "Control.RiruzeAuth";
inline constexpr const char* kHeartbeat = "Control.Heartbeat";
inline constexpr const char* kReportNewSession = "Control.ReportNewSession";
inline constexpr const char* kReportBizInfo = "Control.ReportBizInfo";
inline constexpr const char* kLookupIP = "Control.LookupIP";
inline constexpr const char* kStatus = "Control.Status";

// The ability an authenticating device needs when it sends an auth code.
inline constexpr const char* kAbilityAuthCode = "AuthCode";

struct AuthArgs {
  std::string token;
  bool t2Acc = false;
  std::string t2Out;
  std::string t2App;
  std::string authCode;
  bool ppv2 = false;
  bool toa = false;
  std::string realAddr;

  static const TypeRef& Type();
  Value ToValue() const;
  static AuthArgs From(const Value& v);
};

struct AuthReply {
  int64_t status = 0;
  std::string ability;

  static const TypeRef& Type();
  Value ToValue() const;
  static AuthReply From(const Value& v);
};

struct PrivateAuthArgs {
  std::string keyId;
  std::string cipherText;
  std::string signature;

  static const TypeRef& Type();
  Value ToValue() const;
  static PrivateAuthArgs From(const Value& v);
  bool operator==(const PrivateAuthArgs&) const = default;
};

// HeartbeatArgs and StatusArgs: records without fields.
const TypeRef& HeartbeatArgsType();
const TypeRef& StatusArgsType();
Value EmptyArgs();

struct ReportSessionArgs {
  uint64_t sessionId = 0;
  std::string token;
  bool t2Acc = false;
  std::string t2Out;
  std::string t2App;
  std::string authCode;
  bool ppv2 = false;
  bool toa = false;
  std::string realAddr;

  static const TypeRef& Type();
  Value ToValue() const;
  static ReportSessionArgs From(const Value& v);
};

struct ReportBizInfoArgs {
  std::string authCode;
  int32_t action = 0;
  int64_t qoltPort = 0;

  static const TypeRef& Type();
  Value ToValue() const;
  static ReportBizInfoArgs From(const Value& v);
};

struct ReportBizInfoReply {
  int64_t status = 0;
  std::string errMsg;

  static const TypeRef& Type();
  Value ToValue() const;
  static ReportBizInfoReply From(const Value& v);
};

struct LookupArgs {
  std::string host;

  static const TypeRef& Type();
  Value ToValue() const;
  static LookupArgs From(const Value& v);
};

// Each address is 4 or 16 bytes.
struct LookupReply {
  std::vector<std::vector<uint8_t>> ips;

  static const TypeRef& Type();
  Value ToValue() const;
  static LookupReply From(const Value& v);
};

}  // namespace mpcore::control
