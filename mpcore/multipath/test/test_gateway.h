// Test pieces of a gateway on this host: a TCP echo server on 127.0.0.1 and an outbound that
// reaches it whatever the flow's destination (the relay server refuses loopback targets, so
// flows name a documentation address and the outbound brings them here).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <string>
#include <vector>

#include "mpcore/plugin/direct/direct.h"
#include "mpcore/proxy/proxies.h"

namespace mpcore::multipath::testing {

// Echoes each connection's bytes until the peer half-closes, then half-closes.
class EchoServer {
 public:
  explicit EchoServer(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, Loop(), asio::detached);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), Echo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> Echo(asio::ip::tcp::socket s) {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto [e, n] = co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (e) break;
      auto [e2, m] =
          co_await asio::async_write(s, asio::buffer(buf, n), asio::experimental::as_tuple(asio::use_awaitable));
      if (e2) break;
    }
    asio::error_code ignored;
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  asio::ip::tcp::acceptor acceptor_;
};

// Dials 127.0.0.1 at the target's port; records each target.
class LoopbackOutbound final : public proxy::Proxies {
 public:
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(
      common::conn::Endpoint target) override {
    targets.push_back(target.ToString());
    co_return co_await direct_.Dial(common::conn::Endpoint(asio::ip::make_address("127.0.0.1"), target.port));
  }
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> ListenUDP(
      asio::ip::address family) override {
    co_return co_await direct_.ListenUDP(family);
  }
  int GetProxyType() const override { return 0; }
  std::vector<std::string> targets;

 private:
  plugin::direct::Direct direct_;
};

}  // namespace mpcore::multipath::testing
