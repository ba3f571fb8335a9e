// A client session dials a server-role listener on 127.0.0.1 with the real handshake and the
// test CA: streams opened by either side carry data both ways intact, and the peer sees the
// close codes the client gives.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <random>

#include "common/testing/data.h"
#include "common/testing/pki.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/wire/public_header.h"
#include "rodudo/internal/wire/public_reset.h"
#include "rodudo/listener.h"
#include "rodudo/qerr/errorcodes.h"
#include "rodudo/session.h"
#include "rodudo/session_dial.h"
#include "rodudo/test/seeded_transfer.h"
#include "rodudo/test/session_fixture.h"
#include "common/net/test/fake_net.h"
#include <net/if.h>

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using common::testing::Digest;
using common::testing::RandomBytes;
using common::testing::Sha256;
using testing::BoundUdp;
using testing::ReadHashed;
using testing::TransferResult;
using testing::WriteSeeded;

asio::awaitable<common::Result<std::vector<uint8_t>>> ReadAll(StreamPtr s) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r) {
      if (r.error().kind() == common::ErrorKind::kEndOfInput) co_return out;
      co_return std::unexpected(r.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
  }
}

asio::awaitable<common::Result<void>> WriteAll(StreamPtr s, std::span<const uint8_t> data) {
  auto w = co_await s->Write(data);
  if (w.error) co_return std::unexpected(*w.error);
  if (auto r = s->CloseWrite(); !r) co_return r;
  co_return common::Result<void>{};
}

// Opens a stream on `opener`, accepts it on `acceptor` and sends `up` bytes one way and `down`
// bytes the other way at the same time; both ends must see the other's bytes exactly.
asio::awaitable<void> ExchangeOnStream(SessionPtr opener, SessionPtr acceptor, uint64_t up, uint64_t down) {
  co_await asio::post(opener->Executor(), asio::use_awaitable);
  auto s = opener->OpenStream();
  EXPECT_TRUE(s.has_value());
  if (!s) co_return;
  auto up_sent = std::make_shared<std::optional<TransferResult>>();
  asio::co_spawn(
      opener->Executor(),
      [up_sent, up, st = *s]() -> asio::awaitable<void> { *up_sent = co_await WriteSeeded(st, up, 11); },
      asio::detached);
  auto a = co_await acceptor->AcceptStream();
  EXPECT_TRUE(a.has_value());
  if (!a) co_return;
  auto down_sent = std::make_shared<std::optional<TransferResult>>();
  asio::co_spawn(
      acceptor->Executor(),
      [down_sent, down, st = *a]() -> asio::awaitable<void> { *down_sent = co_await WriteSeeded(st, down, 22); },
      asio::detached);
  auto down_got = std::make_shared<std::optional<TransferResult>>();
  asio::co_spawn(
      opener->Executor(),
      [down_got, st = *s]() -> asio::awaitable<void> { *down_got = co_await ReadHashed(st); }, asio::detached);
  const TransferResult up_got = co_await ReadHashed(*a);
  asio::steady_timer wait(acceptor->Executor());
  while (!*down_got || !*up_sent || !*down_sent) {
    wait.expires_after(std::chrono::milliseconds(5));
    co_await wait.async_wait(asio::use_awaitable);
  }
  for (const TransferResult* r : std::initializer_list<const TransferResult*>{&up_got, &**down_got, &**up_sent, &**down_sent}) {
    EXPECT_FALSE(r->error.has_value()) << r->error->message();
  }
  EXPECT_EQ(up_got.bytes, up);
  EXPECT_EQ((*down_got)->bytes, down);
  EXPECT_EQ(up_got.digest, (*up_sent)->digest);
  EXPECT_EQ((*down_got)->digest, (*down_sent)->digest);
}

// A UDP relay between one client and the server that drops every `every`-th datagram in each
// direction once the first `spare` have passed.
class LossyRelay final : public testing::UdpRelay {
 public:
  LossyRelay(asio::io_context& ctx, Endpoint server, uint64_t every, uint64_t spare)
      : UdpRelay(ctx, server), every_(every), spare_(spare) {}
  uint64_t Dropped() const { return dropped_; }

