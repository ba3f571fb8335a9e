// What a dialling client does with what arrives on its socket while it handshakes and after:
// headers without a connection ID, undecryptable packets, the time-outs that may end it, the
// packet it tells the gateway it is closing with, and frames it does not support.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <limits>
#include <filesystem>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "common/log.h"
#include "rodudo/internal/crypto/aead.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/internal/handshake/handshake_message.h"
#include "rodudo/internal/handshake/crypto_setup_client.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/wire/control_frames.h"
#include "rodudo/internal/wire/public_header.h"
#include "rodudo/internal/wire/public_reset.h"
#include "rodudo/internal/wire/stream_frame.h"
#include "rodudo/qerr/errorcodes.h"
#include "rodudo/session.h"
#include "rodudo/test/session_fixture.h"

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using testing::BoundUdp;

using testing::LogFile;

// A server packet of `cid` (none: without connection ID) with packet number `pn` whose 60 bytes
// of payload nobody can open.
std::vector<uint8_t> Unopenable(std::optional<protocol::ConnectionID> cid, protocol::PacketNumber pn) {
  wire::PublicHeader h;
  h.TruncateConnectionID = !cid.has_value();
  h.ConnectionID = cid.value_or(0);
  h.PacketNumber = pn;
  h.PacketNumberLen = protocol::PacketNumberLen1;
  utils::Buffer b;
  EXPECT_TRUE(h.Write(b, protocol::VersionQuorvel, protocol::PerspectiveServer).has_value());
  b.resize(b.size() + 60, static_cast<uint8_t>(pn));
  return std::vector<uint8_t>(b.begin(), b.end());
}

// A relay that answers the client's first packet with `count` packets of its connection ID that
// nobody can open, ahead of the server's answer.
class GarbageFirstRelay final : public testing::UdpRelay {
 public:
  GarbageFirstRelay(asio::io_context& ctx, Endpoint server, int count) : UdpRelay(ctx, server), count_(count) {}

 private:
  bool Pass(bool up, std::span<const uint8_t> buf) override {
    if (up && !sent_ && buf.size() >= 9 && (buf[0] & 0x08) != 0) {
      sent_ = true;
      uint64_t cid = 0;
      std::memcpy(&cid, &buf[1], 8);  // little endian on the wire and here
      for (int i = 0; i < count_; ++i) ToClient(Unopenable(cid, static_cast<protocol::PacketNumber>(i + 1)));
    }
    return true;
  }

  int count_;
  bool sent_ = false;
};

// A client's first packet as a client would seal it: connection ID `cid`, packet number `pn`, and
// a STREAM frame on the crypto stream carrying a padded CHLO for "gateway.test" with `extra` tags.
std::vector<uint8_t> SealedHello(protocol::ConnectionID cid, protocol::PacketNumber pn,
                                 const std::vector<handshake::Tag>& extra) {
  handshake::HandshakeMessage chlo{handshake::TagCHLO, {}};
  const std::string sni = "gateway.test";
  chlo.data[handshake::TagSNI] = handshake::Bytes(sni.begin(), sni.end());
  const uint32_t ver = protocol::VersionNumberToTag(protocol::VersionQuorvel);
  chlo.data[handshake::TagVER] = {uint8_t(ver), uint8_t(ver >> 8), uint8_t(ver >> 16), uint8_t(ver >> 24)};
  chlo.data[handshake::TagPAD] = handshake::Bytes(1100, '-');
  for (const auto t : extra) chlo.data[t] = {};
  wire::StreamFrame f;
  f.StreamID = 1;
  f.Data = chlo.Serialize();
  utils::Buffer plain;
  EXPECT_TRUE(f.Write(plain, protocol::VersionQuorvel).has_value());
  wire::PublicHeader h;
  h.ConnectionID = cid;
  h.VersionFlag = true;
  h.VersionNumber = protocol::VersionQuorvel;
  h.PacketNumber = pn;
  h.PacketNumberLen = protocol::PacketNumberLen2;
  utils::Buffer header;
  EXPECT_TRUE(h.Write(header, protocol::VersionQuorvel, protocol::PerspectiveClient).has_value());
  auto aead = crypto::NewNullAEAD(protocol::PerspectiveClient, protocol::VersionQuorvel);
  auto sealed = aead->Seal(plain, pn, header);
  EXPECT_TRUE(sealed.has_value());
  if (sealed) header.insert(header.end(), sealed->begin(), sealed->end());
  return header;
}

