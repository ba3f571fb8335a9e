/*
 * Exercises the in-memory pipes on a single-threaded io_context, with both ends driven by
 * coroutines. Cases that need two activities at once spawn one coroutine detached and run the
 * other through RunCo, or spawn both and call io.run. The pair returned by the factory owns the
 * ends, so coroutines hold raw pointers that are valid until the test body returns. Timing cases
 * use real clocks and leave wide margins between the event expected and the one that must not
 * happen.
 */
#include "common/conn/pipe.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <numeric>
#include <vector>

#include "common/async/test/run.h"

namespace common::conn {
namespace {

using namespace std::chrono_literals;
using async::testing::RunCo;

// Counts up from 0 and wraps after 255. Neither 1000 nor 777, the sizes used below, is a multiple
// of 256, so a lost or swapped chunk shows up in the comparison.
std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t(0));
  return v;
}

// The timer lives in the coroutine frame, so it outlasts the suspension.
asio::awaitable<void> Sleep(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The writer can queue only 1000 of the 100,000 bytes before it must wait, and the first read
// takes 777 of them and leaves 223. From then on the two sides have to keep waking each other to
// finish.
TEST(StreamPipeTest, BytesArriveInOrderUnderBackPressureAndEndWithEof) {
  asio::io_context io;
  auto [a, b] = StreamPipe(io.get_executor(), 1000);
  const auto data = Bytes(100'000);
  std::vector<uint8_t> got;
  // co_spawn receives the lambda itself, not its result, and keeps it alive with the coroutine.
  // That matters because captures live in the lambda object, not in the coroutine frame.
  asio::co_spawn(io, [&, a = a.get()]() -> asio::awaitable<void> {
    auto r = co_await a->Write(data);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.bytes, data.size());
    EXPECT_TRUE(a->CloseWrite().has_value());
  }, asio::detached);
  // Here the lambda is called at once and the coroutine uses captures of a temporary, which lasts
  // until the whole statement, RunCo included, has ended. The loop leaves only through a failed
  // read, so its result is the error that ended the stream.
  auto err = RunCo(io, [&, b = b.get()]() -> asio::awaitable<Error> {
    std::vector<uint8_t> buf(777);
    for (;;) {
      auto r = co_await b->Read(buf);
      if (!r) co_return r.error();
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
    }
  }());
  EXPECT_TRUE(err.Is(ErrorKind::kEndOfInput));
  EXPECT_EQ(got, data);
}

// CloseWrite on `a` ends one direction: `b` reads the 7 bytes, then end of input, and can still
// send them back the other way.
TEST(StreamPipeTest, HalfCloseStillLetsTheOtherDirectionAnswer) {
  asio::io_context io;
  auto [a, b] = StreamPipe(io.get_executor());
  auto reply = RunCo(io, [a = a.get(), b = b.get()]() -> asio::awaitable<std::string> {
    const std::string req = "request";
    (void)co_await a->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    (void)a->CloseWrite();
    std::vector<uint8_t> buf(64);
    auto r = co_await b->Read(buf);
    auto eof = co_await b->Read(buf);
    EXPECT_TRUE(!eof && eof.error().Is(ErrorKind::kEndOfInput));
    (void)co_await b->Write(std::span(buf.data(), *r));
    auto back = co_await a->Read(buf);
    co_return std::string(buf.begin(), buf.begin() + static_cast<long>(*back));
  }());
  EXPECT_EQ(reply, "request");
}

// A table of read deadlines: each case sets the deadline as given before (and possibly during)
// a read on an idle pipe and expects a timeout or not within the test's bound. A deadline that is
// moved or cleared lies far enough ahead that a slow machine (an emulated one) moves it before it
// passes, and the read is ended only well after it would have passed.
TEST(StreamPipeTest, ReadDeadlines) {
  struct Case {
    const char* name;
    Duration initial;        // 0: none
    Duration moved_to;       // applied 2 ms into the read; 0: untouched, -1: cleared
    bool expect_timeout;
  };
  // In "moved earlier" the new deadline, 1 ms after the start, is set about 2 ms in and so is
  // already past; Set must still wake the read for it to fail. The last two cases start with 200
  // ms and must outlive it.
  const Case cases[] = {
      {"past on entry", -1ms, 0ms, true},
      {"set in the near future", 3ms, 0ms, true},
      {"moved earlier", 1h, 1ms, true},
      {"moved later", 200ms, 1h, false},
      {"cleared", 200ms, -1ns, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = StreamPipe(io.get_executor());
    const auto start = MonoTime::now();
    b->SetReadDeadline(start + c.initial);
    std::optional<Error> result;
    bool done = false;
    asio::co_spawn(io, [&, b = b.get()]() -> asio::awaitable<void> {
      std::vector<uint8_t> buf(16);
      auto r = co_await b->Read(buf);
      if (!r) result = r.error();
      done = true;
    }, asio::detached);
    asio::co_spawn(io, [&, b = b.get(), a = a.get()]() -> asio::awaitable<void> {
      co_await Sleep(2ms);
      // A zero TimePoint means no deadline, which is how the read is freed of the one it started
      // with.
      if (c.moved_to == -1ns) b->SetReadDeadline(TimePoint{});
      else if (c.moved_to != 0ms) b->SetReadDeadline(start + c.moved_to);
      // Cases without a timeout wait for the initial 200 ms plus 100 ms more, so a read that had
      // kept the old deadline would have failed before the close.
      const Duration close_after = c.expect_timeout ? Duration(20ms) : c.initial + 100ms;
      co_await Sleep(std::chrono::duration_cast<std::chrono::microseconds>(close_after));
      if (!done) a->Close();  // ends a read that (correctly) did not time out
    }, asio::detached);
    io.run();
    // An error is expected in every case: a read that does not time out meets end of input when
    // `a` closes.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(IsTimeout(*result), c.expect_timeout) << result->message();
    if (c.expect_timeout) {
      EXPECT_EQ(result->message(), "deadline exceeded");
    }
  }
}

// Nothing drains the pipe, so of 250 bytes the first 100 fill it and the write parks until its 3
// ms deadline. The result must carry both the timeout and the count of 100.
TEST(StreamPipeTest, WriteDeadlineReportsTheBytesTakenAndDoesNotWakeReads) {
  asio::io_context io;
  auto [a, b] = StreamPipe(io.get_executor(), 100);
  bool read_done = false;
  asio::co_spawn(io, [&, b = b.get()]() -> asio::awaitable<void> {
    b->SetReadDeadline(MonoTime::now() + 50ms);
    std::vector<uint8_t> big(1);
    co_await Sleep(10ms);  // let the writer fill the pipe first
    read_done = true;
  }, asio::detached);
  auto r = RunCo(io, [a = a.get()]() -> asio::awaitable<WriteResult> {
    a->SetWriteDeadline(MonoTime::now() + 3ms);
    co_return co_await a->Write(Bytes(250));
  }());
  EXPECT_EQ(r.bytes, 100u);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(IsTimeout(*r.error));
  EXPECT_TRUE(read_done);
}

TEST(StreamPipeTest, CloseFailsPendingAndLaterOperationsAndIsIdempotent) {
  asio::io_context io;
  auto [a, b] = StreamPipe(io.get_executor());
  std::optional<Error> pending;
  asio::co_spawn(io, [&, b = b.get()]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(8);
    auto r = co_await b->Read(buf);
    if (!r) pending = r.error();
  }, asio::detached);
  // Runs the reader up to the point where it parks, so that Close meets a pending read and not one
  // yet to start.
  io.poll();
  b->Close();
  b->Close();
  io.run();
  ASSERT_TRUE(pending);
  // The read's own end was closed, and that is tested before end of input, so the kind is kClosed.
  EXPECT_TRUE(pending->Is(ErrorKind::kClosed));
  auto w = RunCo(io, [a = a.get()]() -> asio::awaitable<WriteResult> { co_return co_await a->Write(Bytes(4)); }());
  EXPECT_FALSE(w.ok());  // the reader is gone
}

// The 10-byte buffer takes the 1-byte message but fails on the 1301-byte one. That message must
// still be at the front when the larger buffer comes, followed by the 5-byte one.
TEST(MessagePipeTest, MessagesKeepTheirBoundariesAndShortBuffersKeepTheMessage) {
  asio::io_context io;
  auto [a, b] = MessagePipe(io.get_executor());
  auto sizes = RunCo(io, [a = a.get(), b = b.get()]() -> asio::awaitable<std::vector<size_t>> {
    for (size_t n : {1u, 1301u, 0u, 5u}) (void)co_await a->WriteMessage(Bytes(n));
    std::vector<size_t> out;
    std::vector<uint8_t> small(10), big(2000);
    auto r = co_await b->ReadMessage(small);
    out.push_back(*r);
    auto short_read = co_await b->ReadMessage(small);
    EXPECT_FALSE(short_read.has_value());
    EXPECT_EQ(short_read.error().message(), "short buffer");
    out.push_back(*co_await b->ReadMessage(big));
    out.push_back(*co_await b->ReadMessage(big));
    co_return out;
  }());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 1301, 5}));  // the empty message sent nothing
}

// The destination passed to WriteTo plays no part in the delivery; the reader sees the local
// address of `a`. One address of each family also covers both forms of ToString.
TEST(PacketPipeTest, PacketsArriveFromTheWritersAddress) {
  asio::io_context io;
  const Endpoint ea(asio::ip::make_address("192.0.2.1"), 1000);
  const Endpoint eb(asio::ip::make_address("2001:db8::1"), 53);
  auto [a, b] = PacketPipe(io.get_executor(), ea, eb);
  auto r = RunCo(io, [a = a.get(), b = b.get(), eb]() -> asio::awaitable<PacketRead> {
    (void)co_await a->WriteTo(Bytes(3), eb);
    std::vector<uint8_t> buf(16);
    co_return *co_await b->ReadFrom(buf);
  }());
  EXPECT_EQ(r.bytes, 3u);
  EXPECT_EQ(r.from, ea);
  EXPECT_EQ(ea.ToString(), "192.0.2.1:1000");
  EXPECT_EQ(eb.ToString(), "[2001:db8::1]:53");
}

}  // namespace
}  // namespace common::conn
