// The client instance over in-memory sessions: every stream a session opens is served by the
// gateway's relay server with the control service as its control hook, so the control channel,
// the session reports and relayed flows run against the real gateway code. Timers are shortened
// through the settings; tests wait for outcomes, never for a time.
#include "mpcore/multipath/instance.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>

#include "common/conn/pipe.h"
#include "common/testing/co_require.h"
#include "common/log.h"
#include "mpcore/control/service.h"
#include "mpcore/plugin/direct/direct.h"
#include "mpcore/proxy/relay_server.h"
#include "mpcore/proxy/settings.h"
#include "mpcore/multipath/test/test_gateway.h"

namespace mpcore::multipath {
namespace {

using namespace std::chrono_literals;
using common::Result;

// The gateway: relay server, control service, outbound to plain sockets.
struct FakeGateway {
  // The callbacks made by Options() capture `this`, so a gateway must stay at the address where it
  // was built. Building `relay` last is enough for them, because they touch `outbound` and
  // `control` when they are called, not while Options() runs.
  explicit FakeGateway(control::ControlConfig cfg) : control(std::move(cfg)), relay(Options()) {}
  proxy::RelayServerOptions Options() {
    proxy::RelayServerOptions o;
    // Whatever id is asked for, the same outbound is returned, so the targets of flows from all
    // sessions of a test end up in one list.
    o.getProxies = [this](uint64_t) { return outbound; };
    o.controlHook = [this](uint64_t id, std::shared_ptr<common::conn::StreamConn> c) -> asio::awaitable<void> {
      co_await control.Serve(id, std::move(c));
    };
    return o;
  }
  std::shared_ptr<testing::LoopbackOutbound> outbound = std::make_shared<testing::LoopbackOutbound>();
  control::ControlService control;
  proxy::RelayServer relay;
  int streams = 0;
};

// A pooled session without a transport: opening a stream creates an in-memory pipe and hands its
// far end to the gateway's relay server. Path count and silence are plain fields that a test sets
// to steer the instance's decisions. The gateway is held by reference and must outlive the
// session.
class FakeSession final : public PooledSession {
 public:
  FakeSession(asio::any_io_executor ex, uint64_t cid, FakeGateway& gw) : ex_(std::move(ex)), cid_(cid), gw_(gw) {}
  uint64_t ConnectionID() const override { return cid_; }
  bool Active() const override { return active_; }
  // The caller gets end `a`, while end `b` is wrapped as a PooledConnection and served by a
  // detached coroutine. The relay therefore runs at the same time as the caller on the same
  // executor, and this call returns without waiting for it. The session's id goes along, so the
  // control service can tell which session a stream belongs to.
  asio::awaitable<Result<std::unique_ptr<common::conn::StreamConn>>> OpenStream() override {
    if (!active_) co_return common::Fail("session is closed");
    auto [a, b] = common::conn::StreamPipe(ex_);
    PooledConn pc;
    pc.cid = cid_;
    pc.stream = std::move(b);
    ++gw_.streams;
    asio::co_spawn(ex_,
                   gw_.relay.HandleConn(std::make_unique<PooledConnection>(std::move(pc)), cid_,
                                        proxy::ConnType::kStream, {}),
                   asio::detached);
    co_return std::move(a);
  }
  // Refusing datagram flows leaves streams as the one way a UDP flow can take over this session.
  asio::awaitable<Result<std::unique_ptr<common::conn::MessageConn>>> OpenDatagram() override {
    co_return common::Fail("no datagram flows");
  }
  // Closing just clears the flag: later OpenStream calls fail and EnabledPathCount gives 0, but
  // pipes handed out earlier are not cut here. Tests read Active() to learn whether the instance
  // closed a session.
  void Close(const std::string&) override { active_ = false; }
  asio::awaitable<std::string> ExportPathInfos() override { co_return "paths\n"; }
  asio::awaitable<std::string> ExportStreamInfos() override { co_return "streams\n"; }
  asio::awaitable<int> EnabledPathCount() override { co_return active_ ? enabled_paths : 0; }
  asio::awaitable<common::Duration> SilentFor() override { co_return silent; }
  int enabled_paths = 1;
  // How long the session has heard nothing from the gateway.
  common::Duration silent{0};

 private:
  asio::any_io_executor ex_;
  uint64_t cid_;
  FakeGateway& gw_;
  bool active_ = true;
};

// The dialer itself is moved into the instance, so this shared state is how a test steers it and
// sees what it did while the instance is running.
struct DialerState {
  // Counts attempts, failed ones included, and also supplies the connection ids of the sessions.
  int dials = 0;
  bool unreachable = false;
  // While set, dials wait until it is cancelled.
  std::shared_ptr<asio::steady_timer> gate;
  // One entry for each dial in dial order, so index 0 belongs to the first dial and index 1 to the
  // second.
  std::vector<SessionModeSettings> settings;
  std::vector<std::shared_ptr<FakeSession>> sessions;
};

class FakeDialer final : public SessionDialer {
 public:
  FakeDialer(asio::any_io_executor ex, FakeGateway& gw, std::shared_ptr<DialerState> st)
      : ex_(std::move(ex)), gw_(gw), st_(std::move(st)) {}
  // The order of the steps matters to the tests. The attempt is counted before the gate, so a test
  // can see that a dial has begun while it is still held. `unreachable` is read after the gate.
  // Ids are 0x1000 plus the dial count: the first dial gives 0x1001, the second 0x1002.
  asio::awaitable<Result<std::shared_ptr<PooledSession>>> DialMultiAddrs(const std::vector<std::string>&,
                                                                        const SessionModeSettings& s) override {
    ++st_->dials;
    st_->settings.push_back(s);
    // The local copy keeps the timer alive during the wait even if the test replaces the gate.
    if (auto gate = st_->gate) {
      // as_tuple delivers the cancellation as a value instead of an exception, so a cancelled gate
      // lets the dial go on and produce a session.
      co_await gate->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (st_->unreachable) co_return common::Fail("handshake timeout: gateway unreachable");
    auto session = std::make_shared<FakeSession>(ex_, 0x1000 + static_cast<uint64_t>(st_->dials), gw_);
    st_->sessions.push_back(session);
    co_return session;
  }

 private:
  asio::any_io_executor ex_;
  FakeGateway& gw_;
  std::shared_ptr<DialerState> st_;
};

// Waiting on the coroutine's own executor gives the instance and the gateway time to run; blocking
// the thread would stop them, since all share one io_context.
asio::awaitable<void> SleepFor(common::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits (at most 20 s) until `cond` holds.
template <typename F>
asio::awaitable<bool> Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) co_return true;
    co_await SleepFor(10ms);
  }
  // One last look after the final sleep, so a condition that became true during it still counts.
  co_return cond();
}

// Instance, fake sessions, gateway and echo servers all run on `io_`, driven by the one thread in
// Run. Test code between two co_awaits therefore cannot be interrupted by the instance, which is
// why plain fields can be changed without locks.
class InstanceTest : public ::testing::Test {
 protected:
  InstanceTest() : gw_(GatewayConfig()) {}