class SessionWireTest : public testing::SessionFixture {
 protected:
  void SetUp() override { Listen({BoundUdp(ctx_)}); }

  asio::awaitable<std::optional<std::pair<SessionPtr, SessionPtr>>> DialAndAccept(const Endpoint& to,
                                                                                  const Config* config = nullptr) {
    auto dial = Dial(ctx_.get_executor(), BoundUdp(ctx_), to, "gateway.test", ClientTls(), config);
    auto client = co_await std::move(dial);
    co_return co_await AcceptPeerOf(std::move(client));
  }
};

// A gateway that never answers (only other sockets send): the dial ends by its handshake
// time-out (67), even when its idle time is shorter, and headers without a connection ID from
// another socket are dropped unless the client asked for them; then they are undecryptable and
// the eleventh ends the dial with 12, told to the gateway by a public reset that names the last
// packet number received on path 0 (none was).
TEST_F(SessionWireTest, WhatEndsADialBeforeTheHandshake) {
  struct Case {
    std::string name;
    common::Duration idle;
    int truncated;
    bool request_truncation;
    qerr::ErrorCode want;
    bool want_reset;
  };
  const std::vector<Case> cases = {
      {"a silent gateway and a shorter idle time", 300ms, 0, false, qerr::HandshakeTimeout, false},
      {"eleven headers without connection ID", 30s, 11, false, qerr::HandshakeTimeout, false},
      {"the same when the client asked for them", 30s, 11, true, qerr::DecryptionFailure, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&]() -> asio::awaitable<void> {
      auto gateway = BoundUdp(ctx_);
      asio::ip::udp::socket other = testing::UdpSocketOn(ctx_);
      Config config;
      config.HandshakeTimeout = 1500ms;
      config.IdleTimeout = c.idle;
      config.RequestConnectionIDTruncation = c.request_truncation;
      auto dial = Dial(ctx_.get_executor(), BoundUdp(ctx_), Endpoint(gateway->local_endpoint()), "gateway.test",
                       ClientTls(), &config);
      auto result = std::make_shared<std::optional<common::Result<SessionPtr>>>();
      asio::co_spawn(
          ctx_, [result, d = std::move(dial)]() mutable -> asio::awaitable<void> { *result = co_await std::move(d); },
          asio::detached);
      std::vector<uint8_t> buf(2000);
      asio::ip::udp::endpoint client;
      const size_t first = co_await gateway->async_receive_from(asio::buffer(buf), client, asio::use_awaitable);
      EXPECT_GE(first, 9u);
      uint64_t cid = 0;
      std::memcpy(&cid, &buf[1], 8);
      for (int i = 0; i < c.truncated; ++i) {
        co_await other.async_send_to(asio::buffer(Unopenable(std::nullopt, i + 1)), client, asio::use_awaitable);
      }
      auto ended = testing::WaitFor([&] { return result->has_value(); }, 10s);
      EXPECT_TRUE(co_await std::move(ended));
      if (!*result) co_return;
      EXPECT_FALSE((*result)->has_value());
      if ((*result)->has_value()) co_return;
      EXPECT_EQ(qerr::ToQuicError((*result)->error()).Code(), c.want) << (*result)->error().message();
      // What the client sent last: a public reset, or a packet with its connection ID.
      std::optional<wire::PublicReset> reset;
      while (gateway->available() > 0) {
        const size_t n = gateway->receive(asio::buffer(buf));
        utils::ByteReader r(std::span<const uint8_t>(buf.data(), n));
        auto h = wire::ParsePublicHeader(r, protocol::PerspectiveClient, protocol::VersionQuorvel);
        EXPECT_TRUE(h.has_value());
        if (!h || !h->ResetFlag) continue;
        EXPECT_EQ(h->ConnectionID, cid);
        auto parsed = wire::ParsePublicReset(r);
        EXPECT_TRUE(parsed.has_value());
        if (parsed) reset = *parsed;
      }
      EXPECT_EQ(reset.has_value(), c.want_reset);
      if (reset) {
        EXPECT_EQ(reset->RejectedPacketNumber, 0u);
      }
    });
    ctx_.restart();
    SetUp();
  }
}

