// The listener's answers to packets that have no session: version negotiation for a version it
// does not speak, public resets for unknown connection IDs (never longer than their trigger,
// rate-limited), and the bounds on sessions and handshakes in progress. Raw datagrams go to a
// listener on 127.0.0.1 from a plain socket; a version negotiation probe after each case shows,
// by ordering on the loopback, that nothing else was answered.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <optional>
#include <thread>

#include "common/testing/co_require.h"
#include "common/testing/pki.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/internal/utils/byteorder.h"
#include "rodudo/internal/wire/public_header.h"
#include "rodudo/internal/wire/public_reset.h"
#include "rodudo/listener.h"
#include "rodudo/server_replies.h"
#include "rodudo/qerr/errorcodes.h"
#include "rodudo/session.h"
#include "rodudo/test/session_fixture.h"

namespace rodudo {
namespace {

using namespace std::chrono_literals;

constexpr protocol::VersionNumber kUnsupported = 33;  // "Q033"

// A client packet: flags, connection ID, the version tag when `version` is set, path 0, a
// one-byte packet number, then `payload_bytes` of filler.
std::vector<uint8_t> ClientPacket(protocol::ConnectionID cid, std::optional<protocol::VersionNumber> version,
                                  size_t payload_bytes, uint8_t pn = 7) {
  // The header takes 1 + 8 + 1 + 1 = 11 bytes without a version and 15 with one. Tests that need
  // an exact datagram length subtract it: a payload of 49 - 11 gives a packet of 49 bytes.
  std::vector<uint8_t> p;
  p.push_back(version ? 0x09 : 0x08);
  // Least significant byte first, so the ID 0x2211 puts 0x11 at index 1 and 0x22 at index 2. The
  // public reset test reads the ID back from these positions.
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<uint8_t>(cid >> (8 * i)));
  if (version) {
    const uint32_t tag = protocol::VersionNumberToTag(*version);
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(tag >> (8 * i)));
  }
  p.push_back(0);  // path ID
  p.push_back(pn);
  p.insert(p.end(), payload_bytes, 0xA5);
  return p;
}

// A blocking UDP socket outside asio. The test thread may wait in Receive because the listener
// runs on a thread of its own.
class RawClient {
 public:
  RawClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so the kernel picks a free one and several clients can exist at once.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    timeval tv{10, 0};  // a reply that never comes fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawClient() { ::close(fd_); }
  void SendTo(const Endpoint& to, const std::vector<uint8_t>& p) {
    const asio::ip::udp::endpoint ep(to.address, to.port);
    // A failed assertion here only leaves SendTo; the calling test goes on and then usually fails
    // on the missing reply.
    ASSERT_EQ(::sendto(fd_, p.data(), p.size(), 0, ep.data(), static_cast<socklen_t>(ep.size())),
              static_cast<long>(p.size()));
  }
  // Gives nothing on a time-out or a socket error. A datagram longer than 2000 bytes would be cut
  // to that length without notice.
  std::optional<std::vector<uint8_t>> Receive() {
    std::vector<uint8_t> buf(2000);
    const long n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
};

// Runs a listener on its own thread while the test thread talks to it through plain sockets. A
// test calls Start, sends its packets, uses the probe to know they were handled, then calls Stop
// before it compares counters.
class ListenerTest : public testing::TestPkiSuite {
 protected:
  void Start(ListenerOptions options) {
    auto chain = crypto::NewStaticCertChain(pki_->Chain(), pki_->leaf.key_pem);
    ASSERT_TRUE(chain.has_value()) << chain.error().message();
    auto l = Listener::Listen(ctx_.get_executor(), {testing::BoundUdp(ctx_)}, *chain, nullptr, options);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    listener_ = *l;
    // The socket and the listener are set up before this thread exists, so nothing else touches
    // them during setup.
    thread_ = std::thread([this] { ctx_.run(); });
  }

  // Closes the listener and stops its thread; counters are stable afterwards.
  void Stop() {
    // Makes Stop repeatable: a test calls it before reading counters and TearDown calls it again.
    // It also returns here when Start failed before its thread began.
    if (!thread_.joinable()) return;
    // The close runs on the listener's thread and this thread waits for it, so the guard must
    // still be held and run() still active at this point.
    asio::co_spawn(ctx_, listener_->Close(), asio::use_future).get();
    // Without the guard run() returns by itself once no work is left. The loop below allows that
    // up to 1000 × 10 ms = 10 s before stop() ends it by force.
    guard_.reset();
    // Everything of the listener and its sessions has ended by now; give stragglers a moment.
    for (int i = 0; i < 1000 && !ctx_.stopped(); ++i) std::this_thread::sleep_for(10ms);
    ctx_.stop();
    thread_.join();
  }
  void TearDown() override { Stop(); }

