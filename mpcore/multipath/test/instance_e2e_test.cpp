// The client instance against a real gateway on 127.0.0.1: a rodudo listener with the test CA,
// whose sessions' streams are served by the relay server with the control service as control
// hook. A TCP flow goes through a multipath session to a local echo server and comes back
// intact; the control channel authenticates and heartbeats; a Bonding session is reported; a
// gateway whose certificate comes from another CA is refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <random>

#include "common/testing/co_require.h"
#include "common/testing/data.h"
#include "common/testing/pki.h"
#include "mpcore/control/service.h"
#include "mpcore/multipath/instance.h"
#include "mpcore/plugin/direct/direct.h"
#include "mpcore/proxy/relay_conn.h"
#include "mpcore/proxy/relay_server.h"
#include "mpcore/multipath/test/loopback_gateway.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/listener.h"

namespace mpcore::multipath {
namespace {

using namespace std::chrono_literals;
using common::Result;
using common::testing::Digest;
using common::testing::Sha256;

asio::awaitable<void> SleepFor(common::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

template <typename F>
asio::awaitable<bool> Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) co_return true;
    co_await SleepFor(10ms);
  }
  co_return cond();
}

class InstanceEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    common::testing::TestPkiOptions o;
    o.dns_names = {"gateway.test"};
    pki_ = new common::testing::TestPki(*common::testing::MakeTestPki(o));
    other_ = new common::testing::TestPki(*common::testing::MakeTestPki(o));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete other_;
  }

  Config ClientConfig(const common::testing::TestPki& trusted) {
    Config c;
    c.Mode = 0;
    c.PaaS.Token = "device-token";
    c.Transport.SessionNum = 1;
    c.Transport.MultipathServer = {gateway_.Address()};
    c.Transport.MaxRetryTimes = 2;
    c.Transport.Tls.RootCerts = {trusted.root.der};
    c.Transport.Tls.ServerName = "gateway.test";
    c.Timers.HeartbeatPeriod = 50ms;
    c.Timers.RetryPauseMin = 10ms;
    return c;
  }

  template <typename F>
  void Run(F body) {
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await body();
          co_await gateway_.Close();
          done = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (!done && std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_for(20ms);
    }
    io_.restart();
    io_.run_for(50ms);
    EXPECT_TRUE(done) << "the test did not finish";
  }

  // What a reader beside the test got from a connection, and whether it read to the end.
  struct ReadAll {
    std::vector<uint8_t> got;
    bool done = false;
  };
  // Reads `conn` to its end into `out` beside the test; both must outlive the reading.
  void ReadToEnd(common::conn::StreamConn& conn, ReadAll& out) {
    asio::co_spawn(
        io_,
        [&conn, &out]() -> asio::awaitable<void> {
          std::vector<uint8_t> buf(8192);
          for (;;) {
            auto n = co_await conn.Read(buf);
            if (!n) break;
            out.got.insert(out.got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
          }
          out.done = true;
        },
        asio::detached);
  }

  static common::testing::TestPki* pki_;
  static common::testing::TestPki* other_;
  asio::io_context io_;
  std::vector<rodudo::SessionPtr> held_;
  testing::LoopbackGateway gateway_{io_, *pki_, held_};
  rule::RuleTables rules_;
};
common::testing::TestPki* InstanceEndToEndTest::pki_ = nullptr;
common::testing::TestPki* InstanceEndToEndTest::other_ = nullptr;

rule::Metadata TcpTo(std::vector<uint8_t> ip, uint16_t port) {
  rule::Metadata md;
  md.Protocol = rule::IPProto::kTcp;
  md.DstType = rule::DstKind::kIPv4;
  md.DstIP = std::move(ip);
  md.DstPort = port;
  md.SrcIP = {10, 0, 0, 2};
  md.SrcPort = 40000;
  return md;
}