 private:
  bool Pass(bool up, std::span<const uint8_t>) override {
    const uint64_t count = ++count_[up ? 1 : 0];
    if (count > spare_ && count % every_ == 0) {
      ++dropped_;
      return false;
    }
    return true;
  }

  uint64_t every_;
  uint64_t spare_;
  uint64_t count_[2] = {0, 0};  // per direction
  uint64_t dropped_ = 0;
};

// A relay in front of the server that answers a client packet carrying a version not in `speaks`
// with a version negotiation packet listing `speaks`, sent from its own address or
// from `vn_from` (then the packet is also passed on, as a forged negotiation would leave it).
class VersionRelay final : public testing::UdpRelay {
 public:
  VersionRelay(asio::io_context& ctx, Endpoint server, std::vector<protocol::VersionNumber> speaks,
               std::optional<std::string> vn_from)
      : UdpRelay(ctx, server), other_(ctx), speaks_(std::move(speaks)) {
    if (vn_from) {
      other_.open(asio::ip::udp::v4());
      other_.bind({asio::ip::make_address(*vn_from), 0});
    }
  }
  void Stop() override {
    UdpRelay::Stop();
    asio::error_code ec;
    other_.close(ec);
  }
  // The connection IDs of the version-flagged packets seen, in order (one per new ID).
  std::vector<uint64_t> cids;

 private:
  bool Pass(bool up, std::span<const uint8_t> buf) override {
    if (!up) return true;
    const size_t n = buf.size();
    if (n >= 13 && (buf[0] & 0x09) == 0x09) {
      uint64_t cid = 0;
      uint32_t tag = 0;
      std::memcpy(&cid, &buf[1], 8);  // little endian on the wire and here
      std::memcpy(&tag, &buf[9], 4);
      if (cids.empty() || cids.back() != cid) cids.push_back(cid);
      if (std::find(speaks_.begin(), speaks_.end(), protocol::VersionTagToNumber(tag)) == speaks_.end()) {
        std::vector<uint8_t> vn(9);
        vn[0] = 0x09;
        std::memcpy(&vn[1], &cid, 8);
        for (auto v : speaks_) {
          const uint32_t t = protocol::VersionNumberToTag(v);
          const auto* b = reinterpret_cast<const uint8_t*>(&t);
          vn.insert(vn.end(), b, b + 4);
        }
        if (other_.is_open()) {
          asio::error_code sec;
          other_.send_to(asio::buffer(vn), Client(), 0, sec);
        } else {
          ToClient(vn);
          return false;
        }
      }
    }
    return true;
  }

  asio::ip::udp::socket other_;
  std::vector<protocol::VersionNumber> speaks_;
};

class SessionTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    server_socket_ = BoundUdp(ctx_);
    Listen({server_socket_});
  }

  static crypto::TLSConfig Tls() { return ClientTls(); }

  asio::awaitable<common::Result<SessionPtr>> DialServer(const Config* config = nullptr,
                                                         std::optional<Endpoint> via = std::nullopt) {
    const Endpoint to = via ? *via : listener_->LocalAddr();
    auto socket = BoundUdp(ctx_);
    auto dial = Dial(ctx_.get_executor(), socket, to, "gateway.test", Tls(), config);
    co_return co_await std::move(dial);
  }

  // Dials the listener and accepts the session; none (after a failed expectation) when either
  // side fails.
  struct DialedPair {
    SessionPtr client, server;
  };
  asio::awaitable<std::optional<DialedPair>> DialAndAccept(const Config* config = nullptr,
                                                           std::optional<Endpoint> via = std::nullopt) {
    auto client = co_await DialServer(config, via);
    EXPECT_TRUE(client.has_value()) << client.error().message();
    if (!client) co_return std::nullopt;
    auto server = co_await listener_->Accept();
    EXPECT_TRUE(server.has_value());
    if (!server) co_return std::nullopt;
    co_return DialedPair{*client, *server};
  }

  // Runs `body` to its end (at most 60 s) and then closes the listener.
  template <typename F>
  void RunTest(F body, std::chrono::seconds limit = std::chrono::seconds(60)) {
    SessionFixture::RunTest(std::move(body), limit);
  }

  std::shared_ptr<asio::ip::udp::socket> server_socket_;
};

