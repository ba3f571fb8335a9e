/*
 * Drives a real SOCKS5 server over loopback sockets, with hand-written protocol bytes on the
 * client side and small echo servers as destinations. In most tests Env ties the pieces together:
 * it owns the handler that does the dialling, an echo target and the server, and offers the
 * connect and login steps a client needs. Each test body is a coroutine run by RunAsync, so
 * client, server and targets share one thread and take turns only at a co_await. Checks read exact
 * reply bytes first, then look at the end of the stream, the server's counters or the dials the
 * handler recorded.
 */
#include "mpcore/socks5/server.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <set>

#include "mpcore/socks5/test/co_test.h"
#include "mpcore/testing/direct_handler.h"
#include "mpcore/tunnel/socket_conn.h"

namespace mpcore::socks5 {
namespace {

using namespace std::chrono_literals;
using testing::B;
using common::conn::StreamConn;
// Makes an awaited operation return its error code in a tuple instead of throwing, so loops can
// end quietly on a closed socket and tests can check the error themselves.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

// A TCP server on loopback that answers every connection with "hello " and what it read.
struct EchoTarget {
  // Port 0 lets the system pick a free port, which port() reports afterwards. The accept loop
  // captures this, so the object must stay at one address while the loop runs.
  explicit EchoTarget(asio::io_context& ctx) : acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ctx, [this]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(kTok);
        if (ec) co_return;
        auto c = std::make_shared<tunnel::TcpConn>(std::move(s));
        // Each connection gets its own coroutine, so a client that sends nothing does not hold up
        // the accept loop. The captured shared pointer keeps the connection alive until that
        // coroutine ends.
        asio::co_spawn(acceptor.get_executor(), [c = c]() -> asio::awaitable<void> {
          std::vector<uint8_t> buf(100);
          // Only one Read is made, so the answer covers what that read returned, 100 bytes at
          // most. Until a first byte arrives nothing is sent, which lets a test hold a flow open
          // by staying silent.
          auto n = co_await c->Read(buf);
          if (!n) co_return;
          std::vector<uint8_t> out = B('h', 'e', 'l', 'l', 'o', ' ');
          out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
          (void)co_await c->Write(out);
          // Closing after the answer is what lets a client see the end of the stream behind the
          // echoed bytes.
          c->Close();
        }, asio::detached);
      }
    }, asio::detached);
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  asio::ip::tcp::acceptor acceptor;
};

// A UDP server on loopback that echoes every datagram.
struct UdpEcho {
  explicit UdpEcho(asio::io_context& ctx) : socket(ctx, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ctx, [this]() -> asio::awaitable<void> {
      std::vector<uint8_t> buf(2048);
      for (;;) {
        asio::ip::udp::endpoint from;
        // The sender's address lands in `from` and is used as the destination of the echo. Through
        // the relay this is the server's packet socket, not the test's own socket.
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, kTok);
        if (ec) co_return;
        (void)co_await socket.async_send_to(asio::buffer(buf.data(), n), from, kTok);
      }
    }, asio::detached);
  }
  common::conn::Endpoint addr() const { return socket.local_endpoint(); }
  asio::ip::udp::socket socket;
};

// Reads exactly n bytes. A stream that fails or ends early gives an empty vector, not the part
// that arrived, so comparing with the expected bytes fails. It keeps waiting while the stream is
// open but short of n bytes.
asio::awaitable<std::vector<uint8_t>> ReadN(StreamConn& c, size_t n) {
  std::vector<uint8_t> b(n);
  if (!co_await ReadFull(c, b)) co_return std::vector<uint8_t>{};
  co_return b;
}

// True when the next read fails for whatever reason, a reset as well as an orderly end; false when
// another byte arrives. It therefore also proves that nothing follows the reply just read. A test
// that must tell a reset from an end has to look at the error code itself.
asio::awaitable<bool> AtEnd(StreamConn& c) {
  std::vector<uint8_t> b(1);
  auto r = co_await c.Read(b);
  co_return !r;
}

