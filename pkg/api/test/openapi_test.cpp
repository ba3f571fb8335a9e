// The OpenAPI description must list exactly the router's endpoints.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <set>
#include <tuple>

#include "pkg/api/router.h"

namespace pkg::api {
namespace {

TEST(OpenApi, MatchesTheEndpointTable) {
  YAML::Node doc = YAML::LoadFile(PKG_OPENAPI_FILE);
  ASSERT_TRUE(doc["openapi"]);
  EXPECT_TRUE(doc["openapi"].as<std::string>().starts_with("3."));
  std::set<std::tuple<std::string, std::string, std::string>> described;
  for (const auto& path : doc["paths"]) {
    for (const auto& op : path.second) {
      std::string method = op.first.as<std::string>();
      for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      ASSERT_TRUE(op.second["operationId"]) << path.first.as<std::string>() << " " << method;
      ASSERT_TRUE(op.second["responses"]["200"]) << path.first.as<std::string>() << " " << method;
      described.emplace(op.second["operationId"].as<std::string>(), method, path.first.as<std::string>());
    }
  }
  std::set<std::tuple<std::string, std::string, std::string>> table;
  for (const auto& row : EndpointRows()) table.emplace(row.name, row.method, row.path);
  EXPECT_EQ(table.size(), 24u);
  EXPECT_EQ(described, table);
}

}  // namespace
}  // namespace pkg::api
