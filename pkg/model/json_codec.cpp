/*
 * Parses JSON text into a tree and copies that tree into typed record fields, with failures
 * returned as error values. ParseJson builds the tree, DecodeObject matches its members against a
 * record's FieldSpec table and calls the matching setter, and the Read functions check one value's
 * type and range before they write to their output. A failed DecodeObject can leave earlier fields
 * already written, so a caller that needs all or nothing must decode into a scratch record.
 */
#include "pkg/model/json_codec.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "common/json_text.h"

namespace pkg::model {
namespace {

// Folds only ASCII letters; other bytes, such as those of accented UTF-8 letters, must match
// exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A number is shown with its value: 1.5 for serviceMode gives "json: cannot decode number 1.5 into
// Client.serviceMode (a 64-bit integer)".
common::Error TypeError(const Json& v, std::string_view where, std::string_view want) {
  std::string got(common::JsonTypeName(v));
  if (v.is_number()) got = "number " + v.dump();
  return common::Error("json: cannot decode " + got + " into " + std::string(where) + " (" +
                       std::string(want) + ")");
}

}  // namespace


std::string Marshal(const OrderedJson& value) { return common::DumpCompact(value, true); }

common::Result<Json> ParseJson(std::string_view text, bool first_value_only) {
  try {
    // The stream operator stops after one value, so "{} x" succeeds here, while Json::parse below
    // fails on anything but whitespace after the value.
    if (first_value_only) {
      Json j;
      std::istringstream in{std::string(text)};
      in >> j;
      return j;
    }
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = what.find("] "); pos != std::string::npos && what.starts_with("[json.")) {
      what = what.substr(pos + 2);
    }
    return common::Fail("json: " + what);
  }
}

common::Result<void> DecodeObject(const Json& value, std::string_view record,
                                  std::span<const FieldSpec> fields) {
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return common::Fail("json: cannot decode " + common::JsonTypeName(value) + " into " +
                        std::string(record) + " (an object)");
  }
  // Json sorts its keys by byte, so for {"uuid":"a","UUID":"b"} the member UUID is stored first
  // and uuid then overwrites it with "a", whatever their order in the text.
  for (const auto& [key, member] : value.items()) {
    for (const FieldSpec& f : fields) {
      if (!EqualsIgnoreCase(key, f.key)) continue;
      // Null has to be skipped before the setter runs, because the Read functions reject it as a
      // wrong type.
      if (!member.is_null()) {
        std::string where = std::string(record) + "." + std::string(f.key);
        if (auto r = f.set(member, where); !r) return r;
      }
      break;
    }
  }
  return {};
}

common::Result<void> ReadString(const Json& v, std::string_view where, std::string& out) {
  if (!v.is_string()) return std::unexpected(TypeError(v, where, "a string"));
  out = v.get_ref<const std::string&>();
  return {};
}

common::Result<void> ReadBool(const Json& v, std::string_view where, bool& out) {
  if (!v.is_boolean()) return std::unexpected(TypeError(v, where, "a bool"));
  out = v.get<bool>();
  return {};
}

common::Result<void> ReadInt64(const Json& v, std::string_view where, int64_t& out) {
  // The parser stores plain non-negative integers as unsigned, so negatives are taken here and the
  // next branch checks the upper limit; 1.0 is a float and fails both.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
  }
  return std::unexpected(TypeError(v, where, "a 64-bit integer"));
}

common::Result<void> ReadInt32(const Json& v, std::string_view where, int32_t& out) {
  int64_t wide = 0;
  // The inner error is dropped so that the text names the 32-bit limit.
  if (!ReadInt64(v, where, wide) || wide < std::numeric_limits<int32_t>::min() ||
      wide > std::numeric_limits<int32_t>::max()) {
    return std::unexpected(TypeError(v, where, "a 32-bit integer"));
  }
  out = static_cast<int32_t>(wide);
  return {};
}

common::Result<void> ReadUint64(const Json& v, std::string_view where, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return {};
  }
  return std::unexpected(TypeError(v, where, "an unsigned integer"));
}

common::Result<void> ReadFloat32(const Json& v, std::string_view where, float& out) {
  if (!v.is_number()) return std::unexpected(TypeError(v, where, "a 32-bit float"));
  double d = v.get<double>();
  // Narrowing a finite double beyond the float range is undefined, so 1e39 must be refused before
  // the cast.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    return std::unexpected(TypeError(v, where, "a 32-bit float"));
  }
  out = static_cast<float>(d);
  return {};
}

common::Result<void> ReadStringList(const Json& v, std::string_view where, std::vector<std::string>& out) {
  if (!v.is_array()) return std::unexpected(TypeError(v, where, "a list of strings"));
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const Json& item : v) {
    std::string s;
    // A null element becomes an empty string, so later elements keep their positions.
    if (!item.is_null()) {
      if (auto r = ReadString(item, where, s); !r) return r;
    }
    list.push_back(std::move(s));
  }
  // Stored only once the whole array has passed, so a failure leaves the old list intact.
  out = std::move(list);
  return {};
}

}  // namespace pkg::model
