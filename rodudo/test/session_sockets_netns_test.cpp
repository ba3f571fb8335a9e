// A client session dialled with the socket manager, in a network namespace of its own with a veth
// pair eth1/gw0: the gateway listens on gw0, and the only interface taking part is eth1.
// Paths follow eth1's address as the kernel reports it: none while it has no address, a path once
// one is added, closed (the gateway hears CLOSE_PATH and frees its end) when it is removed, and a
// new one on the next address. Path 0 carries the session throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <set>

#include "rodudo/internal/wire/path_frames.h"
#include "rodudo/session.h"
#include "rodudo/session_dial.h"
#include "rodudo/test/session_fixture.h"
#include "tools/netns_fixture/netns.h"

namespace rodudo {
namespace {

using testing::BoundUdp;
using testing::WaitFor;

std::optional<Session::PathSummary> PathOf(const SessionPtr& s, protocol::PathID id) {
  for (const auto& p : s->PathSummaries()) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

std::set<protocol::PathID> IDs(const SessionPtr& s) {
  const auto v = s->PathIDs();
  return {v.begin(), v.end()};
}

// Reads everything of the accepted stream and counts it.
asio::awaitable<void> Drain(SessionPtr server, std::shared_ptr<uint64_t> got) {
  auto a = co_await server->AcceptStream();
  if (!a) co_return;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await (*a)->Read(buf);
    if (!n || *n == 0) co_return;
    *got += *n;
  }
}

// Opens a stream of `c` whose bytes the server `sv` reads and counts into `*got`; null when it
// cannot (reported).
asio::awaitable<StreamPtr> OpenCountedStream(SessionPtr c, SessionPtr sv, std::shared_ptr<uint64_t> got) {
  asio::co_spawn(sv->Executor(), Drain(sv, got), asio::detached);
  co_await asio::post(c->Executor(), asio::use_awaitable);
  auto s = c->OpenStream();
  EXPECT_TRUE(s.has_value());
  co_return s ? *s : nullptr;
}

// The two ways to a socket manager: DialMultipath with its option, and DialMultiAddrs with
// CreatePaths.
enum class DialForm { kMultipathOption, kMultiAddrsCreatePaths };

class SessionSocketsNetns : public testing::SessionFixture {
 protected:
  void SetUp() override {
    auto ns = tools::netns::Namespace::Create("sesssock");
    ASSERT_TRUE(ns) << ns.error().message();
    ns_.emplace(std::move(*ns));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "eth1", "type", "veth", "peer", "name", "gw0"},
             {"addr", "add", "10.88.0.1/24", "dev", "gw0"},
             {"link", "set", "gw0", "up"},
             {"link", "set", "eth1", "up"},
         }) {
      auto r = ns_->Ip(args);
      ASSERT_TRUE(r) << r.error().message();
    }
  }

  std::optional<tools::netns::Namespace> ns_;
};

class SessionSocketsNetnsTest : public SessionSocketsNetns, public ::testing::WithParamInterface<DialForm> {};

