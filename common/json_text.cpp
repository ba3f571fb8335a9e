#include "common/json_text.h"

#include <array>
#include <limits>
#include <sstream>

#include "common/text.h"

namespace common {
namespace {

// Checks nesting depth outside strings before the parser sees the text.
Result<void> CheckDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth) {
        return Fail("JSON nesting deeper than " + std::to_string(kMaxJsonDepth));
      }
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return {};
}

// nlohmann messages start with "[json.exception.parse_error.101] "; keep what follows.
std::string ShortParserMessage(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::array<std::string_view, 5> kSecretKeys = {"dataKey", "sdkToken", "keyID", "cipherText",
                                                         "signature"};

bool IsSecretKey(std::string_view raw_key) {
  for (auto k : kSecretKeys) {
    if (EqualFoldAscii(raw_key, k)) return true;
  }
  return false;
}

// Reads a JSON string token starting at text[pos] == '"'. Returns the index one past the
// closing quote (text.size() when unterminated) and the raw content between the quotes.
size_t ScanString(std::string_view text, size_t pos, std::string_view& raw) {
  size_t i = pos + 1;
  bool escaped = false;
  for (; i < text.size(); ++i) {
    if (escaped) {
      escaped = false;
    } else if (text[i] == '\\') {
      escaped = true;
    } else if (text[i] == '"') {
      raw = text.substr(pos + 1, i - pos - 1);
      return i + 1;
    }
  }
  raw = text.substr(pos + 1);
  return text.size();
}

Result<void> TypeError(const Json& value, std::string_view record, std::string_view key,
                       std::string_view want) {
  std::string got = JsonTypeName(value);
  if (value.is_number()) got += " " + value.dump();
  return Fail("json: cannot unmarshal " + got + " into field " + std::string(record) + "." +
              std::string(key) + " of type " + std::string(want));
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (auto depth = CheckDepth(text); !depth) return std::unexpected(depth.error());
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return Fail(ShortParserMessage(e));
  }
}

Result<std::optional<Json>> ParseFirstJsonValue(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsJsonSpace(text[start])) ++start;
  if (start == text.size()) return std::optional<Json>{};
  if (auto depth = CheckDepth(text); !depth) return std::unexpected(depth.error());
  try {
    std::istringstream in{std::string(text.substr(start))};
    Json value;
    in >> value;
    return std::optional<Json>(std::move(value));
  } catch (const std::exception& e) {
    return Fail(ShortParserMessage(e));
  }
}

std::string EscapeHtmlChars(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (char c : json_text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string DumpCompact(const OrderedJson& value, bool escape_html) {
  std::string text = value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  if (!escape_html) return text;
  return EscapeHtmlChars(text);
}

std::string JsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

const Json* FindKey(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::string MaskSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    std::string_view key;
    size_t after_key = ScanString(text, i, key);
    out.append(text.substr(i, after_key - i));
    i = after_key;
    if (!IsSecretKey(key)) continue;
    size_t j = i;
    while (j < text.size() && IsJsonSpace(text[j])) ++j;
    if (j >= text.size() || text[j] != ':') continue;
    ++j;
    while (j < text.size() && IsJsonSpace(text[j])) ++j;
    if (j >= text.size() || text[j] != '"') continue;
    std::string_view value;
    size_t after_value = ScanString(text, j, value);
    out.append(text.substr(i, j - i));
    out += "\"******\"";
    i = after_value;
  }
  return out;
}

namespace {

// The value of an optional field: nullptr when the key is absent (the field keeps its value) or
// holds JSON null (the field is reset).
template <typename T>
const Json* OptionalField(const Json& object, std::string_view key, std::optional<T>& out) {
  const Json* v = FindKey(object, key);
  if (v != nullptr && v->is_null()) {
    out.reset();
    return nullptr;
  }
  return v;
}

}  // namespace

Result<void> ReadString(const Json& object, std::string_view record, std::string_view key, std::string& out) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, record, key, "string");
  out = v->get<std::string>();
  return {};
}

Result<void> ReadInt32(const Json& object, std::string_view record, std::string_view key, int32_t& out) {
  std::optional<int32_t> value;
  if (auto r = ReadOptInt32(object, record, key, value); !r) return r;
  if (value) out = *value;
  return {};
}

Result<void> ReadOptInt32(const Json& object, std::string_view record, std::string_view key,
                          std::optional<int32_t>& out) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  constexpr auto kMin = std::numeric_limits<int32_t>::min();
  constexpr auto kMax = std::numeric_limits<int32_t>::max();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    auto n = v->get<int64_t>();
    if (n >= kMin && n <= kMax) {
      out = static_cast<int32_t>(n);
      return {};
    }
  } else if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    if (n <= static_cast<uint64_t>(kMax)) {
      out = static_cast<int32_t>(n);
      return {};
    }
  }
  return TypeError(*v, record, key, "int32");
}

Result<void> ReadOptString(const Json& object, std::string_view record, std::string_view key,
                           std::optional<std::string>& out) {
  const Json* v = OptionalField(object, key, out);
  if (v == nullptr) return {};
  if (!v->is_string()) return TypeError(*v, record, key, "string");
  out = v->get<std::string>();
  return {};
}

Result<void> ReadOptBool(const Json& object, std::string_view record, std::string_view key,
                         std::optional<bool>& out) {
  const Json* v = OptionalField(object, key, out);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return TypeError(*v, record, key, "bool");
  out = v->get<bool>();
  return {};
}

Result<void> ReadOptStringList(const Json& object, std::string_view record, std::string_view key,
                               std::optional<std::vector<std::string>>& out) {
  const Json* v = OptionalField(object, key, out);
  if (v == nullptr) return {};
  if (!v->is_array()) return TypeError(*v, record, key, "[]string");
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) return TypeError(item, record, key, "string");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

}  // namespace common
