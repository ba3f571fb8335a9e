// The operation clients against the recording fake server.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cli/client/facade.h"
#include "cli/test/fake_server.h"

namespace cli::client {
namespace {

// GoogleTest builds a new fixture for each test, so each one has its own server and the recorded
// requests count from zero.
class OperationTest : public ::testing::Test {
 protected:
  MultipathStrandwayOpenAPI30 Facade() {
    // The base path is put before the operation's pattern, so GetMPRoute asks for
    // /api/v2/route/businessRoute.
    TransportConfig config{.host = server_.host(), .base_path = "/api/v2"};
    return NewHTTPClientWithConfig(&config);
  }
  test::FakeServer server_;
};

TEST_F(OperationTest, CallsWithoutParametersSendTheDefaults) {
  auto api = Facade();
  ASSERT_TRUE(api.Route.AddMPRoute());
  ASSERT_TRUE(api.Route.EnablePolicyRouting());
  ASSERT_TRUE(api.Route.AddMPRoute({.Body = std::vector<models::BusinessRoute>{}}));
  ASSERT_TRUE(api.Mpclient.DeleteSpeedModeRules());
  ASSERT_TRUE(api.Mpclient.DeleteSpeedModeRules(
      mpclient::NewDeleteSpeedModeRulesParams().WithAll(false).WithTimeout(std::chrono::seconds(5))));
  // The requests are indexed in call order: 0 is the bare AddMPRoute, 1 EnablePolicyRouting, 2
  // AddMPRoute with an empty list, 3 and 4 the two DeleteSpeedModeRules calls.
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  // DeleteSpeedModeRules tells an unset All from a false one: unset sends no header, an explicit
  // false sends "false". The route operations have a plain bool instead and send "false" even when
  // nothing was set.
  EXPECT_EQ(requests[3].HeaderCount("All"), 0u);
  EXPECT_EQ(requests[4].Header("All"), "false");
  EXPECT_EQ(requests[0].Header("All"), "false");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].HeaderCount("Content-Type"), 0u);
  EXPECT_EQ(requests[1].Header("Enable"), "false");
  // An empty list is still a body, so it brings the JSON content type with it; the line feed comes
  // from the JSON producer.
  EXPECT_EQ(requests[2].body, "[]\n");
  EXPECT_EQ(requests[2].Header("Content-Type"), "application/json");
}

TEST_F(OperationTest, RepliesBecomeTypedValues) {
  auto api = Facade();
  server_.SetReply({.status = 200, .body = ""});
  auto ok = api.Mpclient.AddSpeedModeRules();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->TypeName(), "AddSpeedModeRulesOK");
  EXPECT_TRUE(ok->IsSuccess());
  // An empty 200 body is no decoding error: the payload keeps its type and its Message stays
  // empty.
  EXPECT_EQ(std::get<models::UserError>(ok->GetPayload()).Message, "");

  auto routes = api.Route.GetMPRoute();
  ASSERT_TRUE(routes);
  // For a list payload the same empty body leaves the optional absent, which is why PayloadText
  // has nothing to print.
  EXPECT_FALSE(std::get<std::optional<std::vector<models::BusinessRoute>>>(routes->GetPayload()));
  EXPECT_EQ(routes->PayloadText(), std::nullopt);

  // The 404 type of this operation carries no payload, so a body that is not JSON must not turn
  // the typed reply into a decoding failure. Its text then ends in one blank.
  server_.SetReply({.status = 404, .body = "not json at all"});
  auto missing = api.Mpclient.GetMPStatus();
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().Reply(), nullptr);
  EXPECT_EQ(missing.error().Text(), "[GET /client/mp-strandway][404] getMPStatusNotFound ");
  EXPECT_TRUE(missing.error().Reply()->IsClientError());
  EXPECT_FALSE(missing.error().Reply()->IsServerError());

  // One 405 reply serves two calls: StartMPClient lists that status and gives a typed reply,
  // StopMPClient does not and gives a StatusError.
  server_.SetReply({.status = 405});
  auto start = api.Mpclient.StartMPClient();
  ASSERT_FALSE(start);
  ASSERT_NE(start.error().Reply(), nullptr);
  EXPECT_EQ(start.error().Reply()->TypeName(), "StartMPClientMethodNotAllowed");
  EXPECT_TRUE(start.error().Reply()->IsCode(405));

  auto stop = api.Mpclient.StopMPClient();
  ASSERT_FALSE(stop);
  ASSERT_NE(stop.error().Status(), nullptr);
  EXPECT_TRUE(stop.error().Status()->IsClientError());
  EXPECT_EQ(stop.error().Text(), "[DELETE /client/mp-strandway] StopMPClient (status 405): {}");

  server_.SetReply({.status = 500, .body = R"({"message":"x"})"});
  auto rules = api.Mpclient.GetSpeedModeRules();
  ASSERT_FALSE(rules);
  ASSERT_NE(rules.error().Reply(), nullptr);
  EXPECT_TRUE(rules.error().Reply()->IsServerError());
  EXPECT_EQ(rules.error().Reply()->PayloadText(), R"({"message":"x"})");
}