// Packets that arrive before the keys that open them are kept (ten at most), and with the new
// keys each comes round again through the session's queue: packets that still do not open are
// then dropped, the handshake having completed, and the session goes on.
TEST_F(SessionWireTest, UndecryptablePacketsComeRoundAgainWithTheNewKeys) {
  RunTest([&]() -> asio::awaitable<void> {
    LogFile log;
    common::log::SetLevel(common::log::Level::kDebug);
    auto relay = std::make_shared<GarbageFirstRelay>(ctx_, listener_->LocalAddr(), 10);
    relay->Start();
    auto pair = co_await DialAndAccept(relay->Addr());
    if (pair) {
      auto dropped = testing::WaitFor([&] { return log.Count("after the handshake: wire.PublicHeader{") >= 10; }, 5s);
      EXPECT_TRUE(co_await std::move(dropped));
      // Ten are kept. (On a loaded machine one of the gateway's own packets may also come before
      // the keys, find the queue full and be dropped: its data comes again.)
      EXPECT_EQ(log.Count("for later decryption, queue len:"), 10u);
      EXPECT_EQ(log.Count("for later decryption, queue len: 0\n"), 1u);
      EXPECT_FALSE(pair->first->Ended());
      co_await pair->first->Close();
    }
    common::log::SetLevel(common::log::Level::kInfo);
    relay->Stop();
  });
}

// The gateway refuses a hello that asks for either experiment it does not run by a public reset
// that names the client's connection ID and the packet number of the hello, not by a
// CONNECTION_CLOSE; a hello without them gets the gateway's answer on the crypto stream.
TEST_F(SessionWireTest, TheGatewayRefusesTheHelloExperimentsByAPublicReset) {
  struct Case {
    std::string name;
    std::vector<handshake::Tag> extra;
    bool want_reset;
  };
  const std::vector<Case> cases = {
      {"head-of-line experiment (FHL2)", {handshake::TagFHL2}, true},
      {"NSTP experiment", {handshake::TagNSTP}, true},
      {"neither", {}, false},
  };
  constexpr protocol::ConnectionID kCid = 0x5a5b5c5d01020304ULL;
  constexpr protocol::PacketNumber kPn = 0x1234;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&]() -> asio::awaitable<void> {
      asio::ip::udp::socket client = testing::UdpSocketOn(ctx_);
      const Endpoint gw = listener_->LocalAddr();
      co_await client.async_send_to(asio::buffer(SealedHello(kCid, kPn, c.extra)),
                                    asio::ip::udp::endpoint(gw.address, gw.port), asio::use_awaitable);
      auto answered = testing::WaitFor([&] { return client.available() > 0; }, 5s);
      EXPECT_TRUE(co_await std::move(answered));
      std::vector<uint8_t> buf(2000);
      const size_t n = client.available() > 0 ? client.receive(asio::buffer(buf)) : 0;
      utils::ByteReader r(std::span<const uint8_t>(buf.data(), n));
      auto h = wire::ParsePublicHeader(r, protocol::PerspectiveServer, protocol::VersionQuorvel);
      EXPECT_TRUE(h.has_value());
      if (!h) co_return;
      EXPECT_EQ(h->ConnectionID, kCid);
      EXPECT_EQ(h->ResetFlag, c.want_reset);
      if (!h->ResetFlag) co_return;
      EXPECT_EQ(n, wire::kPublicResetBytes);
      auto reset = wire::ParsePublicReset(r);
      EXPECT_TRUE(reset.has_value());
      if (reset) {
        EXPECT_EQ(reset->RejectedPacketNumber, kPn);
      }
    });
    ctx_.restart();
    SetUp();
  }
}

// The gateway's GOAWAY is not supported: it ends the client's session, and the gateway learns why.
TEST_F(SessionWireTest, AGoawayFromTheGatewayEndsTheSession) {
  RunTest([&]() -> asio::awaitable<void> {
    auto pair = co_await DialAndAccept(listener_->LocalAddr());
    if (!pair) co_return;
    const SessionPtr client = pair->first, server = pair->second;
    co_await asio::post(server->Executor(), asio::use_awaitable);
    wire::GoawayFrame f;
    f.ErrorCode = qerr::PeerGoingAway;
    f.ReasonPhrase = "restarting";
    server->QueueFrameForTest(f);
    const qerr::QuicError seen = co_await client->WaitClosed();
    EXPECT_EQ(seen.Code(), qerr::InternalError);
    EXPECT_EQ(seen.Message(), "unimplemented: handling GOAWAY frames");
    const qerr::QuicError told = co_await server->WaitClosed();
    EXPECT_EQ(told.Code(), qerr::InternalError);
    EXPECT_EQ(told.Message(), "unimplemented: handling GOAWAY frames");
  });
}