  // Accepts the token that BaseConfig sends and the key set that the Mode 2 case sends.
  // `echo.test` is the single name in its host list, so a lookup of another name fails.
  static control::ControlConfig GatewayConfig() {
    control::ControlConfig c;
    c.tokens = {"tok-secret-1"};
    c.riruzeKey = control::PrivateAuthArgs{"key-id-secret", "cipher-secret", "signature-secret"};
    c.hosts = *control::ParseHosts("203.0.113.10 echo.test\n");
    return c;
  }

  // Settings that start successfully; tests change one thing at a time from here. Several
  // expectations depend on these numbers: MaxRetryTimes 3 gives three attempts in StartOutcomes,
  // and CallTimeout 300ms is the limit between a session that is kept and one that is closed.
  Config BaseConfig() {
    Config c;
    c.Mode = 0;
    c.PaaS.Token = "tok-secret-1";
    c.Transport.SessionNum = 1;
    c.Transport.MultipathServer = {"192.0.2.80:443", "192.0.2.81:443"};
    c.Transport.MaxRetryTimes = 3;
    c.Timers.HeartbeatPeriod = 20ms;
    c.Timers.CallTimeout = 300ms;
    c.Timers.ReconnectPause = 10ms;
    c.Timers.RetryPauseMin = 1ms;
    c.Timers.RetryPauseMax = 4ms;
    c.Timers.ReportPause = 5ms;
    return c;
  }

  // Clears the errors of an earlier instance, so a test that makes several sees those of the
  // latest. The current `dialer_` is passed on by shared pointer: replacing it afterwards does not
  // affect an instance already made. The result is returned unopened because some tests expect a
  // refusal.
  Result<std::shared_ptr<Instance>> Make(Config c) {
    errors_.clear();
    return Instance::New(io_.get_executor(), std::move(c),
                         [this](const common::Error& e) { errors_.push_back(e.message()); }, rules_,
                         std::make_unique<FakeDialer>(io_.get_executor(), gw_, dialer_));
  }

  // Runs `body` to its end (at most 60 s).
  template <typename F>
  void Run(F body) {
    // `done` is set as the last step of the body. The context is run in slices of 20ms so that the
    // loop can check both `done` and the deadline.
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await body();
          done = true;
        },
        [](std::exception_ptr e) {
          // Rethrowing here lets an exception from the body leave through run_for into the test,
          // where GoogleTest reports it.
          if (e) std::rethrow_exception(e);
        });
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < until) {
      // An io_context that has run out of work stays stopped, and run_for would return at once;
      // restart() makes the next slice run again.
      io_.restart();
      io_.run_for(20ms);
    }
    // One more slice lets coroutines that were just told to stop finish while the objects they use
    // still exist.
    io_.restart();
    io_.run_for(20ms);
    EXPECT_TRUE(done) << "the test did not finish";
  }

  asio::io_context io_;
  FakeGateway gw_;
  std::shared_ptr<DialerState> dialer_ = std::make_shared<DialerState>();
  rule::RuleTables rules_;
  std::vector<std::string> errors_;
};

// Settings that cannot work are refused by New itself, before a Start. Each case changes one
// setting of a good configuration, so the message must come from that change, and it must name the
// setting or the bad value.
TEST_F(InstanceTest, NewRefusesUnusableSettings) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"SessionNum 0", [](Config& c) { c.Transport.SessionNum = 0; }, "SessionNum must be at least 1"},
      {"SessionNum negative", [](Config& c) { c.Transport.SessionNum = -2; }, "SessionNum must be at least 1"},
      {"no gateway", [](Config& c) { c.Transport.MultipathServer.clear(); }, "no gateway address"},
      {"gateway without port", [](Config& c) { c.Transport.MultipathServer = {"192.0.2.1"}; },
       "bad gateway address 192.0.2.1"},
      {"bad T2 prefix", [](Config& c) { c.Proxy.T2.T2AccIPPrefixWhitelist = {"300.1.2.0/24"}; }, "300.1.2.0/24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = BaseConfig();
    c.change(cfg);
    auto i = Make(cfg);
    ASSERT_FALSE(i.has_value());
    EXPECT_NE(i.error().message().find(c.error), std::string::npos) << i.error().message();
  }
}

