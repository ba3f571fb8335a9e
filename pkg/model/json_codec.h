// JSON as pathwarden reads and writes it.
//
// Writing: compact text, keys in the order the record lists them, and the characters <, > and &
// inside texts written as \u003c, \u003e and \u0026 (REST replies, files and callback bodies all
// follow this rule).
//
// Reading is lenient about keys and strict about types: keys match regardless of letter case,
// keys the record lacks are ignored, a missing key or a JSON null leaves the field as it was, and
// a value of the wrong JSON type (a string for a number, a fraction for an integer, a number out
// of the field's range) fails the decoding with a text that names the record and the key.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"
#include "common/error.h"

namespace pkg::model {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact JSON text with <, > and & escaped inside strings.
std::string Marshal(const OrderedJson& value);

// Parses a whole text as one JSON value. With `first_value_only`, bytes after the first complete
// value are not read (a file with trailing garbage still reads). Errors read "json: <reason>".
[[nodiscard]] common::Result<Json> ParseJson(std::string_view text, bool first_value_only = false);

// One field of a record for DecodeObject: its JSON key (any letter case) and the setter that
// checks the value's type and stores it.
struct FieldSpec {
  std::string_view key;
  std::function<common::Result<void>(const Json& value, std::string_view where)> set;
};

// Decodes `value` (an object, or null which changes nothing) field by field. `record` names the
// record in error texts ("Client"). Fails on a non-object and on the first field of a wrong type.
[[nodiscard]] common::Result<void> DecodeObject(const Json& value, std::string_view record,
                                                std::span<const FieldSpec> fields);

// Typed setters for FieldSpec.
[[nodiscard]] common::Result<void> ReadString(const Json& v, std::string_view where, std::string& out);
[[nodiscard]] common::Result<void> ReadBool(const Json& v, std::string_view where, bool& out);
[[nodiscard]] common::Result<void> ReadInt64(const Json& v, std::string_view where, int64_t& out);
[[nodiscard]] common::Result<void> ReadInt32(const Json& v, std::string_view where, int32_t& out);
[[nodiscard]] common::Result<void> ReadUint64(const Json& v, std::string_view where, uint64_t& out);
[[nodiscard]] common::Result<void> ReadFloat32(const Json& v, std::string_view where, float& out);
// A list of texts; null leaves the list as it was.
[[nodiscard]] common::Result<void> ReadStringList(const Json& v, std::string_view where,
                                                  std::vector<std::string>& out);

// Setter helpers: FieldSpec{"dataKey", Str(c.DataKey)}.
inline auto Str(std::string& out) {
  return [&out](const Json& v, std::string_view w) { return ReadString(v, w, out); };
}
inline auto Bool(bool& out) {
  return [&out](const Json& v, std::string_view w) { return ReadBool(v, w, out); };
}
inline auto I64(int64_t& out) {
  return [&out](const Json& v, std::string_view w) { return ReadInt64(v, w, out); };
}
inline auto I32(int32_t& out) {
  return [&out](const Json& v, std::string_view w) { return ReadInt32(v, w, out); };
}
inline auto U64(uint64_t& out) {
  return [&out](const Json& v, std::string_view w) { return ReadUint64(v, w, out); };
}
inline auto F32(float& out) {
  return [&out](const Json& v, std::string_view w) { return ReadFloat32(v, w, out); };
}
inline auto StrList(std::vector<std::string>& out) {
  return [&out](const Json& v, std::string_view w) { return ReadStringList(v, w, out); };
}

// The JSON type name used in error texts ("string", "number", "object", ...).
using common::JsonTypeName;

}  // namespace pkg::model
