/*
 * Passes requests straight to a Router built from MockEndpointTable, with no socket between, and
 * checks the canned answers. Do builds the request and returns the response; the table covers
 * statuses, and the checks after it look at bodies.
 */
#include "pkg/api/mock_routes.h"

#include <gtest/gtest.h>

#include "pkg/model/json_codec.h"

namespace pkg::api {
namespace {

// Path and target are the same text, so requests made here carry no query. A status the handler
// left at 0 is reported as 200.
HttpResponse Do(const Router& r, const std::string& method, const std::string& path,
                const std::string& body = "") {
  HttpRequest q;
  q.method = method;
  q.target = path;
  q.path = path;
  q.body = body;
  HttpResponse res;
  r.Handle(q, res);
  if (res.status == 0) res.status = 200;
  return res;
}

TEST(MockRoutes, Table) {
  Router r(MockEndpointTable([](const HttpRequest&, HttpResponse& res) { res.Write("info"); }));
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"POST", "/api/v2/client/start", 200},      {"POST", "/api/v2/client/mp-strandway/start", 404},
      {"POST", "/api/v2/client/multi-mode", 200}, {"GET", "/api/v2/client/getCallback", 404},
      {"PUT", "/api/v2/client/multi-mode", 405},  {"GET", "/api/v2/client/info", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Each request carries malformed JSON, so a 200 for the POST rows also shows that the mock
    // handlers do not reject a body they cannot parse.
    EXPECT_EQ(Do(r, c.method, c.path, "{broken").status, c.status);
  }
  EXPECT_TRUE(Do(r, "POST", "/api/v2/client/multi-mode", "{broken").body.empty());
  EXPECT_EQ(
      Do(r, "GET", "/api/v2/route/businessRoute").body,
      R"([{"srcIP":"192.168.0.1/24","dstIP":"203.0.113.1/24","protocol":"UDP","srcPorts":"1000-2000","dstPorts":"5000-10000"},)"
      R"({"srcIP":"192.168.1.1/24","dstIP":"198.51.100.1/24","protocol":"TCP","srcPorts":"8000","dstPorts":"80"}])");
  EXPECT_NE(Do(r, "GET", "/api/v2/client/multi-mode").body.find(R"("priority":64,"srcIP":"192.168.0.1/24")"),
            std::string::npos);
  // Two calls to one route show what varies: the UUID must be new per request, and its 36
  // characters are 32 hexadecimal digits plus 4 hyphens.
  auto a = model::ParseJson(Do(r, "GET", "/api/v2/client/mp-strandway").body);
  auto b = model::ParseJson(Do(r, "GET", "/api/v2/client/mp-strandway").body);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)["UUID"], (*b)["UUID"]);
  EXPECT_EQ((*a)["UUID"].get<std::string>().size(), 36u);
  // With the one varying key removed from both, the remaining replies can be compared whole.
  a->erase("UUID");
  b->erase("UUID");
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)["dataKey"], "fake-devcode");
  EXPECT_EQ((*a)["autoUpload"], false);
}

}  // namespace
}  // namespace pkg::api
