// g++ 12 reports the frame allocator of asio coroutines as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "mpcore/control/service.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/async/test/run.h"
#include "common/conn/pipe.h"
#include "common/typedvalue/rpc.h"

namespace mpcore::control {
namespace {

using common::Result;
using common::conn::Endpoint;
using common::typedvalue::RpcClient;

// Wraps a body without a result into the int coroutine passed to the shared runner. The body goes
// in as a parameter, which is moved into the coroutine frame, rather than as a capture of the
// temporary lambda.
void RunCo(asio::io_context& io, asio::awaitable<void> body) {
  common::async::testing::RunCo(io, [](asio::awaitable<void> b) -> asio::awaitable<int> {
    co_await std::move(b);
    co_return 0;
  }(std::move(body)));
}

// Throws on a malformed address, so a typo in a test address shows up at once.
Endpoint Ep(const char* ip, uint16_t port) { return Endpoint(asio::ip::make_address(ip), port); }

// The session the fixture's control stream belongs to; Auth binds this one.
constexpr uint64_t kSession = 0x1122334455667788;

// The service on one end of a pipe whose far end is the device at 198.51.100.9:5555.
class ControlServiceTest : public ::testing::Test {
 protected:
  // Serve is only queued here and starts when a test runs `io_`. Switches set before RunCo are
  // therefore in force for the first call.
  ControlServiceTest() : service_(Config()) {
    auto [a, b] = common::conn::StreamPipe(io_.get_executor(), 4096, Ep("198.51.100.9", 5555), Ep("203.0.113.1", 443));
    std::shared_ptr<common::conn::StreamConn> server(std::move(b));
    // Kept weak so that a test can see when the service has released its end without prolonging
    // its life.
    server_conn_ = server;
    asio::co_spawn(io_, service_.Serve(kSession, server), asio::detached);
    client_ = std::make_unique<RpcClient>(io_.get_executor(), std::move(a));
  }
  // One token, one key triple, and a name with an IPv4 and an IPv6 address, so a lookup covers
  // both address lengths.
  static ControlConfig Config() {
    ControlConfig c;
    c.tokens = {"good-token"};
    c.riruzeKey = PrivateAuthArgs{"k1", "cipher", "sig"};
    c.hosts = *ParseHosts("# test hosts\n192.0.2.10 www.example.test alias.test\n2001:db8::10 www.example.test\n");
    return c;
  }
  // A member rather than a temporary, so that awaited calls without arguments build no value
  // inside their own expression.
  const Value empty = EmptyArgs();
  asio::awaitable<Result<Value>> Call(const char* method, const TypeRef& args, Value v, const TypeRef& reply) {
    co_return co_await client_->Call(method, args, v, reply);
  }

  // Declared first and so destroyed last: the client is built on its executor and must go before
  // it.
  asio::io_context io_;
  ControlService service_;
  std::unique_ptr<RpcClient> client_;
  std::weak_ptr<common::conn::StreamConn> server_conn_;  // the service's end of the pipe
};

// All cases share one stream, which also shows that a failed Auth leaves the stream usable for the
// next call.
TEST_F(ControlServiceTest, AuthChecksTokenBindsSessionAndHonoursFailureSwitches) {
  struct Case {
    const char* name;
    std::string token;
    ControlService::AuthFailure failure;
    std::string realAddr;
    std::string error;                    // empty: success
    std::optional<DeviceBinding> binding;  // after the call
  };
  // Every case sends ppv2 = true and leaves toa false, hence the `true, false` in each expected
  // binding.
  const Case cases[] = {
      {.name = "unknown token", .token = "bad", .failure = ControlService::AuthFailure::kNone,
       .error = "auth failed: unknown token"},
      {.name = "known token, real address sent", .token = "good-token", .failure = ControlService::AuthFailure::kNone,
       .realAddr = "192.0.2.7:40000", .binding = DeviceBinding{true, false, Ep("192.0.2.7", 40000)}},
      {.name = "unparsable real address: the session's remote address", .token = "good-token",
       .failure = ControlService::AuthFailure::kNone, .realAddr = "nonsense",
       .binding = DeviceBinding{true, false, Ep("198.51.100.9", 5555)}},
      {.name = "injected auth failed", .token = "good-token", .failure = ControlService::AuthFailure::kAuthFailed,
       .error = "auth failed"},
      {.name = "injected gateway max", .token = "good-token", .failure = ControlService::AuthFailure::kGatewayMax,
       .error = "gateway max"},
  };
  // The lambda is a temporary of this full expression and lives until RunCo returns, so the
  // coroutine can use its captures throughout.
  RunCo(io_, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Removes the binding of the case before. Otherwise the injected failures, which follow
      // successful cases, would still find one.
      service_.Forget(kSession);
      service_.SetAuthFailure(c.failure);
      AuthArgs args{.token = c.token, .ppv2 = true, .realAddr = c.realAddr};
      const Value argsValue = args.ToValue();
      auto r = co_await Call(kAuth, AuthArgs::Type(), argsValue, AuthReply::Type());
      if (c.error.empty()) {
        EXPECT_TRUE(r.has_value());
        if (r) {
          const auto reply = AuthReply::From(*r);
          EXPECT_EQ(reply.status, 0);
          EXPECT_EQ(reply.ability, "AuthCode");
        }
      } else {
        EXPECT_FALSE(r.has_value());
        if (!r) { EXPECT_EQ(r.error().Text(), c.error); }
      }
      // Failed calls expect no binding at all, so this also checks that a refused device leaves
      // nothing behind.
      EXPECT_EQ(service_.Binding(kSession), c.binding);
    }
    client_->Close();
  }());
}

