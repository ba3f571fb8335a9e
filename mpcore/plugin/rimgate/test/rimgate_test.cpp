/*
 * Checks the gateway header byte for byte, then checks over loopback sockets what a plugin really
 * puts on the wire. The header tests compare BuildHeader and SplitDestination with literal tables.
 * The socket tests run as coroutines under RunAsync: each opens a socket on a free local port,
 * lets the plugin talk to it and plays the far side in the same coroutine. Where a header is due,
 * they build the expected bytes with BuildHeader and FixedTime, so the layout itself is pinned
 * only by the literal table.
 */
#include "mpcore/plugin/rimgate/rimgate.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

namespace mpcore::plugin::rimgate {
namespace {

using common::conn::Endpoint;

// Takes two digits per byte, so "4c34" gives 0x4c, 0x34; a last odd digit is left out.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Ip(std::string_view text) {
  const auto a = asio::ip::make_address(text);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

TEST(RimgateHeaderTest, BytesForBytes) {
  struct Case {
    std::string name;
    std::string ip;
    std::string token;
    std::string hex;
  };
  // The adjacent literals join into one string and are split by field. IPv4 takes 2 + 4 + 4 + 2 +
  // 4 + 4 = 20 bytes, IPv6 takes 32 because its address has 16. 01bb is port 443 and 5f000000 the
  // time, both big-endian. The last four bytes depend on the token, as the first and last rows
  // show.
  const std::vector<Case> cases = {
      {"IPv4", "1.2.3.4", "secret", "4c34" "01000000" "01020304" "01bb" "5f000000" "14fd0533"},
      {"IPv4-mapped written as IPv4", "::ffff:1.2.3.4", "secret", "4c34" "01000000" "01020304" "01bb" "5f000000" "14fd0533"},
      {"IPv6", "2001:db8::1", "secret",
       "4c34" "81000000" "20010db8000000000000000000000001" "01bb" "5f000000" "b61de1e5"},
      {"empty token", "1.2.3.4", "", "4c34" "01000000" "01020304" "01bb" "5f000000" "675bfd6a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildHeader(Ip(c.ip), 443, 0x5F000000, c.token), Hex(c.hex));
  }
}

TEST(RimgateHeaderTest, SplitDestination) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // An IPv6 address needs brackets, since a second bare colon makes the port ambiguous. A text
  // with no colon lacks a port, while one that ends in a colon has an empty port, hence the
  // message that stops after "invalid port ".
  const std::vector<Case> cases = {
      {"192.0.2.1:443", ""},          {"[2001:db8::1]:53", ""},  {"192.0.2.1", "missing port in address 192.0.2.1"},
      {"192.0.2.1:http", "invalid port http"}, {"192.0.2.1:70000", "invalid port 70000"},
      {"example.com:80", "invalid IP address example.com"}, {"2001:db8::1:53", "too many colons in address 2001:db8::1:53"},
      {"[2001:db8::1:53", "missing ']' in address [2001:db8::1:53"}, {"1.2.3.4:", "invalid port "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = SplitDestination(c.text);
    EXPECT_EQ(r.has_value(), c.error.empty());
    if (!r) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Drives one coroutine to its end on a private context. The spawned lambda holds `ctx`, `body` and
// `done` by reference, which works because run() returns before they go out of scope.
void RunAsync(std::function<asio::awaitable<void>(asio::io_context&)> body) {
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await body(ctx);
    done = true;
  }, asio::detached);
  ctx.run();
  // `detached` drops an exception thrown by the body, so this flag is what turns one into a test
  // failure.
  ASSERT_TRUE(done);
}

uint32_t FixedTime() { return 0x5F000000; }

TEST(RimgateTest, TcpFlowStartsWithHeaderThenPassesBytes) {
  RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    // Port 0 lets the system pick a free port, which local_endpoint() then reports.
    asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    Rimgate plugin("127.0.0.1:" + std::to_string(acc.local_endpoint().port()), "secret", FixedTime);
    EXPECT_EQ(plugin.GetProxyType(), 1);
    // The dial can finish before anything accepts, because the kernel completes the handshake for
    // a listening socket. That is why one coroutine can play both sides in turn.
    auto conn = co_await plugin.Dial("tcp", "1.2.3.4:443");
    if (!conn) {
      // The ASSERT macros leave with a plain `return`, which a coroutine does not allow, hence
      // ADD_FAILURE and co_return.
      ADD_FAILURE() << conn.error().message();
      co_return;
    }
    auto peer = co_await acc.async_accept(asio::use_awaitable);
    std::vector<uint8_t> got(20 + 3);
    const uint8_t body[] = {'a', 'b', 'c'};
    EXPECT_TRUE((co_await (*conn)->Write(body)).ok());
    // Reading after both Dial and Write makes the check hold whether the header leaves with the
    // dial or with the first write.
    co_await asio::async_read(peer, asio::buffer(got), asio::use_awaitable);
    auto want = BuildHeader(Ip("1.2.3.4"), 443, FixedTime(), "secret");
    want.insert(want.end(), body, body + 3);
    EXPECT_EQ(got, want);
  });
}

TEST(RimgateTest, BadDestinationClosesGatewayConnection) {
  RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    Rimgate plugin("127.0.0.1:" + std::to_string(acc.local_endpoint().port()), "secret", FixedTime);
    auto conn = co_await plugin.Dial("tcp", "1.2.3.4:https");
    EXPECT_FALSE(conn.has_value());
    if (!conn) {
      EXPECT_EQ(conn.error().message(), "invalid port https");
    }
    // This accept completes only if the plugin connected to the gateway, so the refusal must not
    // leave that connection open.
    auto peer = co_await acc.async_accept(asio::use_awaitable);
    uint8_t b[1];
    // as_tuple hands the end of the stream back as `ec` instead of throwing it.
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(b), asio::experimental::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);  // closed without a byte
  });
}

