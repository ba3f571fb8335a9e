// Shared set-up of the tests that run real sessions on loopback: the test CA with a leaf for
// "gateway.test", sockets bound to a loopback address, a server-role listener in the fixture's
// io_context, and a runner that drives a test coroutine to its end and then closes the listener.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/testing/pki.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/listener.h"
#include "rodudo/session.h"

namespace rodudo::testing {

// A UDP socket bound to `ip` on a free port.
inline asio::ip::udp::socket UdpSocketOn(asio::io_context& ctx, const char* ip = "127.0.0.1") {
  asio::ip::udp::socket s(ctx);
  s.open(asio::ip::udp::v4());
  s.bind({asio::ip::make_address(ip), 0});
  return s;
}

// The same, shared (as the listener and Dial take their sockets).
inline std::shared_ptr<asio::ip::udp::socket> BoundUdp(asio::io_context& ctx, const char* ip = "127.0.0.1") {
  return std::make_shared<asio::ip::udp::socket>(UdpSocketOn(ctx, ip));
}

// A UDP relay on loopback between one client and `server`: each datagram goes on when Pass says
// so (a relay that counts or drops overrides it). Made by std::make_shared; Start before use.
class UdpRelay : public std::enable_shared_from_this<UdpRelay> {
 public:
  UdpRelay(asio::io_context& ctx, Endpoint server)
      : front_(UdpSocketOn(ctx)), upstream_(UdpSocketOn(ctx)), server_(server) {}
  virtual ~UdpRelay() = default;
  // The address the client dials.
  Endpoint Addr() const { return Endpoint(front_.local_endpoint()); }
  void Start() {
    for (const bool up : {true, false}) {
      asio::co_spawn(
          front_.get_executor(), [self = shared_from_this(), up]() -> asio::awaitable<void> { co_await self->Pump(up); },
          asio::detached);
    }
  }
  virtual void Stop() {
    asio::error_code ec;
    front_.close(ec);
    upstream_.close(ec);
  }

 protected:
  // Whether `datagram` (the client's when `up`, else the server's) goes on.
  virtual bool Pass(bool up, std::span<const uint8_t> datagram) = 0;
  // Sends `datagram` to the client from the relay's address.
  void ToClient(std::span<const uint8_t> datagram) {
    asio::error_code ec;
    front_.send_to(asio::buffer(datagram.data(), datagram.size()), client_, 0, ec);
  }
  // The client's address (known once it sent).
  const asio::ip::udp::endpoint& Client() const { return client_; }

 private:
  asio::awaitable<void> Pump(bool up) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto& in = up ? front_ : upstream_;
      auto [ec, n] =
          co_await in.async_receive_from(asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (up) client_ = from;
      if (!Pass(up, std::span<const uint8_t>(buf.data(), n))) continue;
      auto& out = up ? upstream_ : front_;
      const asio::ip::udp::endpoint to = up ? server_.Udp() : client_;
      asio::error_code sec;
      out.send_to(asio::buffer(buf.data(), n), to, 0, sec);
    }
  }

  asio::ip::udp::socket front_, upstream_;
  Endpoint server_;
  asio::ip::udp::endpoint client_;
};

// Passes everything until Hold, then drops every datagram of the gateway.
class DownlinkCut final : public UdpRelay {
 public:
  using UdpRelay::UdpRelay;
  void Hold() { hold_ = true; }

 private:
  bool Pass(bool up, std::span<const uint8_t>) override { return up || !hold_; }
  bool hold_ = false;
};