TEST_P(SessionSocketsNetnsTest, PathsFollowTheAddressesOfTheInterface) {
  Config config;
  config.ClientVersion = "multipath-test";  // the gateway enables a path once PATHS reports it
  config.AggregatedIfaces["eth1"] = handshake::PathAttrs{.Priority = 20};
  auto ran = tools::netns::RunIn(*ns_, [&] {
    Listen({BoundUdp(ctx_, "10.88.0.1")});
    if (!listener_) return;
    RunTest([&]() -> asio::awaitable<void> {
      const Endpoint gateway = listener_->LocalAddr(0);
      common::Result<SessionPtr> client = common::Fail("not dialled");
      if (GetParam() == DialForm::kMultipathOption) {
        MultipathOptions mp;
        mp.socket_manager = true;
        mp.gateways = {gateway};
        auto dial = DialMultipath(ctx_.get_executor(), nullptr, gateway, "gateway.test", ClientTls(), &config, mp);
        client = co_await std::move(dial);
      } else {
        config.CreatePaths = true;
        auto dial = DialMultiAddrs(ctx_.get_executor(), {gateway.ToString()}, ClientTls(), &config);
        client = co_await std::move(dial);
      }
      EXPECT_TRUE(client.has_value()) << client.error().message();
      if (!client) co_return;
      auto accepted = co_await listener_->Accept();
      EXPECT_TRUE(accepted.has_value());
      if (!accepted) co_return;
      SessionPtr c = *client, sv = *accepted;

      // eth1 has no address yet: path 0 alone, on the manager's any socket.
      auto idle = WaitFor([] { return false; }, std::chrono::seconds(1));
      (void)co_await std::move(idle);
      EXPECT_EQ(IDs(c), (std::set<protocol::PathID>{0}));
      EXPECT_EQ(c->LocalAddr().address.to_string(), "0.0.0.0");

      // An address on eth1: a socket on it, and a path from it to the gateway, enabled, named
      // after eth1 and given its priority; the gateway learns both.
      EXPECT_TRUE(ns_->Ip({"addr", "add", "10.77.0.1/24", "dev", "eth1"}));
      auto up = WaitFor(
          [&] {
            const auto p = PathOf(c, 1);
            const auto g = PathOf(sv, 1);
            return p && p->enabled && p->state == 100 && g && g->peer_nic == "eth1";
          },
          std::chrono::seconds(20));
      EXPECT_TRUE(co_await std::move(up));
      if (const auto p = PathOf(c, 1)) {
        EXPECT_EQ(p->local.address.to_string(), "10.77.0.1");
        EXPECT_EQ(p->remote, gateway);
        EXPECT_EQ(p->priority, 20);
      }
      if (const auto g = PathOf(sv, 1)) {
        EXPECT_EQ(g->priority, 20);
      }

      // The path carries data.
      auto got = std::make_shared<uint64_t>(0);
      const StreamPtr s = co_await OpenCountedStream(c, sv, got);
      if (!s) co_return;
      const std::vector<uint8_t> chunk(256 * 1024, 0x5a);
      for (int i = 0; i < 8; ++i) {
        auto w = co_await s->Write(chunk);
        EXPECT_TRUE(w.ok());
      }
      auto arrived = WaitFor([&] { return *got == 8 * chunk.size(); }, std::chrono::seconds(20));
      EXPECT_TRUE(co_await std::move(arrived));
      EXPECT_GT(PathOf(c, 1).value_or(Session::PathSummary{}).sent_packets, 0u);

      // The address goes: the path closes at both ends (the gateway by CLOSE_PATH), path 0 stays.
      EXPECT_TRUE(ns_->Ip({"addr", "del", "10.77.0.1/24", "dev", "eth1"}));
      auto gone = WaitFor([&] { return !PathOf(c, 1) && !PathOf(sv, 1); }, std::chrono::seconds(20));
      EXPECT_TRUE(co_await std::move(gone));
      EXPECT_EQ(IDs(c), (std::set<protocol::PathID>{0}));
      EXPECT_FALSE(c->Ended());

      // A new address: a new socket and a path under the next ID.
      EXPECT_TRUE(ns_->Ip({"addr", "add", "10.77.0.2/24", "dev", "eth1"}));
      auto again = WaitFor(
          [&] {
            const auto p = PathOf(c, 3);
            return p && p->enabled && p->state == 100 && p->local.address.to_string() == "10.77.0.2";
          },
          std::chrono::seconds(20));
      EXPECT_TRUE(co_await std::move(again));
      EXPECT_EQ(IDs(c), (std::set<protocol::PathID>{0, 3}));

      co_await c->Close();
      EXPECT_TRUE(c->Ended());
    });
  });
  ASSERT_TRUE(ran) << ran.error().message();
}

