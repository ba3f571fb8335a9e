/*
 * Tests routing, header checks, reply writers, the token wrapper and path cleaning by calling them
 * directly with hand-made requests. Call turns a target into a request and returns the response
 * untouched. TestRouter supplies two handlers with known bodies and leaves the rest to
 * RegisterPendingEndpoints. In the header tests a 501 is therefore the good outcome: the header
 * was accepted and the request went on to an endpoint that has nothing to run.
 */
#include "pkg/api/router.h"

#include <gtest/gtest.h>

#include "pkg/api/client_endpoints.h"

namespace pkg::api {
namespace {

HttpResponse Call(const Router& r, std::string method, std::string target,
                  std::vector<std::pair<std::string, std::string>> headers = {}, bool loopback = true) {
  HttpRequest req;
  req.method = std::move(method);
  req.target = target;
  // The target splits at the first question mark, so "/api/v2/client/info/?a=b" gives the path
  // "/api/v2/client/info/" and the query "a=b". Without one, npos makes substr keep the whole
  // target and the query stays empty.
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  req.headers = std::move(headers);
  req.peer_loopback = loopback;
  HttpResponse res;
  r.Handle(req, res);
  return res;
}

Router TestRouter() {
  HandlerSet h;
  h["Index"] = [](const HttpRequest&, HttpResponse& res) { res.Write("Hello World!"); };
  h["GetSystemInfo"] = [](const HttpRequest&, HttpResponse& res) { res.Write("info"); };
  RegisterPendingEndpoints(h);
  return Router(NewEndpointTable(h));
}

TEST(Router, MatchingTable) {
  Router r = TestRouter();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* location;  // Location of a redirect, or Allow of a 405
  };
  // A slash missing or surplus at the end leads to a redirect to the registered form, with the
  // query kept, and unclean paths are redirected to their cleaned form. PUT on "/api/v2" gives 405
  // and not 301, so a redirect is offered just for a method the target path accepts. Methods are
  // case-sensitive, hence the 405 for "get".
  const Case cases[] = {
      {"GET", "/api/v2/", 200, "Hello World!", nullptr},
      {"GET", "/api/v2", 301, "", "/api/v2/"},
      {"GET", "/api/v2/client/info", 200, "info", nullptr},
      {"GET", "/api/v2/client/info/", 301, "", "/api/v2/client/info"},
      {"GET", "/api/v2/client/info/?a=b", 301, "", "/api/v2/client/info?a=b"},
      {"GET", "//api/v2/./client/../client/info", 301, "", "/api/v2/client/info"},
      {"PUT", "/api/v2/client/multi-mode", 405, "", "POST, DELETE, GET"},
      {"DELETE", "/api/v2/client/mp-strandway", 405, "", "GET, POST"},
      {"HEAD", "/api/v2/", 405, "", "GET"},
      {"PUT", "/api/v2", 405, "", "GET"},
      {"GET", "/api/v2/nope", 404, "404 page not found\n", nullptr},
      {"GET", "/", 404, "404 page not found\n", nullptr},
      {"get", "/api/v2/", 405, "", "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpResponse res = Call(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // One field of the table serves two headers, and the expected status tells which one it holds.
    const char* header = c.status == 405 ? "Allow" : "Location";
    if (c.location) {
      ASSERT_NE(res.Header(header), nullptr);
      EXPECT_EQ(*res.Header(header), c.location);
    } else {
      // A null location demands that the header be absent, not merely empty.
      EXPECT_EQ(res.Header(header), nullptr);
    }
  }
}

TEST(Router, HeaderSwitches) {
  Router r = TestRouter();
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;
  };
  // On multi-mode the first All value decides, so "1" followed by "bad" is accepted. Deleting the
  // business route is stricter and refuses two values even when both are true, and also refuses a
  // missing one. Header names match in any case.
  const Case cases[] = {
      {"all TRUE is true", "DELETE", "/api/v2/client/multi-mode", {{"all", "TRUE"}}, 501, nullptr},
      {"All yes is refused",
       "DELETE",
       "/api/v2/client/multi-mode",
       {{"All", "yes"}},
       400,
       "{\"message\":\"strconv.ParseBool: parsing \\\"yes\\\": invalid syntax\"}\n"},
      {"empty value is refused", "GET", "/api/v2/client/multi-mode", {{"All", ""}}, 400, nullptr},
      {"first of two values",
       "GET",
       "/api/v2/client/multi-mode",
       {{"All", "1"}, {"All", "bad"}},
       501,
       nullptr},
      {"delete route needs All",
       "DELETE",
       "/api/v2/route/businessRoute",
       {},
       400,
       "{\"message\":\"invalid param\"}\n"},
      {"delete route All twice",
       "DELETE",
       "/api/v2/route/businessRoute",
       {{"All", "1"}, {"all", "1"}},
       400,
       "{\"message\":\"invalid param\"}\n"},
      {"policy routing enable",
       "POST",
       "/api/v2/route/policyRouteManagment",
       {{"enable", "x"}},
       400,
       nullptr},
      {"flow statistics without All", "GET", "/api/v2/client/flowStatistics", {}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res = Call(r, c.method, c.path, c.headers);
    EXPECT_EQ(res.status, c.status);
    // A null body is not compared, whereas an empty string demands an empty body.
    if (c.body) {
      EXPECT_EQ(res.body, c.body);
    }
  }
}

TEST(Router, ReplyWriters) {
  HttpResponse a;
  // An empty message leaves the key out altogether, so the reply is {} and not an object with an
  // empty text.
  HttpWriteErrorContent(a, "", 400);
  EXPECT_EQ(a.body, "{}\n");
  HttpResponse b;
  HttpWriteErrorContent(b, "a<b", 500);
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body, "{\"message\":\"a\\u003cb\"}\n");
  HttpResponse c;
  HttpWriteOK(c);
  EXPECT_EQ(c.body, "{\"message\":\"OK\"}\n");
  HttpResponse d;
  d.Write("x");
  d.WriteHeader(500);  // too late: the body fixed 200
  EXPECT_EQ(d.status, 200);
}

TEST(Router, TokenForRemotePeers) {
  Router r = TestRouter();
  // The lambda holds the router by reference, so r has to outlive h.
  HttpHandler h = RequireToken([&r](const HttpRequest& q, HttpResponse& s) { r.Handle(q, s); }, "s3cret");
  auto call = [&](bool loopback, std::vector<std::pair<std::string, std::string>> headers) {
    HttpRequest req;
    req.method = "GET";
    req.target = req.path = "/api/v2/";
    req.headers = std::move(headers);
    req.peer_loopback = loopback;
    HttpResponse res;
    h(req, res);
    return res.status;
  };
  // A loopback peer passes without a header. A remote one needs exactly one Authorization header:
  // the right token sent twice is refused. "wrong!" has six characters like "s3cret", so that case
  // cannot fail on length alone. The last call shows that the header name may be in lower case.
  EXPECT_EQ(call(true, {}), 200);
  EXPECT_EQ(call(false, {}), 401);
  EXPECT_EQ(call(false, {{"Authorization", "Bearer wrong!"}}), 401);
  EXPECT_EQ(call(false, {{"Authorization", "Bearer s3cret"}, {"Authorization", "Bearer s3cret"}}), 401);
  EXPECT_EQ(call(false, {{"authorization", "Bearer s3cret"}}), 200);
}

TEST(Router, EndpointsWithoutTheirComponentAnswer501) {
  // Even an empty handler set yields a table with all its routes, so the path is still known and
  // answers 501 rather than 404, naming the handler that is absent.
  HttpResponse res = Call(Router(NewEndpointTable({})), "GET", "/api/v2/client/getCallback");
  EXPECT_EQ(res.status, 501);
  EXPECT_EQ(res.body, "{\"message\":\"GetCallBack is not available in this build\"}\n");
}

TEST(CleanPath, Table) {
  // The result starts with a slash even for "" and "a/b", and a trailing slash survives. In
  // "/a/../b/" the two dots remove "a", which leaves "/b/"; in "/../a" there is nothing above the
  // root to remove, so they are dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"/", "/"},      {"//a", "/a"},   {"/a/./b", "/a/b"},
      {"/a/../b/", "/b/"}, {"/../a", "/a"}, {"a/b", "/a/b"}, {"/a//b//", "/a/b/"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
}

}  // namespace
}  // namespace pkg::api