// The dial takes its connection ID from NewConnectionID: the ID it draws is the session's, and
// when the source fails the dial fails with its error and sends nothing.
TEST_F(SessionWireTest, TheDialDrawsItsConnectionID) {
  struct Case {
    std::string name;
    common::Result<protocol::ConnectionID> (*source)();
    std::optional<protocol::ConnectionID> want;  // none: the dial fails with "no entropy"
  };
  const std::vector<Case> cases = {
      {"drawn", [] { return common::Result<protocol::ConnectionID>(0x1122334455667788ULL); }, 0x1122334455667788ULL},
      {"the source fails", [] { return common::Result<protocol::ConnectionID>(common::Fail("no entropy")); },
       std::nullopt},
  };
  const auto restore = NewConnectionID;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewConnectionID = c.source;
    RunTest([&]() -> asio::awaitable<void> {
      if (c.want) {
        auto pair = co_await DialAndAccept(listener_->LocalAddr());
        if (!pair) co_return;
        EXPECT_EQ(pair->first->ConnectionID(), *c.want);
        EXPECT_EQ(pair->second->ConnectionID(), *c.want);
        co_await pair->first->Close();
        co_return;
      }
      auto gateway = BoundUdp(ctx_);
      auto dial = Dial(ctx_.get_executor(), BoundUdp(ctx_), Endpoint(gateway->local_endpoint()), "gateway.test",
                       ClientTls(), nullptr);
      auto r = co_await std::move(dial);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_NE(r.error().message().find("no entropy"), std::string::npos) << r.error().message();
      }
      EXPECT_EQ(gateway->available(), 0u);
    });
    ctx_.restart();
    SetUp();
  }
  NewConnectionID = restore;
}

// The session's own log lines of a dial, its reception and its close.
TEST_F(SessionWireTest, TheSessionWritesItsLogLines) {
  struct Case {
    std::string name;
    bool disable_encryption;
  };
  const std::vector<Case> cases = {{"encrypted", false}, {"encryption disabled", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&]() -> asio::awaitable<void> {
      LogFile log;
      Config config;
      config.DisableEncryption = c.disable_encryption;
      auto pair = co_await DialAndAccept(listener_->LocalAddr(), &config);
      if (!pair) co_return;
      const SessionPtr client = pair->first;
      const std::string cid = fmt::format("{:x}", client->ConnectionID());
      // A datagram too short for any header, from a socket nobody dialled.
      asio::ip::udp::socket other = testing::UdpSocketOn(ctx_);
      const uint8_t junk[1] = {0x0c};
      const Endpoint to = client->LocalAddr();
      co_await other.async_send_to(asio::buffer(junk), asio::ip::udp::endpoint(to.address, to.port),
                                   asio::use_awaitable);
      auto parsed = testing::WaitFor([&] { return log.Count("error parsing packet from 127.0.0.1:") > 0; }, 5s);
      EXPECT_TRUE(co_await std::move(parsed));
      co_await client->Close();
      auto exited = testing::WaitFor([&] { return log.Count("client exit") > 0; }, 5s);
      EXPECT_TRUE(co_await std::move(exited));
      std::vector<std::string> want = {
          fmt::format("Starting new connection to gateway.test (127.0.0.1:"),
          fmt::format("-> {}), CID {}, version ", listener_->LocalAddr().ToString(), cid),
          fmt::format("[mpquic-client] CID {} cliet start listen", cid),
          fmt::format("CID {} run closechan, err: ", cid),
          fmt::format("[mpquic-client] CID {} client exit", cid),
      };
      // The session copy with its defaults, as one record line.
      want.push_back(fmt::format("Client config {{ClientVersion: Versions:[Quorvel version 512 39 38 37] "
                                 "RequestConnectionIDTruncation:false HandshakeTimeout:10s IdleTimeout:30s "
                                 "AcceptCookie:<nil> MaxReceiveStreamFlowControlWindow:16777216 "));
      want.push_back(fmt::format(" DisableEncryption:{} CheckLatestRTT:false CheckPathConfig:{{MaxRttThreshold:",
                                 c.disable_encryption));
      const std::string warning = fmt::format("******* WARNING *******: CID {} 'disable-encrytion' was specified.", cid);
      for (const auto& line : want) EXPECT_GE(log.Count(line), 1u) << line;
      EXPECT_EQ(log.Count(warning), c.disable_encryption ? 1u : 0u);
    });
    ctx_.restart();
    SetUp();
  }
}