TEST_F(InstanceEndToEndTest, ATcpFlowIsRelayedIntactAndTheControlChannelHeartbeats) {
  testing::EchoServer echo(io_);
  rule::NativeRule bonding;
  bonding.Key.DstIPCIDR = "203.0.113.9";
  bonding.Action = rule::NativeRuleAction::kBonding;
  rules_.AddRules(std::vector{bonding});
  std::vector<std::string> errors;
  auto inst = Instance::New(io_.get_executor(), ClientConfig(*pki_),
                            [&](const common::Error& e) { errors.push_back(e.message()); }, rules_);
  ASSERT_TRUE(inst.has_value()) << inst.error().message();
  auto instance = *inst;
  Run([&]() -> asio::awaitable<void> {
    auto r = co_await instance->Start();
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) co_return;
    EXPECT_TRUE(co_await Eventually([&] { return instance->Heartbeats() >= 2; }));

    // 48 KiB of seeded bytes there and back.
    std::vector<uint8_t> data(48 * 1024);
    std::mt19937 rng(7);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const auto to_echo = TcpTo({203, 0, 113, 7}, echo.port());
    auto c = co_await instance->Handler().Dial(common::async::CancelToken(), to_echo);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (!c) co_return;
    ReadAll echoed;
    ReadToEnd(**c, echoed);
    auto w = co_await (*c)->Write(data);
    EXPECT_TRUE(w.ok()) << (w.error ? w.error->message() : "");
    (void)(*c)->CloseWrite();
    EXPECT_TRUE(co_await Eventually([&] { return echoed.done; }));
    EXPECT_EQ(echoed.got.size(), data.size());
    EXPECT_EQ(Sha256(echoed.got), Sha256(data)) << "relayed bytes differ";
    (*c)->Close();

    // A Bonding flow opens a second session, which the report task binds at the gateway.
    const auto to_bonding = TcpTo({203, 0, 113, 9}, echo.port());
    auto b = co_await instance->Handler().Dial(common::async::CancelToken(), to_bonding);
    EXPECT_TRUE(b.has_value()) << b.error().message();
    EXPECT_TRUE(co_await Eventually([&] { return instance->ReportedSessions() == 1; }));
    auto cid = co_await instance->GetConnectionID();
    EXPECT_TRUE(cid.has_value());
    if (cid) {
      EXPECT_TRUE(gateway_.control().Binding(*cid).has_value()) << "Bonding session not bound";
    }
    const auto cids = co_await instance->Dump("CID", "");
    EXPECT_NE(cids.find("Bonding"), std::string::npos) << cids;
    EXPECT_NE(cids.find("Global"), std::string::npos) << cids;
    EXPECT_EQ(gateway_.sessions(), 2);
    if (b) (*b)->Close();
    co_await instance->Stop();
    EXPECT_TRUE(errors.empty());
  });
}

