#include "common/async/waiters.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace common::async::detail {
namespace {

using namespace std::chrono_literals;
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

// Parks one coroutine on `list` (ready when `*ready`) and records how its wait ended.
void SpawnWaiter(asio::io_context& io, WaiterList& list, const bool* ready,
                 std::optional<asio::error_code>& out) {
  asio::co_spawn(
      io,
      [&list, ready, &out]() -> asio::awaitable<void> {
        auto [ec] = co_await AsyncPark(list, [ready] { return *ready; }, kTok);
        out = ec;
      },
      asio::detached);
}

// How a parked wait ends: woken, already ready, or its list destroyed. Never inside the call that
// parks or wakes it: the completion always runs from the context's queue.
TEST(WaiterListTest, WaitsEndByWakeReadinessOrTheListsEnd) {
  enum class End { kWake, kReady, kListGone };
  struct Case {
    const char* name;
    End end;
    bool want_ok;
  } cases[] = {
      {"woken", End::kWake, true},
      {"ready at park", End::kReady, true},
      {"list destroyed", End::kListGone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto list = std::make_unique<WaiterList>();
    bool ready = c.end == End::kReady;
    std::optional<asio::error_code> got;
    SpawnWaiter(io, *list, &ready, got);
    io.poll_one();  // the coroutine starts and parks (or finds the list ready)
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(list->Size(), c.end == End::kReady ? 0u : 1u);
    if (c.end == End::kWake) list->WakeAll();
    if (c.end == End::kListGone) list.reset();
    EXPECT_FALSE(got.has_value());  // completions are posted, never run inside the call
    io.poll();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(!*got, c.want_ok) << got->message();
    if (list) {
      EXPECT_EQ(list->Size(), 0u);
    }
  }
}

// A wait that loses a race (the cancelled branch of operator||) leaves the list at once and ends
// with operation_aborted; a wake-up afterwards finds nobody. Repeated, the list never grows.
TEST(WaiterListTest, CancelledWaitsLeaveTheList) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  WaiterList list;
  int aborted = 0;
  size_t max_size = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        for (int i = 0; i < 200; ++i) {
          t.expires_after(0ms);
          auto r = co_await (AsyncPark(list, [] { return false; }, kTok) || t.async_wait(kTok));
          max_size = std::max(max_size, list.Size());
          if (r.index() == 0 && std::get<0>(std::get<0>(r)) == asio::error::operation_aborted) ++aborted;
          if (r.index() == 1) ++aborted;  // the timer won: the park was cancelled
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(aborted, 200);
  EXPECT_EQ(list.Size(), 0u);
  EXPECT_LE(max_size, 1u);
  list.WakeAll();
  EXPECT_EQ(io.poll(), 0u);
}

// A parked waiter keeps its context's run() going until another thread wakes it.
TEST(WaiterListTest, AParkedWaiterKeepsRunGoingUntilWoken) {
  asio::io_context io;
  WaiterList list;
  bool ready = false;
  std::optional<asio::error_code> got;
  SpawnWaiter(io, list, &ready, got);
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    io.run();
    returned = true;
  });
  while (list.Size() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  list.WakeAll();
  runner.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

// Wake-ups from another thread racing cancellations on the waiters' strand: every wait ends
// exactly once and nothing stays listed.
TEST(WaiterListTest, WakeRacingCancelEndsEachWaitOnce) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto strand = asio::make_strand(io);
  WaiterList list;
  constexpr int kWaits = 3000;
  std::atomic<int> ended{0};
  std::atomic<bool> done{false};
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(strand);
        for (int i = 0; i < kWaits; ++i) {
          t.expires_after(std::chrono::microseconds(i % 7));
          co_await (AsyncPark(list, [] { return false; }, kTok) || t.async_wait(kTok));
          ended.fetch_add(1);
        }
        done = true;
      },
      asio::detached);
  std::thread waker([&] {
    while (!done.load()) list.WakeAll();
  });
  io.run();
  waker.join();
  EXPECT_EQ(ended.load(), kWaits);
  EXPECT_EQ(list.Size(), 0u);
}

}  // namespace
}  // namespace common::async::detail