// What ends a start and what is tried again. A refused authentication is final after one attempt;
// a full gateway, an unreachable one and a refused business report are tried until MaxRetryTimes
// is used up, three attempts with BaseConfig. StartAttempts() tells the two kinds apart when the
// error text alone would not.
TEST_F(InstanceTest, StartOutcomes) {
  using AF = control::ControlService::AuthFailure;
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    AF failure = AF::kNone;
    bool unreachable = false;
    bool bizRefused = false;
    std::string error;  // empty: started
    uint64_t attempts = 1;
  };
  const Case cases[] = {
      {.name = "token accepted", .change = [](Config&) {}},
      {.name = "key accepted", .change = [](Config& c) {
         // Mode 2 authenticates with the key set instead of the token; the later case with a wrong
         // KeyID shows that it is really checked.
         c.Mode = 2;
         c.Riruze = {"key-id-secret", "cipher-secret", "signature-secret"};
       }},
      {.name = "mode 1 authenticates nothing", .change = [](Config& c) { c.PaaS.Token = "unknown"; c.Mode = 1; }},
      {.name = "unknown token: auth failed, no retry", .change = [](Config& c) { c.PaaS.Token = "unknown"; },
       .error = "auth failed: unknown token"},
      {.name = "wrong key: auth failed, no retry", .change = [](Config& c) { c.Mode = 2; c.Riruze.KeyID = "x"; },
       .error = "auth failed"},
      {.name = "injected auth failed", .change = [](Config&) {}, .failure = AF::kAuthFailed, .error = "auth failed"},
      {.name = "gateway max is retried", .change = [](Config&) {}, .failure = AF::kGatewayMax,
       .error = "gateway max", .attempts = 3},
      {.name = "unreachable gateway: exactly MaxRetryTimes attempts", .change = [](Config&) {}, .unreachable = true,
       .error = "gateway unreachable", .attempts = 3},
      {.name = "business report refused", .change = [](Config& c) { c.Proxy.QOLTAuthCode = "qolt"; },
       .bizRefused = true, .error = "report biz info failed: report biz info failed: ", .attempts = 3},
      {.name = "business report accepted", .change = [](Config& c) { c.Proxy.QOLTAuthCode = "qolt"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = BaseConfig();
    c.change(cfg);
    // The gateway and the dialer state are shared by all cases, so each switch is written every
    // time; otherwise a failure set by one case would carry over to the next.
    gw_.control.SetAuthFailure(c.failure);
    gw_.control.SetBizInfoRefused(c.bizRefused);
    dialer_->unreachable = c.unreachable;
    auto inst = Make(cfg);
    ASSERT_TRUE(inst.has_value()) << inst.error().message();
    Run([&]() -> asio::awaitable<void> {
      auto r = co_await (*inst)->Start();
      if (c.error.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().message();
        EXPECT_TRUE((*inst)->IsRunning());
      } else {
        EXPECT_FALSE(r.has_value());
        if (!r) {
          EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
        }
        EXPECT_FALSE((*inst)->IsRunning());
      }
      EXPECT_EQ((*inst)->StartAttempts(), c.attempts);
      // Stop is called after failed starts too, so it has to cope with an instance that is not
      // running.
      co_await (*inst)->Stop();
      EXPECT_FALSE((*inst)->IsRunning());
    });
  }
}

// A flow of `proto` to the IPv4 address `ip` and `port`.
rule::Metadata Ipv4Flow(rule::IPProto proto, std::vector<uint8_t> ip, uint16_t port) {
  rule::Metadata md;
  md.Protocol = proto;
  md.DstType = rule::DstKind::kIPv4;
  md.DstIP = std::move(ip);
  md.DstPort = port;
  return md;
}

// Covers the states around a start that cannot succeed: while it is retrying, other calls are
// answered at once; Stop ends it with its own error; and a stopped instance cannot be started
// again.
TEST_F(InstanceTest, SecondStartIsRefusedAndStopEndsEndlessAttempts) {
  Config cfg = BaseConfig();
  cfg.Transport.MaxRetryTimes = 0;  // until Stop
  dialer_->unreachable = true;
  auto inst = *Make(cfg);
  Run([&]() -> asio::awaitable<void> {
    // Empty while the first Start is still retrying and filled when it returns, which is what the
    // wait after Stop looks for.
    std::optional<Result<void>> first;
    // Spawned apart so the test can go on while Start is busy. The coroutine writes to `first` in
    // this frame, so the test has to wait for its end before returning.
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { first = co_await inst->Start(); }, asio::detached);
    EXPECT_TRUE(co_await Eventually([&] { return inst->StartAttempts() >= 3; }));
    // Meanwhile: a second start, a flow and the status answer at once.
    auto second = co_await inst->Start();
    CO_REQUIRE(!(second.has_value()), "");
    EXPECT_EQ(second.error().message(), "instance already started");
    const rule::Metadata md = Ipv4Flow(rule::IPProto::kTcp, {192, 0, 2, 1}, 80);
    auto flow = co_await inst->Handler().Dial(common::async::CancelToken(), md);
    CO_REQUIRE(!(flow.has_value()), "");
    EXPECT_EQ(flow.error().message(), "instance not started");
    EXPECT_NE((co_await inst->ShowConfig()).find("\"ready\": false"), std::string::npos);

    co_await inst->Stop();
    EXPECT_TRUE(co_await Eventually([&] { return first.has_value(); }));
    CO_REQUIRE(!(first->has_value()), "");
    EXPECT_EQ(first->error().message(), "instance stopped");
    const auto attempts = inst->StartAttempts();
    // The pause between attempts is at most 4ms here, so 50ms would leave room for a dozen more if
    // the loop were still running.
    co_await SleepFor(50ms);
    EXPECT_EQ(inst->StartAttempts(), attempts) << "attempts went on after Stop";
    auto again = co_await inst->Start();
    CO_REQUIRE(!(again.has_value()), "");
    EXPECT_EQ(again.error().message(), "instance stopped");
  });
}