// Members are destroyed in reverse order, so the server goes before the target and before the
// handler it was given. Keep `server` last.
struct Env {
  explicit Env(asio::io_context& ctx, std::optional<Auth> auth = Auth{"u", "p"}, ServerOptions o = {}) : target(ctx) {
    handler.AddName("tgt.local", asio::ip::make_address("127.0.0.1"));
    // A constructor cannot leave the test early, so a failed start is only recorded and `server`
    // stays null. Tests check it with CO_ASSERT before using it.
    auto s = Server::New(ctx.get_executor(), "127.0.0.1:0", std::move(auth), handler, o);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (s) server = std::move(*s);
  }
  // Gives null when the dial fails and sends nothing itself, so a test can choose its own
  // greeting.
  asio::awaitable<std::unique_ptr<StreamConn>> Connect() {
    auto c = co_await tunnel::DialTcp(server->ListenAddr(), common::async::CancelToken());
    co_return c ? std::move(*c) : nullptr;
  }
  // Greets and authenticates as u/p.
  asio::awaitable<bool> Login(StreamConn& c) {
    (void)co_await c.Write(B(5, 1, 2));
    // The greeting offered one method, 2 (user name and password), and the server must pick it.
    // The next message has its own version byte, 1, then each string behind its length; status 0
    // in the answer means accepted.
    auto m = co_await ReadN(c, 2);
    if (m != B(5, 2)) co_return false;
    (void)co_await c.Write(B(1, 1, 'u', 1, 'p'));
    auto st = co_await ReadN(c, 2);
    co_return st == B(1, 0);
  }
  // Connects and logs in: the connection, or null when either step failed (reported).
  asio::awaitable<std::unique_ptr<StreamConn>> ConnectLoggedIn() {
    auto c = co_await Connect();
    EXPECT_TRUE(c) << "connect failed";
    if (!c) co_return nullptr;
    const bool logged_in = co_await Login(*c);
    EXPECT_TRUE(logged_in) << "login failed";
    co_return logged_in ? std::move(c) : nullptr;
  }
  // A request: `head` (up to the address) followed by the echo target's port.
  std::vector<uint8_t> ToTarget(std::vector<uint8_t> head) const {
    // The port goes in network byte order, high byte first: 8080 is 0x1F90 and becomes 0x1F, 0x90.
    // It is the last field of a request, so `head` must already end with the complete address.
    head.push_back(static_cast<uint8_t>(target.port() >> 8));
    head.push_back(static_cast<uint8_t>(target.port()));
    return head;
  }
  ::mpcore::testing::DirectHandler handler;
  EchoTarget target;
  std::unique_ptr<Server> server;
};


TEST(Socks5ServerTest, ConnectToNamedHostRepliesAfterDial) {
  testing::RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    Env env(ctx);
    CO_ASSERT(env.server);
    auto c = co_await env.ConnectLoggedIn();
    CO_ASSERT(c);
    // Address type 3 is a host name behind a length byte, here 9 for "tgt.local". Env registered
    // that name with the handler, so no real name lookup is involved.
    auto req = env.ToTarget(B(5, 1, 0, 3, 9, 't', 'g', 't', '.', 'l', 'o', 'c', 'a', 'l'));
    (void)co_await c->Write(req);
    {
      // Ten bytes are version, reply code 0, a reserved byte, address type 1, four address bytes
      // and two port bytes. An accepted connection shares the listener's port, hence the
      // comparison with ListenAddr.
      auto got = co_await ReadN(*c, 10);
      EXPECT_EQ(got, B(5, 0, 0, 1, 127, 0, 0, 1, env.server->ListenAddr().port >> 8, env.server->ListenAddr().port & 0xFF))
        << "bound address: the connection's local address";
    }
    (void)co_await c->Write(B('x'));
    {
      auto got = co_await ReadN(*c, 7);
      EXPECT_EQ(got, B('h', 'e', 'l', 'l', 'o', ' ', 'x'));
    }
    {
      // The target closes after its answer, and the relay has to carry that end through to the
      // client.
      const bool at_end = co_await AtEnd(*c);
      EXPECT_TRUE(at_end);
    }
    auto dials = env.handler.SocksDials();
    CO_ASSERT(dials.size() == 1u);
    // Type byte, length byte, nine characters and two port bytes: 1 + 1 + 9 + 2 = 13. The handler
    // thus received the name itself, not an address resolved beforehand.
    EXPECT_EQ(dials[0].bytes.size(), 13u) << "a 9-byte name gives a 13-byte address";
  });
}