// A float the hello cannot carry as a JSON number: in the path-check settings the tag goes out
// empty and the dial succeeds; in the fast-switching settings no hello is sent and the dial
// fails with the encoding's error.
TEST_F(SessionWireTest, AHelloWithAFloatWithoutJsonForm) {
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    std::optional<std::string> want_error;
  };
  const std::vector<Case> cases = {
      {"NaN loss rate", [](Config& c) { c.CheckPathConfig.LossRate = std::nan(""); }, std::nullopt},
      {"infinite switch tolerance",
       [](Config& c) { c.FastSwitchingConfig.SwitchTolerance = std::numeric_limits<double>::infinity(); },
       "json: unsupported value: +Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&]() -> asio::awaitable<void> {
      LogFile log;
      Config config;
      c.set(config);
      if (!c.want_error) {
        auto pair = co_await DialAndAccept(listener_->LocalAddr(), &config);
        EXPECT_GE(log.Count("marshal CheckPathConfig {MaxRttThreshold:"), 1u);
        if (pair) co_await pair->first->Close();
        co_return;
      }
      auto gateway = BoundUdp(ctx_);
      auto dial = Dial(ctx_.get_executor(), BoundUdp(ctx_), Endpoint(gateway->local_endpoint()), "gateway.test",
                       ClientTls(), &config);
      auto r = co_await std::move(dial);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_NE(r.error().message().find(*c.want_error), std::string::npos) << r.error().message();
      }
      // Only the CONNECTION_CLOSE: every hello is padded to more than 1000 bytes.
      std::vector<uint8_t> buf(2000);
      while (gateway->available() > 0) {
        EXPECT_LT(gateway->receive(asio::buffer(buf)), 1000u) << "a hello went out";
      }
    });
    ctx_.restart();
    SetUp();
  }
}

// A session's event queue holds 20000 received packets; the next one is dropped and counted.
TEST_F(SessionWireTest, TheEventQueueHoldsTwentyThousandPackets) {
  Session::Setup s;
  s.perspective = protocol::PerspectiveClient;
  s.config = PopulateClientConfig(nullptr);
  s.cid = 0x0102030405060708ULL;
  s.socket = BoundUdp(ctx_);
  s.remote = Endpoint(asio::ip::make_address("127.0.0.1"), 9);
  s.params = NewConnectionParameters(protocol::PerspectiveClient, s.version, s.config);
  s.crypto = handshake::NewCryptoSetupClient("gateway.test", s.cid, s.version, ClientTls(), s.params, {}, {});
  auto session = std::make_shared<Session>(asio::make_strand(ctx_), std::move(s));
  // Not started: nothing takes from the queue.
  for (size_t i = 0; i < 20000; ++i) {
    SessionEvent ev;
    ev.data = {0x0c};
    EXPECT_TRUE(session->Deliver(std::move(ev))) << i;
    if (::testing::Test::HasFailure()) break;
  }
  SessionEvent last;
  last.data = {0x0c};
  EXPECT_FALSE(session->Deliver(std::move(last)));
  EXPECT_EQ(session->DroppedEvents(), 1u);
}

