/*
 * Exercises Pipe and the socket wrappers end to end on a single-threaded event loop. In-memory
 * stream pairs check the order of closing and the half-close grace, loopback TCP sockets check
 * real half-closes, resets, deadlines and dial errors, and a scripted remote produces an end or a
 * failure on demand. Test peers run as detached coroutines beside the test body and share plain
 * flags with it, which needs no locking because everything runs on one thread.
 */
#include "mpcore/tunnel/pipe.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "common/conn/pipe.h"
#include "mpcore/tunnel/socket_conn.h"

namespace mpcore::tunnel {
namespace {

using common::conn::StreamConn;
using namespace std::chrono_literals;

// Fails the test and leaves the coroutine (gtest's ASSERT_* cannot return from a coroutine).
#define CO_ASSERT(cond)                         \
  if (!(cond)) {                                \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                  \
  }

// Runs `body` to its end on a one-thread context.
void RunAsync(std::function<asio::awaitable<void>(asio::io_context&)> body) {
  asio::io_context ctx;
  // run() also returns when the body stopped early through an exception, which detached discards;
  // the flag turns that into a test failure. A body left through CO_ASSERT still sets it, having
  // recorded its own failure.
  bool done = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await body(ctx);
    done = true;
  }, asio::detached);
  ctx.run();
  ASSERT_TRUE(done);
}

// Collects bytes until the first failed read and does not tell an end of stream from an error.
// Tests that care about the difference have to read for themselves.
asio::awaitable<std::string> ReadAll(StreamConn& c) {
  std::string out;
  std::vector<uint8_t> buf(8192);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

// Makes a repeatable pattern: the first bytes are 7, 138 and 13 (2 * 131 + 7 = 269, less 256). It
// repeats every 256 bytes, so a lost block of 20480 bytes, exactly 80 periods, shows up only in
// the length.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

// Records the order in which the pipe closes its two connections.
class Recording final : public StreamConn {
 public:
  // Owns the wrapped connection but not the log, which must outlive it.
  Recording(std::unique_ptr<StreamConn> c, std::string name, std::vector<std::string>* log)
      : c_(std::move(c)), name_(std::move(name)), log_(log) {}
  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  asio::awaitable<common::conn::WriteResult> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  // Logs each call, repeated ones included, so an expected log of two entries also proves that
  // each side was closed just once.
  void Close() override {
    log_->push_back(name_);
    c_->Close();
  }
  common::Result<void> CloseWrite() override { return c_->CloseWrite(); }
  void SetReadDeadline(common::TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(common::TimePoint t) override { c_->SetWriteDeadline(t); }
  common::conn::Endpoint LocalAddr() const override { return c_->LocalAddr(); }
  common::conn::Endpoint RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::unique_ptr<StreamConn> c_;
  std::string name_;
  std::vector<std::string>* log_;
};

// Sends a request, half-closes, and expects the full reply on the direction that stays open. This
// fails if the pipe drops the end of the request or closes both ways as soon as one direction
// ends.
TEST(PipeTest, RequestHalfCloseAndLargeReplyArriveWhole) {
  // 1 MiB is far more than the pipe's 20480-byte buffer, so the reply needs at least 52 rounds of
  // the copy loop.
  const std::string reply = Bytes(1 << 20);
  RunAsync([&](asio::io_context& ctx) -> asio::awaitable<void> {
    auto [client, origin] = common::conn::StreamPipe(ctx.get_executor());
    auto [remote, server] = common::conn::StreamPipe(ctx.get_executor());
    std::vector<std::string> closes;
    Recording o(std::move(origin), "origin", &closes), r(std::move(remote), "remote", &closes);
    bool piped = false;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      co_await Pipe(o, r);
      piped = true;
    }, asio::detached);
    // The server is captured as a raw pointer; its owner stays in the enclosing coroutine, which
    // waits for the pipe to finish before it returns.
    asio::co_spawn(ctx, [&, s = server.get()]() -> asio::awaitable<void> {
      auto req = co_await ReadAll(*s);  // ends only when the half-close came through
      EXPECT_EQ(req, "GET / HTTP/1.0\r\n\r\n");
      auto w = co_await s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
      EXPECT_TRUE(w.ok());
      s->Close();
    }, asio::detached);
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    (void)co_await client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    CO_ASSERT(client->CloseWrite());
    auto got = co_await ReadAll(*client);
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got == reply);
    // The client can see the end of the reply before Pipe has closed its connections, so the log
    // is checked only once Pipe has returned. The wait also keeps the objects used by the pipe
    // alive until then.
    asio::steady_timer t(ctx);
    while (!piped) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(closes, (std::vector<std::string>{"remote", "origin"}));
  });
}

