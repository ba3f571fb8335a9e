/*
 * Compares an API reply with an OpenAPI document held as a YAML tree. Reply narrows down from path
 * and method to status, content type and schema, then hands the body to Value, which walks schema
 * and JSON together and calls itself for nested parts. Resolve replaces a reference by the part of
 * the document it points to. Value and Reply return an empty text for a match and otherwise the
 * first difference found, which callers pass up with a location in front.
 */
#include "pkg/api/test/openapi_check.h"

#include <cctype>

namespace pkg::api::testing {
namespace {

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so a char is made unsigned first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "application/json; charset=utf-8" -> "application/json".
std::string MediaType(const std::string& content_type) {
  // Without a semicolon find gives npos, and substr then keeps the whole text.
  std::string t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return Lower(t);
}

// An integer such as 5 satisfies both "integer" and "number", while 5.0 satisfies "number" alone.
// A type name not listed here matches no value.
bool TypeMatches(const std::string& type, const nlohmann::json& v) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "integer") return v.is_number_integer();
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  return false;
}

}  // namespace

YAML::Node OpenApiCheck::Resolve(YAML::Node node) const {
  // A reference may lead to another reference, so this repeats; the limit of eight keeps a cycle
  // from looping forever.
  for (int depth = 0; node && node["$ref"] && depth < 8; ++depth) {
    std::string ref = node["$ref"].as<std::string>();
    if (!ref.starts_with("#/")) return YAML::Node();
    // Assigning to a yaml-cpp node rewrites the node it refers to, so the walk steps through a
    // clone. Stepping through doc_ itself would overwrite its root.
    YAML::Node at = YAML::Clone(doc_);
    size_t pos = 2;
    while (pos <= ref.size()) {
      size_t slash = ref.find('/', pos);
      // For "#/components/schemas/X" the walk starts after "#/" and takes the keys components,
      // schemas and X; the last has no slash behind it and ends the loop.
      std::string key = ref.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      at = at[key];
      if (!at) return YAML::Node();
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    node = at;
  }
  return node;
}

std::string OpenApiCheck::Value(const YAML::Node& raw, const nlohmann::json& v, const std::string& where) const {
  YAML::Node schema = Resolve(raw);
  if (!schema) return where + ": the schema reference does not resolve";
  // Null is settled before oneOf and type, so nullable has to stand on this schema itself; a
  // nullable inside a oneOf alternative is not consulted.
  if (v.is_null()) {
    if (schema["nullable"] && schema["nullable"].as<bool>()) return "";
    return where + ": null where the document does not allow it";
  }
  if (schema["oneOf"]) {
    // Exactly one alternative may match: none and two are both failures. The difference from the
    // last alternative that failed is kept as a hint for the message.
    int matched = 0;
    std::string last;
    for (const auto& alt : schema["oneOf"]) {
      std::string r = Value(alt, v, where);
      if (r.empty()) ++matched;
      else last = r;
    }
    if (matched == 1) return "";
    return where + ": matches " + std::to_string(matched) + " of the oneOf schemas" +
           (last.empty() ? "" : " (" + last + ")");
  }
  if (schema["type"]) {
    const std::string type = schema["type"].as<std::string>();
    if (!TypeMatches(type, v)) return where + ": " + v.dump() + " is not of type " + type;
  }
  if (schema["enum"]) {
    bool found = false;
    for (const auto& e : schema["enum"]) {
      // Values are compared as strings, so a value of another type counts as not listed.
      if (v.is_string() && e.as<std::string>() == v.get<std::string>()) found = true;
    }
    if (!found) return where + ": " + v.dump() + " is not one of the document's values";
  }
  if (schema["minimum"] && v.is_number() && v.get<double>() < schema["minimum"].as<double>())
    return where + ": " + v.dump() + " is below the minimum";
  if (v.is_object()) {
    const YAML::Node props = schema["properties"];
    if (schema["required"]) {
      for (const auto& key : schema["required"]) {
        if (!v.contains(key.as<std::string>())) return where + ": the required key " + key.as<std::string>() + " is missing";
      }
    }
    // A key named in properties is checked against its own schema, any other against
    // additionalProperties if that is a schema. A plain true lets it pass unchecked. When
    // additionalProperties is absent the key is reported, which is stricter than JSON Schema's
    // default and makes undocumented keys visible.
    const YAML::Node extra = schema["additionalProperties"];
    for (const auto& [key, value] : v.items()) {
      if (props && props[key]) {
        if (std::string r = Value(props[key], value, where + "." + key); !r.empty()) return r;
      } else if (extra && extra.IsMap()) {
        if (std::string r = Value(extra, value, where + "." + key); !r.empty()) return r;
      } else if (!(extra && extra.IsScalar() && extra.as<bool>())) {
        return where + ": the key " + key + " is not in the document";
      }
    }
  }
  if (v.is_array() && schema["items"]) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (std::string r = Value(schema["items"], v[i], where + "[" + std::to_string(i) + "]"); !r.empty()) return r;
    }
  }
  return "";
}

std::string OpenApiCheck::BasePath() const {
  const std::string url = doc_["servers"][0]["url"].as<std::string>();
  const size_t scheme = url.find("://");
  const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "" : url.substr(slash);
}

std::string OpenApiCheck::Reply(const std::string& method, const std::string& path, int status,
                                const std::string& content_type, const std::string& body) const {
  const std::string op_name = Lower(method) + " " + path;
  const std::string base = BasePath();
  if (!path.starts_with(base)) return op_name + ": not below the base path " + base;
  // The document lists paths without the base and methods in lower case, so GET
  // "/api/v2/client/info" is looked up as "/client/info" and "get".
  const YAML::Node op = doc_["paths"][path.substr(base.size())][Lower(method)];
  if (!op) return op_name + ": not in the document";
  YAML::Node response = Resolve(op["responses"][std::to_string(status)]);
  if (!response) return op_name + ": status " + std::to_string(status) + " is not documented";
  const YAML::Node content = response["content"];
  if (!content) {
    if (!body.empty()) return op_name + " " + std::to_string(status) + ": a body where the document has none: " + body;
    return "";
  }
  // This extension flag allows an empty body even though content is listed. It is tested before
  // the content type, so such a reply may carry any type.
  if (body.empty() && response["x-empty-body"] && response["x-empty-body"].as<bool>()) return "";
  const std::string media = MediaType(content_type);
  const YAML::Node form = content[media];
  const std::string at = op_name + " " + std::to_string(status) + ": ";
  if (!form) return at + "content type \"" + content_type + "\" is not documented";
  const YAML::Node schema = Resolve(form["schema"]);
  // A text body: the raw text is the value when the document says so or its schema is a string;
  // otherwise the text holds JSON whatever its label.
  const bool raw = (form["x-raw-text"] && form["x-raw-text"].as<bool>()) ||
                   (media != "application/json" && schema && schema["type"] &&
                    schema["type"].as<std::string>() == "string");
  if (raw) {
    // Wrapping the text as a JSON string lets Value apply type and enum checks to it like any
    // other value.
    if (std::string r = Value(schema, nlohmann::json(body), "body"); !r.empty()) return at + r;
    return "";
  }
  // With exceptions turned off a syntax error yields a discarded value, so bad JSON, including an
  // empty body, becomes a reported difference instead of a throw.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return at + "the body is not JSON: " + body;
  if (std::string r = Value(form["schema"], value, "body"); !r.empty()) return at + r;
  return "";
}

}  // namespace pkg::api::testing