// Sends `text`, half-closes the stream and collects what comes back until reading ends. The
// half-close is what lets the echo server finish; without it the loop would wait for more. The
// stream cannot be written to again afterwards. Bytes echoed earlier and not yet read are part of
// the result.
asio::awaitable<Result<std::string>> EchoThrough(common::conn::StreamConn& c, const std::string& text) {
  auto w = co_await c.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (w.error) co_return common::Fail(*w.error);
  (void)c.CloseWrite();
  std::string got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await c.Read(buf);
    // The end of the stream and a read error both leave the loop, so a flow that breaks shows up
    // as a text that is too short, not as an error.
    if (!r) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return got;
}

// Unanswered heartbeats rebuild the control channel. While the gateway is still heard on the
// control stream's session (only its control service is slow or silent) the session and the
// flows on it stay; a session that hears nothing either is closed and the channel moves to a new
// one.
TEST_F(InstanceTest, SilentHeartbeatsReconnectAndCloseTheSessionOnlyWhenTheGatewayIsNotHeard) {
  struct Case {
    const char* name;
    common::Duration silent;
    bool session_kept;
  };
  // The limit is CallTimeout, 300ms in BaseConfig: silence of 299ms is below it and keeps the
  // session, while exactly 300ms counts as not heard.
  const Case cases[] = {
      {"gateway heard", 0ms, true},
      {"heard just within the call bound", 299ms, true},
      {"nothing heard for the call bound", 300ms, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    testing::EchoServer echo(io_);
    // Fresh state for each case, set before Make, so that `sessions.front()` is this instance's
    // first session and `dials` starts from zero.
    dialer_ = std::make_shared<DialerState>();
    auto inst = *Make(BaseConfig());
    Run([&]() -> asio::awaitable<void> {
      auto r = co_await inst->Start();
      CO_REQUIRE(r.has_value(), r.error().message());
      EXPECT_TRUE(co_await Eventually([&] { return inst->Heartbeats() >= 2; }));
      // A Global flow on the control stream's session, half done when the heartbeats go silent.
      const rule::Metadata md = Ipv4Flow(rule::IPProto::kTcp, {203, 0, 113, 7}, echo.port());
      auto c = co_await inst->Handler().Dial(common::async::CancelToken(), md);
      CO_REQUIRE(c.has_value(), c.error().message());
      const std::string first = "before the silence|";
      auto w = co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(first.data()), first.size()));
      CO_REQUIRE(w.ok(), "");
      // Taken after the flow is open, so that a later difference can come only from the
      // reconnection.
      const int dials = dialer_->dials;
      // The first session carries the control stream. Its silence is set before the heartbeats
      // stop, so the value is in place when the instance has to decide about the session.
      dialer_->sessions.front()->silent = cs.silent;
      gw_.control.SetHeartbeatSilent(true);
      EXPECT_TRUE(co_await Eventually([&] { return inst->Reconnects() >= 1; }));
      gw_.control.SetHeartbeatSilent(false);
      const auto beats = inst->Heartbeats();
      // At least two more heartbeats are asked for: a single one could belong to the moment of the
      // change, while two show that the rebuilt channel keeps beating.
      EXPECT_TRUE(co_await Eventually([&] { return inst->Heartbeats() > beats + 1; }));
      EXPECT_EQ(dialer_->sessions.front()->Active(), cs.session_kept);
      // A kept session gets a new control stream without a dial; a closed one costs exactly one
      // dial for its replacement.
      EXPECT_EQ(dialer_->dials, cs.session_kept ? dials : dials + 1);
      if (cs.session_kept) {
        // Nothing was read from the flow until now, so the result must hold the part written
        // before the silence followed by this one. A missing first part would mean that the flow
        // was cut during the rebuild.
        auto got = co_await EchoThrough(**c, "after the reconnection");
        CO_REQUIRE(got.has_value(), "");
        EXPECT_EQ(*got, first + "after the reconnection") << "the flow did not survive";
      }
      (*c)->Close();
      EXPECT_TRUE(inst->IsRunning());
      co_await inst->Stop();
    });
  }
  gw_.control.Shutdown();
}

// With MaxReconnectTimeout set, a channel that cannot be rebuilt is given up and the error
// callback is told, instead of dialling for ever.
TEST_F(InstanceTest, ReconnectionGivesUpAfterMaxReconnectTimeout) {
  Config cfg = BaseConfig();
  cfg.Proxy.MaxReconnectTimeout = 100ms;
  auto inst = *Make(cfg);
  Run([&]() -> asio::awaitable<void> {
    auto r = co_await inst->Start();
    CO_REQUIRE(r.has_value(), r.error().message());
    // The gateway goes silent and cannot be reached again.
    dialer_->unreachable = true;
    // An hour is far above the 300ms limit, so the session is closed and a new dial is needed.
    // `unreachable` is already set by then; set later, the first reconnection could still succeed.
    dialer_->sessions.front()->silent = std::chrono::hours(1);
    gw_.control.SetHeartbeatSilent(true);
    CO_REQUIRE(co_await Eventually([&] { return !errors_.empty(); }), "no error reported");
    EXPECT_EQ(errors_.back(), "reconnect timeout");
    const int dials = dialer_->dials;
    // ReconnectPause is 10ms, so 50ms is enough time for further dials to show up if the loop had
    // not ended.
    co_await SleepFor(50ms);
    EXPECT_EQ(dialer_->dials, dials) << "reconnection went on after its time-out";
    co_await inst->Stop();
    gw_.control.Shutdown();
  });
}

rule::NativeRule BondingRule(std::string dst) {
  rule::NativeRule r;
  r.Key.DstIPCIDR = std::move(dst);
  r.Action = rule::NativeRuleAction::kBonding;
  return r;
}


