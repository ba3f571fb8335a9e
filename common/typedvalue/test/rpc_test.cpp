// g++ 12 reports the frame allocator of asio coroutines as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "common/typedvalue/rpc.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "common/async/channel.h"
#include "common/async/test/run.h"
#include "common/conn/pipe.h"
#include "common/typedvalue/encoder.h"

namespace common::typedvalue {
namespace {

// Runs a test coroutine and the tasks it started until all have ended.
void RunCo(asio::io_context& io, asio::awaitable<void> body) {
  // The body is passed as a parameter and not captured: a parameter is moved into the coroutine
  // frame, while a capture would live only as long as the temporary lambda.
  async::testing::RunCo(io, [](asio::awaitable<void> b) -> asio::awaitable<int> {
    co_await std::move(b);
    co_return 0;
  }(std::move(body)));
}

// One static object, because type ids are keyed by the object's identity; building the record anew
// on each call would make every use a different type.
const TypeRef& TextType() {
  static const TypeRef t = Type::Record("Text", {{"Text", Type::String()}});
  return t;
}
Value Text(std::string s) { return Value(Value::List{Value(std::move(s))}); }
// Expects a record with at least one field that holds a string; As throws std::bad_variant_access
// when the value holds something else.
std::string TextOf(const Value& v) { return v.As<Value::List>()[0].As<std::string>(); }

std::string Upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A server with four methods on one end of a pipe and a client on the other.
class RpcTest : public ::testing::Test {
 protected:
  // Only sets things up: the serving coroutine is queued on io_ and makes no progress until a test
  // runs the context. The raw client pointer has to be taken before the connection is moved into
  // the client.
  RpcTest() {
    auto [a, b] = conn::StreamPipe(io_.get_executor(), 512);
    serverConn_ = std::shared_ptr<conn::StreamConn>(std::move(b));
    rawClientConn_ = a.get();
    server_.Register("Echo.Upper", TextType(), TextType(), [](Value args) -> asio::awaitable<Result<Value>> {
      co_return Text(Upper(TextOf(args)));
    });
    server_.Register("Echo.Fail", TextType(), TextType(), [](Value args) -> asio::awaitable<Result<Value>> {
      co_return Fail("refused: " + TextOf(args));
    });
    // The null reply type declares a method without a reply record, so the handler returns an
    // empty Value. Call has to pass a null reply type for the same method.
    server_.Register("Echo.Note", TextType(), nullptr, [this](Value args) -> asio::awaitable<Result<Value>> {
      notes_.push_back(TextOf(args));
      co_return Value{};
    });
    // Answers once the test opens the gate, so later calls overtake it.
    server_.Register("Echo.Slow", TextType(), TextType(), [this](Value args) -> asio::awaitable<Result<Value>> {
      co_await gate_.Receive();
      co_return Text("slow " + TextOf(args));
    });
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> { served_ = co_await server_.Serve(serverConn_); },
                   asio::detached);
    client_ = std::make_unique<RpcClient>(io_.get_executor(), std::move(a));
  }

  // The strings are taken by value so that they live in the coroutine frame across the wait. Tests
  // that leave out the deadline rely on a default TimePoint not ending the call.
  asio::awaitable<Result<std::string>> Call(std::string method, std::string arg, TimePoint deadline = {}) {
    const TypeRef reply = method == "Echo.Note" ? nullptr : TextType();
    auto r = co_await client_->Call(method, TextType(), Text(arg), reply, deadline);
    if (!r) co_return std::unexpected(r.error());
    co_return reply ? TextOf(*r) : std::string("<none>");
  }