// A server closed while a relayed flow is open (the daemon stopping) resets its client: an end
// of stream would pass the cut-off flow for a complete one.
TEST(Socks5ServerTest, CloseResetsTheClientsOfOpenFlows) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "close");
    testing::RunAsync([shutdown](asio::io_context& ctx) -> asio::awaitable<void> {
      Env env(ctx);
      CO_ASSERT(env.server);
      auto c = co_await env.ConnectLoggedIn();
      CO_ASSERT(c);
      auto req = env.ToTarget(B(5, 1, 0, 1, 127, 0, 0, 1));
      (void)co_await c->Write(req);
      auto got = co_await ReadN(*c, 10);
      // Reply code 0 shows that the flow is really open. Without this check a refused request
      // could end the connection and the test would not be about open flows.
      CO_ASSERT(got.size() == 10u && got[1] == 0);
      // The target waits for a request that never comes: the flow stays open until the close.
      if (shutdown) {
        co_await env.server->Shutdown();
      } else {
        env.server->Close();
      }
      c->SetReadDeadline(common::MonoTime::now() + 20s);  // a guard against a hang, no speed check
      std::vector<uint8_t> b(16);
      auto r = co_await c->Read(b);
      CO_ASSERT(!r);
      // The exact code is compared because an orderly end of stream also makes Read fail, and that
      // is the outcome this test must rule out. A passed deadline would show up here as a wrong
      // code.
      EXPECT_EQ(r.error().code(), static_cast<uint32_t>(ECONNRESET)) << r.error().message();
    });
  }
}

// The handler is told which errno to fail with, and the client must see the matching SOCKS reply
// code. Errors without a code of their own, such as EACCES here, become 1, general failure.
TEST(Socks5ServerTest, FailedDialIsAnsweredWithItsReplyCode) {
  struct Case {
    const char* name;
    int error_number;
    uint8_t code;
  } cases[] = {
      {"refused", ECONNREFUSED, 5}, {"network unreachable", ENETUNREACH, 3},
      {"host unreachable", EHOSTUNREACH, 4}, {"other", EACCES, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::RunAsync([&](asio::io_context& ctx) -> asio::awaitable<void> {
      Env env(ctx);
      CO_ASSERT(env.server);
      // The key has to match the request below: bytes 192, 0, 2, 1 and port 0, 80, which is 0 *
      // 256 + 80 = 80. The address belongs to a documentation range, and the dial is failed by the
      // handler.
      env.handler.FailDial("192.0.2.1:80", tc.error_number);
      auto c = co_await env.ConnectLoggedIn();
      CO_ASSERT(c);
      (void)co_await c->Write(B(5, 1, 0, 1, 192, 0, 2, 1, 0, 80));
      {
        // A failed reply still has the full ten-byte form, with the bound address and port all
        // zero.
        auto got = co_await ReadN(*c, 10);
        EXPECT_EQ(got, B(5, tc.code, 0, 1, 0, 0, 0, 0, 0, 0));
      }
      {
        const bool at_end = co_await AtEnd(*c);
        EXPECT_TRUE(at_end);
      }
    });
  }
}

// Each case sends all of its client bytes in one write, so the server also has to cope with a
// message that arrives together with the one before it. `reply` joins all the answers expected
// before the close: for the wrong password, 5, 2 picks the method and 1, 1 is the failed login.
TEST(Socks5ServerTest, HandshakeRefusals) {
  struct Case {
    const char* name;
    // With no Auth the server answers 5, 0 to the greeting and goes on to the request. The last
    // two cases use this to reach an unsupported command (2) and an unknown address type (7),
    // which are closed without a request reply.
    std::optional<Auth> auth;
    std::vector<uint8_t> send;
    std::vector<uint8_t> reply;  // then the connection closes
  } cases[] = {
      {"wrong password", Auth{"u", "p"}, B(5, 1, 2, 1, 1, 'u', 1, 'x'), B(5, 2, 1, 1)},
      {"method 0 only still must authenticate", Auth{"u", "p"}, B(5, 1, 0, 1, 1, 'u', 1, 'x'), B(5, 2, 1, 1)},
      {"version 4", Auth{"u", "p"}, B(4, 1, 0), {}},
      {"bind", std::nullopt, B(5, 1, 2, 5, 2, 0, 1, 1, 2, 3, 4, 0, 80), B(5, 0)},
      {"unknown address type", std::nullopt, B(5, 1, 0, 5, 1, 0, 7, 1, 2, 3, 4, 0, 80), B(5, 0)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::RunAsync([&](asio::io_context& ctx) -> asio::awaitable<void> {
      Env env(ctx, tc.auth);
      CO_ASSERT(env.server);
      auto c = co_await env.Connect();
      CO_ASSERT(c);
      (void)co_await c->Write(tc.send);
      // An empty `reply` means the server closes without a word, as for version 4, so only the end
      // of the stream is checked.
      if (!tc.reply.empty()) {
        auto got = co_await ReadN(*c, tc.reply.size());
        EXPECT_EQ(got, tc.reply);
      }
      {
        const bool at_end = co_await AtEnd(*c);
        EXPECT_TRUE(at_end);
      }
      // No refused client may get as far as a dial.
      EXPECT_EQ(env.handler.SocksDials().size(), 0u);
    });
  }
}

TEST(Socks5ServerTest, ASilentClientIsClosedAfterTheHandshakeTime) {
  testing::RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    ServerOptions o;
    // Short enough to keep the test quick. The five-second bound below is deliberately loose, so a
    // slow machine does not fail it.
    o.handshake_timeout = std::chrono::milliseconds(100);
    Env env(ctx, Auth{"u", "p"}, o);
    CO_ASSERT(env.server);
    auto c = co_await env.Connect();
    CO_ASSERT(c);
    (void)co_await c->Write(B(5, 1));  // a greeting cut short, then silence
    const auto start = common::MonoTime::now();
    const bool at_end = co_await AtEnd(*c);
    EXPECT_TRUE(at_end);
    EXPECT_LT(common::MonoTime::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(env.server->counters().handshakes_failed, 1u);
  });
}

// The client offers only method 2, yet a server without credentials answers 0, so the choice does
// not depend on the offered list.
TEST(Socks5ServerTest, NoAuthServerAnswersMethod0) {
  testing::RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    Env env(ctx, std::nullopt);
    CO_ASSERT(env.server);
    auto c = co_await env.Connect();
    CO_ASSERT(c);
    (void)co_await c->Write(B(5, 1, 2));
    {
      auto got = co_await ReadN(*c, 2);
      EXPECT_EQ(got, B(5, 0));
    }
  });
}