// The mode chosen by the rules decides the session: a Global flow shares the one that carries the
// control stream, while the first Bonding flow makes the pool dial another. Of the two, just the
// Bonding session is reported to the gateway.
TEST_F(InstanceTest, FlowsAreRelayedOnSessionsOfTheirModeAndBondingSessionsAreReported) {
  testing::EchoServer echo(io_);
  rules_.AddRules(std::vector{BondingRule("203.0.113.9")});
  auto inst = *Make(BaseConfig());
  Run([&]() -> asio::awaitable<void> {
    auto r = co_await inst->Start();
    CO_REQUIRE(r.has_value(), r.error().message());
    struct Flow {
      const char* name;
      std::vector<uint8_t> dst;
      const char* mode;
    };
    const Flow flows[] = {{"Global", {203, 0, 113, 7}, "Global"}, {"Bonding", {203, 0, 113, 9}, "Bonding"}};
    for (const auto& f : flows) {
      SCOPED_TRACE(f.name);
      const rule::Metadata md = Ipv4Flow(rule::IPProto::kTcp, f.dst, echo.port());
      auto c = co_await inst->Handler().Dial(common::async::CancelToken(), md);
      CO_REQUIRE(c.has_value(), c.error().message());
      auto got = co_await EchoThrough(**c, "hello through the relay");
      CO_REQUIRE(got.has_value(), "");
      EXPECT_EQ(*got, "hello through the relay");
    }
    // The relay must be asked for the addresses of the flows themselves, in the order in which
    // they were dialled.
    EXPECT_EQ(gw_.outbound->targets,
              (std::vector<std::string>{fmt::format("203.0.113.7:{}", echo.port()),
                                        fmt::format("203.0.113.9:{}", echo.port())}));
    auto cids = co_await inst->Dump("CID", "");
    // Start made the first dial, hence 0x1001 for Global, and the Bonding flow the second, hence
    // 0x1002. The mode name is padded to 16 characters and the id is printed in hex without a
    // prefix.
    EXPECT_EQ(cids, fmt::format("{:<16} : {:x}\n{:<16} : {:x}\n", "Bonding", 0x1002, "Global", 0x1001));
    // Reporting runs beside the flows and may finish after them, so the count is waited for. It
    // stops at 1 because the Global session is not counted.
    EXPECT_TRUE(co_await Eventually([&] { return inst->ReportedSessions() == 1; }));
    EXPECT_TRUE(gw_.control.Binding(0x1002).has_value()) << "the Bonding session was not reported";
    // Index 1 is the second dial, the one made for the Bonding flow.
    EXPECT_EQ(dialer_->settings.at(1).SchMode, 0);
    EXPECT_TRUE(dialer_->settings.at(1).CreatePaths);
    co_await inst->Stop();
    EXPECT_EQ(co_await inst->Dump("CID", ""), "");
  });
}

// The fake session refuses datagram flows, so each datagram has to cross a byte stream and come
// out with its limits kept. Two texts of different length would show datagrams that were joined,
// cut or mixed up.
TEST_F(InstanceTest, UdpFlowsAreRelayedOverStreams) {
  testing::UdpEchoServer echo(io_);
  auto inst = *Make(BaseConfig());
  Run([&]() -> asio::awaitable<void> {
    auto r = co_await inst->Start();
    CO_REQUIRE(r.has_value(), r.error().message());
    const rule::Metadata md = Ipv4Flow(rule::IPProto::kUdp, {203, 0, 113, 7}, echo.port());
    auto p = co_await inst->Handler().DialUDP(common::async::CancelToken(), md);
    CO_REQUIRE(p.has_value(), p.error().message());
    const common::conn::Endpoint to(asio::ip::make_address("203.0.113.7"), echo.port());
    for (const std::string text : {"first datagram", "second, longer datagram"}) {
      SCOPED_TRACE(text);
      auto w = co_await (*p)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), to);
      CO_REQUIRE(w.has_value(), w.error().message());
      std::vector<uint8_t> buf(2048);
      (*p)->SetReadDeadline(common::MonoTime::now() + std::chrono::seconds(10));
      auto got = co_await (*p)->ReadFrom(buf);
      CO_REQUIRE(got.has_value(), got.error().message());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), got->bytes), text);
      // The answer must carry the address the flow was sent to, since that is the peer a UDP
      // client expects.
      EXPECT_EQ(got->from, to);
    }
    (*p)->Close();
    co_await inst->Stop();
  });
}