// With per-path statistics on, a pooled stream counts its bytes on every path that carries them:
// a Redundant session over two local addresses sends each write on every path, and each call of
// GetPathStats gives the totals with those of the previous call. A datagram flow counts its
// messages the same way.
TEST_F(InstanceEndToEndTest, PooledStreamsAndFlowsCountTheirBytesPerPath) {
  testing::EchoServer echo(io_);
  rodudo::Config base;
  base.EnableStreamDatagramFlowPathStats = true;
  GatewayTls tls;
  tls.RootCerts = {pki_->root.der};
  tls.ServerName = "gateway.test";
  RodudoDialer dialer(io_.get_executor(), base, tls);
  auto made = SessionPool::New(io_.get_executor(), {.SessionNum = 1, .MultipathServer = {gateway_.Address()}}, dialer,
                               rules_);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  SessionPool& pool = **made;
  const auto sum = [](const transport::PathStats& stats, uint64_t transport::Stat::*field) {
    uint64_t n = 0;
    for (const auto& [path, s] : stats) n += s.*field;
    return n;
  };
  const common::conn::Endpoint gateway(asio::ip::make_address("127.0.0.1"), gateway_.Port());
  Run([&]() -> asio::awaitable<void> {
    // The first stream makes the session; the paths from both addresses come before the stream
    // that carries the traffic.
    auto first = co_await pool.Open(rule::SpeedMode::kRedundant, 0, false);
    CO_REQUIRE(first.has_value(), first.error().message());
    auto session = pool.Newest();
    session->SetLocalAddrs({asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.2")});
    int enabled = 0;
    for (int i = 0; i < 500 && enabled < 2; ++i) {
      co_await SleepFor(20ms);
      enabled = co_await session->EnabledPathCount();
    }
    CO_REQUIRE(enabled >= 2, "the paths of both addresses did not come up");
    auto second = co_await pool.Open(rule::SpeedMode::kRedundant, 0, false);
    CO_REQUIRE(second.has_value(), second.error().message());
    proxy::OutboundConn relayed(std::make_unique<PooledConnection>(std::move(*second), gateway),
                                proxy::Target{proxy::Network::kTcp,
                                              common::conn::Endpoint(asio::ip::make_address("203.0.113.7"), echo.port())},
                                proxy::ConnType::kStream);
    transport::Connection& stream = relayed.pooled();
    EXPECT_TRUE(stream.GetPathStats().empty()) << "nothing sent yet";

    transport::PathStats last;
    std::vector<uint8_t> buf(64 * 1024);
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::vector<uint8_t> data(64 * 1024, static_cast<uint8_t>(round));
      auto w = co_await relayed.Write(data);
      EXPECT_TRUE(w.ok()) << (w.error ? w.error->message() : "");
      size_t got = 0;
      while (got < data.size()) {
        auto n = co_await relayed.Read(buf);
        if (!n) break;
        got += *n;
      }
      EXPECT_EQ(got, data.size());
      const auto before = [&](uint64_t path) { return last.count(path) ? last.at(path) : transport::Stat{}; };
      transport::PathStats now = stream.GetPathStats();
      for (const auto& [path, s] : now) {
        SCOPED_TRACE("path " + std::to_string(path));
        // The previous call's totals come back as this call's starting point.
        EXPECT_EQ(s.LastTotalTxBytes, before(path).TotalTxBytes);
        EXPECT_EQ(s.LastTotalRxBytes, before(path).TotalRxBytes);
        EXPECT_GE(s.TotalTxBytes, s.LastTotalTxBytes);
        EXPECT_GT(s.CollectTime, 0);
      }
      // Both paths carried the write, one of them in full; the echo came back over them. (A copy
      // lost on one path is not sent there again once the other path's copy is acknowledged, so
      // the second path may carry less than all; the benchmark's redundancy row measures copies.)
      const auto carried = [&] {
        size_t some = 0, full = 0;
        for (const auto& [path, s] : now) {
          const uint64_t tx = s.TotalTxBytes - before(path).TotalTxBytes;
          some += tx > 0;
          full += tx >= data.size();
        }
        return some >= 2 && full >= 1;
      };
      for (int i = 0; i < 100 && !carried(); ++i) {
        co_await SleepFor(20ms);
        now = stream.GetPathStats();
      }
      EXPECT_TRUE(carried()) << [&] {
        std::string t;
        for (const auto& [path, s] : now) {
          t += " path " + std::to_string(path) + " sent " + std::to_string(s.TotalTxBytes - before(path).TotalTxBytes);
        }
        return t;
      }();
      uint64_t received = 0;
      for (const auto& [path, s] : now) received += s.TotalRxBytes - before(path).TotalRxBytes;
      EXPECT_GE(received, data.size());
      // Without traffic in between, the next call reports no change.
      const transport::PathStats idle = stream.GetPathStats();
      EXPECT_EQ(idle.size(), now.size());
      for (const auto& [path, s] : idle) {
        EXPECT_EQ(s.LastTotalTxBytes, s.TotalTxBytes);
        EXPECT_EQ(s.LastTotalRxBytes, s.TotalRxBytes);
      }
      last = idle;
    }
    relayed.Close();

    // A datagram flow of the same session counts what it sends per path.
    auto flow = co_await pool.Open(rule::SpeedMode::kRedundant, 1, false);
    CO_REQUIRE(flow.has_value(), flow.error().message());
    PooledConnection datagrams(std::move(*flow), gateway);
    const std::vector<uint8_t> msg(700, 0x5a);
    auto w = co_await datagrams.Write(msg);
    EXPECT_TRUE(w.ok());
    transport::PathStats sent;
    for (int i = 0; i < 200 && sum(sent, &transport::Stat::TotalTxBytes) < msg.size(); ++i) {
      co_await SleepFor(10ms);
      sent = datagrams.GetPathStats();
    }
    EXPECT_GE(sum(sent, &transport::Stat::TotalTxBytes), msg.size());
    datagrams.Close();
    pool.Stop();
  });
}

// With datagrams enabled, a relayed UDP flow travels over a datagram flow of the pooled session:
// the gateway accepts a flow (no stream) and the target's answers come back whole.
TEST_F(InstanceEndToEndTest, AUdpFlowIsRelayedOverADatagramFlow) {
  testing::UdpEchoServer echo(io_);
  Config cfg = ClientConfig(*pki_);
  cfg.Proxy.Udp.EnableDatagram = true;
  std::vector<std::string> errors;
  auto inst = Instance::New(io_.get_executor(), cfg, [&](const common::Error& e) { errors.push_back(e.message()); },
                            rules_);
  ASSERT_TRUE(inst.has_value()) << inst.error().message();
  auto instance = *inst;
  Run([&]() -> asio::awaitable<void> {
    auto r = co_await instance->Start();
    CO_REQUIRE(r.has_value(), r.error().message());
    rule::Metadata md = TcpTo({203, 0, 113, 7}, echo.port());
    md.Protocol = rule::IPProto::kUdp;
    auto pc = co_await instance->Handler().DialUDP(common::async::CancelToken(), md);
    CO_REQUIRE(pc.has_value(), pc.error().message());
    const common::conn::Endpoint target(asio::ip::make_address("203.0.113.7"), echo.port());
    std::vector<uint8_t> buf(4096);
    for (const size_t size : {size_t{1}, size_t{1200}, size_t{3000}}) {
      SCOPED_TRACE(size);
      std::vector<uint8_t> msg(size);
      for (size_t i = 0; i < size; ++i) msg[i] = static_cast<uint8_t>(i * 7 + size);
      // Datagrams may be lost: one without an answer goes again, at most 10 times.
      std::optional<std::vector<uint8_t>> answer;
      for (int attempt = 0; attempt < 10 && !answer; ++attempt) {
        auto w = co_await (*pc)->WriteTo(msg, target);
        EXPECT_TRUE(w.has_value()) << w.error().message();
        (*pc)->SetReadDeadline(common::MonoTime::now() + 1s);
        auto got = co_await (*pc)->ReadFrom(buf);
        if (!got) continue;
        EXPECT_EQ(got->from, target) << got->from.ToString();
        answer.emplace(buf.begin(), buf.begin() + static_cast<long>(got->bytes));
      }
      EXPECT_TRUE(answer.has_value());
      if (answer) {
        EXPECT_TRUE(*answer == msg);
      }
    }
    EXPECT_EQ(gateway_.flows(), 1) << "the UDP flow did not travel over a datagram flow";
    (*pc)->Close();
    co_await instance->Stop();
    EXPECT_TRUE(errors.empty());
  });
}

// Heartbeats go unanswered while the gateway's transport still answers: within the call bound
// the client releases the control stream and rebuilds the channel on the same session, and a
// Global flow in progress on that session goes on intact through it; answered again,
// heartbeats resume.
TEST_F(InstanceEndToEndTest, SilentHeartbeatsRebuildTheChannelOnTheSameSessionAndItsFlowsGoOn) {
  testing::EchoServer echo(io_);
  Config cfg = ClientConfig(*pki_);
  cfg.Timers.CallTimeout = 500ms;
  cfg.Timers.ReconnectPause = 50ms;
  auto inst = Instance::New(io_.get_executor(), cfg, nullptr, rules_);
  ASSERT_TRUE(inst.has_value()) << inst.error().message();
  auto instance = *inst;
  const std::vector<uint8_t> data = common::testing::RandomBytes(256 * 1024, 9);
  Run([&]() -> asio::awaitable<void> {
    auto r = co_await instance->Start();
    CO_REQUIRE(r.has_value(), r.error().message());
    CO_REQUIRE(co_await Eventually([&] { return instance->Heartbeats() >= 1; }), "no heartbeat");
    const auto to_echo = TcpTo({203, 0, 113, 7}, echo.port());
    auto c = co_await instance->Handler().Dial(common::async::CancelToken(), to_echo);
    CO_REQUIRE(c.has_value(), c.error().message());
    ReadAll echoed;
    ReadToEnd(**c, echoed);
    // A quarter before the silence, the rest in quarters while the channel is rebuilt.
    const size_t quarter = data.size() / 4;
    const std::span<const uint8_t> head(data.data(), quarter);
    auto w = co_await (*c)->Write(head);
    CO_REQUIRE(w.ok(), "");
    gateway_.control().SetHeartbeatSilent(true);
    for (size_t at = quarter; at < data.size(); at += quarter) {
      co_await SleepFor(300ms);
      const std::span<const uint8_t> next(data.data() + at, quarter);
      auto more = co_await (*c)->Write(next);
      CO_REQUIRE(more.ok(), more.error ? more.error->message() : "");
    }
    CO_REQUIRE(co_await Eventually([&] { return instance->Reconnects() >= 1; }), "no reconnection");
    gateway_.control().SetHeartbeatSilent(false);
    const auto beats = instance->Heartbeats();
    EXPECT_TRUE(co_await Eventually([&] { return instance->Heartbeats() > beats + 1; }));
    (void)(*c)->CloseWrite();
    EXPECT_TRUE(co_await Eventually([&] { return echoed.done; }));
    EXPECT_EQ(echoed.got.size(), data.size());
    EXPECT_EQ(Sha256(echoed.got), Sha256(data)) << "the flow was cut or corrupted";
    (*c)->Close();
    EXPECT_EQ(gateway_.sessions(), 1) << "the control stream's session was replaced";
    EXPECT_GE(gateway_.control_streams(), 2);
    EXPECT_TRUE(instance->IsRunning());
    co_await instance->Stop();
  });
}

TEST_F(InstanceEndToEndTest, AGatewayCertificateFromAnotherCaIsRefused) {
  auto inst = Instance::New(io_.get_executor(), ClientConfig(*other_), nullptr, rules_);
  ASSERT_TRUE(inst.has_value()) << inst.error().message();
  auto instance = *inst;
  Run([&]() -> asio::awaitable<void> {
    auto r = co_await instance->Start();
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(instance->StartAttempts(), 2u);
    EXPECT_EQ(gateway_.control_streams(), 0) << "a control stream reached the gateway";
    const auto md = TcpTo({203, 0, 113, 7}, 9);
    auto c = co_await instance->Handler().Dial(common::async::CancelToken(), md);
    EXPECT_FALSE(c.has_value());
    co_await instance->Stop();
  });
}

}  // namespace
}  // namespace mpcore::multipath
