#include "common/async/waiters.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace common::async::detail {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

// How a parked reader is woken.
enum class From { kOtherThread, kSameExecutor, kTimer, kReadyAtPark, kCancelled, kListEnds };

TEST(WaiterListTest, AParkedReaderResumesWhoeverWakesIt) {
  struct Case {
    const char* name;
    From from;
    bool strand;  // the reader runs on a strand over a pool of threads, not a one-thread context
    asio::error_code want;
  };
  const Case cases[] = {
      {"another thread", From::kOtherThread, false, {}},
      {"another thread, strand", From::kOtherThread, true, {}},
      {"the same executor", From::kSameExecutor, false, {}},
      {"the same strand", From::kSameExecutor, true, {}},
      {"a timer's handler", From::kTimer, false, {}},
      {"a timer's handler, strand", From::kTimer, true, {}},
      {"ready when parked", From::kReadyAtPark, false, {}},
      {"a lost race (cancelled)", From::kCancelled, false, asio::error::operation_aborted},
      {"the list ends", From::kListEnds, false, asio::error::operation_aborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    asio::thread_pool pool(3);
    auto ex = c.strand ? asio::any_io_executor(asio::make_strand(pool)) : asio::any_io_executor(io.get_executor());
    auto list = std::make_unique<WaiterList>();
    std::atomic<bool> ready{false}, parked{false}, resumed{false};
    asio::error_code got;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      parked = true;
      if (c.from == From::kCancelled) {
        // A timer wins the race: the park is cancelled and leaves the list.
        asio::steady_timer t(ex, 1ms);
        auto r = co_await (AsyncPark(*list, [] { return false; }, kTok) || t.async_wait(kTok));
        got = r.index() == 0 ? std::get<0>(std::get<0>(r)) : asio::error_code(asio::error::operation_aborted);
      } else {
        auto [ec] = co_await AsyncPark(*list, [&] { return ready.load(); }, kTok);
        got = ec;
      }
      resumed = true;
    }, asio::detached);
    if (c.from == From::kReadyAtPark) ready = true;
    auto wake = [&] { list->WakeAll(); };
    std::thread runner;
    if (!c.strand) runner = std::thread([&] { io.run_for(5s); });
    // Once the reader parked, wake it the way the case says.
    while (!parked) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    switch (c.from) {
      case From::kOtherThread:
        wake();
        break;
      case From::kSameExecutor:
        asio::post(ex, wake);
        break;
      case From::kTimer: {
        auto t = std::make_shared<asio::steady_timer>(ex, 2ms);
        t->async_wait([t, wake](asio::error_code) { wake(); });
        break;
      }
      case From::kListEnds:
        asio::post(ex, [&] { list.reset(); });
        break;
      case From::kReadyAtPark:
      case From::kCancelled:
        break;
    }
    for (int i = 0; i < 2000 && !resumed; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(resumed);
    EXPECT_EQ(got, c.want);
    if (list) {
      // Nothing stays parked; waking an empty list does nothing.
      EXPECT_EQ(list->Size(), 0u);
      list->WakeAll();
    }
    io.stop();
    if (runner.joinable()) runner.join();
    pool.join();
  }
}

TEST(WaiterListTest, AParkedReaderKeepsItsContextRunningAndEveryWakeUpResumesOnce) {
  // Two readers and a stream of wake-ups from another thread: each park ends once per wake-up
  // that found it parked, and run() returns only after the last reader resumed.
  asio::io_context io(1);
  WaiterList list;
  std::atomic<int> resumes{0};
  std::atomic<int> parks{0};
  constexpr int kRounds = 200;
  for (int r = 0; r < 2; ++r) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        ++parks;
        auto [ec] = co_await AsyncPark(list, [] { return false; }, kTok);
        EXPECT_FALSE(ec);
        ++resumes;
      }
    }, asio::detached);
  }
  std::thread waker([&] {
    while (resumes < 2 * kRounds) {
      list.WakeAll();
      std::this_thread::yield();
    }
  });
  io.run();  // returns once both readers ended: a parked reader is outstanding work
  waker.join();
  EXPECT_EQ(resumes, 2 * kRounds);
  EXPECT_EQ(list.Size(), 0u);
}

TEST(WaiterListTest, AReaderParkedOnAListItKeepsAliveIsFreedWhenItsContextEnds) {
  // An object holds the list; the parked coroutine holds the object. Ending the context destroys
  // the parked handler (and with it the coroutine and the object), as it does a pending timer's.
  struct Owner {
    WaiterList list;
  };
  std::weak_ptr<Owner> gone;
  bool resumed = false;
  {
    asio::io_context io(1);
    auto owner = std::make_shared<Owner>();
    gone = owner;
    asio::co_spawn(io, [owner, &resumed]() -> asio::awaitable<void> {
      (void)co_await AsyncPark(owner->list, [] { return false; }, kTok);
      resumed = true;
    }, asio::detached);
    owner.reset();
    io.run_for(10ms);
    EXPECT_FALSE(gone.expired());
    EXPECT_EQ(gone.lock()->list.Size(), 1u);
  }
  EXPECT_TRUE(gone.expired());
  EXPECT_FALSE(resumed);
}

TEST(WaiterListTest, AListThatOutlivesContextsServesEachNewOne) {
  // One list, parked on from a context, then (after that context ended with a waiter still
  // parked) from new ones, which the allocator may place where the ended one was.
  WaiterList list;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    asio::io_context io(1);
    bool resumed = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      (void)co_await AsyncPark(list, [] { return false; }, kTok);
      resumed = true;
    }, asio::detached);
    io.run_for(2ms);
    if (round % 2 == 0) {
      list.WakeAll();
      io.run_for(20ms);
      EXPECT_TRUE(resumed);
    }
    // Odd rounds end the context with the waiter parked: it is destroyed with the context.
  }
  EXPECT_EQ(list.Size(), 0u);
}

}  // namespace
}  // namespace common::async::detail
