/*
 * Runs the direct plug-in against a loopback listener inside one coroutine: a good dial, two
 * refused ones and a bound UDP socket.
 */
#include "mpcore/plugin/direct/client_direct.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <string>

namespace mpcore::plugin::direct {
namespace {

TEST(ClientDirectTest, DialsAndListensPlainly) {
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    Direct d;
    EXPECT_EQ(d.GetProxyType(), 0);
    // Port 0 lets the system pick a free port. Nothing calls accept: the kernel completes the
    // connect from the listen queue.
    asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string to = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    auto c = co_await d.Dial("tcp", to);
    EXPECT_TRUE(c.has_value());
    // Fails on the network prefix, before the address is parsed; the next dial passes that check
    // and fails on the port "x".
    auto bad = co_await d.Dial("udp", to);
    EXPECT_FALSE(bad.has_value());
    auto badport = co_await d.Dial("tcp", "127.0.0.1:x");
    EXPECT_FALSE(badport.has_value());
    auto u = co_await d.ListenUDP("udp", common::conn::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(u.has_value());
    if (u) {
      EXPECT_EQ((*u)->LocalAddr().address, asio::ip::make_address("127.0.0.1"));
    }
    // Set last, because asio::detached discards an exception from the coroutine; without the flag
    // a body that stopped early could pass.
    done = true;
  }, asio::detached);
  ctx.run();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace mpcore::plugin::direct