// The relay: datagrams only from an associated client IP; malformed ones dropped; one packet
// connection per source whatever the target; replies carry their sender.
TEST(Socks5ServerTest, UdpAssociateRelay) {
  testing::RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    Env env(ctx);
    CO_ASSERT(env.server);
    UdpEcho echo1(ctx), echo2(ctx);
    asio::ip::udp::socket u(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    // The relay listens for datagrams on the same address and port number as the TCP listener.
    const auto relay = env.server->ListenAddr().Udp();
    // Wraps data in the SOCKS5 UDP header that names the final destination; the datagram itself
    // goes to the relay.
    auto dgram = [](const common::conn::Endpoint& to, std::vector<uint8_t> data) {
      auto d = EncodeUDPPacket(ParseAddrToSocksAddr(to), data);
      return *d;
    };
    // Without an association the datagram is dropped.
    (void)co_await u.async_send_to(asio::buffer(dgram(echo1.addr(), B(1))), relay, kTok);

    auto c = co_await env.ConnectLoggedIn();
    CO_ASSERT(c);
    (void)co_await c->Write(B(5, 3, 0, 1, 0, 0, 0, 0, 0, 0));
    {
      auto got = co_await ReadN(*c, 10);
      EXPECT_EQ(got, B(5, 0, 0, 1, 127, 0, 0, 1, env.server->ListenAddr().port >> 8, env.server->ListenAddr().port & 0xFF));
    }

    auto frag = dgram(echo1.addr(), B(2));
    // Byte 2 of the header, after two reserved bytes, is the fragment number, and a nonzero one is
    // refused. The four-byte datagram sent next stops right after its address type. Together they
    // make the udp_malformed count of 2 checked at the end.
    frag[2] = 1;
    (void)co_await u.async_send_to(asio::buffer(frag), relay, kTok);
    (void)co_await u.async_send_to(asio::buffer(B(0, 0, 0, 1)), relay, kTok);
    (void)co_await u.async_send_to(asio::buffer(dgram(echo1.addr(), B('a'))), relay, kTok);
    (void)co_await u.async_send_to(asio::buffer(dgram(echo2.addr(), B('b'))), relay, kTok);
    std::vector<uint8_t> buf(2048);
    // A set, because the two echoes may come back in either order.
    std::set<std::string> got;
    for (int i = 0; i < 2; ++i) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await u.async_receive_from(asio::buffer(buf), from, kTok);
      CO_ASSERT(!ec);
      // At socket level both replies come from the relay. Which echo server answered is known only
      // from the address inside the header, so that goes into the set beside the data.
      EXPECT_EQ(common::conn::Endpoint(from), env.server->ListenAddr());
      auto p = DecodeUDPPacket(std::span<const uint8_t>(buf.data(), n));
      CO_ASSERT(p);
      got.insert(AddrString(p->addr) + "=" + std::string(p->data.begin(), p->data.end()));
    }
    EXPECT_EQ(got, (std::set<std::string>{echo1.addr().ToString() + "=a", echo2.addr().ToString() + "=b"}));
    EXPECT_EQ(env.handler.SocksDials().size(), 1u) << "one packet connection per source";
    EXPECT_EQ(env.server->counters().udp_unassociated, 1u);
    EXPECT_EQ(env.server->counters().udp_malformed, 2u);
  });
}