TEST_F(SessionTest, StreamsOpenedByEitherSideCarryDataBothWays) {
  constexpr size_t kSize = 1 << 20;
  RunTest([&]() -> asio::awaitable<void> {
    auto pair = co_await DialAndAccept();
    if (!pair) co_return;
    const SessionPtr client = pair->client, server = pair->server;
    EXPECT_TRUE(client->HandshakeComplete());

    for (const bool client_opens : {true, false}) {
      SCOPED_TRACE(client_opens ? "client opens" : "server opens");
      SessionPtr opener = client_opens ? client : server;
      SessionPtr acceptor = client_opens ? server : client;
      const auto up = RandomBytes(kSize, client_opens ? 1 : 2);
      const auto down = RandomBytes(kSize + 17, client_opens ? 3 : 4);
      co_await asio::post(opener->Executor(), asio::use_awaitable);
      auto s = opener->OpenStream();
      EXPECT_TRUE(s.has_value());
      if (!s) co_return;
      // The opener writes and reads at once; the acceptor echoes its own data back.
      auto opener_wrote = std::make_shared<bool>(false);
      asio::co_spawn(
          opener->Executor(),
          [opener_wrote, &up, st = *s]() -> asio::awaitable<void> {
            auto w = co_await WriteAll(st, up);
            EXPECT_TRUE(w.has_value()) << w.error().message();
            *opener_wrote = true;
          },
          asio::detached);
      auto a = co_await acceptor->AcceptStream();
      EXPECT_TRUE(a.has_value());
      if (!a) co_return;
      auto acceptor_wrote = std::make_shared<bool>(false);
      asio::co_spawn(
          acceptor->Executor(),
          [acceptor_wrote, &down, st = *a]() -> asio::awaitable<void> {
            auto w = co_await WriteAll(st, down);
            EXPECT_TRUE(w.has_value()) << w.error().message();
            *acceptor_wrote = true;
          },
          asio::detached);
      auto got_up = co_await ReadAll(*a);
      auto got_down = co_await ReadAll(*s);
      EXPECT_TRUE(got_up.has_value() && got_down.has_value());
      if (!got_up || !got_down) co_return;
      EXPECT_EQ(got_up->size(), up.size());
      EXPECT_EQ(Sha256(*got_up), Sha256(up));
      EXPECT_EQ(got_down->size(), down.size());
      EXPECT_EQ(Sha256(*got_down), Sha256(down));
      EXPECT_TRUE(*opener_wrote && *acceptor_wrote);
    }
    co_await client->Close();
  });
}

// Lost packets are sent again: a transfer through a relay that drops datagrams completes intact
// (a lost packet whose data was never resent stalls the stream until the idle time-out).
// The client's loss and failure settings travel in its handshake: the gateway's paths run with
// them, not with the defaults.
TEST_F(SessionTest, TheClientsPathSettingsReachTheGateway) {
  RunTest([&]() -> asio::awaitable<void> {
    Config config;
    config.MaxDelayUntilFailed = 200ms;
    config.MinDelayUntilLost = 90ms;
    config.TimeReorderingFraction = 1.5;
    config.DelayFactor = 0.25f;
    config.PathIdleTimeout = 7;
    auto pair = co_await DialAndAccept(&config);
    if (!pair) co_return;
    const auto& gw = pair->server->Parameters();
    EXPECT_EQ(gw.GetMaxDelayUntilFailed(), 200ms);
    EXPECT_EQ(gw.GetMinDelayUntilLost(), 90ms);
    EXPECT_DOUBLE_EQ(gw.GetTimeReorderingFraction(), 1.5);
    EXPECT_FLOAT_EQ(gw.GetDelayFactor(), 0.25f);
    EXPECT_EQ(gw.GetPathIdleTimeout(), 7u);
    co_await pair->client->Close();
  });
}

