// The gateway over real sessions on loopback: control calls, refused targets, the session table
// and the command socket. Relaying to real targets needs other hosts and is tested in network
// namespaces (gateway/test/netns_test.cpp).
#include "gateway/gateway.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/testing/pki.h"
#include "common/typedvalue/rpc.h"
#include "gateway/stream_connection.h"
#include "mpcore/control/records.h"
#include "mpcore/proxy/packet_conn.h"
#include "mpcore/proxy/relay_conn.h"
#include "mpcore/proxy/settings.h"
#include "rodudo/session.h"
#include "rodudo/test/session_fixture.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using mpcore::proxy::ConnType;
using mpcore::proxy::Network;
using mpcore::proxy::OutboundConn;
using mpcore::proxy::Target;
namespace ctl = mpcore::control;

class GatewayTest : public rodudo::testing::TestPkiSuite {
 protected:
  void SetUp() override {
    Settings s;
    s.listen = {common::conn::Endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    s.chainDer = pki_->Chain();
    s.keyPem = pki_->leaf.key_pem;
    s.control.tokens = {"tok"};
    s.control.hosts = *ctl::ParseHosts("203.0.113.2 target.test\n");
    s.commandPort = 0;
    s.headerTimeout = 5s;
    s.udpIdle = 1s;  // shortened so a quiet UDP flow ends within the test
    auto g = Gateway::Start(ctx_.get_executor(), std::move(s));
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    gw_ = *g;
  }

  asio::awaitable<common::Result<rodudo::SessionPtr>> DialGateway() {
    auto dial = rodudo::Dial(ctx_.get_executor(), rodudo::testing::BoundUdp(ctx_), gw_->ListenAddr(), "gateway.test",
                             ClientTls(), nullptr);
    co_return co_await std::move(dial);
  }

  // A relay stream of `session` towards `to` (a control stream when `control`).
  static asio::awaitable<common::Result<std::unique_ptr<OutboundConn>>> OpenRelay(rodudo::SessionPtr session,
                                                                                   common::conn::Endpoint to,
                                                                                   bool control) {
    auto st = co_await session->OpenStreamSync();
    if (!st) co_return std::unexpected(st.error());
    auto conn = std::make_unique<StreamConnection>(*st, session->ConnectionID());
    co_return std::make_unique<OutboundConn>(std::move(conn), Target{Network::kTcp, to}, ConnType::kStream, control);
  }

  // Runs `body` on the session's strand (at most 60 s), then stops the gateway.
  template <typename F>
  void Run(F body) {
    bool done = false;
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          auto s = co_await DialGateway();
          EXPECT_TRUE(s.has_value()) << s.error().Text();
          if (s) {
            co_await asio::co_spawn((*s)->Executor(), body(*s), asio::use_awaitable);
            co_await (*s)->Close();
          }
          co_await gw_->Stop();
          done = true;
          ctx_.stop();
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    ctx_.run_for(60s);
    EXPECT_TRUE(done) << "the test did not finish";
  }

  // Waits until `pred` holds, polling on the current executor; false after `limit`.
  template <typename P>
  static asio::awaitable<bool> Eventually(P pred, std::chrono::milliseconds limit = 10s) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
      if (pred()) co_return true;
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return pred();
  }

  // One line to the command socket, then the end of the stream; the reply up to the close.
  asio::awaitable<std::string> Command(std::string line) {
    asio::ip::tcp::socket s(ctx_);
    asio::error_code ec;
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), gw_->CommandPort());
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await s.async_connect(ep, token);
    if (ec) co_return "connect: " + ec.message();
    const auto out = asio::buffer(line);
    co_await asio::async_write(s, out, token);
    s.shutdown(asio::socket_base::shutdown_send, ec);  // the end of the stream ends a line too
    std::string reply;
    auto in = asio::dynamic_buffer(reply);
    co_await asio::async_read(s, in, token);
    co_return reply;
  }

  asio::io_context ctx_;
  std::shared_ptr<Gateway> gw_;
};