TEST(Socks5ServerTest, IdleRelayEntryEndsAndNextDatagramMakesANewOne) {
  testing::RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    ServerOptions o;
    // The entry must outlive one echo round trip but be gone after the 80 ms wait below, so the
    // two times have to be changed together.
    o.relay_timeout = 30ms;
    Env env(ctx, std::nullopt, o);
    CO_ASSERT(env.server);
    UdpEcho echo(ctx);
    auto c = co_await env.Connect();
    CO_ASSERT(c);
    (void)co_await c->Write(B(5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0));
    // Greeting and request went out in one write, so both answers are read as one: 2 bytes for the
    // method and 10 for the association. `c` stays open through both rounds, because a UDP
    // association ends with its TCP connection.
    auto reply = co_await ReadN(*c, 12);
    CO_ASSERT(reply == B(5, 0, 5, 0, 0, 1, 127, 0, 0, 1, env.server->ListenAddr().port >> 8, env.server->ListenAddr().port & 0xFF));
    asio::ip::udp::socket u(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<uint8_t> buf(2048);
    for (int round = 1; round <= 2; ++round) {
      auto d = *EncodeUDPPacket(ParseAddrToSocksAddr(echo.addr()), B('z'));
      (void)co_await u.async_send_to(asio::buffer(d), env.server->ListenAddr().Udp(), kTok);
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await u.async_receive_from(asio::buffer(buf), from, kTok);
      CO_ASSERT(!ec);
      // One dial per round: in round 2 the count reaches 2 only if the idle entry really ended and
      // the datagram opened a new one.
      EXPECT_EQ(env.handler.SocksDials().size(), static_cast<size_t>(round));
      asio::steady_timer t(ctx);
      t.expires_after(80ms);  // past the relay timeout: the entry ends
      co_await t.async_wait(asio::use_awaitable);
    }
  });
}

// A handler that dials directly, optionally after a delay, and counts how many of the packet
// connections it handed out are closed.
class WatchedHandler final : public Handler {
 public:
  explicit WatchedHandler(common::Duration dial_delay = {}) : delay_(dial_delay) {}
  asio::awaitable<common::Result<std::unique_ptr<StreamConn>>> Dial(const common::conn::Endpoint& client,
                                                                     const Addr& destination) override {
    co_return co_await inner_.Dial(client, destination);
  }
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> DialUDP(
      const common::conn::Endpoint& client, const Addr& destination) override {
    // The delay comes before the inner dial and `dialled` is raised only after that dial succeeds,
    // so during the wait the entry has no packet connection yet.
    if (delay_ > common::Duration::zero()) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay_);
      (void)co_await t.async_wait(kTok);
    }
    auto c = co_await inner_.DialUDP(client, destination);
    if (!c) co_return common::Fail(c.error());
    ++dialled;
    co_return std::unique_ptr<common::conn::PacketConn>(new Watched(std::move(*c), closed));
  }
  int dialled = 0;
  int closed = 0;

 private:
  // Forwards everything to the inner connection and counts its first Close. `closes` refers to the
  // handler's own counter, so the handler must outlive the connections it hands out.
  struct Watched final : common::conn::PacketConn {
    Watched(std::unique_ptr<common::conn::PacketConn> c, int& n) : inner(std::move(c)), closes(n) {}
    asio::awaitable<common::Result<common::conn::PacketRead>> ReadFrom(std::span<uint8_t> buf) override {
      co_return co_await inner->ReadFrom(buf);
    }
    asio::awaitable<common::Result<size_t>> WriteTo(std::span<const uint8_t> p, common::conn::Endpoint to) override {
      co_return co_await inner->WriteTo(p, to);
    }
    void Close() override {
      // Close may be called more than once on a connection; `done` keeps it at one count, so
      // `closed` can be compared with `dialled`.
      if (!done) ++closes;
      done = true;
      inner->Close();
    }
    void SetReadDeadline(common::TimePoint d) override { inner->SetReadDeadline(d); }
    void SetWriteDeadline(common::TimePoint d) override { inner->SetWriteDeadline(d); }
    common::conn::Endpoint LocalAddr() const override { return inner->LocalAddr(); }
    std::unique_ptr<common::conn::PacketConn> inner;
    int& closes;
    bool done = false;
  };
  ::mpcore::testing::DirectHandler inner_;
  common::Duration delay_;
};

