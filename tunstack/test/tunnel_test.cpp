/*
 * Runs HandleTCP and HandleUDP end to end over in-memory pipes, without sockets. A test keeps the
 * client end of one pipe and gives the other end to the handler; PipeDialer then makes a second
 * pipe whose far end stands for the destination. The coroutines share the fixture's io_context, so
 * io_.run() returns only when no work is left, and that return is itself part of what is tested.
 * Afterwards the tests check captured locals, the log lines the fixture collected and the
 * process-wide byte counts.
 */
#include "tunstack/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <functional>
#include <string>

#include "common/conn/pipe.h"
#include "tunstack/log/log.h"
#include "tunstack/proxy/proxy.h"
#include "tunstack/tunnel/statistic/statistic.h"

namespace tunstack::tunnel {
namespace {

using ::common::conn::Endpoint;
using ::common::conn::PacketConn;
using ::common::conn::StreamConn;

Endpoint Ep(const char* ip, uint16_t port) { return Endpoint(asio::ip::make_address(ip), port); }

// Far-end packets whose first byte is 'X' arrive from the destination's next port.
class OtherPortForX final : public PacketConn {
 public:
  explicit OtherPortForX(std::unique_ptr<PacketConn> c) : c_(std::move(c)) {}
  asio::awaitable<::common::Result<::common::conn::PacketRead>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await c_->ReadFrom(b);
    if (r && r->bytes > 0 && b[0] == 'X') r->from.port = static_cast<uint16_t>(r->from.port + 1);
    co_return r;
  }
  asio::awaitable<::common::Result<size_t>> WriteTo(std::span<const uint8_t> p, Endpoint to) override {
    // Not a coroutine itself: it hands on the wrapped connection's awaitable for the caller to
    // await.
    return c_->WriteTo(p, to);
  }
  void Close() override { c_->Close(); }
  void SetReadDeadline(::common::TimePoint d) override { c_->SetReadDeadline(d); }
  void SetWriteDeadline(::common::TimePoint d) override { c_->SetWriteDeadline(d); }
  Endpoint LocalAddr() const override { return c_->LocalAddr(); }

 private:
  std::unique_ptr<PacketConn> c_;
};

// Dials in-memory far ends; the test holds their other ends.
class PipeDialer final : public proxy::Dialer {
 public:
  explicit PipeDialer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<proxy::StreamResult> DialContext(::common::async::CancelToken,
                                                   const metadata::Metadata& m) override {
    // The near end goes to the handler with a made-up local address; the destination comes from
    // the metadata, which must therefore hold a TCP address.
    auto [near, far] = ::common::conn::StreamPipe(ex_, 64 * 1024, Ep("10.0.0.9", 4000), *m.TCPAddr());
    // Stored before the near end is returned, so a test that finds tcp_far non-empty can use its
    // front at once.
    tcp_far.push_back(std::move(far));
    co_return std::move(near);
  }
  asio::awaitable<proxy::PacketResult> DialUDP(const metadata::Metadata& m) override {
    auto [near, far] = ::common::conn::PacketPipe(ex_, Ep("10.0.0.9", 4001), *m.UDPAddr());
    udp_far.push_back(std::move(far));
    co_return std::make_unique<OtherPortForX>(std::move(near));
  }
  std::deque<std::unique_ptr<StreamConn>> tcp_far;
  std::deque<std::unique_ptr<PacketConn>> udp_far;

 private:
  asio::any_io_executor ex_;
};

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The writer outlives a single test and captures this, so TearDown has to replace it before
    // the fixture is gone.
    log::SetWriterForTest([this](log::Level, std::string_view t) { lines_.emplace_back(t); });
  }
  void TearDown() override {
    log::SetWriterForTest({});
    // Drops a PipeDialer that a test installed, which holds an executor of this fixture's
    // io_context. The failed-dial tests install no dialer and expect "not supported".
    proxy::SetDialer(std::make_shared<proxy::Base>());
  }
  bool Logged(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // Starts a task whose closure lives as long as the fixture.
  void Spawn(std::function<asio::awaitable<void>()> f) {
    // A lambda coroutine reaches its captures through the closure, not through its own frame, so
    // the closure must outlive the coroutine. The deque leaves earlier closures in place when
    // another is added; a vector could move them while their coroutines are suspended.
    tasks_.push_back(std::move(f));
    asio::co_spawn(io_, tasks_.back()(), asio::detached);
  }
  asio::io_context io_;
  std::vector<std::string> lines_;
  std::deque<std::function<asio::awaitable<void>()>> tasks_;
};