// With CacheHandshake the gateway's credentials go into private files of the folder the
// configuration names (the working directory when it names none); the next dial reads them and
// sends a full hello at once, and leaves the files as they are.
TEST_F(SessionWireTest, TheHandshakeCacheIsKeptInItsFolder) {
  struct Case {
    std::string name;
    bool named;  // else the working directory
  };
  const std::vector<Case> cases = {{"a named folder", true}, {"the working directory", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = std::filesystem::temp_directory_path() /
                     ("session_wire_cache_" + std::to_string(::getpid()) + (c.named ? "_named" : "_cwd"));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto cwd = std::filesystem::current_path();
    if (!c.named) std::filesystem::current_path(dir);
    RunTest([&]() -> asio::awaitable<void> {
      LogFile log;
      common::log::SetLevel(common::log::Level::kDebug);
      Config config;
      config.CacheHandshake = true;
      if (c.named) config.HandshakeCacheDir = dir.string();
      std::vector<size_t> hellos;
      std::map<std::string, std::string> first;
      for (int round = 0; round < 2; ++round) {
        const size_t before = log.Count("Sending CHLO:");
        auto pair = co_await DialAndAccept(listener_->LocalAddr(), &config);
        if (!pair) break;
        hellos.push_back(log.Count("Sending CHLO:") - before);
        co_await pair->first->Close();
        std::map<std::string, std::string> files;
        for (const char* prefix : {"cache_sni_", "cache_cert_", "cache_scfg_"}) {
          const auto path = dir / (std::string(prefix) + "gateway.test");
          struct stat st {};
          EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
          EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
          std::ifstream in(path, std::ios::binary);
          std::stringstream ss;
          ss << in.rdbuf();
          files[prefix] = ss.str();
        }
        EXPECT_EQ(files["cache_sni_"], "gateway.test");
        if (round == 0) first = files;
        if (round == 1) {
          EXPECT_EQ(files, first) << "a cache file was replaced";
        }
      }
      // The restored credentials spare the dial its first incomplete hello.
      EXPECT_EQ(hellos.size(), 2u);
      if (hellos.size() == 2) {
        EXPECT_EQ(hellos[1] + 1, hellos[0]);
      }
      common::log::SetLevel(common::log::Level::kInfo);
    });
    std::filesystem::current_path(cwd);
    std::filesystem::remove_all(dir);
    ctx_.restart();
    SetUp();
  }
}

// A client whose versions hold only 101 runs the TLS variant's handshake against a listener
// that offers it; the listener without it answers with a version negotiation that has no
// common version (20).
TEST_F(SessionWireTest, TheTlsVariantAgainstAListenerThatOffersIt) {
  struct Case {
    std::string name;
    bool offered;
  };
  const std::vector<Case> cases = {{"offered", true}, {"not offered", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&]() -> asio::awaitable<void> {
      ListenerOptions options;
      if (c.offered) {
        crypto::TLSConfig server_tls;
        server_tls.certificates = {crypto::TLSCertificate{pki_->Chain(), pki_->leaf.key_pem}};
        options.tls_variant = server_tls;
      }
      auto chain = crypto::NewStaticCertChain(pki_->Chain(), pki_->leaf.key_pem);
      EXPECT_TRUE(chain.has_value());
      if (!chain) co_return;
      auto tls_listener = Listener::Listen(ctx_.get_executor(), {BoundUdp(ctx_)}, *chain, &server_config_, options);
      EXPECT_TRUE(tls_listener.has_value());
      if (!tls_listener) co_return;
      Config config;
      config.Versions = {protocol::VersionTLS};
      auto dial = Dial(ctx_.get_executor(), BoundUdp(ctx_), (*tls_listener)->LocalAddr(), "gateway.test",
                       ClientTls(), &config);
      auto client = co_await std::move(dial);
      if (!c.offered) {
        EXPECT_FALSE(client.has_value());
        if (!client) {
          EXPECT_EQ(qerr::ToQuicError(client.error()).Code(), qerr::InvalidVersion) << client.error().message();
        }
        co_await (*tls_listener)->Close();
        co_return;
      }
      EXPECT_TRUE(client.has_value()) << client.error().message();
      if (!client) {
        co_await (*tls_listener)->Close();
        co_return;
      }
      auto server = co_await (*tls_listener)->Accept();
      EXPECT_TRUE(server.has_value());
      if (server) {
        EXPECT_EQ((*client)->Version(), protocol::VersionTLS);
        EXPECT_EQ((*server)->Version(), protocol::VersionTLS);
        // A stream carries bytes both ways.
        co_await asio::post((*client)->Executor(), asio::use_awaitable);
        auto st = (*client)->OpenStream();
        EXPECT_TRUE(st.has_value());
        if (st) {
          const std::string hello = "hello over the TLS variant";
          auto w = co_await (*st)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()),
                                                                  hello.size()));
          EXPECT_FALSE(w.error.has_value());
          auto accepted = co_await (*server)->AcceptStream();
          EXPECT_TRUE(accepted.has_value());
          if (accepted) {
            std::vector<uint8_t> buf(hello.size());
            size_t got = 0;
            while (got < buf.size()) {
              auto r = co_await (*accepted)->Read(std::span<uint8_t>(buf.data() + got, buf.size() - got));
              if (!r) break;
              got += *r;
            }
            EXPECT_EQ(std::string(buf.begin(), buf.end()), hello);
          }
        }
      }
      co_await (*client)->Close();
      co_await (*tls_listener)->Close();
    });
    ctx_.restart();
    SetUp();
  }
}

}  // namespace
}  // namespace rodudo