  // Declared first and so destroyed last, after the client and the connections that were built on
  // its executor.
  asio::io_context io_;
  std::shared_ptr<conn::StreamConn> serverConn_;
  conn::StreamConn* rawClientConn_ = nullptr;
  RpcServer server_;
  std::unique_ptr<RpcClient> client_;
  std::vector<std::string> notes_;
  // Each item lets one waiting Echo.Slow handler go on; closing the channel releases a waiting
  // handler as well, since the result of Receive is ignored.
  async::BoundedChannel<int> gate_{16};
  // The optional tells whether Serve has returned, the Result inside it how it ended.
  std::optional<Result<void>> served_;
};

TEST_F(RpcTest, CallsReturnRepliesErrorsAndKeepTheStreamInStep) {
  struct Case {
    const char* name;
    std::string method;
    std::string arg;
    std::string reply;  // empty when an error is expected
    std::string error;
  };
  const Case cases[] = {
      {.name = "reply record", .method = "Echo.Upper", .arg = "abc", .reply = "ABC"},
      {.name = "handler error", .method = "Echo.Fail", .arg = "x", .error = "refused: x"},
      {.name = "no reply record", .method = "Echo.Note", .arg = "n1", .reply = "<none>"},
      {.name = "unknown method", .method = "Echo.Missing", .arg = "y", .error = "unknown method \"Echo.Missing\""},
      {.name = "empty method", .method = "", .arg = "", .error = "unknown method \"\""},
      {.name = "after the errors", .method = "Echo.Upper", .arg = std::string(3000, 'q'), .reply = std::string(3000, 'Q')},
  };
  // The lambda is called at once, and its coroutine reaches the captures through the closure,
  // which lives until the end of this full expression. That is enough because RunCo returns only
  // after the coroutine has ended.
  RunCo(io_, [&]() -> asio::awaitable<void> {
    // All cases share one connection and run in turn, so a reply or error left half read would
    // spoil the case after it. The last case sends 3000 characters after the failed calls to show
    // that the stream is still in step.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = co_await Call(c.method, c.arg);
      if (c.error.empty()) {
        // EXPECT is used inside coroutines because the ASSERT macros contain a plain return, which
        // a coroutine may not have.
        EXPECT_TRUE(r.has_value()) << r.error().Text();
        if (r) { EXPECT_EQ(*r, c.reply); }
      } else {
        EXPECT_FALSE(r.has_value());
        if (!r) { EXPECT_EQ(r.error().Text(), c.error); }
      }
    }
    EXPECT_EQ(client_->Pending(), 0u);
    // Ends the server's read loop; without it Serve would keep waiting for a request and RunCo
    // would not return. The checks on served_ below depend on this.
    client_->Close();
  }());
  EXPECT_EQ(notes_, std::vector<std::string>{"n1"});
  ASSERT_TRUE(served_.has_value());
  EXPECT_TRUE(served_->error().Is(ErrorKind::kEndOfInput));
}

TEST_F(RpcTest, ConcurrentCallsCompleteOutOfOrder) {
  std::vector<std::string> order;
  RunCo(io_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int done = 0;
    for (const char* arg : {"a", "b"}) {
      // arg is copied because the coroutine runs after the loop has moved on; the other captures
      // outlive it, as the body waits for done to reach 2.
      asio::co_spawn(ex, [&, arg]() -> asio::awaitable<void> {
        auto r = co_await Call("Echo.Slow", arg);
        order.push_back(r ? *r : r.error().Text());
        ++done;
      }, asio::detached);
    }
    // Each fast call is awaited before the next, which fixes X, Y, Z as the first three entries
    // while both slow handlers sit at the gate.
    for (const char* arg : {"x", "y", "z"}) {
      auto r = co_await Call("Echo.Upper", arg);
      order.push_back(r ? *r : r.error().Text());
    }
    EXPECT_EQ(client_->Pending(), 2u);
    gate_.TryOffer(1);
    gate_.TryOffer(1);
    // The zero timer suspends this coroutine so that the others get a turn on the same context. A
    // loop without a suspension would spin forever, as nothing else could raise done.
    while (done < 2) {
      asio::steady_timer t(ex, std::chrono::steady_clock::duration::zero());
      co_await t.async_wait(asio::use_awaitable);
    }
    client_->Close();
  }());
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "X");
  EXPECT_EQ(order[1], "Y");
  EXPECT_EQ(order[2], "Z");
  // Nothing fixes which slow reply comes first, so the last two entries are sorted before they are
  // compared.
  std::sort(order.begin() + 3, order.end());
  EXPECT_EQ(order[3], "slow a");
  EXPECT_EQ(order[4], "slow b");
}

TEST_F(RpcTest, AbandonedCallsLateReplyIsDropped) {
  RunCo(io_, [&]() -> asio::awaitable<void> {
    // The deadline has passed when the call starts waiting: the request goes out, the caller
    // gives up, and the answer arrives later with nobody waiting for it.
    auto late = co_await Call("Echo.Upper", "late", MonoTime::now() - std::chrono::seconds(1));
    EXPECT_FALSE(late.has_value());
    if (!late) {
      EXPECT_EQ(late.error().Text(), "rpc call timeout");
      EXPECT_TRUE(late.error().Is(ErrorKind::kTimeout));
    }
    EXPECT_EQ(client_->Pending(), 0u);
    // The answer to "late" may still be on its way here. Getting "NEXT" shows that it was not
    // handed to the wrong caller.
    auto next = co_await Call("Echo.Upper", "next");
    EXPECT_TRUE(next.has_value());
    if (next) { EXPECT_EQ(*next, "NEXT"); }
    // A slow call abandoned while its handler still runs.
    auto slow = co_await Call("Echo.Slow", "gone", MonoTime::now() - std::chrono::seconds(1));
    EXPECT_FALSE(slow.has_value());
    // Lets the abandoned handler finish, so that its reply reaches a client that has no call
    // waiting for it.
    gate_.TryOffer(1);
    auto after = co_await Call("Echo.Upper", "after");
    EXPECT_TRUE(after.has_value());
    if (after) { EXPECT_EQ(*after, "AFTER"); }
    // A reply without a waiter must not count as a connection failure, or later calls would be
    // refused.
    EXPECT_FALSE(client_->Failure().has_value());
    client_->Close();
  }());
}