TEST_F(SessionTest, StreamDataLostOnTheWayIsSentAgain) {
  struct Case {
    uint64_t every;
    uint64_t spare;
  };
  for (const Case c : {Case{50, 20}, Case{9, 20}, Case{3, 20}}) {
    SCOPED_TRACE("every " + std::to_string(c.every));
    auto relay = std::make_shared<LossyRelay>(ctx_, listener_->LocalAddr(), c.every, c.spare);
    relay->Start();
    RunTest([&]() -> asio::awaitable<void> {
      Config config;
      config.IdleTimeout = 10s;
      auto pair = co_await DialAndAccept(&config, relay->Addr());
      if (!pair) co_return;
      const SessionPtr client = pair->client, server = pair->server;
      co_await ExchangeOnStream(client, server, 512 * 1024, 300 * 1024 + 5);
      EXPECT_GT(relay->Dropped(), 0u);
      // Acknowledged STREAM data buffers went back to each side's frame pool and were reused.
      for (const SessionPtr& s : {client, server}) {
        EXPECT_GT(s->FramePool().Returned(), 0u);
        EXPECT_GT(s->FramePool().Reused(), 0u);
      }
      co_await client->Close();
    });
    relay->Stop();
    ctx_.restart();
    SetUp();  // a new listener for the next case
  }
}

// 100 MB each way at once on one stream, over loopback with the real handshake.
TEST_F(SessionTest, HundredMegabytesBothWays) {
  constexpr uint64_t kSize = 100ull << 20;
  RunTest(
      [&]() -> asio::awaitable<void> {
        auto pair = co_await DialAndAccept();
        if (!pair) co_return;
        const SessionPtr client = pair->client, server = pair->server;
        co_await ExchangeOnStream(client, server, kSize, kSize);
        co_await client->Close();
      },
      std::chrono::seconds(600));
}

// A public reset ends the session with code 19 only when it comes from the gateway's address;
// the same reset sent from 127.0.0.2 is ignored and counted.
TEST_F(SessionTest, APublicResetCountsOnlyFromTheGateway) {
  RunTest([&]() -> asio::awaitable<void> {
    auto client = co_await DialServer();
    EXPECT_TRUE(client.has_value()) << client.error().message();
    if (!client) co_return;
    auto server = co_await listener_->Accept();
    EXPECT_TRUE(server.has_value());
    const auto reset = wire::WritePublicReset((*client)->ConnectionID(), 7, 0x1234);
    const auto to = (*client)->LocalAddr();
    asio::ip::udp::socket other(ctx_);
    other.open(asio::ip::udp::v4());
    other.bind({asio::ip::make_address("127.0.0.2"), 0});
    asio::error_code ec;
    other.send_to(asio::buffer(reset), asio::ip::udp::endpoint(to.address, to.port), 0, ec);
    EXPECT_FALSE(ec) << ec.message();
    // The gateway restarted: it no longer knows the connection and resets it.
    server_socket_->send_to(asio::buffer(reset), asio::ip::udp::endpoint(to.address, to.port), 0, ec);
    EXPECT_FALSE(ec) << ec.message();
    auto seen = co_await (*client)->WaitClosed();
    EXPECT_EQ(seen.Code(), qerr::PublicReset);
    EXPECT_EQ((*client)->IgnoredResets(), 1u);
  });
}

