/*
 * Converts control records between C++ structs and the generic Value lists used with typed values.
 * For each struct, Type() describes the fields by name and type, ToValue() packs the members into
 * a list, and From() unpacks such a list. The list holds no names, so position alone links the
 * three: a field that is added, removed or moved must change in all of them together. From()
 * expects a value that already has the shape given by Type().
 */
#include "mpcore/control/records.h"

namespace mpcore::control {

using common::typedvalue::Type;
using List = Value::List;

namespace {
// Gives the field list of a record value; v must hold a list. The From functions then index it by
// the positions used in Type().
const List& Fields(const Value& v) { return v.As<List>(); }
const std::string& S(const Value& v) { return v.As<std::string>(); }
}  // namespace

const TypeRef& AuthArgs::Type() {
  // Built once, on the first call, and returned by reference afterwards; the other Type functions
  // do the same.
  static const TypeRef t = Type::Record(
      "AuthArgs", {{"Token", Type::String()}, {"T2Acc", Type::Bool()}, {"T2Out", Type::String()},
                   {"T2APP", Type::String()}, {"AuthCode", Type::String()}, {"PPv2", Type::Bool()},
                   {"TOA", Type::Bool()}, {"RealAddr", Type::String()}});
  return t;
}
Value AuthArgs::ToValue() const {
  // Several neighbours share a type, such as t2Out, t2App and authCode, so swapping two of them
  // would still compile and silently exchange their contents.
  return Value(List{Value(token), Value(t2Acc), Value(t2Out), Value(t2App), Value(authCode), Value(ppv2), Value(toa),
                    Value(realAddr)});
}
AuthArgs AuthArgs::From(const Value& v) {
  const auto& f = Fields(v);
  // Positions follow the list in Type(): f[1], f[5] and f[6] are the booleans and the rest are
  // strings.
  return {S(f[0]), f[1].As<bool>(), S(f[2]), S(f[3]), S(f[4]), f[5].As<bool>(), f[6].As<bool>(), S(f[7])};
}

const TypeRef& AuthReply::Type() {
  static const TypeRef t = Type::Record("AuthReply", {{"Status", Type::Int()}, {"Ability", Type::String()}});
  return t;
}
Value AuthReply::ToValue() const { return Value(List{Value(status), Value(ability)}); }
AuthReply AuthReply::From(const Value& v) {
  const auto& f = Fields(v);
  return {f[0].As<int64_t>(), S(f[1])};
}

const TypeRef& PrivateAuthArgs::Type() {
  static const TypeRef t = Type::Record(
      "PrivateAuthArgs", {{"KeyID", Type::String()}, {"CipherText", Type::String()}, {"Signature", Type::String()}});
  return t;
}
Value PrivateAuthArgs::ToValue() const { return Value(List{Value(keyId), Value(cipherText), Value(signature)}); }
PrivateAuthArgs PrivateAuthArgs::From(const Value& v) {
  const auto& f = Fields(v);
  return {S(f[0]), S(f[1]), S(f[2])};
}

const TypeRef& HeartbeatArgsType() {
  static const TypeRef t = Type::Record("HeartbeatArgs", {});
  return t;
}
const TypeRef& StatusArgsType() {
  static const TypeRef t = Type::Record("StatusArgs", {});
  return t;
}
// A list without elements, matching the two record types above that declare no fields.
Value EmptyArgs() { return Value(List{}); }

const TypeRef& ReportSessionArgs::Type() {
  static const TypeRef t = Type::Record(
      "ReportSessionArgs",
      {{"SessionID", Type::Uint()}, {"Token", Type::String()}, {"T2Acc", Type::Bool()}, {"T2Out", Type::String()},
       {"T2APP", Type::String()}, {"AuthCode", Type::String()}, {"PPv2", Type::Bool()}, {"TOA", Type::Bool()},
       {"RealAddr", Type::String()}});
  return t;
}
Value ReportSessionArgs::ToValue() const {
  return Value(List{Value(sessionId), Value(token), Value(t2Acc), Value(t2Out), Value(t2App), Value(authCode),
                    Value(ppv2), Value(toa), Value(realAddr)});
}
ReportSessionArgs ReportSessionArgs::From(const Value& v) {
  const auto& f = Fields(v);
  // The session id takes position 0, so the fields shared with AuthArgs sit one place later here:
  // the token is f[1], not f[0].
  return {f[0].As<uint64_t>(), S(f[1]), f[2].As<bool>(), S(f[3]), S(f[4]), S(f[5]),
          f[6].As<bool>(),     f[7].As<bool>(), S(f[8])};
}

const TypeRef& ReportBizInfoArgs::Type() {
  static const TypeRef t = Type::Record(
      "ReportBizInfoArgs", {{"AuthCode", Type::String()}, {"Action", Type::Int(32)}, {"QOLTPort", Type::Int()}});
  return t;
}
Value ReportBizInfoArgs::ToValue() const {
  // Integers are carried in a Value as 64 bits, so action is widened here even though its declared
  // type has 32. From() narrows it back, which keeps the number as long as it fits in 32 bits.
  return Value(List{Value(authCode), Value(static_cast<int64_t>(action)), Value(qoltPort)});
}
ReportBizInfoArgs ReportBizInfoArgs::From(const Value& v) {
  const auto& f = Fields(v);
  return {S(f[0]), static_cast<int32_t>(f[1].As<int64_t>()), f[2].As<int64_t>()};
}

const TypeRef& ReportBizInfoReply::Type() {
  static const TypeRef t =
      Type::Record("ReportBizInfoReply", {{"Status", Type::Int()}, {"ErrMsg", Type::String()}});
  return t;
}
Value ReportBizInfoReply::ToValue() const { return Value(List{Value(status), Value(errMsg)}); }
ReportBizInfoReply ReportBizInfoReply::From(const Value& v) {
  const auto& f = Fields(v);
  return {f[0].As<int64_t>(), S(f[1])};
}

const TypeRef& LookupArgs::Type() {
  static const TypeRef t = Type::Record("LookupArgs", {{"Host", Type::String()}});
  return t;
}
Value LookupArgs::ToValue() const { return Value(List{Value(host)}); }
// The record has a single field, but it is still wrapped in a list and must be read through
// position 0.
LookupArgs LookupArgs::From(const Value& v) { return {S(Fields(v)[0])}; }

const TypeRef& LookupReply::Type() {
  static const TypeRef t =
      Type::Record("LookupReply", {{"IPs", Type::Slice("IPList", Type::Bytes())}});
  return t;
}
Value LookupReply::ToValue() const {
  List l;
  for (const auto& ip : ips) l.emplace_back(ip);
  // Two levels of list: the outer one is the record with its single field, the inner one holds the
  // addresses. With no addresses the record still has one field, an empty list.
  return Value(List{Value(std::move(l))});
}
LookupReply LookupReply::From(const Value& v) {
  LookupReply r;
  // Takes field 0 first and then walks the inner list, undoing the nesting made by ToValue(); the
  // order of the addresses is kept.
  for (const auto& e : Fields(v)[0].As<List>()) r.ips.push_back(e.As<Value::Bytes>());
  return r;
}

}  // namespace mpcore::control