// A stopping daemon shuts its server down: every UDP relay entry ends with it, whether its
// packet connection is open and waiting for a reply that never comes or still being dialled,
// and nothing of the server is left running on the loop once Shutdown returns.
TEST(Socks5ServerTest, ShutdownEndsEveryRelayEntry) {
  for (const auto delay : {common::Duration::zero(), common::Duration(200ms)}) {
    SCOPED_TRACE(delay == common::Duration::zero() ? "entry waiting for a reply" : "entry still dialling");
    testing::RunAsync([delay](asio::io_context& ctx) -> asio::awaitable<void> {
      // Declared before the server so that it is destroyed after it; the connections' counter
      // lives in here.
      WatchedHandler handler(delay);
      auto made = Server::New(ctx.get_executor(), "127.0.0.1:0", std::nullopt, handler);
      CO_ASSERT(made);
      auto server = std::move(*made);
      asio::ip::udp::socket silent(ctx, {asio::ip::make_address("127.0.0.1"), 0});  // never answers
      auto c = co_await tunnel::DialTcp(server->ListenAddr(), common::async::CancelToken());
      CO_ASSERT(c);
      (void)co_await (*c)->Write(B(5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0));
      auto reply = co_await ReadN(**c, 12);
      // Index 3 is the reply code of the association: bytes 0 and 1 answer the greeting and byte 2
      // is the reply's version.
      CO_ASSERT(reply.size() == 12u && reply[3] == 0);
      asio::ip::udp::socket u(ctx, {asio::ip::make_address("127.0.0.1"), 0});
      auto d = *EncodeUDPPacket(ParseAddrToSocksAddr(common::conn::Endpoint(silent.local_endpoint())), B('q'));
      (void)co_await u.async_send_to(asio::buffer(d), server->ListenAddr().Udp(), kTok);
      std::vector<uint8_t> got(16);
      asio::ip::udp::endpoint from;
      // Brings the entry into the state under test. Without a delay, the datagram's arrival at
      // `silent` proves that the packet connection is open. With one, 50 ms falls well inside the
      // 200 ms dial.
      if (delay == common::Duration::zero()) {
        auto [ec, n] = co_await silent.async_receive_from(asio::buffer(got), from, kTok);  // the entry is open
        CO_ASSERT(!ec);
      } else {
        asio::steady_timer t(ctx, 50ms);  // the datagram reached the server, the dial waits
        co_await t.async_wait(asio::use_awaitable);
      }
      co_await server->Shutdown();
      // Read straight after Shutdown with no further wait. In the delayed case a count of 1 means
      // the pending dial ran to its end before Shutdown returned, and the connection it produced
      // was closed as well.
      EXPECT_EQ(handler.dialled, 1);
      EXPECT_EQ(handler.closed, 1) << "the relay entry's packet connection is closed by the shutdown";
      // The client's association is reset with the rest.
      (*c)->SetReadDeadline(common::MonoTime::now() + 20s);
      const bool at_end = co_await AtEnd(**c);
      EXPECT_TRUE(at_end);
    });
  }
}

}  // namespace
}  // namespace mpcore::socks5