// With -tls-variant the gateway also speaks version 101: a client that offers only 101 gets its
// session; without it the client finds no common version (20).
TEST_F(GatewayTest, TheTlsVariantIsOfferedOnlyWhenConfigured) {
  for (const bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "offered" : "not offered");
    Settings s;
    s.listen = {common::conn::Endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    s.chainDer = pki_->Chain();
    s.keyPem = pki_->leaf.key_pem;
    s.commandPort = std::nullopt;
    s.tlsVariant = offered;
    auto g = Gateway::Start(ctx_.get_executor(), std::move(s));
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    bool done = false;
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          rodudo::Config config;
          config.Versions = {rodudo::protocol::VersionTLS};
          auto dial = rodudo::Dial(ctx_.get_executor(), rodudo::testing::BoundUdp(ctx_), (*g)->ListenAddr(),
                                   "gateway.test", ClientTls(), &config);
          auto client = co_await std::move(dial);
          EXPECT_EQ(client.has_value(), offered);
          if (client) {
            EXPECT_EQ((*client)->Version(), rodudo::protocol::VersionTLS);
            co_await (*client)->Close();
          } else if (!offered) {
            EXPECT_EQ(rodudo::qerr::ToQuicError(client.error()).Code(), rodudo::qerr::InvalidVersion);
          }
          co_await (*g)->Stop();
          done = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    while (!done && ctx_.run_one_for(std::chrono::seconds(30)) > 0) {
    }
    EXPECT_TRUE(done);
    ctx_.restart();
  }
}

TEST_F(GatewayTest, ControlCallsReachTheServiceOverASession) {
  Run([&](rodudo::SessionPtr s) -> asio::awaitable<void> {
    const common::conn::Endpoint none(asio::ip::make_address("0.0.0.0"), 0);
    auto relay = co_await OpenRelay(s, none, true);
    EXPECT_TRUE(relay.has_value());
    if (!relay) co_return;
    common::typedvalue::RpcClient rpc(s->Executor(), std::move(*relay));
    const auto deadline = [] { return common::MonoTime::now() + std::chrono::seconds(10); };

    struct AuthCase {
      const char* switchLine;  // a command before the call, or null
      std::string token;
      std::string wantError;  // empty: success
    };
    const AuthCase cases[] = {
        {nullptr, "tok", ""},
        {nullptr, "unknown", "auth failed"},
        {"setAuthFailure gateway max", "tok", "gateway max"},
        {"setAuthFailure auth failed", "tok", "auth failed"},
        {"setAuthFailure none", "tok", ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.token + (c.switchLine ? std::string(" after ") + c.switchLine : ""));
      if (c.switchLine) {
        EXPECT_EQ(gw_->HandleCommand(c.switchLine), "OK\n");
      }
      ctl::AuthArgs a;
      a.token = c.token;
      const auto args = a.ToValue();
      auto r = co_await rpc.Call(ctl::kAuth, ctl::AuthArgs::Type(), args, ctl::AuthReply::Type(), deadline());
      if (c.wantError.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().Text();
        if (r) {
          EXPECT_EQ(ctl::AuthReply::From(*r).ability, ctl::kAbilityAuthCode);
        }
      } else {
        EXPECT_FALSE(r.has_value());
        if (!r) {
          EXPECT_NE(r.error().Text().find(c.wantError), std::string::npos) << r.error().Text();
        }
      }
    }

    ctl::LookupArgs l;
    l.host = "target.test";
    const auto lv = l.ToValue();
    auto found = co_await rpc.Call(ctl::kLookupIP, ctl::LookupArgs::Type(), lv, ctl::LookupReply::Type(), deadline());
    EXPECT_TRUE(found.has_value());
    if (found) {
      EXPECT_EQ(ctl::LookupReply::From(*found).ips, (std::vector<std::vector<uint8_t>>{{203, 0, 113, 2}}));
    }

    // A session report binds the device's settings; later streams of the session use them.
    ctl::ReportSessionArgs rep;
    rep.sessionId = s->ConnectionID();
    rep.token = "tok";
    rep.ppv2 = true;
    rep.realAddr = "192.0.2.7:40000";
    const auto rv = rep.ToValue();
    auto reported = co_await rpc.Call(ctl::kReportNewSession, ctl::ReportSessionArgs::Type(), rv, nullptr, deadline());
    EXPECT_TRUE(reported.has_value());
    auto b = gw_->control().Binding(s->ConnectionID());
    EXPECT_TRUE(b.has_value());
    if (b) {
      EXPECT_TRUE(b->ppv2);
      EXPECT_EQ(b->realAddr.ToString(), "192.0.2.7:40000");
    }
  });
}