// No Auth call comes first: these methods answer on a stream that has not authenticated, and the
// session of the stream stays unbound throughout.
TEST_F(ControlServiceTest, OtherMethods) {
  RunCo(io_, [&]() -> asio::awaitable<void> {
    // Key authentication: the configured triple only.
    // (Arguments are built outside the awaited calls: g++ 12 destroys temporaries of a co_await
    // expression twice.)
    const Value good = PrivateAuthArgs{"k1", "cipher", "sig"}.ToValue();
    // Differs from the good triple in the signature alone, so a comparison that skipped that field
    // would let it pass.
    const Value wrong = PrivateAuthArgs{"k1", "cipher", "x"}.ToValue();
    auto ok = co_await Call(kRiruzeAuth, PrivateAuthArgs::Type(), good, nullptr);
    EXPECT_TRUE(ok.has_value());
    auto bad = co_await Call(kRiruzeAuth, PrivateAuthArgs::Type(), wrong, nullptr);
    EXPECT_FALSE(bad.has_value());
    // Searches for a part of the text, since the full error is "auth failed: unknown key".
    if (!bad) { EXPECT_NE(bad.error().Text().find("auth failed"), std::string::npos); }

    EXPECT_TRUE((co_await Call(kHeartbeat, HeartbeatArgsType(), empty, nullptr)).has_value());
    EXPECT_TRUE((co_await Call(kStatus, StatusArgsType(), empty, nullptr)).has_value());

    // A session report binds the reported session, not the control stream's.
    ReportSessionArgs rep{.sessionId = 42, .token = "good-token", .ppv2 = true, .toa = true, .realAddr = "[2001:db8::7]:80"};
    const Value repValue = rep.ToValue();
    EXPECT_TRUE((co_await Call(kReportNewSession, ReportSessionArgs::Type(), repValue, nullptr)).has_value());
    EXPECT_EQ(service_.Binding(42), (DeviceBinding{true, true, Ep("2001:db8::7", 80)}));
    EXPECT_FALSE(service_.Binding(kSession).has_value());
    // Reuses the record with a new session ID, so the binding of 42 can't be mistaken for one made
    // by the refused report.
    rep.sessionId = 43;
    rep.token = "bad";
    const Value badRep = rep.ToValue();
    EXPECT_FALSE((co_await Call(kReportNewSession, ReportSessionArgs::Type(), badRep, nullptr)).has_value());
    EXPECT_FALSE(service_.Binding(43).has_value());

    // Business reports: Status 0, or 1 when switched.
    const ReportBizInfoArgs biz{.authCode = "code", .action = 1, .qoltPort = 8080};
    const Value bizValue = biz.ToValue();
    auto b0 = co_await Call(kReportBizInfo, ReportBizInfoArgs::Type(), bizValue, ReportBizInfoReply::Type());
    EXPECT_TRUE(b0.has_value());
    if (b0) { EXPECT_EQ(ReportBizInfoReply::From(*b0).status, 0); }
    service_.SetBizInfoRefused(true);
    auto b1 = co_await Call(kReportBizInfo, ReportBizInfoArgs::Type(), bizValue, ReportBizInfoReply::Type());
    // The call itself succeeds even when refused; the refusal is in the reply's status and
    // message.
    EXPECT_TRUE(b1.has_value());
    if (b1) {
      EXPECT_EQ(ReportBizInfoReply::From(*b1).status, 1);
      EXPECT_FALSE(ReportBizInfoReply::From(*b1).errMsg.empty());
    }

    // Name lookups from the hosts file.
    const Value known = LookupArgs{"www.example.test"}.ToValue();
    const Value unknown = LookupArgs{"nowhere.test"}.ToValue();
    auto l = co_await Call(kLookupIP, LookupArgs::Type(), known, LookupReply::Type());
    EXPECT_TRUE(l.has_value());
    if (l) {
      const auto reply = LookupReply::From(*l);
      EXPECT_EQ(reply.ips.size(), 2u);
      // EXPECT_EQ does not stop the test, so the size is tested again before indexing.
      if (reply.ips.size() == 2) {
      // The IPv4 line comes first in the fixture's hosts text, and replies keep that order.
      EXPECT_EQ(reply.ips[0], (std::vector<uint8_t>{192, 0, 2, 10}));
      EXPECT_EQ(reply.ips[1].size(), 16u);
      }
    }
    auto miss = co_await Call(kLookupIP, LookupArgs::Type(), unknown, LookupReply::Type());
    EXPECT_FALSE(miss.has_value());
    if (!miss) { EXPECT_EQ(miss.error().Text(), "lookup nowhere.test: no such host"); }
    client_->Close();
  }());
}

