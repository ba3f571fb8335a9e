// The OpenAPI description must list exactly the router's endpoints.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <set>
#include <tuple>

#include "pkg/api/router.h"
#include "pkg/api/test/openapi_check.h"

namespace pkg::api {
namespace {

// Reduces both sides to sets of operation name, upper-case method and full path, then compares
// them. An endpoint that is missing, added, renamed or moved on one side alone makes the sets
// differ.
TEST(OpenApi, MatchesTheEndpointTable) {
  YAML::Node doc = YAML::LoadFile(PKG_OPENAPI_FILE);
  const std::string base = testing::OpenApiCheck(PKG_OPENAPI_FILE).BasePath();
  EXPECT_EQ(base, "/api/v2");
  ASSERT_TRUE(doc["openapi"]);
  EXPECT_TRUE(doc["openapi"].as<std::string>().starts_with("3."));
  std::set<std::tuple<std::string, std::string, std::string>> described;
  for (const auto& path : doc["paths"]) {
    // Each key below a path is taken as a method, so a shared entry such as parameters at that
    // level would fail the operationId assertion.
    for (const auto& op : path.second) {
      std::string method = op.first.as<std::string>();
      // The document writes methods in lower case and the router's rows in upper case; without
      // this the sets could not be equal.
      for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      ASSERT_TRUE(op.second["operationId"]) << path.first.as<std::string>() << " " << method;
      ASSERT_TRUE(op.second["responses"]["200"]) << path.first.as<std::string>() << " " << method;
      described.emplace(op.second["operationId"].as<std::string>(), method, base + path.first.as<std::string>());
    }
  }
  std::set<std::tuple<std::string, std::string, std::string>> table;
  for (const auto& row : EndpointRows()) table.emplace(row.name, row.method, row.path);
  // The count has to change together with the endpoint table. Identical rows merge in the set, so
  // a repeated row does not raise it.
  EXPECT_EQ(table.size(), 24u);
  EXPECT_EQ(described, table);
}

// The reply check finds each kind of drift between a reply and the document.
TEST(OpenApi, ReplyCheckFindsDrift) {
  testing::OpenApiCheck check(PKG_OPENAPI_FILE);
  const char* json = "application/json";
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    int status;
    const char* type;
    const char* body;
    const char* error;  // a part of the difference; empty: the reply matches
  };
  // Each mismatch stops at a different check, and the order of checks decides the message. Status
  // 418 and text/html are reported before the body is parsed. With {"interfaces":null} the
  // required keys are checked before any value, so the text names procRunning.
  const Case cases[] = {
      {"a matching list", "GET", "/api/v2/route/businessRoute", 200, json, R"([{"dstIP":"1.1.1.1","isBlack":true}])", ""},
      {"a matching error", "POST", "/api/v2/client/multi-mode", 400, "application/json; charset=utf-8",
       R"({"message":"payload is empty"})", ""},
      {"wrong type of a key", "GET", "/api/v2/route/businessRoute", 200, json, R"([{"isBlack":"yes"}])",
       "body[0].isBlack"},
      {"a key the document lacks", "GET", "/api/v2/client/masterInterface", 200, json,
       R"({"interface":"eth0","extra":1})", "the key extra"},
      {"a required key missing", "GET", "/api/v2/client/info", 200, json, R"({"interfaces":null})", "procRunning"},
      {"null where not allowed", "GET", "/api/v2/client/masterInterface", 200, json, "null", "null"},
      {"undocumented status", "GET", "/api/v2/client/info", 418, json, "{}", "status 418"},
      {"undocumented content type", "GET", "/api/v2/client/info", 200, "text/html", "<p>", "content type"},
      {"not JSON", "GET", "/api/v2/client/info", 200, json, "{", "not JSON"},
      {"unknown operation", "PUT", "/api/v2/client/info", 200, json, "{}", "not in the document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = check.Reply(c.method, c.path, c.status, c.type, c.body);
    // A match needs its own branch: searching for an empty text succeeds in every string, so an
    // unexpected difference would go unnoticed.
    if (*c.error == 0) {
      EXPECT_EQ(r, "");
    } else {
      EXPECT_NE(r.find(c.error), std::string::npos) << r;
    }
  }
}

}  // namespace
}  // namespace pkg::api