TEST_F(GatewayTest, RefusedTargetsCloseTheStream) {
  Run([&](rodudo::SessionPtr s) -> asio::awaitable<void> {
    const uint64_t cid = s->ConnectionID();
    // A private address is refused while the header is read: no record. The gateway itself is
    // refused even with block-private off: a record with Status 2 and equal times.
    struct Case {
      const char* address;
      bool blockPrivate;
      size_t recordsAfter;
    };
    const Case cases[] = {{"10.0.0.1", true, 0}, {"127.0.0.1", false, 1}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.address);
      mpcore::proxy::SetBlockPrivate(c.blockPrivate);
      const common::conn::Endpoint to(asio::ip::make_address(c.address), 80);
      auto relay = co_await OpenRelay(s, to, false);
      EXPECT_TRUE(relay.has_value());
      if (!relay) co_return;
      const std::vector<uint8_t> hello = {'h', 'i'};
      auto w = co_await (*relay)->Write(hello);
      EXPECT_TRUE(w.ok());
      (*relay)->SetReadDeadline(common::MonoTime::now() + std::chrono::seconds(10));
      std::vector<uint8_t> buf(64);
      auto r = co_await (*relay)->Read(buf);
      EXPECT_FALSE(r.has_value()) << "the stream carried bytes";
      if (!r) {
        EXPECT_FALSE(common::conn::IsTimeout(r.error())) << r.error().Text();
      }
      EXPECT_EQ(gw_->tables().ConnTracks(cid).size(), c.recordsAfter);
      (*relay)->Close();
    }
    mpcore::proxy::SetBlockPrivate(true);
    auto tracks = gw_->tables().ConnTracks(cid);
    EXPECT_EQ(tracks.size(), 1u);
    if (!tracks.empty()) {
      const auto f = tracks[0]->Snapshot();
      EXPECT_EQ(f.status, mpcore::device::TrackStatus::kUnreachable);
      EXPECT_EQ(f.createTime, f.closeTime);
      EXPECT_EQ(f.dst.ToString(), "127.0.0.1:80");
      EXPECT_EQ(f.proto, "tcp");
    }
  });
}

// A UDP flow whose datagrams all go to the gateway itself relays nothing (block-private off, so
// only the self guard stands in the way); after the shortened idle time it ends and its record
// is closed.
TEST_F(GatewayTest, QuietUdpFlowEndsAfterItsIdleTimeAndClosesItsRecord) {
  Run([&](rodudo::SessionPtr s) -> asio::awaitable<void> {
    mpcore::proxy::SetBlockPrivate(false);
    const common::conn::Endpoint self(asio::ip::make_address("127.0.0.1"), 9);
    auto st = co_await s->OpenStreamSync();
    EXPECT_TRUE(st.has_value());
    if (!st) co_return;
    auto out = std::make_unique<OutboundConn>(std::make_unique<StreamConnection>(*st, s->ConnectionID()),
                                              Target{Network::kUdp, self}, ConnType::kStream);
    mpcore::proxy::PacketConn pc(ConnType::kStream, std::move(out), self);
    const std::vector<uint8_t> ping = {'p'};
    auto w = co_await pc.WriteTo(ping, self);
    EXPECT_TRUE(w.has_value());
    // The gateway ends the flow: the read fails before its own deadline.
    pc.SetReadDeadline(common::MonoTime::now() + 30s);
    std::vector<uint8_t> buf(64);
    auto r = co_await pc.ReadFrom(buf);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_FALSE(common::conn::IsTimeout(r.error())) << r.error().Text();
    }
    pc.Close();
    const uint64_t cid = s->ConnectionID();
    auto closed = [&] {
      auto t = gw_->tables().ConnTracks(cid);
      return t.size() == 1 && t[0]->Snapshot().status == mpcore::device::TrackStatus::kClosed;
    };
    const bool ended = co_await Eventually(closed);
    EXPECT_TRUE(ended);
    auto t = gw_->tables().ConnTracks(cid);
    if (!t.empty()) {
      const auto f = t[0]->Snapshot();
      EXPECT_EQ(f.proto, "udp");
      EXPECT_EQ(f.dst, self);
      EXPECT_EQ(f.totalTxBytes, 0u) << "nothing came back";
    }
    mpcore::proxy::SetBlockPrivate(true);
  });
}

