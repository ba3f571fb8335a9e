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
#include <asio/ip/udp.hpp>
#include <map>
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

// A UDP socket whose packets to any address go to 127.0.0.1 at the same port, and whose
// answers come back as from the address last sent to at that port.
class LoopbackPacketConn final : public common::conn::PacketConn {
 public:
  explicit LoopbackPacketConn(std::unique_ptr<common::conn::PacketConn> inner) : inner_(std::move(inner)) {}
  asio::awaitable<common::Result<common::conn::PacketRead>> ReadFrom(std::span<uint8_t> buf) override {
    auto r = co_await inner_->ReadFrom(buf);
    if (r) {
      if (auto it = sent_to_.find(r->from.port); it != sent_to_.end()) r->from.address = it->second;
    }
    co_return r;
  }
  asio::awaitable<common::Result<size_t>> WriteTo(std::span<const uint8_t> packet,
                                                  common::conn::Endpoint to) override {
    sent_to_[to.port] = to.address;
    co_return co_await inner_->WriteTo(packet, common::conn::Endpoint(asio::ip::make_address("127.0.0.1"), to.port));
  }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(common::TimePoint d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(common::TimePoint d) override { inner_->SetWriteDeadline(d); }
  common::conn::Endpoint LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  std::unique_ptr<common::conn::PacketConn> inner_;
  std::map<uint16_t, asio::ip::address> sent_to_;
};

// Answers each UDP datagram with the same bytes.
class UdpEchoServer {
 public:
  explicit UdpEchoServer(asio::io_context& io) : socket_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, Loop(), asio::detached);
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Loop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [e, n] = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                        asio::experimental::as_tuple(asio::use_awaitable));
      if (e) co_return;
      auto [e2, m] = co_await socket_.async_send_to(asio::buffer(buf, n), from,
                                                    asio::experimental::as_tuple(asio::use_awaitable));
      if (e2) co_return;
    }
  }
  asio::ip::udp::socket socket_;
};

// Dials 127.0.0.1 at the target's port; records each target. UDP goes through a
// LoopbackPacketConn.
class LoopbackOutbound final : public proxy::Proxies {
 public:
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(
      common::conn::Endpoint target) override {
    targets.push_back(target.ToString());
    co_return co_await direct_.Dial(common::conn::Endpoint(asio::ip::make_address("127.0.0.1"), target.port));
  }
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> ListenUDP(
      asio::ip::address family) override {
    auto p = co_await direct_.ListenUDP(family);
    if (!p) co_return common::Fail(p.error());
    co_return std::make_unique<LoopbackPacketConn>(std::move(*p));
  }
  int GetProxyType() const override { return 0; }
  std::vector<std::string> targets;

 private:
  plugin::direct::Direct direct_;
};

}  // namespace mpcore::multipath::testing
