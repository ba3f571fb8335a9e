// g++ 12 reports the frame allocator of asio coroutines as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "mpcore/proxy/relay_server_copy.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/async/test/run.h"
#include "common/conn/pipe.h"

namespace mpcore::proxy {
namespace {

using namespace std::chrono_literals;
using common::conn::StreamConn;

// make_address throws on malformed text, so a typo in a table fails the test.
asio::ip::address A(const char* s) { return asio::ip::make_address(s); }

TEST(SelfGuardTest, RefusesTheGatewayItself) {
  const SelfGuard guard({A("203.0.113.1"), A("2001:db8::1")});
  struct Case {
    const char* addr;
    bool refused;
  };
  const Case cases[] = {
      {"127.0.0.1", true},         {"127.8.9.10", true},       {"::1", true},
      {"0.0.0.0", true},           {"::", true},               {"169.254.1.1", true},
      {"fe80::1", true},           {"::ffff:127.0.0.1", true}, {"::ffff:169.254.0.9", true},
      {"203.0.113.1", true},       {"::ffff:203.0.113.1", true}, {"2001:db8::1", true},
      {"203.0.113.5", false},      {"2001:db8::5", false},     {"10.0.0.1", false},  // private: block-private's job
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto r = guard.Check(A(c.addr));
    EXPECT_EQ(!r.has_value(), c.refused);
    if (!r) { EXPECT_NE(r.error().Text().find("is the gateway itself"), std::string::npos); }
  }
}

// Device end <-> [device pipe] <-> copy <-> [target pipe] <-> target end.
struct Flow {
  // Each pipe is smaller than the 5000 and 7000 byte bodies used below, so a writer can finish
  // only while the copy drains the pipe.
  explicit Flow(asio::io_context& io) {
    auto [d1, d2] = common::conn::StreamPipe(io.get_executor(), 1024);
    auto [t1, t2] = common::conn::StreamPipe(io.get_executor(), 1024);
    device = std::move(d1);
    deviceSide = std::move(d2);
    targetSide = std::move(t1);
    target = std::move(t2);
  }
  // The copy gets plain references to deviceSide and targetSide, so a Flow must outlive it.
  std::unique_ptr<StreamConn> device, deviceSide, targetSide, target;
};

// Any read error ends the loop, so a normal end and a failure both return what has arrived so far.
asio::awaitable<std::string> ReadAll(StreamConn& c) {
  std::string out;
  std::vector<uint8_t> buf(700);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) co_return out;
    out.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// The shared RunCo is used with coroutines that return a value, so this wraps the body in one
// returning int. The body travels as a parameter, which moves it into the coroutine frame.
void RunCo(asio::io_context& io, asio::awaitable<void> body) {
  common::async::testing::RunCo(io, [](asio::awaitable<void> b) -> asio::awaitable<int> {
    co_await std::move(b);
    co_return 0;
  }(std::move(body)));
}

TEST(CopyBothWaysTest, HalfClosedDeviceStillGetsTheAnswer) {
  asio::io_context io;
  Flow f(io);
  std::optional<CopyResult> result;
  const std::string request(5000, 'r'), answer(7000, 'a');
  std::string gotAnswer, gotRequest;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      result = co_await CopyBothWays(*f.deviceSide, *f.targetSide, 10s);
    }, asio::detached);
    // The target answers only after the whole request has ended.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      // ReadAll returns only when the stream ends, so the answer cannot start until the copy has
      // passed the device's half-close on to the target.
      gotRequest = co_await ReadAll(*f.target);
      const std::vector<uint8_t> bytes(answer.begin(), answer.end());
      EXPECT_TRUE((co_await f.target->Write(bytes)).ok());
      f.target->Close();
    }, asio::detached);
    const std::vector<uint8_t> bytes(request.begin(), request.end());
    EXPECT_TRUE((co_await f.device->Write(bytes)).ok());
    EXPECT_TRUE(f.device->CloseWrite().has_value());
    gotAnswer = co_await ReadAll(*f.device);
  }());
  EXPECT_EQ(gotRequest, request);
  EXPECT_EQ(gotAnswer, answer);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->error.has_value());
  EXPECT_EQ(result->deviceToTargetBytes, request.size());
  EXPECT_EQ(result->targetToDeviceBytes, answer.size());
}

TEST(CopyBothWaysTest, AnErrorStopsBothDirectionsAtOnce) {
  asio::io_context io;
  Flow f(io);
  std::optional<CopyResult> result;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      // With an idle bound of an hour, only the failure itself can end this copy in reasonable
      // time.
      result = co_await CopyBothWays(*f.deviceSide, *f.targetSide, 1h);
    }, asio::detached);
    const uint8_t hello[] = {'h', 'i'};
    // Moving two bytes first shows that the copy is running, and their count must survive the
    // error.
    EXPECT_TRUE((co_await f.device->Write(hello)).ok());
    std::vector<uint8_t> buf(8);
    EXPECT_TRUE((co_await f.target->Read(buf)).has_value());
    // The copy's own end towards the target fails: both directions stop, though the device
    // keeps its stream open and the idle bound is an hour.
    f.targetSide->Close();
    while (!result) {
      // Even a zero timer gives the thread back to the io_context; a plain loop would keep the
      // copy from ever setting result.
      asio::steady_timer t(ex, 0s);
      co_await t.async_wait(asio::use_awaitable);
    }
    f.device->Close();
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->error.has_value());
  EXPECT_EQ(result->deviceToTargetBytes, 2u);
}

TEST(CopyBothWaysTest, SilentPeerAfterHalfCloseIsBoundedByIdle) {
  asio::io_context io;
  Flow f(io);
  std::optional<CopyResult> result;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      // The device's direction ends at once, so the 20 ms bound has to end the one still waiting
      // on the target.
      result = co_await CopyBothWays(*f.deviceSide, *f.targetSide, 20ms);
    }, asio::detached);
    EXPECT_TRUE(f.device->CloseWrite().has_value());
    // The target never answers nor closes.
    while (!result) {
      asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    f.device->Close();
    f.target->Close();
  }());
  ASSERT_TRUE(result.has_value());
  // error is an optional inside the result, so both must be checked before the kind is read.
  ASSERT_TRUE(result->error.has_value());
  EXPECT_TRUE(result->error->Is(common::ErrorKind::kTimeout));
}

}  // namespace
}  // namespace mpcore::proxy