  // Sends a version negotiation probe and expects its answer next: whatever was sent before it
  // has been handled and answered (or not) by then.
  void ExpectOnlyTheProbeAnswered(RawClient& c) {
    // The probe leaves from the same socket as the packets under test, so it arrives after them
    // and its answer queues behind any answer of theirs.
    c.SendTo(listener_->LocalAddr(), ClientPacket(0x9999, kUnsupported, 40));
    auto reply = c.Receive();
    ASSERT_TRUE(reply.has_value()) << "no answer to the probe";
    utils::ByteReader r(*reply);
    auto h = wire::ParsePublicHeader(r, protocol::PerspectiveServer, protocol::VersionUnknown);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    // An unexpected reset for 0x3333, say, would be the first datagram read and would show that ID
    // instead of the probe's.
    EXPECT_EQ(h->ConnectionID, 0x9999u) << "an earlier packet was answered";
  }

  asio::io_context ctx_;
  // Keeps run() from returning while the listener has nothing pending. It is optional so that Stop
  // can drop it and a test can set it again for another round.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{ctx_.get_executor()};
  std::thread thread_;
  std::shared_ptr<Listener> listener_;
};

TEST_F(ListenerTest, AnUnsupportedVersionGetsVersionNegotiation) {
  Start({});
  RawClient c;
  // The answer does not depend on the trigger's size, unlike a public reset: even the bare 15-byte
  // packet gets one.
  for (size_t payload : {size_t{0}, size_t{1200}}) {
    SCOPED_TRACE(payload);
    c.SendTo(listener_->LocalAddr(), ClientPacket(0x0102030405060708, kUnsupported, payload));
    auto reply = c.Receive();
    ASSERT_TRUE(reply.has_value());
    utils::ByteReader r(*reply);
    auto h = wire::ParsePublicHeader(r, protocol::PerspectiveServer, protocol::VersionUnknown);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_TRUE(h->VersionFlag);
    EXPECT_EQ(h->ConnectionID, 0x0102030405060708u);
    EXPECT_EQ(h->SupportedVersions, protocol::SupportedVersions());
    // The version list must reach exactly to the end of the datagram, with nothing after it.
    EXPECT_EQ(r.Len(), 0u);
  }
  Stop();
  EXPECT_EQ(listener_->Counters().version_negotiations, 2u);
  EXPECT_EQ(listener_->Sessions(), 0u);
}

TEST_F(ListenerTest, AnUnknownConnectionGetsAPublicResetNoLongerThanItsTrigger) {
  Start({});
  RawClient c;
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool want_reset;
  };
  // A reset is 49 bytes. With the 11-byte header the first row sends 49 bytes and is answered,
  // while the third sends 48 and is not. The distinct packet numbers 0x21 and 0x42 show that each
  // reset names its own trigger. The last row keeps two endpoints from answering each other's
  // resets without end.
  const std::vector<Case> cases = {
      {"as long as a reset", ClientPacket(0x1111, std::nullopt, 49 - 11, 0x21), true},
      {"a full packet", ClientPacket(0x2222, std::nullopt, 1300, 0x42), true},
      {"one byte shorter than a reset", ClientPacket(0x3333, std::nullopt, 49 - 12), false},
      {"bare header", ClientPacket(0x4444, std::nullopt, 0), false},
      {"no public header", {0x08, 1, 2}, false},
      {"a reset itself", wire::WritePublicReset(0x5555, 1, 2), false},
  };
  uint64_t resets = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    c.SendTo(listener_->LocalAddr(), cs.packet);
    if (cs.want_reset) {
      ++resets;
      auto reply = c.Receive();
      ASSERT_TRUE(reply.has_value());
      EXPECT_LE(reply->size(), cs.packet.size());
      utils::ByteReader r(*reply);
      auto h = wire::ParsePublicHeader(r, protocol::PerspectiveServer, protocol::VersionUnknown);
      ASSERT_TRUE(h.has_value()) << h.error().message();
      ASSERT_TRUE(h->ResetFlag);
      // The IDs in the answered rows fit in 16 bits, so the two lowest bytes are enough to rebuild
      // them: 0x22 | 0x22 << 8 = 0x2222.
      EXPECT_EQ(h->ConnectionID, cs.packet[1] | (uint64_t{cs.packet[2]} << 8));
      auto pr = wire::ParsePublicReset(r);
      ASSERT_TRUE(pr.has_value()) << pr.error().message();
      // Index 10 holds the packet number: one flag byte, eight ID bytes and the path ID come
      // before it.
      EXPECT_EQ(pr->RejectedPacketNumber, cs.packet[10]);
    }
    // Also needed after an answered case, since a second reset for the same packet would be read
    // here in place of the probe's answer.
    ExpectOnlyTheProbeAnswered(c);
  }
  Stop();
  const auto& n = listener_->Counters();
  EXPECT_EQ(n.public_resets, resets);
  // The 48-byte packet and the 11-byte bare header. The three-byte datagram and the reset do not
  // get as far as the size check and count as unparsable.
  EXPECT_EQ(n.resets_too_short, 2u);
  EXPECT_EQ(n.unparsable, 2u);
}