// Sends the process log (lines at `level` and above) to a file of its own while it lives, and
// reads it back.
class LogFile {
 public:
  explicit LogFile(common::log::Level level = common::log::Level::kInfo)
      : path_(std::filesystem::temp_directory_path() /
              ("session_log_" + std::to_string(::getpid()) + ".txt")) {
    std::filesystem::remove(path_);
    common::log::Options o;
    o.file_path = path_.string();
    o.level = level;
    o.max_size_bytes = 1ULL << 30;
    o.compress = false;
    EXPECT_TRUE(common::log::Init(o).has_value());
  }
  ~LogFile() {
    (void)common::log::Init(common::log::Options{});
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  std::string Text() const {
    common::log::Flush();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // How often `line` occurs in the log so far.
  size_t Count(std::string_view line) const {
    const std::string text = Text();
    size_t n = 0;
    for (size_t pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) ++n;
    return n;
  }

 private:
  std::filesystem::path path_;
};

// Polls `cond` every 20 ms until it holds or `limit` passed; the result says which.
inline asio::awaitable<bool> WaitFor(std::function<bool()> cond, std::chrono::seconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Accepts the next datagram flow of `s`, keeps it in `*peer`, and counts each message into
// `(*seen)[i]` by the index i in its first two bytes (high byte first) until the flow ends.
// Messages shorter than two bytes or with an index past the end of `seen` are not counted.
inline asio::awaitable<void> CountIndexedMessages(SessionPtr s, std::shared_ptr<std::vector<int>> seen,
                                                  std::shared_ptr<std::shared_ptr<DatagramFlow>> peer) {
  auto a = co_await s->AcceptDatagramFlow();
  if (!a) co_return;
  *peer = *a;
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto n = co_await (*a)->ReadMessage(buf);
    if (!n) co_return;
    if (*n < 2) continue;
    const size_t i = size_t{buf[0]} * 256 + buf[1];
    if (i < seen->size()) ++(*seen)[i];
  }
}

// The test CA and a server leaf for "gateway.test", made once per test suite.
class TestPkiSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    common::testing::TestPkiOptions o;
    o.dns_names = {"gateway.test"};
    pki_ = new common::testing::TestPki(*common::testing::MakeTestPki(o));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // The client side's TLS settings: trusts the test root and checks the name "gateway.test".
  static crypto::TLSConfig ClientTls() {
    crypto::TLSConfig tls;
    tls.root_certs = {pki_->root.der};
    tls.server_name = "gateway.test";
    return tls;
  }

  inline static common::testing::TestPki* pki_ = nullptr;
};

// A server-role listener on the given sockets, run in `ctx_` with `server_config_`.
class SessionFixture : public TestPkiSuite {
 protected:
  // Starts `listener_` on `sockets` (fails the test when it cannot). Call from SetUp.
  void Listen(std::vector<std::shared_ptr<asio::ip::udp::socket>> sockets) {
    auto chain = crypto::NewStaticCertChain(pki_->Chain(), pki_->leaf.key_pem);
    ASSERT_TRUE(chain.has_value()) << chain.error().message();
    auto l = Listener::Listen(ctx_.get_executor(), std::move(sockets), *chain, &server_config_);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    listener_ = *l;
  }

  // Runs `body` to its end (at most `limit`) and then closes the listener.
  template <typename F>
  void RunTest(F body, std::chrono::seconds limit = std::chrono::seconds(120)) {
    bool done = false;
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          co_await body();
          co_await listener_->Close();
          done = true;
          ctx_.stop();
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    ctx_.run_for(limit);
    EXPECT_TRUE(done) << "the test did not finish";
  }

  // Completes a dial: reports a failed `client`, else accepts the server's session. Both sessions,
  // or nothing (the failure already reported).
  asio::awaitable<std::optional<std::pair<SessionPtr, SessionPtr>>> AcceptPeerOf(common::Result<SessionPtr> client) {
    EXPECT_TRUE(client.has_value()) << client.error().message();
    if (!client) co_return std::nullopt;
    auto server = co_await listener_->Accept();
    EXPECT_TRUE(server.has_value());
    if (!server) co_return std::nullopt;
    co_return std::make_pair(*client, *server);
  }

  asio::io_context ctx_;
  Config server_config_;
  std::shared_ptr<Listener> listener_;
};

// Reading the operator's tables (ExportPathInfos and the like): the line of `text` that holds
// `key`, without its line feed; empty when none does.
inline std::string LineWith(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return {};
  const size_t newline = text.rfind('\n', at);
  const size_t begin = newline == std::string::npos ? 0 : newline + 1;
  const size_t end = text.find('\n', at);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The number right after `label` in `line` (the `nth` one after it, from 0); -1 when there is none.
inline int64_t NumberAfter(const std::string& line, const std::string& label, int nth = 0) {
  const size_t at = line.find(label);
  if (at == std::string::npos) return -1;
  std::istringstream in(line.substr(at + label.size()));
  int64_t v = -1;
  for (int i = 0; i <= nth; ++i) {
    in >> v;
    if (!in) return -1;
  }
  return v;
}

// The text after `label` up to the next blank, ';' or '}'.
inline std::string WordAfter(const std::string& line, const std::string& label) {
  const size_t at = line.find(label);
  if (at == std::string::npos) return {};
  const size_t from = at + label.size();
  return line.substr(from, line.find_first_of(" ;}", from) - from);
}

}  // namespace rodudo::testing