TEST_F(GatewayTest, CommandSocketListsAndClosesSessions) {
  Run([&](rodudo::SessionPtr s) -> asio::awaitable<void> {
    const std::string hex = fmt::format("{:x}", s->ConnectionID());
    auto one = [&] { return gw_->tables().SessionCount() == 1; };
    const bool listed = co_await Eventually(one);
    EXPECT_TRUE(listed);
    // The path table holds the session's own counts: the packets it received and its loop took,
    // the loop's passes, path 0's measured round trip.
    const std::string table = co_await Command("dumpPathStats " + hex);
    const std::string line = rodudo::testing::LineWith(table, "CID " + hex + " Scheduler:");
    EXPECT_GT(rodudo::testing::NumberAfter(line, "Receive(total:"), 0) << table;
    EXPECT_GT(rodudo::testing::NumberAfter(line, " rcv:"), 0) << table;
    EXPECT_GT(rodudo::testing::NumberAfter(line, "RunLoops:"), 0) << table;
    const std::string path0 = rodudo::testing::LineWith(table, "CID " + hex + " PathID 0 ");
    EXPECT_NE(rodudo::testing::WordAfter(path0, " SmoothedRTT:"), "0s") << table;
    // Each line with its expected reply; "*" accepts any reply containing the rest.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"dumpCIDs\n", hex + "\n"},
        // No line feed: the text up to the end is the line.
        {"dumpPathStats " + hex, "*CID " + hex + " PathID 0 "},
        {"dumpPathStats " + hex, "*CID " + hex + " Scheduler:"},
        {"dumpStreamStats\n", "*CID " + hex + " TotalStreams:"},
        {"dumpStreamStats\n", "*streams open"},
        {"nosuch\n", "receive unknown module: nosuch\n"},
        {"closeCID ffff\n", "session ffff not found\n"},
        {"closeCID " + hex + "\n", "OK\n"},
    };
    for (const auto& [line, want] : steps) {
      const std::string got = co_await Command(line);
      if (!want.empty() && want[0] == '*') {
        EXPECT_NE(got.find(want.substr(1)), std::string::npos) << line << " -> " << got;
      } else {
        EXPECT_EQ(got, want) << line;
      }
    }
    co_await s->WaitClosed();
    EXPECT_TRUE(s->Ended());
    auto none = [&] { return gw_->tables().SessionCount() == 0; };
    const bool dropped = co_await Eventually(none);
    EXPECT_TRUE(dropped);
    const std::string dump = "dumpCIDs\n";
    const std::string after = co_await Command(dump);
    EXPECT_EQ(after, "");
  });
}

TEST_F(GatewayTest, SwitchCommandsCheckTheirArgument) {
  struct Case {
    std::string line, reply;
  };
  const std::vector<Case> cases = {
      {"setAuthFailure gateway max", "OK\n"},
      {"setAuthFailure maybe", "setAuthFailure wants none, auth failed or gateway max, not \"maybe\"\n"},
      {"setHeartbeatSilent on", "OK\n"},
      {"setHeartbeatSilent", "setHeartbeatSilent wants on or off, not \"\"\n"},
      {"setBizInfoRefused off", "OK\n"},
      {"setReplyDelay 6s", "OK\n"},
      {"setReplyDelay soon", "setReplyDelay wants a duration, not \"soon\"\n"},
      {"closeCID", "closeCID need CID"},
      {"", "receive unknown module: \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(gw_->HandleCommand(c.line), c.reply) << c.line;
  gw_->control().Shutdown();
}

// Every session's upload arrives on a listening socket: a burst that reaches it while the reader
// is busy elsewhere must wait in the kernel, not be dropped (each drop stalls the device's stream
// for its loss delay). The system's default buffer keeps about a hundred full-size datagrams.
TEST(GatewayListenSocketTest, BurstWhileTheReaderIsLateIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "the forced buffer size needs CAP_NET_ADMIN";
  asio::io_context ctx;
  const common::conn::Endpoint any_port(asio::ip::make_address("127.0.0.1"), 0);
  auto s = OpenListenSocket(ctx.get_executor(), any_port);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    int bytes = 0;
    socklen_t len = sizeof bytes;
    ASSERT_EQ(::getsockopt((*s)->native_handle(), SOL_SOCKET, option, &bytes, &len), 0);
    EXPECT_GE(bytes, kListenBufferBytes) << (option == SO_RCVBUF ? "receive" : "send");
  }

  constexpr int kBurst = 2000;  // 2.7 MB of payload, about 4.5 MB of kernel memory
  asio::ip::udp::socket sender(ctx, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::vector<uint8_t> datagram(1350, 0x5a);
  const auto to = (*s)->local_endpoint();
  for (int i = 0; i < kBurst; ++i) sender.send_to(asio::buffer(datagram), to);

  (*s)->non_blocking(true);
  std::vector<uint8_t> in(2048);
  int received = 0;
  for (;;) {
    asio::error_code ec;
    asio::ip::udp::endpoint from;
    (*s)->receive_from(asio::buffer(in), from, 0, ec);
    if (ec) break;
    ++received;
  }
  EXPECT_EQ(received, kBurst);
}

}  // namespace
}  // namespace gateway
