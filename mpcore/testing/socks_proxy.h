// The SOCKS5 server on 127.0.0.1 (any port) on a thread of its own, relaying every flow straight
// from this host through a DirectHandler: a real proxy for tests of SOCKS5 clients.
#pragma once

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <memory>
#include <string>
#include <thread>

#include "mpcore/socks5/server.h"
#include "mpcore/testing/direct_handler.h"

namespace mpcore::testing {

class SocksProxy {
 public:
  explicit SocksProxy(socks5::Auth auth) : work_(io_.get_executor()) {
    auto s = socks5::Server::New(io_.get_executor(), "127.0.0.1:0", std::move(auth), handler_);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (s) server_ = std::move(*s);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SocksProxy() {
    asio::post(io_, [this] {
      if (server_) server_->Close();
      work_.reset();
      io_.stop();
    });
    thread_.join();
    server_.reset();
  }
  SocksProxy(const SocksProxy&) = delete;
  SocksProxy& operator=(const SocksProxy&) = delete;

  std::string Address() const { return server_ ? server_->ListenAddr().ToString() : ""; }
  // The destinations of the associations and connections the proxy relayed.
  std::vector<socks5::Addr> Dials() const { return handler_.SocksDials(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  DirectHandler handler_;
  std::unique_ptr<socks5::Server> server_;
  std::thread thread_;
};

}  // namespace mpcore::testing