// Version negotiation: a client starting with a version the gateway does not speak starts over
// with the first of its versions the gateway lists (39) and a new connection ID; no common
// version gives 20; a negotiation packet from an address the client did not dial is ignored.
// With a socket manager the second session runs on the first one's sockets, which the manager
// closes once that session ends.
// (The gateway's hello lists its versions again, so a relay may only list the real ones.)
TEST_F(SessionTest, VersionNegotiation) {
  struct Case {
    std::string name;
    std::vector<protocol::VersionNumber> speaks;
    std::optional<std::string> vn_from;
    std::vector<protocol::VersionNumber> client_versions;
    std::optional<protocol::VersionNumber> want_version;  // none: the dial fails with 20
    size_t want_cids;
    bool socket_manager = false;
  };
  const std::vector<Case> cases = {
      {"switch to 39", protocol::SupportedVersions(), std::nullopt, {36, protocol::Version39}, protocol::Version39, 2},
      {"no common version", {99}, std::nullopt, {}, std::nullopt, 1},
      {"from another address", {protocol::Version39}, "127.0.0.2", {}, protocol::VersionQuorvel, 1},
      {"switch to 39 on a socket manager", protocol::SupportedVersions(), std::nullopt, {36, protocol::Version39},
       protocol::Version39, 2, true},
      {"no common version on a socket manager", {99}, std::nullopt, {}, std::nullopt, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = std::make_shared<VersionRelay>(ctx_, listener_->LocalAddr(), c.speaks, c.vn_from);
    relay->Start();
    RunTest([&]() -> asio::awaitable<void> {
      Config config;
      config.Versions = c.client_versions;
      auto socket = BoundUdp(ctx_);
      common::Result<SessionPtr> client = common::Fail("not dialled");
      if (c.socket_manager) {
        config.AggregatedIfaces["mps-none0"] = {};  // no interface of the host takes part
        MultipathOptions mp;
        mp.socket_manager = true;
        mp.gateways = {relay->Addr()};
        auto dial = DialMultipath(ctx_.get_executor(), socket, relay->Addr(), "gateway.test", Tls(), &config, mp);
        client = co_await std::move(dial);
      } else {
        auto dial = DialServer(&config, relay->Addr());
        client = co_await std::move(dial);
      }
      if (!c.want_version) {
        EXPECT_FALSE(client.has_value());
        if (client) co_return;
        EXPECT_EQ(qerr::ToQuicError(client.error()).Code(), qerr::InvalidVersion) << client.error().message();
      } else {
        EXPECT_TRUE(client.has_value()) << client.error().message();
        if (!client) co_return;
        EXPECT_EQ((*client)->Version(), *c.want_version);
        EXPECT_EQ((*client)->IgnoredVersionNegotiations(), c.vn_from ? 1u : 0u);
        co_await (*client)->Close();
      }
      if (c.socket_manager) {
        auto closed = testing::WaitFor([&] { return !socket->is_open(); }, 5s);
        EXPECT_TRUE(co_await std::move(closed)) << "the socket manager kept its socket";
      }
      EXPECT_EQ(relay->cids.size(), c.want_cids);
      if (relay->cids.size() == 2) {
        EXPECT_NE(relay->cids[0], relay->cids[1]);
      }
    });
    relay->Stop();
    ctx_.restart();
    SetUp();
  }
}

// Before the handshake ten undecryptable packets are kept for when the keys come. A silent port,
// or ten such packets, leave the session to its handshake time-out (67); the eleventh is dropped
// and, the keys not coming within 500 ms, the session closes with 12.
TEST_F(SessionTest, UndecryptablePacketsBeforeTheHandshake) {
  struct Case {
    int packets;
    qerr::ErrorCode want;
  };
  for (const Case c :
       {Case{0, qerr::HandshakeTimeout}, Case{10, qerr::HandshakeTimeout}, Case{11, qerr::DecryptionFailure}}) {
    SCOPED_TRACE(std::to_string(c.packets) + " packets");
    RunTest([&]() -> asio::awaitable<void> {
      // A silent "server" that answers the first hello with packets nobody can open.
      auto fake = BoundUdp(ctx_);
      Config config;
      config.HandshakeTimeout = 2s;
      auto socket = BoundUdp(ctx_);
      const Endpoint to(fake->local_endpoint());
      auto dial_task = Dial(ctx_.get_executor(), socket, to, "gateway.test", Tls(), &config);
      auto result = std::make_shared<std::optional<common::Result<SessionPtr>>>();
      asio::co_spawn(
          ctx_, [result, d = std::move(dial_task)]() mutable -> asio::awaitable<void> { *result = co_await std::move(d); },
          asio::detached);
      std::vector<uint8_t> buf(2000);
      asio::ip::udp::endpoint from;
      const size_t n = co_await fake->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      EXPECT_GE(n, 9u);
      uint64_t cid = 0;
      std::memcpy(&cid, &buf[1], 8);
      for (int i = 0; i < c.packets; ++i) {
        wire::PublicHeader h;
        h.ConnectionID = cid;
        h.PacketNumber = static_cast<protocol::PacketNumber>(i + 1);
        h.PacketNumberLen = protocol::PacketNumberLen1;
        utils::Buffer b;
        EXPECT_TRUE(h.Write(b, protocol::VersionQuorvel, protocol::PerspectiveServer).has_value());
        b.resize(b.size() + 60, static_cast<uint8_t>(i));
        co_await fake->async_send_to(asio::buffer(b), from, asio::use_awaitable);
      }
      asio::steady_timer wait(ctx_);
      while (!*result) {
        wait.expires_after(10ms);
        co_await wait.async_wait(asio::use_awaitable);
      }
      EXPECT_FALSE((*result)->has_value());
      if ((*result)->has_value()) co_return;
      EXPECT_EQ(qerr::ToQuicError((*result)->error()).Code(), c.want) << (*result)->error().message();
    });
    ctx_.restart();
    SetUp();
  }
}

// Dialling from address texts: an empty list is refused; with the multipath handshake one dial
// per interface runs and the working uplink's session is returned while a down one only adds
// "iface is link down" to the error given when none works.
TEST_F(SessionTest, DialMultiAddrsOverInterfaces) {
  using common::net::fake::FakeNet;
  using common::net::fake::V4;
  struct Case {
    std::string name;
    bool empty_list;
    std::vector<std::pair<std::string, uint32_t>> ifaces;  // name and IFF_* flags, all 127.0.0.1
    bool want_session;
    std::vector<std::string> want_in_error;
  };
  const std::vector<Case> cases = {
      {"no address", true, {}, false, {"no gateway address to dial"}},
      {"one uplink down", false, {{"down0", 0}, {"up0", IFF_UP}}, true, {}},
      {"all uplinks down", false, {{"down0", 0}, {"down1", 0}}, false,
       {"multipathDial error: HandshakeTimeout", "down0 iface is link down", "down1 iface is link down"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet net;
    int index = 1;
    for (const auto& [name, flags] : c.ifaces) {
      net.ifaces.push_back({name, index, flags});
      net.addrs[index] = {V4(127, 0, 0, 1, 8)};
      ++index;
    }
    RunTest([&]() -> asio::awaitable<void> {
      Config config;
      config.EnableMultipathHandshake = true;
      std::vector<std::string> addrs;
      if (!c.empty_list) addrs.push_back(listener_->LocalAddr().ToString());
      auto dial = DialMultiAddrs(ctx_.get_executor(), addrs, Tls(), &config, net);
      auto client = co_await std::move(dial);
      EXPECT_EQ(client.has_value(), c.want_session) << (client ? "" : client.error().message());
      if (client) {
        EXPECT_TRUE((*client)->HandshakeComplete());
        co_await (*client)->Close();
        co_return;
      }
      for (const auto& want : c.want_in_error) {
        EXPECT_NE(client.error().message().find(want), std::string::npos) << client.error().message();
      }
    });
    ctx_.restart();
    SetUp();
  }
}

// Messages go through datagram flows: the message calls refuse at once instead of dropping data
// or leaving a caller to spin.
TEST_F(SessionTest, MessageCallsAreNotSupported) {
  RunTest([&]() -> asio::awaitable<void> {
    auto client = co_await DialServer();
    EXPECT_TRUE(client.has_value()) << client.error().message();
    if (!client) co_return;
    const std::vector<uint8_t> msg = {1, 2, 3};
    auto sent = (*client)->SendMessage(msg);
    auto got = (*client)->ReceiveMessage();
    EXPECT_FALSE(sent.has_value());
    EXPECT_FALSE(got.has_value());
    if (!sent) {
      EXPECT_EQ(sent.error().message(), "not supported");
    }
    if (!got) {
      EXPECT_EQ(got.error().message(), "not supported");
    }
    co_await (*client)->Close();
  });
}

// A relay may still hold a stream when its session is gone (a gateway shutting down with flows
// open): closing, reading or asking the stream's addresses must not reach the freed session.
TEST_F(SessionTest, AStreamHeldPastItsSessionNeverReachesIt) {
  RunTest([&]() -> asio::awaitable<void> {
    auto client = co_await DialServer();
    EXPECT_TRUE(client.has_value()) << client.error().message();
    if (!client) co_return;
    auto opened = (*client)->OpenStream();
    EXPECT_TRUE(opened.has_value());
    if (!opened) co_return;
    StreamPtr stream = *opened;
    const auto remote = stream->RemoteAddr();
    std::weak_ptr<Session> gone = *client;
    co_await (*client)->Close();
    client->reset();
    asio::steady_timer wait(ctx_);
    for (int i = 0; i < 500 && !gone.expired(); ++i) {
      wait.expires_after(10ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(gone.expired()) << "the session outlived its close";
    EXPECT_TRUE(stream->CloseWrite().has_value());
    stream->Close();
    EXPECT_EQ(stream->RemoteAddr(), remote);
    std::array<uint8_t, 8> buf{};
    auto r = co_await stream->Read(buf);
    EXPECT_FALSE(r.has_value());
    const std::array<uint8_t, 3> data{1, 2, 3};
    auto w = co_await stream->Write(data);
    EXPECT_EQ(w.bytes, 0u);
    EXPECT_FALSE(w.ok());
  });
}

// Streams that ended leave both sessions' maps and flow control (a long-lived session relaying
// many short flows kept every one of them, and ran into the limit on open streams): each way a
// stream can end, many times over, brings the counts back to where they were.
TEST_F(SessionTest, FinishedStreamsLeaveBothSessions) {
  enum class End { kBothFinish, kOpenerClosesEarly, kAcceptorResets };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"both write, close the write side and read to the end", End::kBothFinish},
      {"the opener closes both ways at once", End::kOpenerClosesEarly},
      {"the acceptor resets the stream", End::kAcceptorResets},
  };
  constexpr int kStreams = 40;
  RunTest([&]() -> asio::awaitable<void> {
    auto pair = co_await DialAndAccept();
    if (!pair) co_return;
    const SessionPtr client = pair->client, server = pair->server;
    const SessionPtr sessions[] = {client, server};
    struct Counts {
      size_t streams = 0, controlled = 0;
      bool operator==(const Counts&) const = default;
    };
    const auto counts = [](const SessionPtr& s) -> asio::awaitable<Counts> {
      co_await asio::post(s->Executor(), asio::use_awaitable);
      co_return Counts{s->StreamCount(), s->FlowControlledStreamCount()};
    };
    const Counts client_base = co_await counts(client);
    const Counts server_base = co_await counts(server);
    const Counts base[] = {client_base, server_base};
    asio::steady_timer wait(ctx_);
    const std::array<uint8_t, 100> payload{};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<StreamPtr> held;  // the application keeps its end past the collection
      for (int i = 0; i < kStreams; ++i) {
        co_await asio::post(client->Executor(), asio::use_awaitable);
        auto s = client->OpenStream();
        EXPECT_TRUE(s.has_value());
        if (!s) co_return;
        auto w = co_await (*s)->Write(payload);
        EXPECT_TRUE(w.ok());
        if (c.end == End::kOpenerClosesEarly) {
          (*s)->Close();
        } else if (c.end == End::kBothFinish) {
          EXPECT_TRUE((*s)->CloseWrite().has_value());
        }  // a reset stream is answered with a reset
        auto a = co_await server->AcceptStream();
        EXPECT_TRUE(a.has_value());
        if (!a) co_return;
        if (c.end == End::kAcceptorResets) {
          (*a)->Reset(common::Error("refused"));
        } else {
          auto got = co_await ReadAll(*a);
          EXPECT_TRUE(got.has_value() && got->size() == payload.size());
          auto back = co_await WriteAll(*a, payload);
          EXPECT_TRUE(back.has_value());
        }
        if (c.end == End::kBothFinish) {
          auto got = co_await ReadAll(*s);
          EXPECT_TRUE(got.has_value() && got->size() == payload.size());
        }
        held.push_back(*s);
        held.push_back(*a);
      }
      // Every stream ended on both sides; the sessions drop them on their own.
      for (int polls = 0; polls < 1000 && !client->Ended(); ++polls) {
        const Counts on_client = co_await counts(client);
        const Counts on_server = co_await counts(server);
        if (on_client == base[0] && on_server == base[1]) break;
        wait.expires_after(10ms);
        co_await wait.async_wait(asio::use_awaitable);
      }
      for (int side = 0; side < 2; ++side) {
        const Counts now = co_await counts(sessions[side]);
        EXPECT_EQ(now.streams, base[side].streams) << (side == 0 ? "client" : "server");
        EXPECT_EQ(now.controlled, base[side].controlled) << (side == 0 ? "client" : "server");
      }
      if (c.end == End::kBothFinish) {
        // A stream finished both ways still answers as it did once the session let it go.
        std::array<uint8_t, 8> buf{};
        auto r = co_await held.front()->Read(buf);
        EXPECT_TRUE(!r && r.error().kind() == common::ErrorKind::kEndOfInput);
      }
    }
    EXPECT_FALSE(client->Ended());
    co_await client->Close();
  });
}

TEST_F(SessionTest, ThePeerSeesTheCloseCode) {
  struct Case {
    std::string name;
    std::optional<common::Error> err;
    qerr::ErrorCode want;
    std::string want_reason;
  };
  const std::vector<Case> cases = {
      {"no error", std::nullopt, qerr::PeerGoingAway, ""},
      {"close normally", common::Error("close normally"), qerr::InternalError, "close normally"},
  };
  RunTest([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto pair = co_await DialAndAccept();
      if (!pair) co_return;
      const SessionPtr client = pair->client, server = pair->server;
      co_await client->Close(c.err);
      co_await client->Close(c.err);  // a second Close only waits
      auto seen = co_await server->WaitClosed();
      EXPECT_EQ(seen.Code(), c.want);
      EXPECT_EQ(seen.Message(), c.want_reason);
    }
  });
}

// An idle session with KeepAlive sends PING requests (answered by the peer) and stays open past
// its idle time; without KeepAlive it ends with the idle time-out.
TEST_F(SessionTest, KeepAliveKeepsAnIdleSessionOpen) {
  for (const bool keep_alive : {true, false}) {
    SCOPED_TRACE(keep_alive ? "keep-alive" : "no keep-alive");
    RunTest([&]() -> asio::awaitable<void> {
      Config config;
      config.IdleTimeout = 400ms;
      config.KeepAlive = keep_alive;
      auto pair = co_await DialAndAccept(&config);
      if (!pair) co_return;
      const SessionPtr client = pair->client, server = pair->server;
      asio::steady_timer idle(ctx_, 1500ms);  // several idle times
      co_await idle.async_wait(asio::use_awaitable);
      EXPECT_EQ(client->Ended(), !keep_alive);
      EXPECT_EQ(server->Ended(), !keep_alive);
      if (!keep_alive) {
        EXPECT_EQ(client->CloseError()->Code(), qerr::NetworkIdleTimeout);
      }
      co_await client->Close();
    });
    ctx_.restart();
    SetUp();
  }
}

TEST_F(SessionTest, ASilentServerGivesTheIdleTimeOut) {
  RunTest([&]() -> asio::awaitable<void> {
    Config config;
    config.IdleTimeout = 300ms;
    auto client = co_await DialServer(&config);
    EXPECT_TRUE(client.has_value()) << client.error().message();
    if (!client) co_return;
    auto server = co_await listener_->Accept();
    EXPECT_TRUE(server.has_value());
    // The server goes silent: its session ends without telling the client.
    auto seen = co_await (*client)->WaitClosed();
    EXPECT_EQ(seen.Code(), qerr::NetworkIdleTimeout);
  });
}

}  // namespace
}  // namespace rodudo