// The parallel dial with CreatePaths: the winning interface's socket carries path 0 and the
// socket manager adds a path from the same interface's own socket.
TEST_F(SessionSocketsNetns, AParallelDialTakesItsPathsFromASocketManager) {
  ASSERT_TRUE(ns_->Ip({"addr", "add", "10.77.0.1/24", "dev", "eth1"}));
  Config config;
  config.ClientVersion = "multipath-test";
  config.AggregatedIfaces["eth1"] = handshake::PathAttrs{.Priority = 20};
  config.EnableMultipathHandshake = true;
  config.CreatePaths = true;
  auto ran = tools::netns::RunIn(*ns_, [&] {
    Listen({BoundUdp(ctx_, "10.88.0.1")});
    if (!listener_) return;
    RunTest([&]() -> asio::awaitable<void> {
      const Endpoint gateway = listener_->LocalAddr(0);
      auto dial = DialMultiAddrs(ctx_.get_executor(), {gateway.ToString()}, ClientTls(), &config);
      auto client = co_await std::move(dial);
      EXPECT_TRUE(client.has_value()) << client.error().message();
      if (!client) co_return;
      SessionPtr c = *client;
      EXPECT_EQ(c->LocalAddr().address.to_string(), "10.77.0.1");
      auto up = WaitFor(
          [&] {
            const auto p = PathOf(c, 1);
            return p && p->enabled && p->state == 100;
          },
          std::chrono::seconds(20));
      EXPECT_TRUE(co_await std::move(up));
      if (const auto p = PathOf(c, 1)) {
        EXPECT_EQ(p->local.address.to_string(), "10.77.0.1");
        EXPECT_NE(p->local.port, c->LocalAddr().port);
        EXPECT_EQ(p->priority, 20);
      }
      EXPECT_EQ(IDs(c), (std::set<protocol::PathID>{0, 1}));
      co_await c->Close();
    });
  });
  ASSERT_TRUE(ran) << ran.error().message();
}

