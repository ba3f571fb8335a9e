#include "common/async/read_ready.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace common::async {
namespace {

using namespace std::chrono_literals;
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

// A receiving socket on loopback, a sender beside it, and a read that takes what waits in one
// datagram at a time up to `batch` (as a batch reader does) and counts its runs.
struct Pair {
  explicit Pair(asio::any_io_executor ex) : rx(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
                                            tx(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    rx.non_blocking(true);
  }
  void Send(const std::string& s) { tx.send_to(asio::buffer(s), rx.local_endpoint()); }
  ReadStep Read(size_t batch = 4) {
    ++runs;
    size_t got = 0;
    char buf[256];
    while (got < batch) {
      const ssize_t n = ::recv(rx.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      taken.emplace_back(buf, static_cast<size_t>(n));
      ++got;
    }
    if (got == 0) return ReadStep::kAgain;
    return got == batch ? ReadStep::kMore : ReadStep::kDrained;
  }
  asio::awaitable<asio::error_code> Wait(size_t batch = 4) {
    auto [ec] = co_await AsyncReadReady(rx, [this, batch] { return Read(batch); }, kTok);
    co_return ec;
  }
  asio::ip::udp::socket rx, tx;
  std::vector<std::string> taken;
  int runs = 0;
};

// Runs `io` until `done` holds or the bound passes (a lost wake-up fails, it does not hang).
template <typename Pred>
bool RunUntil(asio::io_context& io, Pred done, std::chrono::milliseconds bound = 5s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(5ms);
  }
  return done();
}

TEST(ReadReadyTest, EveryDatagramIsTakenWhicheverWayItArrives) {
  // A sender before the wait, while it is parked (the poller's wake-up), from another thread,
  // while the reader handles the last batch, and after a read that emptied the socket.
  struct Case {
    const char* name;
    int before;     // datagrams that wait before the first read
    int later;      // datagrams sent once the reader is parked
    bool other_thread;
  };
  const Case cases[] = {
      {"waiting before", 3, 0, false},
      {"a full batch and the rest", 6, 0, false},
      {"arrive while parked", 0, 5, false},
      {"from another thread", 0, 9, true},
      {"both", 2, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    Pair p(asio::make_strand(io));
    for (int i = 0; i < c.before; ++i) p.Send("b" + std::to_string(i));
    const size_t want = static_cast<size_t>(c.before + c.later);
    bool failed = false;
    asio::co_spawn(p.rx.get_executor(), [&]() -> asio::awaitable<void> {
      while (p.taken.size() < want) {
        if (co_await p.Wait()) {
          failed = true;
          co_return;
        }
      }
    }, asio::detached);
    ASSERT_TRUE(RunUntil(io, [&] { return p.taken.size() >= static_cast<size_t>(c.before); }));
    std::thread sender;
    auto send_later = [&] {
      for (int i = 0; i < c.later; ++i) {
        p.Send("l" + std::to_string(i));
        std::this_thread::sleep_for(1ms);
      }
    };
    if (c.other_thread) {
      sender = std::thread(send_later);
    } else {
      send_later();
    }
    EXPECT_TRUE(RunUntil(io, [&] { return p.taken.size() == want; }));
    if (sender.joinable()) sender.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(p.taken.size(), want);
  }
}

TEST(ReadReadyTest, AReadThatEmptiedTheSocketIsNotRepeatedBeforeTheNextDatagram) {
  asio::io_context io(1);
  Pair p(io.get_executor());
  int completions = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      if (!co_await p.Wait()) ++completions;
    }
  }, asio::detached);
  io.restart();
  io.run_for(10ms);
  EXPECT_EQ(p.runs, 1);  // at once: nothing there, so it parks
  p.Send("one");
  ASSERT_TRUE(RunUntil(io, [&] { return completions == 1; }));
  io.restart();
  io.run_for(20ms);
  // The poller's report ran the read, which took the datagram and found the socket empty: the
  // second wait parks without a read of its own.
  EXPECT_EQ(p.runs, 2);
  EXPECT_EQ(completions, 1);
  p.Send("two");
  ASSERT_TRUE(RunUntil(io, [&] { return completions == 2; }));
  EXPECT_EQ(p.runs, 3);
  EXPECT_EQ(p.taken, (std::vector<std::string>{"one", "two"}));
}

TEST(ReadReadyTest, CloseCancelAndTheSlotEndTheWaitAndAWaitAfterACancelStillReads) {
  struct Case {
    const char* name;
    int how;  // 0: close, 1: cancel the socket, 2: a timer wins the race against the read
    asio::error_code want;
  };
  const Case cases[] = {
      {"close", 0, asio::error::operation_aborted},
      {"cancel", 1, asio::error::operation_aborted},
      {"slot", 2, asio::error::operation_aborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    Pair p(io.get_executor());
    std::vector<asio::error_code> ends;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      if (c.how == 2) {
        asio::steady_timer t(io, 5ms);
        auto r = co_await (AsyncReadReady(p.rx, [&] { return p.Read(); }, kTok) || t.async_wait(kTok));
        ends.push_back(r.index() == 0 ? std::get<0>(std::get<0>(r)) : asio::error_code(asio::error::operation_aborted));
      } else {
        ends.push_back(co_await p.Wait());
      }
      if (c.how == 0) co_return;
      // The socket still reads after its wait ended.
      ends.push_back(co_await p.Wait());
    }, asio::detached);
    io.restart();
    io.run_for(10ms);
    if (c.how == 0) p.rx.close();
    if (c.how == 1) p.rx.cancel();
    ASSERT_TRUE(RunUntil(io, [&] { return !ends.empty(); }));
    EXPECT_EQ(ends[0], c.want);
    if (c.how == 0) {
      // A wait on a closed socket fails at once.
      asio::error_code again;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { again = co_await p.Wait(); }, asio::detached);
      ASSERT_TRUE(RunUntil(io, [&] { return static_cast<bool>(again); }));
      EXPECT_EQ(again, asio::error::bad_descriptor);
      continue;
    }
    p.Send("after");
    ASSERT_TRUE(RunUntil(io, [&] { return ends.size() == 2; }));
    EXPECT_FALSE(ends[1]);
    EXPECT_EQ(p.taken, std::vector<std::string>{"after"});
  }
}

}  // namespace
}  // namespace common::async