// The client passes a name on unresolved, and the gateway looks it up in its host list. The
// failing case shows that the gateway's lookup error comes back as the error of Dial.
TEST_F(InstanceTest, ANameIsResolvedByTheGateway) {
  testing::EchoServer echo(io_);
  auto inst = *Make(BaseConfig());
  Run([&]() -> asio::awaitable<void> {
    auto r = co_await inst->Start();
    CO_REQUIRE(r.has_value(), r.error().message());
    struct Case {
      std::string name;
      std::string error;
    };
    const Case cases[] = {{"echo.test", ""}, {"missing.test", "lookup missing.test: no such host"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      rule::Metadata md;
      md.Protocol = rule::IPProto::kTcp;
      md.DstType = rule::DstKind::kName;
      // For DstKind::kName the address field holds the characters of the name instead of address
      // bytes.
      md.DstIP.assign(c.name.begin(), c.name.end());
      md.DstPort = echo.port();
      auto conn = co_await inst->Handler().Dial(common::async::CancelToken(), md);
      if (!c.error.empty()) {
        CO_REQUIRE(!(conn.has_value()), "");
        EXPECT_NE(conn.error().message().find(c.error), std::string::npos) << conn.error().message();
        continue;
      }
      CO_REQUIRE(conn.has_value(), conn.error().message());
      auto got = co_await EchoThrough(**conn, "by name");
      EXPECT_EQ(got.value_or(""), "by name");
    }
    co_await inst->Stop();
  });
}

// The reply delay of 1s is longer than the CallTimeout of 300ms, so every report call made during
// it fails. After the failures allowed by MaxReportFailures the session is dropped from the queue
// and counted once as dropped.
TEST_F(InstanceTest, AReportThatKeepsFailingIsDropped) {
  rules_.AddRules(std::vector{BondingRule("203.0.113.3")});
  Config cfg = BaseConfig();
  cfg.Timers.MaxReportFailures = 2;
  auto inst = *Make(cfg);
  Run([&]() -> asio::awaitable<void> {
    auto r = co_await inst->Start();
    CO_REQUIRE(r.has_value(), r.error().message());
    // A report the gateway does not answer in time is retried MaxReportFailures times, then
    // dropped.
    gw_.control.SetReplyDelay(1s);
    // The flow is there to make the pool dial a Bonding session that then has to be reported.
    // Whether the flow itself connects does not matter, so its result is ignored.
    const rule::Metadata md = Ipv4Flow(rule::IPProto::kTcp, {203, 0, 113, 3}, 9);
    (void)co_await inst->Handler().Dial(common::async::CancelToken(), md);
    EXPECT_TRUE(co_await Eventually([&] { return inst->DroppedReports() == 1; }));
    EXPECT_EQ(inst->ReportedSessions(), 0u);
    gw_.control.SetReplyDelay(0s);
    // Replies are quick again and ReportPause is 5ms, so a session still in the queue would be
    // reported well within 100ms.
    co_await SleepFor(100ms);
    EXPECT_EQ(inst->ReportedSessions(), 0u) << "a session was re-queued for ever";
    co_await inst->Stop();
    gw_.control.Shutdown();
  });
}

// A dial can outlast Stop. The session it then brings must be closed and kept out of the reports,
// and the waiting flow must get an error instead of a stream.
TEST_F(InstanceTest, ASessionDialledAcrossStopIsClosedAndNeverReported) {
  rules_.AddRules(std::vector{BondingRule("203.0.113.4")});
  auto inst = *Make(BaseConfig());
  Run([&]() -> asio::awaitable<void> {
    auto r = co_await inst->Start();
    CO_REQUIRE(r.has_value(), r.error().message());
    // The timer does not expire by itself; cancelling it is what releases the dial. It is set
    // after Start, because the control channel's own dial would otherwise be held as well.
    dialer_->gate = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
    std::optional<Result<std::unique_ptr<common::conn::StreamConn>>> flow;
    const rule::Metadata md = Ipv4Flow(rule::IPProto::kTcp, {203, 0, 113, 4}, 9);
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { flow = co_await inst->Handler().Dial(common::async::CancelToken(), md); },
        asio::detached);
    // The first dial belongs to Start. The second is counted before it reaches the gate, so a
    // count of 2 means that the Bonding dial is now held there.
    CO_REQUIRE(co_await Eventually([&] { return dialer_->dials == 2; }), "the Bonding dial did not start");
    // Stop does not wait for the dial in flight; Dump and ShowConfig answered meanwhile too.
    EXPECT_NE((co_await inst->ShowConfig()).find("\"ready\""), std::string::npos);
    co_await inst->Stop();
    // Released after Stop has returned: the fake dialer still creates its session, which so
    // arrives at a pool that has already stopped.
    dialer_->gate->cancel();
    CO_REQUIRE(co_await Eventually([&] { return flow.has_value(); }), "the flow did not end");
    CO_REQUIRE(!flow->has_value(), "");
    EXPECT_EQ(flow->error().message(), "session pool stopped");
    // The newest entry is the session made by the released dial.
    EXPECT_FALSE(dialer_->sessions.back()->Active()) << "the late session stayed open";
    co_await SleepFor(20ms);
    EXPECT_EQ(inst->ReportedSessions(), 0u);
  });
}

// The sender gets topic, endpoint and line as three separate arguments, joined here with `|` so
// that one comparison checks all of them. Neither instance is started: sending a line does not
// need a control channel.
TEST_F(InstanceTest, MonitoringLinesGoToTheSenderWithDefaultTopicAndEndpoint) {
  struct Sent {
    std::mutex mu;
    std::vector<std::string> calls;
  };
  // Shared with the lambda stored in the configuration, so the record lives as long as something
  // may still call the sender.
  auto sent = std::make_shared<Sent>();
  Config cfg = BaseConfig();
  cfg.ReportTelvane = [sent](const std::string& topic, const std::string& endpoint, const std::string& line) {
    std::lock_guard lock(sent->mu);
    sent->calls.push_back(topic + "|" + endpoint + "|" + line);
    return Result<void>{};
  };
  auto inst = *Make(cfg);
  auto silent = *Make(BaseConfig());  // no sender: nothing happens
  Run([&]() -> asio::awaitable<void> {
    inst->SendTelvaneMsg("TCP-ACC dial error: refused");
    silent->SendTelvaneMsg("dropped");
    EXPECT_TRUE(co_await Eventually([&] {
      std::lock_guard lock(sent->mu);
      return !sent->calls.empty();
    }));
    // The condition above released its own lock when it returned; std::mutex is not recursive, so
    // taking it here while that one was held would block for ever. There is no co_await while this
    // lock is held.
    std::lock_guard lock(sent->mu);
    EXPECT_EQ(sent->calls, std::vector<std::string>{"||TCP-ACC dial error: refused"});
  });
}