TEST(RimgateTest, UdpDatagramsCarryFreshHeaders) {
  RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    asio::ip::udp::socket gw(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    Rimgate plugin("127.0.0.1:" + std::to_string(gw.local_endpoint().port()), "tok", FixedTime);
    auto pc = co_await plugin.ListenUDP("udp");
    if (!pc) {
      ADD_FAILURE() << pc.error().message();
      co_return;
    }
    const Endpoint dst(asio::ip::make_address("2001:db8::1"), 53);
    const uint8_t q[] = {9, 8, 7};
    auto n = co_await (*pc)->WriteTo(q, dst);
    EXPECT_EQ(n.value_or(0), 32u + 3u);  // header included
    std::vector<uint8_t> got(100);
    asio::ip::udp::endpoint from;
    const size_t len = co_await gw.async_receive_from(asio::buffer(got), from, asio::use_awaitable);
    // Cut to the received length, so that a datagram with missing or extra bytes fails the
    // comparison.
    got.resize(len);
    auto want = BuildHeader(Ip("2001:db8::1"), 53, FixedTime(), "tok");
    want.insert(want.end(), q, q + 3);
    EXPECT_EQ(got, want);
    const uint8_t reply[] = {1, 2};
    // `from` is the plugin's own socket, the only place a reply can reach it.
    co_await gw.async_send_to(asio::buffer(reply), from, asio::use_awaitable);
    uint8_t buf[16];
    auto r = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(r.has_value());
    if (r) {
      EXPECT_EQ(r->bytes, 2u);  // as it came, no header
      EXPECT_EQ(r->from, dst);  // the latest destination
    }
  });
}

TEST(RimgateTest, NoGatewayDialsPlainly) {
  RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    // With an empty gateway address, the destination given to Dial is the listener itself.
    Rimgate plugin("", "secret", FixedTime);
    auto conn = co_await plugin.Dial("tcp", "127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
    EXPECT_TRUE(conn.has_value());
    auto peer = co_await acc.async_accept(asio::use_awaitable);
    const uint8_t body[] = {'x'};
    if (conn) (void)co_await (*conn)->Write(body);
    uint8_t got[1];
    co_await asio::async_read(peer, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got[0], 'x');  // no header in front
  });
}

}  // namespace
}  // namespace mpcore::plugin::rimgate