// No dialer is installed, so the dial fails. The client's pending read can end only if the handler
// gives up its end of the pipe.
TEST_F(TunnelTest, FailedDialClosesTheClient) {
  auto [origin, client] =
      ::common::conn::StreamPipe(io_.get_executor(), 1024, Ep("192.0.2.1", 80), Ep("10.0.0.2", 5000));
  bool client_ended = false;
  asio::co_spawn(io_, HandleTCP(std::move(origin)), asio::detached);
  Spawn([&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(16);
    auto r = co_await client->Read(buf);
    // Only a failed read sets this; a read that delivered data would leave it false.
    client_ended = !r.has_value();
  });
  io_.run();
  EXPECT_TRUE(client_ended);
  EXPECT_TRUE(Logged("[TCP] dial 192.0.2.1:80: not supported"));
}

// The client sends its request and shuts its write side before any reply exists. The relay must
// pass that half-close on and still keep the other direction open until the reply is through.
TEST_F(TunnelTest, HalfClosedClientGetsTheWholeReply) {
  auto dialer = std::make_shared<PipeDialer>(io_.get_executor());
  proxy::SetDialer(dialer);
  // The default manager lives as long as the process, so its totals may already hold other tests'
  // bytes; only differences are compared below.
  auto before = statistic::DefaultManager().TakeSnapshot();
  auto [origin, client] =
      ::common::conn::StreamPipe(io_.get_executor(), 64 * 1024, Ep("192.0.2.1", 80), Ep("10.0.0.2", 5000));
  // 1 MiB is 16 times the 64 KiB given to each pipe, and takes the client at least 128 reads of
  // 8192 bytes.
  constexpr size_t kReply = 1 << 20;
  std::string request;
  size_t received = 0;
  bool client_eof = false;
  asio::co_spawn(io_, HandleTCP(std::move(origin)), asio::detached);
  Spawn([&]() -> asio::awaitable<void> {
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    co_await client->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    EXPECT_TRUE(client->CloseWrite().has_value());
    std::vector<uint8_t> buf(8192);
    for (;;) {
      auto r = co_await client->Read(buf);
      if (!r) {
        // The loop ends on any error, but only a regular end of input counts as success; a
        // connection that broke off would fail the test.
        client_eof = r.error().Is(::common::ErrorKind::kEndOfInput);
        break;
      }
      received += *r;
    }
  });
  Spawn([&]() -> asio::awaitable<void> {
    // The far end answers only after the client's half-close arrived.
    while (dialer->tcp_far.empty()) co_await asio::post(io_, asio::use_awaitable);
    // The loop above gives way to the io_context until the handler has dialed, so front() exists
    // from here on.
    auto& far = *dialer->tcp_far.front();
    std::vector<uint8_t> buf(1024);
    // Ends when the client's half-close comes through as a failed read. If the relay swallowed it,
    // this loop would go on waiting and the reply would never be written.
    for (;;) {
      auto r = co_await far.Read(buf);
      if (!r) break;
      request.append(reinterpret_cast<char*>(buf.data()), *r);
    }
    std::vector<uint8_t> reply(kReply, 'a');
    co_await far.Write(reply);
    far.Close();
  });
  io_.run();
  EXPECT_EQ(request, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(received, kReply);
  EXPECT_TRUE(client_eof);
  EXPECT_TRUE(Logged("[TCP] 10.0.0.2:5000 <-> 192.0.2.1:80"));
  auto after = statistic::DefaultManager().TakeSnapshot();
  // Upload is the 18 bytes of the request and download the 1048576 bytes of the reply. The equal
  // connection counts below show that the relay's tracker has left the manager.
  EXPECT_EQ(after.upload_total - before.upload_total, static_cast<int64_t>(request.size()));
  EXPECT_EQ(after.download_total - before.download_total, static_cast<int64_t>(kReply));
  EXPECT_EQ(after.connections.size(), before.connections.size());
}

TEST_F(TunnelTest, UdpFlowFiltersOtherSendersAndEndsWhenIdle) {
  auto dialer = std::make_shared<PipeDialer>(io_.get_executor());
  proxy::SetDialer(dialer);
  Endpoint dest = Ep("192.0.2.1", 53), client_ep = Ep("10.0.0.2", 5353);
  auto [origin, client] = ::common::conn::PacketPipe(io_.get_executor(), dest, client_ep);
  TunnelOptions opts;
  // The flow ends only by being idle, so this timeout also decides how long io_.run() lasts.
  opts.udp_timeout = std::chrono::milliseconds(100);
  bool flow_ended = false;
  std::vector<std::string> client_got;
  std::string far_got;
  Endpoint reply_from;
  // std::function needs a copyable closure, while the flow owns a move-only connection. The flow
  // therefore sits behind a shared_ptr and is moved out inside the coroutine.
  auto flow = std::make_shared<UDPFlow>(UDPFlow{std::move(origin), client_ep, dest});
  Spawn([&, flow]() -> asio::awaitable<void> {
    co_await HandleUDP(std::move(*flow), opts);
    flow_ended = true;
  });
  Spawn([&]() -> asio::awaitable<void> {
    std::vector<uint8_t> big(65535, 'q');
    co_await client->WriteTo(big, dest);
    std::vector<uint8_t> buf(65535);
    // Reads just one datagram. The stray was sent before the good reply, so it would turn up here
    // if the flow let it through.
    auto r = co_await client->ReadFrom(buf);
    if (r) {
      client_got.emplace_back(reinterpret_cast<char*>(buf.data()), r->bytes);
      reply_from = r->from;
    }
  });
  Spawn([&]() -> asio::awaitable<void> {
    while (dialer->udp_far.empty()) co_await asio::post(io_, asio::use_awaitable);
    auto& far = *dialer->udp_far.front();
    std::vector<uint8_t> buf(65535);
    auto r = co_await far.ReadFrom(buf);
    if (r) far_got.assign(reinterpret_cast<char*>(buf.data()), r->bytes);
    // OtherPortForX reports the first of these as sent from port 54 and leaves the second at port
    // 53, the only port this flow accepts.
    std::string stray = "Xstray", good = "reply";
    co_await far.WriteTo(std::span(reinterpret_cast<const uint8_t*>(stray.data()), stray.size()),
                         Ep("10.0.0.9", 4001));
    co_await far.WriteTo(std::span(reinterpret_cast<const uint8_t*>(good.data()), good.size()),
                         Ep("10.0.0.9", 4001));
  });
  io_.run();                          // ends once the idle flow has closed
  EXPECT_EQ(far_got.size(), 65535u);  // the largest datagram passes whole
  ASSERT_EQ(client_got.size(), 1u);
  EXPECT_EQ(client_got[0], "reply");
  EXPECT_EQ(reply_from, dest);
  EXPECT_TRUE(flow_ended);
  EXPECT_TRUE(Logged("[UDP] symmetric NAT 10.0.0.2:5353->192.0.2.1:53: drop packet from 192.0.2.1:54"));
  EXPECT_TRUE(Logged("[UDP] 10.0.0.2:5353 <-> 192.0.2.1:53"));
}

// The client end stays alive but unused. The checks are the log line and the return of io_.run().
TEST_F(TunnelTest, FailedUdpDialClosesTheFlow) {
  auto [origin, client] =
      ::common::conn::PacketPipe(io_.get_executor(), Ep("192.0.2.1", 53), Ep("10.0.0.2", 5353));
  asio::co_spawn(io_, HandleUDP(UDPFlow{std::move(origin), Ep("10.0.0.2", 5353), Ep("192.0.2.1", 53)}),
                 asio::detached);
  io_.run();
  EXPECT_TRUE(Logged("[UDP] dial 192.0.2.1:53: not supported"));
}

}  // namespace
}  // namespace tunstack::tunnel