// The remote has ended before the pipe starts, while the client never sends or closes anything.
// The client must learn of the end immediately, but the pipe may close the flow only when the
// grace has run out.
TEST(PipeTest, RemoteEndsFirstClientHalfClosedAtOnceFlowClosedAfterGrace) {
  RunAsync([&](asio::io_context& ctx) -> asio::awaitable<void> {
    auto [client, origin] = common::conn::StreamPipe(ctx.get_executor());
    auto [remote, server] = common::conn::StreamPipe(ctx.get_executor());
    server->Close();
    // Taken before the pipe starts, so the grace cannot have begun earlier and the lower bound of
    // 50 ms checked below holds.
    const auto start = common::MonoTime::now();
    bool piped = false;
    asio::co_spawn(ctx, [&, o = origin.get(), r = remote.get()]() -> asio::awaitable<void> {
      co_await Pipe(*o, *r, PipeOptions{.buffer_bytes = 20480, .half_close_grace = 50ms});
      piped = true;
    }, asio::detached);
    std::vector<uint8_t> buf(16);
    auto n = co_await client->Read(buf);
    CO_ASSERT(!n);
    EXPECT_TRUE(n.error().Is(common::ErrorKind::kEndOfInput)) << "the client sees the end at once";
    // The other direction is still waiting for the silent client, so the pipe cannot have returned
    // yet.
    EXPECT_FALSE(piped);
    // The client stays silent; the pipe's read of it times out after the grace.
    asio::steady_timer t(ctx);
    while (!piped) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_GE(common::MonoTime::now() - start, 50ms);
    // A single byte is enough to show that the pipe closed the origin fully, not just its sending
    // side.
    auto w = co_await client->Write(std::span<const uint8_t>(buf.data(), 1));
    EXPECT_FALSE(w.ok()) << "the origin is closed";
  });
}

// Kernel sockets: the client half-closes after its request and the reply written afterwards
// reaches it whole; nothing is reset when the pipe closes the accepted socket.
TEST(PipeTest, KernelSocketsPassHalfCloseAndDeliverReplyWhole) {
  const std::string reply = Bytes(1 << 20);
  RunAsync([&](asio::io_context& ctx) -> asio::awaitable<void> {
    auto lo = asio::ip::make_address("127.0.0.1");
    // Port 0 lets the system pick free ports. Both acceptors listen from here on, so a dial
    // succeeds even before the matching coroutine has reached its accept.
    asio::ip::tcp::acceptor capture(ctx, {lo, 0}), target(ctx, {lo, 0});
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      TcpConn s(co_await target.async_accept(asio::use_awaitable));
      auto req = co_await ReadAll(s);
      EXPECT_EQ(req, "request");
      (void)co_await s.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
      s.Close();
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      TcpConn origin(co_await capture.async_accept(asio::use_awaitable));
      // DialTcp takes the token by reference; the temporary lives until the end of this full
      // expression, and so through the whole co_await.
      auto remote = co_await DialTcp(target.local_endpoint(), common::async::CancelToken());
      EXPECT_TRUE(remote);
      if (!remote) co_return;
      co_await Pipe(origin, **remote);
    }, asio::detached);
    auto c = co_await DialTcp(capture.local_endpoint(), common::async::CancelToken());
    CO_ASSERT(c);
    const std::string req = "request";
    (void)co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    // The server reads until the end of the request before it replies, so without this half-close
    // travelling through the pipe the test would not finish.
    CO_ASSERT((*c)->CloseWrite());
    auto got = co_await ReadAll(**c);
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got == reply);
  });
}

// A relayed connection that hands over `bytes` and then ends its stream or fails (its session
// went away).
class EndingRemote final : public StreamConn {
 public:
  // The end or failure comes once *go is set (after the client has its connection).
  EndingRemote(std::string bytes, bool fails, const bool* go) : bytes_(std::move(bytes)), fails_(fails), go_(go) {}
  // Hands out the data in slices of at most the caller's buffer, then holds back the outcome until
  // *go is set. With 200000 bytes and a 20480-byte buffer that makes nine full reads and one of
  // 15680 bytes.
  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> b) override {
    if (closed_) co_return common::Fail("closed");
    if (off_ < bytes_.size()) {
      const size_t n = std::min(b.size(), bytes_.size() - off_);
      std::copy_n(bytes_.data() + off_, n, b.data());
      off_ += n;
      co_return n;
    }
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Polling with a short timer gives the other coroutines on the same thread their turn.
    while (!*go_) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (fails_) co_return common::Fail("stream reset: session closed");
    co_return common::Fail(common::Error::EndOfInput());
  }
  // Discards the data and reports all of it as written, so the direction towards the remote cannot
  // fail here.
  asio::awaitable<common::conn::WriteResult> Write(std::span<const uint8_t> b) override {
    co_return common::conn::WriteResult{b.size(), std::nullopt};
  }
  void Close() override { closed_ = true; }
  // Ignoring the deadline matters when the request ends first: the pipe then sets its grace
  // deadline on this connection, and a timeout would count as a normal end. Here the outcome is
  // the one chosen by fails_.
  void SetReadDeadline(common::TimePoint) override {}
  void SetWriteDeadline(common::TimePoint) override {}
  common::conn::Endpoint LocalAddr() const override { return {}; }
  common::conn::Endpoint RemoteAddr() const override { return {}; }

 private:
  std::string bytes_;
  bool fails_;
  const bool* go_;
  size_t off_ = 0;
  bool closed_ = false;
};