// With EnableRecreatePathPconn a path that stays potentially failed past PathRecreatePconnInterval
// gets its interface socket made again: eth1's packets are dropped in the middle of a transfer and
// the gateway reports the path dead, so it leaves use; then a new path comes up on a new socket of
// eth1 (same address, another port), which carries traffic once the drop ends.
TEST_F(SessionSocketsNetns, AFailedPathsSocketIsMadeAgain) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "eth2", "type", "veth", "peer", "name", "gw1"},
           {"link", "set", "gw1", "up"},
           {"link", "set", "eth2", "up"},
           {"addr", "add", "10.77.0.1/24", "dev", "eth1"},
           {"addr", "add", "10.66.0.1/24", "dev", "eth2"},
       }) {
    ASSERT_TRUE(ns_->Ip(args));
  }
  const auto iptables = [&](const std::string& op, const std::string& dir) {
    return tools::netns::MustRun({"ip", "netns", "exec", ns_->name(), "iptables", op, "INPUT", dir, "10.77.0.1",
                                  "-j", "DROP"});
  };
  Config config;
  config.ClientVersion = "multipath-test";
  config.AggregatedIfaces["eth1"] = handshake::PathAttrs{.Priority = 20};
  config.AggregatedIfaces["eth2"] = handshake::PathAttrs{.Priority = 20};
  config.EnableRecreatePathPconn = true;
  config.PathRecreatePconnInterval = std::chrono::seconds(1);
  config.IdleTimeout = std::chrono::seconds(4);  // a ping pass (and its sweep) every second
  config.MinDelayUntilLost = std::chrono::milliseconds(30);
  // Every byte goes on both paths, so eth1's path always has data to lose.
  config.SchMode = SchPolicy::kRedundant;
  auto ran = tools::netns::RunIn(*ns_, [&] {
    Listen({BoundUdp(ctx_, "10.88.0.1")});
    if (!listener_) return;
    RunTest([&]() -> asio::awaitable<void> {
      testing::LogFile log;
      const Endpoint gateway = listener_->LocalAddr(0);
      MultipathOptions mp;
      mp.socket_manager = true;
      mp.gateways = {gateway};
      auto dial = DialMultipath(ctx_.get_executor(), nullptr, gateway, "gateway.test", ClientTls(), &config, mp);
      auto both = co_await AcceptPeerOf(co_await std::move(dial));
      if (!both) co_return;
      SessionPtr c = both->first, sv = both->second;
      // The path from `ip` (path 0 aside), if any.
      const auto on = [&](const char* ip) -> std::optional<Session::PathSummary> {
        for (const auto& p : c->PathSummaries()) {
          if (p.id != 0 && p.local.address.to_string() == ip) return p;
        }
        return std::nullopt;
      };
      auto up = WaitFor(
          [&] {
            const auto a = on("10.77.0.1"), b = on("10.66.0.1");
            return a && b && a->enabled && b->enabled && a->state == 100 && b->state == 100;
          },
          std::chrono::seconds(20));
      EXPECT_TRUE(co_await std::move(up));
      const auto first = on("10.77.0.1");
      if (!first) co_return;

      // A transfer keeps both paths busy while eth1's packets are dropped.
      auto got = std::make_shared<uint64_t>(0);
      const StreamPtr s = co_await OpenCountedStream(c, sv, got);
      if (!s) co_return;
      auto writing = std::make_shared<bool>(true);
      asio::co_spawn(
          c->Executor(),
          [st = s, writing]() -> asio::awaitable<void> {
            const std::vector<uint8_t> chunk(64 * 1024, 0x5a);
            while (*writing) {
              auto w = co_await st->Write(chunk);
              if (!w.ok()) co_return;
            }
          },
          asio::detached);
      EXPECT_TRUE(iptables("-I", "-s"));
      EXPECT_TRUE(iptables("-I", "-d"));
      // The gateway's word that it hears nothing on the path (an RTT past 1800 s) takes it out of
      // use at once, whether or not its own losses have done so yet; the drop keeps its pings
      // from bringing it back.
      co_await asio::post(c->Executor(), asio::use_awaitable);
      wire::PathsFrame dead;
      dead.MaxNumPaths = 1;
      dead.NumPaths = 1;
      dead.PathIDs = {first->id};
      dead.RemoteRTTs = {std::chrono::seconds(2000)};
      const auto report_dead = [&] { return c->HandleFramesForTest(0, {wire::Frame(dead)}).has_value(); };
      EXPECT_TRUE(report_dead());
      auto failed = WaitFor(
          [&] {
            const auto p = PathOf(c, first->id);
            return !p || p->state != 100;
          },
          std::chrono::seconds(20));
      const auto paths_text = [&] {
        std::string t;
        for (const auto& p : c->PathSummaries()) {
          t += fmt::format(" [{} {} state {} enabled {} sent {}]", p.id, p.local.ToString(), p.state, p.enabled,
                           p.sent_packets);
        }
        return t + fmt::format(" received {}", *got);
      };
      EXPECT_TRUE(co_await std::move(failed)) << "eth1's path never left use:" << paths_text();
      // A new socket on eth1: a path from the same address on another port. The gateway, which
      // hears nothing on the old path, reports it dead again should anything bring it back.
      std::optional<Session::PathSummary> again;
      auto remade = WaitFor(
          [&] {
            if (const auto old = PathOf(c, first->id); old && old->state == 100) (void)report_dead();
            for (const auto& p : c->PathSummaries()) {
              if (p.id != 0 && p.id != first->id && p.local.address == first->local.address &&
                  p.local.port != first->local.port) {
                again = p;
                return true;
              }
            }
            return false;
          },
          std::chrono::seconds(20));
      EXPECT_TRUE(co_await std::move(remade)) << "no new socket on eth1";
      EXPECT_GE(log.Count(fmt::format("PathID {} ifName eth1 try to recreate pconn", first->id)), 1u);
      EXPECT_TRUE(iptables("-D", "-s"));
      EXPECT_TRUE(iptables("-D", "-d"));
      if (again) {
        auto used = WaitFor(
            [&] {
              const auto p = PathOf(c, again->id);
              return p && p->enabled && p->state == 100 && p->sent_packets > 0;
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(co_await std::move(used)) << "the new socket's path carried nothing";
      }
      *writing = false;
      EXPECT_FALSE(c->Ended());
      co_await c->Close();
    });
  });
  ASSERT_TRUE(ran) << ran.error().message();
}

INSTANTIATE_TEST_SUITE_P(Dials, SessionSocketsNetnsTest,
                         ::testing::Values(DialForm::kMultipathOption, DialForm::kMultiAddrsCreatePaths),
                         [](const ::testing::TestParamInfo<DialForm>& i) {
                           return i.param == DialForm::kMultipathOption ? std::string("MultipathOption")
                                                                        : std::string("MultiAddrsCreatePaths");
                         });

}  // namespace
}  // namespace rodudo