TEST_F(ListenerTest, PublicResetsAreRateLimited) {
  ListenerOptions o;
  o.public_reset_burst = 3;
  o.public_resets_per_second = 0;  // no refill during the test
  Start(o);
  RawClient c;
  // Each packet is 111 bytes, well over the size of a reset, so only the limiter can refuse it.
  // Six different connections share one budget: three are answered and three counted as limited.
  for (int i = 0; i < 6; ++i) c.SendTo(listener_->LocalAddr(), ClientPacket(0x100 + i, std::nullopt, 100));
  for (int i = 0; i < 3; ++i) {
    auto reply = c.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->size(), PublicResetLimiter::kResetBytes);
  }
  ExpectOnlyTheProbeAnswered(c);
  Stop();
  EXPECT_EQ(listener_->Counters().public_resets, 3u);
  EXPECT_EQ(listener_->Counters().resets_rate_limited, 3u);
}

TEST_F(ListenerTest, SessionsAndHandshakesAreBounded) {
  struct Case {
    const char* name;
    size_t max_sessions, max_handshakes;
    size_t want_sessions;
    uint64_t want_session_limit, want_handshake_limit;
  };
  // The columns after the name are the session limit, the handshake limit, the sessions expected,
  // and the drops expected for each limit. With one session allowed, 0xA1 takes it and 0xA2 and
  // 0xA3 are dropped; with two handshakes allowed, only 0xA3 is.
  const std::vector<Case> cases = {
      {"room for all", 10, 10, 3, 0, 0},
      {"one session", 1, 10, 1, 2, 0},
      {"two handshakes", 10, 2, 2, 0, 1},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    ListenerOptions o;
    o.max_sessions = cs.max_sessions;
    o.max_handshakes = cs.max_handshakes;
    Start(o);
    RawClient c;
    // New connections whose first packet never opens: each stays in its handshake.
    for (protocol::ConnectionID cid : {0xA1, 0xA2, 0xA3}) {
      c.SendTo(listener_->LocalAddr(), ClientPacket(cid, protocol::VersionQuorvel, 100));
    }
    // This packet belongs to the session made for 0xA1, so it must not be counted against a limit.
    // Otherwise the second row would see three session drops instead of two.
    c.SendTo(listener_->LocalAddr(), ClientPacket(0xA1, protocol::VersionQuorvel, 100));  // a known one again
    ExpectOnlyTheProbeAnswered(c);
    // Read before Stop, which ends the sessions. The probe's answer shows that the four packets
    // before it have been handled.
    EXPECT_EQ(listener_->Sessions(), cs.want_sessions);
    Stop();
    EXPECT_EQ(listener_->Counters().session_limit, cs.want_session_limit);
    EXPECT_EQ(listener_->Counters().handshake_limit, cs.want_handshake_limit);
    EXPECT_EQ(listener_->Dropped(), cs.want_session_limit + cs.want_handshake_limit);
    // Prepares the fixture for the next row. A stopped context returns from run() at once until it
    // is restarted, and Stop dropped the guard, so both are renewed before Start launches a new
    // thread.
    listener_.reset();
    ctx_.restart();
    guard_.emplace(ctx_.get_executor());
  }
}