// With second-tier acceleration on, names and addresses of sniffed DNS replies teach the lists
// once the start has authenticated: addresses of whitelisted names are relayed, every other
// address goes direct (also one learnt for a whitelisted and later for a blacklisted name).
TEST_F(InstanceTest, SniffedDnsRepliesTeachTheSecondTierLists) {
  using Bytes = std::vector<uint8_t>;
  Config cfg = BaseConfig();
  cfg.Proxy.T2.T2Acc = true;
  cfg.Proxy.T2.T2AccDomainWhitelist = {"good.test"};
  cfg.Proxy.T2.T2AccDomainSuffixWhitelist = {"cdn.test"};
  cfg.Proxy.T2.T2AccDomainBlacklist = {"bad.test", "ads.cdn.test"};
  struct Case {
    const char* name;
    std::string domain;
    std::vector<Bytes> ips;
    std::vector<std::pair<Bytes, bool>> direct;  // address -> goes direct afterwards
  };
  // `a1` is the address to follow through the cases: relayed once good.test has taught it, direct
  // after bad.test has named it too, and still direct when good.test names it again. `v6` is
  // taught with it but not by bad.test, so it stays relayed.
  const Bytes a1 = {198, 51, 100, 1}, a2 = {198, 51, 100, 2}, a3 = {198, 51, 100, 3}, a4 = {198, 51, 100, 4},
              a5 = {198, 51, 100, 5}, a6 = {198, 51, 100, 6};
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05};
  // Applied in order: each case sees what the earlier ones taught.
  const Case cases[] = {
      {"a whitelisted name: its IPv4 and IPv6 addresses are relayed", "good.test", {a1, v6},
       {{a1, false}, {v6, false}, {a2, true}}},
      {"a whitelisted suffix", "www.cdn.test", {a2}, {{a2, false}}},
      {"a name on neither list teaches nothing", "other.test", {a3}, {{a3, true}}},
      {"a blacklisted name under a whitelisted suffix goes direct", "ads.cdn.test", {a4}, {{a4, true}}},
      {"the same address later for a blacklisted name goes direct", "bad.test", {a1}, {{a1, true}, {v6, false}}},
      {"a .t2acc name enters both lists", "x.t2acc", {a5}, {{a5, true}}},
      {"a later whitelisted name does not undo the blacklist", "good.test", {a1}, {{a1, true}}},
      {"an unlisted address stays direct", "good.test", {}, {{a6, true}}},
  };
  auto inst = *Make(cfg);
  Run([&]() -> asio::awaitable<void> {
    // Nothing is learnt before the start: the queue is not read and every address goes direct.
    EXPECT_TRUE(inst->T2()->Match(a1));
    auto r = co_await inst->Start();
    CO_REQUIRE(r.has_value(), r.error().message());
    EXPECT_TRUE(proxy::DNSSniffEnabled()) << "a start with T2Acc turns DNS sniffing on";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      proxy::DnsSniffData rec{c.domain, c.ips};
      // The queue is reached through a function of the proxy namespace and not through the
      // instance, just as the sniffer would fill it.
      CO_REQUIRE(proxy::DnsSniffDataChan().TryOffer(rec) == common::async::OfferResult::kOk, "queue full");
      // One thread runs the test and the instance: the consumer learns a record in the same
      // step that takes it from the queue.
      CO_REQUIRE(co_await Eventually([&] { return proxy::DnsSniffDataChan().Size() == 0; }), "record not taken");
      for (const auto& [addr, direct] : c.direct) {
        SCOPED_TRACE(ipcidr::IPString(addr));
        EXPECT_EQ(inst->T2()->Match(addr), direct);
      }
    }
    co_await inst->Stop();
    // After Stop nobody reads the queue: a record stays there.
    proxy::DnsSniffData late{"good.test", {a3}};
    // The offer still succeeds after Stop; what has changed is that the consumer is gone. The size
    // stays 1 and `a3`, though offered for a whitelisted name, remains direct.
    EXPECT_EQ(proxy::DnsSniffDataChan().TryOffer(late), common::async::OfferResult::kOk);
    co_await SleepFor(20ms);
    EXPECT_EQ(proxy::DnsSniffDataChan().Size(), 1u);
    EXPECT_TRUE(inst->T2()->Match(a3));
  });
  // The sniffing switch and the queue do not belong to the instance and would outlive this test
  // with a record still queued. The next test expects sniffing to be off.
  proxy::ResetDNSSniffForTest();
}

TEST_F(InstanceTest, WithoutSecondTierAccelerationNothingIsSniffed) {
  auto inst = *Make(BaseConfig());
  Run([&]() -> asio::awaitable<void> {
    auto r = co_await inst->Start();
    CO_REQUIRE(r.has_value(), r.error().message());
    EXPECT_FALSE(proxy::DNSSniffEnabled());
    co_await inst->Stop();
  });
}

// `ready` is written even when it is false, while empty texts and an empty interface list are left
// out together with their keys. The comparison is exact, so a change of key order, of the tabs or
// of the missing final newline fails here.
TEST(StatusJsonTest, WritesKeysInOrderWithTabsAndLeavesOutEmptyOnes) {
  struct Case {
    const char* name;
    Status status;
    std::string json;
  };
  const Case cases[] = {
      {"stopped, empty pool", Status{.Gateway = "192.0.2.80:443", .GatewayList = "192.0.2.80:443", .CID = "0"},
       "{\n\t\"ready\": false,\n\t\"Gateway\": \"192.0.2.80:443\",\n\t\"GatewayList\": \"192.0.2.80:443\",\n\t\"CID\": "
       "\"0\"\n}"},
      {"running with interfaces",
       Status{.Ready = true,
              .Gateway = "192.0.2.80:443",
              .GatewayList = "192.0.2.80:443,192.0.2.81:443",
              .Interfaces = {"eth0:0", "wlan0:2"},
              .CongestionAlgo = "olia",
              .CID = "1a2b"},
       "{\n\t\"ready\": true,\n\t\"Gateway\": \"192.0.2.80:443\",\n\t\"GatewayList\": "
       "\"192.0.2.80:443,192.0.2.81:443\",\n\t\"Interfaces\": [\n\t\t\"eth0:0\",\n\t\t\"wlan0:2\"\n\t],\n\t"
       "\"CongestionAlgo\": \"olia\",\n\t\"CID\": \"1a2b\"\n}"},
      {"only ready", Status{}, "{\n\t\"ready\": false\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusJson(c.status), c.json);
  }
}

// Shows where each status value comes from without a session: Gateway is the first address of the
// list, GatewayList joins all with commas, and CID is \"0\". Each aggregated interface is printed
// as its name, a colon and its number, so `wlan0` with 3 becomes `wlan0:3`.
TEST_F(InstanceTest, ShowConfigOfAStoppedInstance) {
  Config cfg = BaseConfig();
  rodudo::Config quic;
  quic.AggregatedIfaces = {{"eth0", {0}}, {"wlan0", {3}}};
  quic.CongestionControl = "cubic";
  cfg.Transport.QuicConfig = quic;
  auto inst = *Make(cfg);
  Run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await inst->ShowConfig(),
              "{\n\t\"ready\": false,\n\t\"Gateway\": \"192.0.2.80:443\",\n\t\"GatewayList\": "
              "\"192.0.2.80:443,192.0.2.81:443\",\n\t\"Interfaces\": [\n\t\t\"eth0:0\",\n\t\t\"wlan0:3\"\n\t],\n\t"
              "\"CongestionAlgo\": \"cubic\",\n\t\"CID\": \"0\"\n}");
    EXPECT_EQ(co_await inst->Dump("CID", ""), "");
    EXPECT_EQ(co_await inst->DumpRules(), "");
    co_await inst->Stop();  // not running: nothing to do
  });
}

