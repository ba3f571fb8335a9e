/*
 * Drives the SOCKS5 client's UDP association over loopback, against a scripted proxy in the first
 * three tests and the real server in the last. The scripted proxy serves one connection, answers
 * from fixed values and keeps that connection as a member, so a test can hold it open or close it.
 * ListenUDP must come first, as it runs the handshake and yields the packet connection; WriteTo
 * then adds the UDP header and ReadFrom strips it.
 */
#include "mpcore/socks5/client.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "mpcore/socks5/test/co_test.h"
#include "mpcore/testing/direct_handler.h"
#include "mpcore/tunnel/socket_conn.h"

namespace mpcore::socks5 {
namespace {

using testing::B;
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

// A scripted proxy on loopback: answers the greeting with `method`, the sub-negotiation with
// `auth_status`, the request with `code` and `bound`, and keeps the control connection open.
struct FakeProxy {
  FakeProxy(asio::io_context& ctx, uint8_t method, uint8_t auth_status, uint8_t code, Addr bound)
      : acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The script's values are captured by copy because the coroutine goes on after the constructor
    // has returned; the acceptor, control and the flag are reached through this.
    asio::co_spawn(ctx, [=, this]() -> asio::awaitable<void> {
      auto [ec, s] = co_await acceptor.async_accept(kTok);
      if (ec) co_return;
      control = std::make_unique<tunnel::TcpConn>(std::move(s));
      auto& c = *control;
      std::vector<uint8_t> b(kMaxAddrLen);
      if (!co_await ReadFull(c, std::span(b).first(2))) co_return;
      // b[1] is the number of methods offered. It is taken before the read overwrites the buffer
      // from its start.
      if (!co_await ReadFull(c, std::span(b).first(b[1]))) co_return;
      (void)co_await c.Write(B(5, method));
      if (method == 2) {
        if (!co_await ReadFull(c, std::span(b).first(2))) co_return;
        if (!co_await ReadFull(c, std::span(b).first(b[1]))) co_return;
        if (!co_await ReadFull(c, std::span(b).first(1))) co_return;
        if (!co_await ReadFull(c, std::span(b).first(b[0]))) co_return;
        user_pass_seen = true;
        (void)co_await c.Write(B(1, auth_status));
        // After a refusal no request follows, so the script stops without reading one.
        if (auth_status != 0) co_return;
      }
      if (!co_await ReadFull(c, std::span(b).first(3))) co_return;
      if (!co_await ReadAddr(c, b)) co_return;
      auto r = B(5, code, 0);
      r.insert(r.end(), bound.bytes.begin(), bound.bytes.end());
      (void)co_await c.Write(r);
    }, asio::detached);
  }
  // Port 0 was bound, so the port the system picked has to be read back from the acceptor.
  std::string addr() const { return common::conn::Endpoint(acceptor.local_endpoint()).ToString(); }
  asio::ip::tcp::acceptor acceptor;
  // Outlives the script's coroutine: the connection stays open until a test closes it or the proxy
  // is destroyed.
  std::unique_ptr<tunnel::TcpConn> control;
  bool user_pass_seen = false;
};

const common::conn::Endpoint kAnyLocal(asio::ip::make_address("127.0.0.1"), 0);

TEST(Socks5ClientTest, WriteToAndReadFromVectors) {
  testing::RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    asio::ip::udp::socket relay(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    // The proxy names 0.0.0.0 and the relay's port: the relay is the proxy's own address.
    FakeProxy proxy(ctx, 0, 0, 0, AddrFromStdAddrPort(asio::ip::address_v4::any(), relay.local_endpoint().port()));
    Client socks(proxy.addr(), Auth{});
    auto pc = co_await socks.ListenUDP(kAnyLocal);
    CO_ASSERT(pc);
    EXPECT_FALSE(proxy.user_pass_seen) << "method 0 skips the sub-negotiation";
    const auto data = B(1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    auto w = co_await (*pc)->WriteTo(data, common::conn::Endpoint(asio::ip::make_address("192.0.2.1"), 53));
    CO_ASSERT(w);
    // The count takes in the header: 3 + 7 bytes of it and 10 of payload.
    EXPECT_EQ(*w, 20u);
    std::vector<uint8_t> buf(100);
    asio::ip::udp::endpoint client;
    auto [ec, n] = co_await relay.async_receive_from(asio::buffer(buf), client, kTok);
    CO_ASSERT(!ec);
    // Cut to the received length so the comparison covers exactly the datagram; the same bytes
    // then serve as the relay's answer below.
    buf.resize(n);
    EXPECT_EQ(buf, B(0, 0, 0, 1, 192, 0, 2, 1, 0, 53, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10));

    // A datagram from anyone but the relay is ignored; the relay's is unwrapped.
    asio::ip::udp::socket stranger(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    (void)co_await stranger.async_send_to(asio::buffer(B(0, 0, 0, 1, 6, 6, 6, 6, 0, 1, 'x')), client, kTok);
    (void)co_await relay.async_send_to(asio::buffer(buf), client, kTok);
    std::vector<uint8_t> in(100);
    auto r = co_await (*pc)->ReadFrom(in);
    CO_ASSERT(r);
    EXPECT_EQ(r->bytes, 10u);
    EXPECT_EQ(r->from.ToString(), "192.0.2.1:53");
    EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + 10), data);
  });
}

