// Helpers of the client's end-to-end runs in network namespaces (tests and benchmarks): an event
// loop inside a namespace and target servers that note their peers' addresses.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mpcore/multipath/instance.h"
#include "rodudo/config.h"
#include "tools/dnsfake/dnsfake.h"
#include "tools/netns_fixture/netns.h"

namespace gateway::testing {

using tools::netns::Namespace;

// A client of one session to the test gateway at `gateway` (TLS name "gateway.test" under `root`),
// authenticated by `token`, making a path on each of `uplinks` in the order of their priority.
inline mpcore::multipath::Config TestClientConfig(const std::string& gateway, const std::vector<uint8_t>& root,
                                                  const std::string& token,
                                                  const std::vector<std::string>& uplinks) {
  using namespace std::chrono_literals;
  mpcore::multipath::Config c;
  c.Mode = 0;
  c.PaaS.Token = token;
  c.Transport.SessionNum = 1;
  c.Transport.MultipathServer = {gateway};
  c.Transport.MaxRetryTimes = 2;
  c.Transport.Tls.RootCerts = {root};
  c.Transport.Tls.ServerName = "gateway.test";
  rodudo::Config q;
  q.HandshakeTimeout = 2s;
  q.IdleTimeout = 30s;
  q.KeepAlive = true;
  q.CreatePaths = true;
  for (size_t i = 0; i < uplinks.size(); ++i) q.AggregatedIfaces[uplinks[i]].Priority = static_cast<uint8_t>(i + 1);
  c.Transport.QuicConfig = q;
  return c;
}

// An event loop on a thread inside a network namespace: sockets its handlers make live there.
class NsLoop {
 public:
  explicit NsLoop(const Namespace& ns) : work_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this, name = ns.name()] {
      auto r = tools::netns::EnterNamespace(name);
      if (!r) {
        std::fprintf(stderr, "entering %s: %s\n", name.c_str(), r.error().message().c_str());
        return;
      }
      io_.run();
    });
  }
  ~NsLoop() { Stop(); }
  void Stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context& io() { return io_; }
  // Runs `body` on the loop and waits for its end; a body still running after `limit` stops the
  // loop and gives false.
  template <typename F>
  bool Run(F body, std::chrono::seconds limit = std::chrono::seconds(150)) {
    auto done = asio::co_spawn(io_, body(), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
      Stop();
      return false;
    }
    done.get();
    return true;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Peer addresses seen by a target server, in order.
class Peers {
 public:
  void Add(const asio::ip::address& a) {
    std::lock_guard l(mu_);
    peers_.push_back(a.to_string());
  }
  std::vector<std::string> All() const {
    std::lock_guard l(mu_);
    return peers_;
  }
  std::string Last() const {
    std::lock_guard l(mu_);
    return peers_.empty() ? "" : peers_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> peers_;
};

// TCP echo on every address of the target namespace: echoes each connection until the peer
// half-closes, then half-closes.
class TcpEcho {
 public:
  explicit TcpEcho(asio::io_context& io) : acceptor_(io, {asio::ip::address_v4::any(), 0}) {
    asio::co_spawn(io, Loop(), asio::detached);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  Peers peers;

 private:
  asio::awaitable<void> Loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::error_code pe;
      const auto remote = s.remote_endpoint(pe);
      if (!pe) peers.Add(remote.address());
      asio::co_spawn(acceptor_.get_executor(), Echo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> Echo(asio::ip::tcp::socket s) {
    std::vector<uint8_t> buf(64 << 10);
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

// UDP on every address of the target namespace at `port` (0: any): answers DNS queries from
// `names` when given, else echoes each datagram.
class UdpServer {
 public:
  UdpServer(asio::io_context& io, uint16_t port, std::map<std::string, tools::dnsfake::Answer> names = {})
      : socket_(io, {asio::ip::address_v4::any(), port}), names_(std::move(names)) {
    asio::co_spawn(io, Loop(), asio::detached);
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  Peers peers;

 private:
  asio::awaitable<void> Loop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [e, n] = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                        asio::experimental::as_tuple(asio::use_awaitable));
      if (e) co_return;
      peers.Add(from.address());
      std::vector<uint8_t> reply(buf.begin(), buf.begin() + static_cast<long>(n));
      if (!names_.empty()) reply = tools::dnsfake::BuildReply(reply, names_, false);
      auto [e2, m] = co_await socket_.async_send_to(asio::buffer(reply), from,
                                                    asio::experimental::as_tuple(asio::use_awaitable));
      if (e2) co_return;
    }
  }
  asio::ip::udp::socket socket_;
  std::map<std::string, tools::dnsfake::Answer> names_;
};

}  // namespace gateway::testing
