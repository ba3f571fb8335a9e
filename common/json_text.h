// JSON text helpers shared by the programs that read and write JSON bodies (pathctl's models,
// transport and commands; pathwarden's REST server): bounded parsing, compact output, lenient
// typed field readers and the masking of credentials in debug output.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted in any JSON text we read.
inline constexpr int kMaxJsonDepth = 64;

// Parses `text` as exactly one JSON value (trailing white space allowed). Fails with a short
// parser message (no library prefix) on bad syntax or nesting deeper than kMaxJsonDepth.
[[nodiscard]] Result<Json> ParseJson(std::string_view text);

// Parses the first JSON value of `text` and ignores what follows it. A text that holds no value
// at all (empty or white space) gives std::nullopt, which is no error.
[[nodiscard]] Result<std::optional<Json>> ParseFirstJsonValue(std::string_view text);

// Compact one-line JSON. With `escape_html`, "<", ">" and "&" are written as \u003c, \u003e and
// \u0026. Invalid UTF-8 in strings is replaced, never thrown on.
std::string DumpCompact(const OrderedJson& value, bool escape_html);

// Rewrites "<", ">" and "&" in JSON text as \u003c, \u003e and \u0026. These characters never
// occur outside strings in JSON text, so only string contents change and the value stays the same.
std::string EscapeHtmlChars(std::string_view json_text);

// The JSON type name used in decoding errors ("string", "number", "object", ...).
std::string JsonTypeName(const Json& value);

// Looks `key` up in an object: the exact key first, else the first key equal regardless of
// letter case. Returns nullptr when absent or when `object` is no object.
const Json* FindKey(const Json& object, std::string_view key);

// Replaces the values of credential keys ("dataKey", "sdkToken", "keyID", "cipherText",
// "signature", any letter case) inside JSON-like text with "******", leaving everything else
// byte for byte. Works on broken JSON too; used for every debug output.
std::string MaskSecrets(std::string_view text);

// Field readers for lenient record decoding: a missing key or JSON null leaves the target as
// it is; a value of the wrong JSON type fails with
// "json: cannot unmarshal <type> into field <record>.<key> of type <type>".
[[nodiscard]] Result<void> ReadString(const Json& object, std::string_view record, std::string_view key,
                                      std::string& out);
[[nodiscard]] Result<void> ReadInt32(const Json& object, std::string_view record, std::string_view key,
                                     int32_t& out);
[[nodiscard]] Result<void> ReadOptInt32(const Json& object, std::string_view record, std::string_view key,
                                        std::optional<int32_t>& out);
[[nodiscard]] Result<void> ReadOptString(const Json& object, std::string_view record, std::string_view key,
                                         std::optional<std::string>& out);
[[nodiscard]] Result<void> ReadOptBool(const Json& object, std::string_view record, std::string_view key,
                                       std::optional<bool>& out);
[[nodiscard]] Result<void> ReadOptStringList(const Json& object, std::string_view record,
                                             std::string_view key,
                                             std::optional<std::vector<std::string>>& out);

}  // namespace common