TEST(Socks5ClientTest, HandshakeFailures) {
  struct Case {
    const char* name;
    uint8_t method, auth_status, code;
    std::optional<Auth> auth;
    Addr bound;
    std::string error;
  } cases[] = {
      {"reply code 1", 0, 0, 1, Auth{}, *ParseAddr("127.0.0.1:1"), " handshake error: SOCKS error: 1"},
      {"rejected password", 2, 1, 0, Auth{"u", "x"}, *ParseAddr("127.0.0.1:1"),
       " handshake error: rejected username/password"},
      {"auth wanted, none given", 2, 0, 0, std::nullopt, *ParseAddr("127.0.0.1:1"), " handshake error: auth failed"},
      {"other method", 0xFF, 0, 0, Auth{}, *ParseAddr("127.0.0.1:1"), " handshake error: SOCKS need auth"},
      {"bound to a name", 0, 0, 0, Auth{}, *ParseAddr("relay.example:1"), "invalid UDP bind address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::RunAsync([&](asio::io_context& ctx) -> asio::awaitable<void> {
      FakeProxy proxy(ctx, tc.method, tc.auth_status, tc.code, tc.bound);
      Client client(proxy.addr(), tc.auth);
      auto pc = co_await client.ListenUDP(kAnyLocal);
      CO_ASSERT(!pc);
      const std::string want = tc.error.front() == ' ' ? proxy.addr() + tc.error : tc.error;
      EXPECT_EQ(pc.error().message(), want);
    });
  }
}

TEST(Socks5ClientTest, ProxyEndingControlConnectionFailsPendingRead) {
  testing::RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    FakeProxy proxy(ctx, 0, 0, 0, *ParseAddr("127.0.0.1:9"));
    Client client(proxy.addr(), std::nullopt);
    auto pc = co_await client.ListenUDP(kAnyLocal);
    CO_ASSERT(pc);
    CO_ASSERT(proxy.control);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      proxy.control->Close();
      co_return;
    }, asio::detached);
    std::vector<uint8_t> in(100);
    // No datagram is sent in this test, so the read waits until the end of the control connection
    // fails it.
    auto r = co_await (*pc)->ReadFrom(in);
    EXPECT_FALSE(r);
  });
}

TEST(Socks5ClientTest, AssociationThroughServer) {
  testing::RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    ::mpcore::testing::DirectHandler handler;
    // A non-empty user name is what makes the server demand the sub-negotiation, so the client
    // below must present the same pair.
    auto server = Server::New(ctx.get_executor(), "127.0.0.1:0", Auth{"u", "p"}, handler);
    CO_ASSERT(server);
    asio::ip::udp::socket echo(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      std::vector<uint8_t> b(100);
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await echo.async_receive_from(asio::buffer(b), from, kTok);
      if (!ec) (void)co_await echo.async_send_to(asio::buffer(b.data(), n), from, kTok);
    }, asio::detached);
    Client client((*server)->ListenAddr().ToString(), Auth{"u", "p"});
    auto pc = co_await client.ListenUDP(kAnyLocal);
    CO_ASSERT(pc);
    const common::conn::Endpoint to(echo.local_endpoint());
    auto q = B('q');
    // The server relays this because the client's control connection holds an association for the
    // same IP, 127.0.0.1.
    auto w = co_await (*pc)->WriteTo(q, to);
    CO_ASSERT(w);
    std::vector<uint8_t> in(100);
    auto r = co_await (*pc)->ReadFrom(in);
    CO_ASSERT(r);
    EXPECT_EQ(r->bytes, 1u);
    EXPECT_EQ(in[0], 'q');
    // The server puts the echo socket's address in the reply header, and the client reports that
    // rather than the server's own address.
    EXPECT_EQ(r->from, to);
  });
}

}  // namespace
}  // namespace mpcore::socks5