// The captured client must tell a relayed stream that failed from one that ended: an end of
// stream after a failure would pass a cut-off transfer as complete. That holds also when the
// client has already sent all of its request and closed its side.
TEST(PipeTest, FailedRemoteResetsTheClientEndedRemoteEndsIt) {
  const std::string data = Bytes(200000);
  struct Case {
    const char* name;
    bool fails;
    bool request_closed_first;
  };
  // Covers both outcomes with the request side open and already closed. In the last case one
  // direction has ended normally before the failure, and the pipe must still abort the client's
  // connection.
  const Case cases[] = {{"remote ends", false, false},
                        {"remote fails", true, false},
                        {"request closed, then the remote ends", false, true},
                        {"request closed, then the remote fails", true, true}};
  for (const Case& k : cases) {
    const bool fails = k.fails;
    SCOPED_TRACE(k.name);
    RunAsync([&](asio::io_context& ctx) -> asio::awaitable<void> {
      asio::ip::tcp::acceptor capture(ctx, {asio::ip::make_address("127.0.0.1"), 0});
      bool go = false;
      asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        TcpConn origin(co_await capture.async_accept(asio::use_awaitable));
        EndingRemote remote(data, fails, &go);
        co_await Pipe(origin, remote, PipeOptions{.buffer_bytes = 20480, .half_close_grace = 50ms});
      }, asio::detached);
      auto c = co_await DialTcp(capture.local_endpoint(), common::async::CancelToken());
      CO_ASSERT(c);
      if (k.request_closed_first) {
        CO_ASSERT((*c)->CloseWrite().has_value());
        asio::steady_timer settle(ctx, 50ms);  // the pipe sees the request's end first
        co_await settle.async_wait(asio::use_awaitable);
      }
      // Released only after the client has connected and, where the case asks for it, the pipe has
      // had time to handle the request's end.
      go = true;
      std::string got;
      std::vector<uint8_t> buf(8192);
      // Reads by hand instead of through ReadAll because the kind of the final error is what this
      // test is about.
      common::Error last = common::Error::EndOfInput();
      for (;;) {
        auto n = co_await (*c)->Read(buf);
        if (!n) {
          last = n.error();
          break;
        }
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      if (fails) {
        EXPECT_FALSE(last.Is(common::ErrorKind::kEndOfInput)) << "a failed relay looked like a whole transfer";
        // Only an upper bound: a reset may throw away data still on its way, so the client can
        // have received less than was sent.
        EXPECT_LE(got.size(), data.size());
      } else {
        EXPECT_TRUE(last.Is(common::ErrorKind::kEndOfInput)) << last.message();
        EXPECT_TRUE(got == data);
      }
    });
  }
}

// The deadline lies 20 ms ahead when the read starts and nothing arrives, so the read is already
// waiting when the timer has to wake it.
TEST(SocketConnTest, ReadDeadlineInThePastFailsPendingRead) {
  RunAsync([&](asio::io_context& ctx) -> asio::awaitable<void> {
    asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    auto c = co_await DialTcp(a.local_endpoint(), common::async::CancelToken());
    CO_ASSERT(c);
    // Must stay alive during the read: its destructor closes the socket, and the client would then
    // see an end of stream instead of a timeout.
    TcpConn peer(co_await a.async_accept(asio::use_awaitable));
    (*c)->SetReadDeadline(common::MonoTime::now() + 20ms);
    std::vector<uint8_t> buf(4);
    auto n = co_await (*c)->Read(buf);
    CO_ASSERT(!n);
    EXPECT_TRUE(common::conn::IsTimeout(n.error()));
  });
}

// Gets a refusal by dialling a port that was just open: the address is noted while the acceptor
// still listens, and the acceptor is closed before the dial.
TEST(SocketConnTest, DialFailureCarriesSystemErrorNumber) {
  RunAsync([&](asio::io_context& ctx) -> asio::awaitable<void> {
    asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    auto ep = a.local_endpoint();
    a.close();
    auto c = co_await DialTcp(ep, common::async::CancelToken());
    CO_ASSERT(!c);
    // Shows that the number from the failed connect passes unchanged through SystemError into
    // code(), so callers can compare it with errno constants.
    EXPECT_EQ(c.error().code(), static_cast<uint32_t>(ECONNREFUSED));
  });
}

}  // namespace
}  // namespace mpcore::tunnel
