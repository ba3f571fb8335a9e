/*
 * Checks dialling and binding past the relay, first the refusals with their exact texts, then a
 * real connection over the loopback interface. The refusal table uses a fake network without
 * interfaces, so its outcome does not depend on the host. The loopback test needs the right to
 * bind to a device and ends early where the system denies it.
 */
#include "mpcore/multipath/direct.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <string>

#include "common/net/test/fake_net.h"

namespace mpcore::multipath {
namespace {

using common::conn::Endpoint;
using common::net::fake::FakeNet;

// Runs `body` to its end on a loop of its own. The detached completion discards exceptions, so
// `done` is what reveals a coroutine that threw or never finished. `body` must outlive the run,
// since a lambda coroutine reads its captures from it.
void RunAsync(std::function<asio::awaitable<void>(asio::io_context&)> body) {
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await body(ctx);
    done = true;
  }, asio::detached);
  ctx.run();
  ASSERT_TRUE(done);
}

const Endpoint kV4Dst(asio::ip::make_address("192.0.2.1"), 80);

TEST(DirectTest, RefusedDials) {
  FakeNet empty;  // no interfaces at all, no routes
  struct Case {
    std::string name;
    std::string network;
    Endpoint to;
    DirectBind bind;
    std::string tcp_error;  // of DirectDialTCP
    std::string udp_error;  // of BindListenUDP with the network's "tcp" swapped for "udp"
  };
  // The last row differs between the two calls: the dial refuses the IPv6 destination, while the
  // bind is given no destination and fails for lack of an interface.
  const std::vector<Case> cases = {
      {"wrong network", "udp", kV4Dst, {"", {}, &empty}, "[TCP-Direct] udp is not supported",
       "listenUDP: tcp is not supported"},
      {"named interface missing", "tcp", kV4Dst, {"nosuch0", {}, &empty},
       "[TCP-Direct] bind nosuch0 invalid, err: no such network interface",
       "[UDP-Direct] bind nosuch0 invalid, err: no such network interface"},
      {"no usable interface", "tcp4", kV4Dst, {"", {"eth9"}, &empty}, "[TCP-Direct] no availabe interface to bind",
       "listenUDP: no availabe interface to bind"},
      {"IPv6 destination", "tcp", Endpoint(asio::ip::make_address("2001:db8::1"), 80), {"", {}, &empty},
       "[TCP-Direct] [2001:db8::1]:80 has no IPv4 form", "listenUDP: no availabe interface to bind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&](asio::io_context&) -> asio::awaitable<void> {
      auto r = co_await DirectDialTCP(c.network, c.to, c.bind);
      // A fatal assertion contains a plain return, which a coroutine cannot have, hence EXPECT and
      // the separate check.
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().message(), c.tcp_error);
      }
    });
    asio::io_context ctx;
    // "tcp4" becomes "udp4", and the wrong network "udp" becomes "tcp", which is wrong for the
    // bind.
    std::string udp_net = c.network.starts_with("tcp") ? "udp" + c.network.substr(3) : "tcp";
    auto u = BindListenUDP(ctx.get_executor(), udp_net, c.bind);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().message(), c.udp_error);
  }
}

// "lo" has no global unicast IPv4 address, so the socket binds to 0.0.0.0 and to the device.
TEST(DirectTest, DialsThroughInterfaceWithoutGlobalAddress) {
  RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    // Port 0 lets the system pick a free port. The kernel completes the connection from the listen
    // queue, so the dial can finish before the accept below starts.
    asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const Endpoint to(acc.local_endpoint());
    const DirectBind lo{"lo", {}, nullptr};  // a named value: g++ 12 mishandles temporaries in co_await
    auto r = co_await DirectDialTCP("tcp", to, lo);
    if (!r && r.error().message().find("not permitted") != std::string::npos) {
      co_return;  // binding to a device needs more privileges here
    }
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    if (r) {
      EXPECT_EQ((*r)->RemoteAddr(), to);
      auto peer = co_await acc.async_accept(asio::use_awaitable);
      // Matching ports show that the accepted connection is the one dialled.
      EXPECT_EQ(peer.remote_endpoint().port(), (*r)->LocalAddr().port);
    }
  });
  asio::io_context ctx;
  auto u = BindListenUDP(ctx.get_executor(), "udp4", {"lo", {}, nullptr});
  if (!u && u.error().message().find("not permitted") != std::string::npos) GTEST_SKIP();
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_TRUE((*u)->LocalAddr().address.is_v4());
}

}  // namespace
}  // namespace mpcore::multipath
