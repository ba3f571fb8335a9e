/*
 * Checks the direct outbound over loopback: data written through a dialed connection reaches the
 * listener, a UDP socket gets a port, and a dial to a closed port fails.
 */
#include "mpcore/plugin/direct/direct.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/async/test/run.h"

namespace mpcore::plugin::direct {
namespace {

using common::conn::Endpoint;

TEST(DirectTest, DialsAndListensOverLoopback) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Endpoint target(asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port());
  Direct direct;
  EXPECT_EQ(direct.GetProxyType(), 0);
  // The lambda is a temporary, and its captures must outlive the coroutine; they do, as RunCo
  // returns the coroutine's result within this same expression.
  auto ok = common::async::testing::RunCo(io, [&]() -> asio::awaitable<bool> {
    auto conn = co_await direct.Dial(target);
    EXPECT_TRUE(conn.has_value());
    // An ASSERT would expand to a plain return, which a coroutine can't contain, so the failure
    // leaves through co_return.
    if (!conn) co_return false;
    const uint8_t ping[] = {'p', 'i', 'n', 'g'};
    EXPECT_TRUE((co_await (*conn)->Write(ping)).ok());
    EXPECT_EQ((*conn)->RemoteAddr(), target);
    auto udp = co_await direct.ListenUDP(asio::ip::make_address("127.0.0.1"));
    EXPECT_TRUE(udp.has_value());
    if (udp) { EXPECT_NE((*udp)->LocalAddr().port, 0); }
    co_return true;
  }());
  EXPECT_TRUE(ok);
  // This blocking accept doesn't hang: the dial above has already put a finished connection in the
  // listen queue, and the four bytes wait in the kernel.
  asio::ip::tcp::socket peer = acceptor.accept();
  char buf[4];
  asio::read(peer, asio::buffer(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");

  // A refused connect returns the connect's error.
  const Endpoint closed(asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port());
  // The port had to be read before this, since local_endpoint throws on a closed acceptor. With
  // the listener gone, the system refuses the next connect.
  acceptor.close();
  auto refused = common::async::testing::RunCo(io, [&]() -> asio::awaitable<bool> {
    auto conn = co_await direct.Dial(closed);
    co_return conn.has_value();
  }());
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace mpcore::plugin::direct
