// Checks a reply of the REST API against pkg/api/openapi.yaml: the status is one the operation
// lists, the content type is one it lists for that status (no body where it lists none), and a
// JSON body matches the schema. The schema subset is the one the document uses: $ref, type,
// nullable, properties, required, additionalProperties, items, enum, oneOf, minimum.
#pragma once

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <string>

namespace pkg::api::testing {

class OpenApiCheck {
 public:
  explicit OpenApiCheck(const std::string& file) : doc_(YAML::LoadFile(file)) {}

  // The path part of the first server URL ("/api/v2"): the document's paths are below it.
  std::string BasePath() const;

  // The empty text when the reply matches; otherwise what differs, for the failure message.
  // `path` is the whole request path (below the base path).
  std::string Reply(const std::string& method, const std::string& path, int status,
                    const std::string& content_type, const std::string& body) const;

  // The empty text when `value` matches `schema`; otherwise the first difference, at `where`.
  std::string Value(const YAML::Node& schema, const nlohmann::json& value, const std::string& where) const;

  const YAML::Node& Document() const { return doc_; }

 private:
  YAML::Node Resolve(YAML::Node schema) const;
  YAML::Node doc_;
};

}  // namespace pkg::api::testing