TEST_F(ListenerTest, AFullAcceptQueueClosesTheNewSession) {
  ListenerOptions o;
  o.max_accept_queue = 1;
  Start(o);
  // The clients have a context of their own, which makes progress only while the test thread runs
  // it in the loops below.
  asio::io_context client_ctx;
  const crypto::TLSConfig tls = ClientTls();
  // Two clients complete their handshakes while nobody accepts: the second finds the queue full.
  std::vector<SessionPtr> clients;
  // One dial finishes before the next starts, so client 0 surely holds the single queue slot and
  // client 1 is the one turned away.
  for (int i = 0; i < 2; ++i) {
    auto sock = testing::BoundUdp(client_ctx);
    auto dial = asio::co_spawn(
        client_ctx, Dial(client_ctx.get_executor(), sock, listener_->LocalAddr(), "gateway.test", tls, nullptr),
        asio::use_future);
    // A context that ran out of work counts as stopped and would run nothing more, so each loop
    // restarts it first.
    client_ctx.restart();
    // Runs one handler at a time until the future is ready, and gives up when 30 s pass without a
    // handler. The assertion after it keeps get() from blocking on a future that nobody will
    // complete.
    while (dial.wait_for(0s) != std::future_status::ready && client_ctx.run_one_for(30s) > 0) {
    }
    ASSERT_EQ(dial.wait_for(0s), std::future_status::ready);
    auto s = dial.get();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    clients.push_back(*s);
  }
  // The session is a parameter and not a capture, so the coroutine's own frame keeps it alive
  // while it waits.
  auto wait_closed = [](SessionPtr s) -> asio::awaitable<int> {
    const auto err = co_await s->WaitClosed();
    co_return static_cast<int>(err.Code());
  };
  auto closed = asio::co_spawn(client_ctx, wait_closed(clients[1]), asio::use_future);
  client_ctx.restart();
  while (closed.wait_for(0s) != std::future_status::ready && client_ctx.run_one_for(30s) > 0) {
  }
  ASSERT_EQ(closed.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(closed.get(), static_cast<int>(qerr::PeerGoingAway));
  EXPECT_FALSE(clients[0]->Ended());

  // Accept runs on the listener's thread. The first session is already queued, so waiting here
  // does not depend on the clients' context, which is idle meanwhile.
  auto first = asio::co_spawn(ctx_, listener_->Accept(), asio::use_future).get();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->ConnectionID(), clients[0]->ConnectionID());
  // Closes the client while its context can still be driven; nothing runs that context during
  // Stop.
  auto c0 = asio::co_spawn(client_ctx, clients[0]->Close(), asio::use_future);
  client_ctx.restart();
  while (c0.wait_for(0s) != std::future_status::ready && client_ctx.run_one_for(30s) > 0) {
  }
  Stop();
  EXPECT_EQ(listener_->Counters().accept_queue_full, 1u);
}

TEST(PublicResetLimiterTest, TokensAndTriggerSize) {
  using V = PublicResetLimiter::Verdict;
  // Ten tokens a second means one every 100 ms, with at most two saved up.
  PublicResetLimiter l(/*per_second=*/10, /*burst=*/2);
  // The time is passed in, so the test moves the clock by hand, backwards too, and never sleeps.
  const common::TimePoint t0(5s);
  struct Step {
    const char* name;
    size_t trigger;
    common::Duration at;
    V want;
  };
  // The rows share one limiter, so their order matters. Two sends at 0 ms show that the short
  // trigger took no token. The refusal at 50 ms must keep the half token gathered so far, or the
  // row at 100 ms would fail. By 60 s about 599 tokens' worth of time has passed, yet only two may
  // be spent.
  const std::vector<Step> steps = {
      {"short trigger, bucket untouched", 48, 0ms, V::kTriggerTooShort},
      {"burst 1", 49, 0ms, V::kSend},
      {"burst 2", 1350, 0ms, V::kSend},
      {"empty", 1350, 0ms, V::kRateLimited},
      {"half a token later", 100, 50ms, V::kRateLimited},
      {"one token later", 100, 100ms, V::kSend},
      {"a clock going back takes nothing", 100, 10ms, V::kRateLimited},
      {"long idle refills to the burst only", 100, 60s, V::kSend},
      {"second of the burst", 100, 60s, V::kSend},
      {"third is over the burst", 100, 60s, V::kRateLimited},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(l.Allow(s.trigger, t0 + s.at), s.want);
  }
}

TEST(VersionNegotiationTest, ParsesBackToTheVersions) {
  const std::vector<protocol::VersionNumber> versions = protocol::SupportedVersions();
  const auto p = ComposeVersionNegotiation(0x0102030405060708, versions);
  // One flag byte and eight ID bytes, then four bytes for each version.
  ASSERT_EQ(p.size(), 9 + 4 * versions.size());
  EXPECT_EQ(p[0], 0x09);
  // The ID goes out lowest byte first, so 0x08 comes at index 1 and 0x01 at index 8.
  EXPECT_EQ(p[1], 0x08);
  EXPECT_EQ(p[8], 0x01);
  utils::ByteReader r(p);
  auto h = wire::ParsePublicHeader(r, protocol::PerspectiveServer, protocol::VersionUnknown);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->SupportedVersions, versions);
}


