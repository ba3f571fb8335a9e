/*
 * Exercises RelayTCP and RelayUDP against a pooled connection that is really one end of an
 * in-memory pipe. The test hands over the connection, then judges the relay by the bytes that
 * reach the far end and by whether the connection was closed. RelayTCP is awaited, while RelayUDP
 * gives its result directly.
 */
#include "mpcore/multipath/relay.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <algorithm>
#include <functional>

#include "common/conn/pipe.h"

namespace mpcore::multipath {
namespace {

using common::conn::Endpoint;

// A pooled stream over one end of an in-memory pipe.
class PipeConnection final : public transport::Connection {
 public:
  explicit PipeConnection(std::unique_ptr<common::conn::StreamConn> inner, bool* closed)
      : inner_(std::move(inner)), closed_(closed) {}
  uint64_t AssociatedCID() const override { return 0xabc; }
  uint32_t ConnID() const override { return 4; }
  transport::PathStats GetPathStats() const override { return {}; }
  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  asio::awaitable<common::conn::WriteResult> Write(std::span<const uint8_t> b) override { return inner_->Write(b); }
  // Reports through the test's own flag, because the relay takes ownership of the connection and
  // may have destroyed it by the time the test looks. The flag must therefore outlive the
  // connection.
  void Close() override {
    *closed_ = true;
    inner_->Close();
  }
  void SetReadDeadline(common::TimePoint d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(common::TimePoint d) override { inner_->SetWriteDeadline(d); }
  Endpoint LocalAddr() const override { return {}; }
  Endpoint RemoteAddr() const override { return {}; }

 private:
  std::unique_ptr<common::conn::StreamConn> inner_;
  bool* closed_;
};

// Runs the body to its end on a private io_context. If the body waits for something that never
// comes, run() returns for lack of work and done stays false. An exception is dropped by detached
// and shows the same way. Bodies use EXPECT, since the return inside ASSERT does not compile in a
// coroutine.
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

const Endpoint kTo(asio::ip::make_address("192.0.2.1"), 443);

TEST(RelayTest, TcpHeaderIsOnTheStreamBeforeReturn) {
  for (const bool obfuscated : {false, true}) {
    SCOPED_TRACE(obfuscated);
    RunAsync([&](asio::io_context& ctx) -> asio::awaitable<void> {
      auto [a, b] = common::conn::StreamPipe(ctx.get_executor());
      bool closed = false;
      RelayOptions opts{obfuscated, {'s', 'i', 'g', 'n'}};
      auto r = co_await RelayTCP(std::make_unique<PipeConnection>(std::move(a), &closed), kTo, opts, rule::Metadata{});
      EXPECT_TRUE(r.has_value());
      uint8_t buf[64];
      auto n = co_await b->Read(buf);  // the header, with no flow byte written yet
      EXPECT_TRUE(n.has_value() && *n > 6);
      // The address bytes are in clear only without obfuscation.
      const std::vector<uint8_t> got(buf, buf + n.value_or(0));
      const std::vector<uint8_t> clear{192, 0, 2, 1};
      const bool has_clear = std::search(got.begin(), got.end(), clear.begin(), clear.end()) != got.end();
      EXPECT_EQ(has_clear, !obfuscated);
    });
  }
}

TEST(RelayTest, ObfuscationRefusesIPv6AndClosesThePooledConnection) {
  RunAsync([&](asio::io_context& ctx) -> asio::awaitable<void> {
    const Endpoint v6(asio::ip::make_address("2001:db8::1"), 53);
    RelayOptions opts{true, {'s'}};
    // One flag for each call, so that a close by one relay cannot hide a missing close by the
    // other.
    bool closed_tcp = false, closed_udp = false;
    auto t = co_await RelayTCP(
        std::make_unique<PipeConnection>(common::conn::StreamPipe(ctx.get_executor()).first, &closed_tcp), v6, opts, {});
    EXPECT_FALSE(t.has_value());
    auto u = RelayUDP(std::make_unique<PipeConnection>(common::conn::StreamPipe(ctx.get_executor()).first, &closed_udp),
                      v6, false, opts, {});
    EXPECT_FALSE(u.has_value());
    EXPECT_TRUE(closed_tcp);
    EXPECT_TRUE(closed_udp);
  });
}

}  // namespace
}  // namespace mpcore::multipath