TEST_F(OperationTest, DeadlineEndsAStalledRequest) {
  auto api = Facade();
  // The held server gives no answer, so only the 200 ms time-out can end the call. It must come
  // back as a Failure of kind kTimeout, not as a reply.
  server_.Hold();
  auto r = api.Mpclient.GetMPStatus({.timeout = std::chrono::milliseconds(200)});
  server_.Release();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().Failure(), nullptr);
  EXPECT_TRUE(r.error().Failure()->Is(common::ErrorKind::kTimeout)) << r.error().Text();
}

// Waits until the held server has taken `n` requests.
void AwaitRequests(const test::FakeServer& server, size_t n) {
  while (server.Requests().size() < n) std::this_thread::yield();
}

TEST_F(OperationTest, AnOwnContextReplacesTheTimeout) {
  auto api = Facade();
  server_.SetReply({.body = R"({"ready":true})"});
  server_.Hold();
  const auto start = std::chrono::steady_clock::now();
  auto ctx = common::async::CancelToken::WithDeadline(start + std::chrono::seconds(60));
  // The call blocks while the server is held, so it runs on its own thread and leaves this one
  // free to release the server.
  auto call = std::async(std::launch::async, [&] {
    return api.Mpclient.GetMPStatus(
        mpclient::NewGetMPStatusParams().WithTimeout(std::chrono::milliseconds(1)).WithContext(ctx));
  });
  AwaitRequests(server_, 1);
  // Let the 1 ms time-out pass for certain: with a context of its own it must not count.
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(20)) std::this_thread::yield();
  server_.Release();
  auto r = call.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->TypeName(), "GetMPStatusOK");
}

TEST_F(OperationTest, CancellingTheContextEndsTheRequest) {
  auto api = Facade();
  server_.Hold();
  common::async::CancelToken ctx;
  auto call = std::async(std::launch::async, [&] {
    return api.Route.GetMPRoute(route::NewGetMPRouteParams().WithContext(ctx));
  });
  AwaitRequests(server_, 1);
  // The request has reached the server by now, so this cancels an exchange under way. The server
  // is released only after the call has returned, which proves that the cancellation ended it.
  ctx.Cancel();
  auto r = call.get();
  server_.Release();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().Failure(), nullptr);
  EXPECT_EQ(r.error().Text(), "Get \"http://" + server_.host() +
                                  "/api/v2/route/businessRoute\": context canceled");
  // A context cancelled beforehand sends nothing.
  auto again = api.Route.GetMPRoute({.Context = ctx});
  ASSERT_FALSE(again);
  // Still the one request from before: the second call stopped at the cancelled token. The token
  // was passed on by value both times, so its copies share the cancelled state.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(OperationTest, OversizedReplyIsRefused) {
  auto api = Facade();
  // Two brackets around the full limit of blanks make the body two bytes too long. It is otherwise
  // a valid empty JSON list, so only the size can cause the refusal.
  server_.SetReply({.body = "[" + std::string(kMaxReplyBodyBytes, ' ') + "]"});
  auto r = api.Route.GetMPRoute();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("reply body larger than"), std::string::npos) << r.error().Text();
}

TEST_F(OperationTest, HttpsToAPlainServerFailsCleanly) {
  TransportConfig config{.host = server_.host(), .base_path = "/", .schemes = {"https"}};
  auto api = NewHTTPClientWithConfig(&config);
  auto r = api.Route.GetMPRoute();
  ASSERT_FALSE(r);
  // Only the start of the text is compared, since the reason after the URL depends on how the TLS
  // handshake fails.
  EXPECT_EQ(r.error().Text().rfind("Get \"https://" + server_.host() + "/route/businessRoute\": ", 0), 0u)
      << r.error().Text();
}

}  // namespace
}  // namespace cli::client