TEST_F(RpcTest, BrokenConnectionFailsPendingAndLaterCalls) {
  RunCo(io_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Result<std::string>> pending;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { pending = co_await Call("Echo.Slow", "p"); },
                   asio::detached);
    auto r = co_await Call("Echo.Upper", "ok");
    EXPECT_TRUE(r.has_value());
    serverConn_->Close();
    while (!pending) {
      asio::steady_timer t(ex, std::chrono::steady_clock::duration::zero());
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_FALSE(pending->has_value());
    if (!*pending) { EXPECT_NE(pending->error().Text().find("rpc connection failed"), std::string::npos); }
    auto later = co_await Call("Echo.Upper", "later");
    EXPECT_FALSE(later.has_value());
    EXPECT_TRUE(client_->Failure().has_value());
    // The Echo.Slow handler is still waiting at the gate although its connection is gone; it has
    // to be released for RunCo to see all tasks end.
    gate_.Close();
  }());
}

TEST_F(RpcTest, ClosingTheClientFailsItsPendingCall) {
  RunCo(io_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Result<std::string>> pending;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { pending = co_await Call("Echo.Slow", "p"); },
                   asio::detached);
    auto r = co_await Call("Echo.Upper", "ok");  // the slow request is out by now
    EXPECT_TRUE(r.has_value());
    // The slow call must end with the client's own error and not hang, although its handler has
    // not answered.
    client_->Close();
    while (!pending) {
      asio::steady_timer t(ex, std::chrono::steady_clock::duration::zero());
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_FALSE(pending->has_value());
    if (!*pending) { EXPECT_EQ(pending->error().Text(), "rpc client closed"); }
    gate_.TryOffer(1);
  }());
}

TEST_F(RpcTest, ServerEndsOnAMalformedRequest) {
  client_.reset();  // the test writes raw bytes instead
  auto [a, b] = conn::StreamPipe(io_.get_executor(), 512);
  std::shared_ptr<conn::StreamConn> server(std::move(b));
  RunCo(io_, [&, a = a.get()]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Result<void>> served;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { served = co_await server_.Serve(server); },
                   asio::detached);
    // A value message whose type id was never defined.
    const uint8_t junk[] = {0x03, 0x82, 0x01, 0x00};
    auto w = co_await a->Write(junk);
    EXPECT_TRUE(w.ok());
    std::vector<uint8_t> buf(16);
    // Blocks until the server gives up on the connection, so by the checks below Serve has
    // returned its error.
    auto rd = co_await a->Read(buf);  // the server closes its end
    EXPECT_FALSE(rd.has_value());
    EXPECT_TRUE(served.has_value());
    if (served) { EXPECT_FALSE(served->has_value()); }
    a->Close();
  }());
}

TEST(ValueReaderTest, WaitsForWholeValuesAndBoundsBufferedBytes) {
  Buffer stream;
  Encoder enc;
  ASSERT_TRUE(enc.Encode(RequestHeaderType(), Value(Value::List{Value("M.N"), Value(uint64_t{7})}), stream));
  ValueReader reader;
  // Fed one byte at a time, the value appears only after its last byte.
  for (size_t i = 0; i < stream.size(); ++i) {
    SCOPED_TRACE(i);
    // Next runs before byte i is appended, so the loop tries every incomplete prefix, the empty
    // one included. The outer result reports an error; the inner optional stays empty while bytes
    // are missing.
    auto v = reader.Next(RequestHeaderType());
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(v->has_value());
    ASSERT_TRUE(reader.Append(std::span(stream).subspan(i, 1)));
  }
  auto v = reader.Next(RequestHeaderType());
  ASSERT_TRUE(v.has_value() && v->has_value());
  const auto h = ToRequestHeader(**v);
  EXPECT_EQ(h.method, "M.N");
  EXPECT_EQ(h.seq, 7u);

  ValueReader small;
  const Buffer big(RpcLimits().maxMessageBytes * 5, 0);
  EXPECT_FALSE(small.Append(big).has_value());
  // A message announcing more than the size limit is refused before it is buffered in full.
  ValueReader huge;
  Buffer prefix;
  // Only the length prefix is supplied, one above the limit, so Next must refuse on the announced
  // size and not ask for more bytes.
  Writer(prefix).PutUint(RpcLimits().maxMessageBytes + 1);
  ASSERT_TRUE(huge.Append(prefix));
  EXPECT_FALSE(huge.Next(RequestHeaderType()).has_value());
}

}  // namespace
}  // namespace common::typedvalue