// Holds one heartbeat, shows that the stream still answers another call, then releases the
// heartbeat through Shutdown.
TEST_F(ControlServiceTest, SilentHeartbeatStaysPendingWhileOtherCallsAnswer) {
  service_.SetHeartbeatSilent(true);
  RunCo(io_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The outer optional tells whether the call has ended, the inner result whether it succeeded.
    std::optional<Result<Value>> hb;
    // Runs beside the test body and writes to its locals by reference, so the body must not finish
    // before `hb` is set.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { hb = co_await Call(kHeartbeat, HeartbeatArgsType(), empty, nullptr); },
                   asio::detached);
    EXPECT_TRUE((co_await Call(kStatus, StatusArgsType(), empty, nullptr)).has_value());
    EXPECT_FALSE(hb.has_value());
    // The Status call is done, so the one pending call is the heartbeat.
    EXPECT_EQ(client_->Pending(), 1u);
    service_.Shutdown();
    // A timer that expires at once gives the other coroutines on the executor a turn. The loop
    // ends only when the held call is released.
    while (!hb) {
      asio::steady_timer t(ex, std::chrono::steady_clock::duration::zero());
      co_await t.async_wait(asio::use_awaitable);
    }
    // A released heartbeat must end as a failure, not as a late success.
    EXPECT_FALSE(hb->has_value());
    client_->Close();
  }());
}

// A device that gives up on a silent heartbeat closes its control stream: the held call ends
// with the stream, which the service lets go (it would otherwise keep the stream, and on a
// gateway the session under it, until the service stops).
TEST_F(ControlServiceTest, AHeldHeartbeatEndsWithItsStream) {
  service_.SetHeartbeatSilent(true);
  RunCo(io_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Only the end of the call matters here, so its result is dropped.
    bool hb_done = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          (void)co_await Call(kHeartbeat, HeartbeatArgsType(), empty, nullptr);
          hb_done = true;
        },
        asio::detached);
    EXPECT_TRUE((co_await Call(kStatus, StatusArgsType(), empty, nullptr)).has_value());
    // Confirms that the heartbeat is still in flight before the stream is closed under it.
    EXPECT_EQ(client_->Pending(), 1u);
    client_->Close();
    // Bounded at 1000 turns, so a call or stream that is never released fails the checks below
    // instead of hanging the test. Both conditions are awaited because the client's call can end
    // before the service drops its stream.
    for (int i = 0; i < 1000 && !(hb_done && server_conn_.expired()); ++i) {
      asio::steady_timer t(ex, std::chrono::steady_clock::duration::zero());
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(hb_done);
    // Expires only when the last owner is gone, including any coroutine that still holds the
    // stream.
    EXPECT_TRUE(server_conn_.expired()) << "the service still holds the stream of a gone device";
  }());
}

// Uses Status because its handler does no work of its own, which leaves the wrapper's delay as the
// time being measured.
TEST_F(ControlServiceTest, DelayedRepliesWaitTheirDelay) {
  service_.SetReplyDelay(std::chrono::milliseconds(30));
  RunCo(io_, [&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE((co_await Call(kStatus, StatusArgsType(), empty, nullptr)).has_value());
    // Only a lower bound is checked; scheduling may add any amount on top.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    client_->Close();
  }());
}

TEST(ParseTest, HostsAndAddresses) {
  // An address without a name is an error, unlike a blank line, which is skipped.
  EXPECT_FALSE(ParseHosts("192.0.2.1\n").has_value());
  EXPECT_FALSE(ParseHosts("not-an-ip name\n").has_value());
  // The blank line and the comment line are skipped. On the third, the cut at '#' also removes the
  // '\r', and the tab and the space separate the words, leaving the names db and db2.
  auto h = ParseHosts("\n  # only a comment\n10.0.0.1\tdb db2 # trailing\r\n");
  // Stops the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->size(), 2u);
  struct Case {
    const char* text;
    std::optional<Endpoint> want;
  };
  // Next to the two accepted forms, the refused ones cover IPv6 without brackets, IPv4 in
  // brackets, a port one above the range, an empty port, a host name and empty text.
  const Case cases[] = {
      {"192.0.2.7:40000", Ep("192.0.2.7", 40000)},
      {"[2001:db8::1]:443", Ep("2001:db8::1", 443)},
      {"2001:db8::1:443", std::nullopt},
      {"[192.0.2.1]:80", std::nullopt},
      {"192.0.2.7:65536", std::nullopt},
      {"192.0.2.7:", std::nullopt},
      {"host:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseHostPort(c.text);
    EXPECT_EQ(r.has_value(), c.want.has_value());
    if (r && c.want) { EXPECT_EQ(*r, *c.want); }
  }
}

}  // namespace
}  // namespace mpcore::control