// "ready" is true only while the instance runs and its newest session has several enabled paths.
TEST_F(InstanceTest, ReadyNeedsSeveralEnabledPathsOnTheNewestSession) {
  auto inst = *Make(BaseConfig());
  Run([&]() -> asio::awaitable<void> {
    auto r = co_await inst->Start();
    CO_REQUIRE(r.has_value(), r.error().message());
    CO_REQUIRE(!dialer_->sessions.empty(), "no session");
    // The newest session decides; here it is the one Start dialled. The dialer state holds a
    // shared_ptr to it, so the reference stays valid after Stop.
    auto& session = *dialer_->sessions.back();
    struct Case {
      const char* name;
      int paths;
      bool ready;
    };
    const Case cases[] = {{"one path", 1, false}, {"two paths", 2, true}, {"three paths", 3, true},
                          {"none", 0, false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // ShowConfig asks the session anew on each call, so the answer changes with this field and
      // no redial is needed. One path gives false, two give true.
      session.enabled_paths = c.paths;
      const std::string shown = co_await inst->ShowConfig();
      EXPECT_NE(shown.find(c.ready ? "\"ready\": true" : "\"ready\": false"), std::string::npos) << shown;
    }
    co_await inst->Stop();
    EXPECT_NE((co_await inst->ShowConfig()).find("\"ready\": false"), std::string::npos) << "ready after Stop";
  });
}

// Sets every credential the configuration has, starts with debug logging into a file and searches
// both the status output and the log for each value. It covers the whole run, from New to Stop,
// since each step may write settings or messages.
TEST_F(InstanceTest, AStartWithEverySecretSetLeavesNoneInTheLog) {
  // The process id in the name keeps test processes that run at the same time from sharing a log
  // file.
  const auto dir = std::filesystem::temp_directory_path() / ("instance_log_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  common::log::Options o;
  o.file_path = (dir / "client.log").string();
  o.level = common::log::Level::kDebug;
  // The log has to be open before Make, because the instance writes its configuration there and
  // the checks below look for that line.
  ASSERT_TRUE(common::log::Init(o).has_value());

  Config cfg = BaseConfig();
  cfg.Proxy.AuthCode = "authcode-secret";
  // This code also makes Start send the business report, so that exchange is part of what the log
  // is searched for.
  cfg.Proxy.QOLTAuthCode = "qolt-secret";
  cfg.Proxy.RimgateToken = "rimgate-secret";
  cfg.Proxy.EncryptSign = "sign-secret";
  cfg.Riruze = {"key-id-secret", "cipher-secret", "signature-secret"};
  auto inst = Make(cfg);
  ASSERT_TRUE(inst.has_value()) << inst.error().message();
  Run([&]() -> asio::awaitable<void> {
    auto r = co_await (*inst)->Start();
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // Waiting for a heartbeat makes sure that the control channel has been in use before the log
    // is read.
    EXPECT_TRUE(co_await Eventually([&] { return (*inst)->Heartbeats() >= 1; }));
    const auto shown = co_await (*inst)->ShowConfig() + co_await (*inst)->GetConfig();
    for (const char* s : {"tok-secret-1", "authcode-secret", "qolt-secret", "rimgate-secret", "sign-secret",
                          "key-id-secret", "cipher-secret", "signature-secret"}) {
      EXPECT_EQ(shown.find(s), std::string::npos) << s;
    }
    co_await (*inst)->Stop();
  });
  // Buffered lines must reach the file before it is opened; otherwise the search would run over an
  // incomplete log.
  common::log::Flush();
  std::ifstream in(o.file_path);
  std::stringstream text;
  text << in.rdbuf();
  (void)common::log::Init(common::log::Options{});
  std::filesystem::remove_all(dir);
  const std::string log = text.str();
  // These two checks give the search below its meaning: the configuration line was written and
  // shows the token masked. Without them an empty log would pass as well.
  EXPECT_NE(log.find("instance config: "), std::string::npos);
  EXPECT_NE(log.find("Token:******"), std::string::npos);
  for (const char* s : {"tok-secret-1", "authcode-secret", "qolt-secret", "rimgate-secret", "sign-secret",
                        "key-id-secret", "cipher-secret", "signature-secret"}) {
    EXPECT_EQ(log.find(s), std::string::npos) << s << " is in the log";
  }
}

}  // namespace
}  // namespace mpcore::multipath