// A gateway killed and started again on the same port no longer knows its clients' connections:
// whatever a client sends next gets a public reset, and the client ends its session at once
// (code 19) instead of waiting for its idle time-out. The client uploading sends stream data;
// downloading or idle, it sends nothing until its keep-alive PING, which is padded to the length
// of a reset so that it may be answered with one.
class ServerRestartTest : public testing::SessionFixture {};

// The old listener object stays alive while only its socket is closed, so no goodbye reaches the
// client. A second listener then takes the same address, and the client can learn of the change
// only from that listener's answer.
TEST_F(ServerRestartTest, ClientsLearnOfARestartedServerFromTheirNextPacket) {
  enum class Traffic { kUpload, kDownload, kIdle };
  struct Case {
    const char* name;
    Traffic traffic;
  };
  const Case cases[] = {{"uploading", Traffic::kUpload}, {"downloading", Traffic::kDownload}, {"idle", Traffic::kIdle}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto socket = testing::BoundUdp(ctx_);
    // Taken now because a closed socket no longer has a local endpoint to ask for.
    const Endpoint at(socket->local_endpoint());
    Listen({socket});
    // Listen replaces listener_ below, so this copy keeps the first listener for accepting the
    // session and for closing it at the end.
    auto killed = listener_;
    std::optional<qerr::QuicError> seen;
    uint64_t resets = 0;
    RunTest([&]() -> asio::awaitable<void> {
      Config config;
      config.KeepAlive = true;
      config.IdleTimeout = 10s;  // a keep-alive PING after 5 s without a packet
      auto client = co_await Dial(ctx_.get_executor(), testing::BoundUdp(ctx_), at, "gateway.test", ClientTls(),
                                  &config);
      CO_REQUIRE(client.has_value(), client.error().message());
      auto server = co_await killed->Accept();
      CO_REQUIRE(server.has_value(), server.error().message());
      co_await asio::post((*client)->Executor(), asio::use_awaitable);
      auto up = (*client)->OpenStream();
      CO_REQUIRE(up.has_value(), up.error().message());
      // The server learns of the stream from its first data, so AcceptStream below depends on this
      // write.
      const std::vector<uint8_t> hello(100, 1);
      (void)co_await (*up)->Write(hello);
      auto down = co_await (*server)->AcceptStream();
      CO_REQUIRE(down.has_value(), down.error().message());
      // Shared, because the detached pump may still look at it after this coroutine has ended.
      auto stop = std::make_shared<bool>(false);
      auto pump = [](StreamPtr s, std::shared_ptr<bool> stop) -> asio::awaitable<void> {
        const std::vector<uint8_t> chunk(16 * 1024, 2);
        while (!*stop) {
          auto w = co_await s->Write(chunk);
          if (w.error) break;
        }
      };
      // Reading on both sides keeps flow control from stopping the pump. The loop ends when Read
      // gives no value.
      auto drain = [](StreamPtr s) -> asio::awaitable<void> {
        std::vector<uint8_t> buf(64 * 1024);
        while (co_await s->Read(buf)) {
        }
      };
      asio::co_spawn((*client)->Executor(), drain(*up), asio::detached);
      asio::co_spawn((*server)->Executor(), drain(*down), asio::detached);
      if (cs.traffic == Traffic::kUpload) asio::co_spawn((*client)->Executor(), pump(*up, stop), asio::detached);
      if (cs.traffic == Traffic::kDownload) asio::co_spawn((*server)->Executor(), pump(*down, stop), asio::detached);
      asio::steady_timer t(ctx_, 300ms);
      co_await t.async_wait(asio::use_awaitable);
      // kill -9: the server's socket goes and nothing more is sent from it.
      *stop = true;
      asio::error_code ec;
      socket->close(ec);
      t.expires_after(500ms);
      co_await t.async_wait(asio::use_awaitable);
      auto again = std::make_shared<asio::ip::udp::socket>(ctx_);
      again->open(asio::ip::udp::v4());
      again->bind(at.Udp());
      Listen({again});
      // In the idle case this takes until the keep-alive at about 5 s, still short of the 10 s
      // idle time-out. The error code tells the two endings apart.
      seen = co_await (*client)->WaitClosed();
      co_await killed->Close();
      resets = listener_->Counters().public_resets;
    });
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->Code(), qerr::PublicReset) << seen->Error();
    // Several packets may already be on their way when the client hears of the restart, and each
    // can draw a reset, so the exact number is open.
    EXPECT_GE(resets, 1u);
    ctx_.restart();
  }
}

}  // namespace
}  // namespace rodudo
