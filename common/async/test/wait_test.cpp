/*
 * Checks which ready source WaitAny reports first, and that parking and waking lose no item. The
 * first test makes every source ready and uses them up one call at a time; the others let a
 * coroutine park until a timer, an item or a cancellation wakes it. A test that must look at a
 * parked wait spawns the coroutine itself and polls, since RunCo returns only once the wait has
 * ended.
 */
#include "common/async/wait.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <thread>
#include <vector>

#include "common/async/test/run.h"

namespace common::async {
namespace {

using namespace std::chrono_literals;
using testing::RunCo;

TEST(WaitAnyTest, CheckOrderIsCancelThenItemThenTimerThenClose) {
  asio::io_context io;
  BoundedChannel<int> q(4);
  DeadlineSignal timer(io.get_executor());
  CancelToken cancel;
  timer.Arm(MonoTime::now() - 1ms);
  ASSERT_EQ(q.TryOffer(7), OfferResult::kOk);
  q.Close();
  cancel.Cancel();

  auto ev = RunCo(io, WaitAny(q, &timer, &cancel));
  EXPECT_EQ(ev.reason, WakeReason::kCancelled);
  // A wait does not use up a cancellation, so the old token would win again and hide the other
  // sources.
  CancelToken fresh;
  ev = RunCo(io, WaitAny(q, &timer, &fresh));
  EXPECT_EQ(ev.reason, WakeReason::kItem);
  EXPECT_EQ(*ev.item, 7);
  ev = RunCo(io, WaitAny(q, &timer, &fresh));
  EXPECT_EQ(ev.reason, WakeReason::kTimer);
  ev = RunCo(io, WaitAny(q, &timer, &fresh));
  EXPECT_EQ(ev.reason, WakeReason::kClosed);
}

TEST(WaitAnyTest, WaitsForTheTimerThenForAnItem) {
  asio::io_context io;
  BoundedChannel<int> q(4);
  DeadlineSignal timer(io.get_executor());
  timer.Arm(MonoTime::now() + 5ms);
  auto ev = RunCo(io, WaitAny(q, &timer));
  EXPECT_EQ(ev.reason, WakeReason::kTimer);
  // The expiry was taken: the next wait parks until an item comes.
  std::vector<WakeReason> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto e = co_await WaitAny(q, &timer);
    seen.push_back(e.reason);
  }, asio::detached);
  // RunCo left the context stopped; without restart, poll() would run nothing and the emptiness
  // check would prove nothing.
  io.restart();
  io.poll();
  EXPECT_TRUE(seen.empty());
  ASSERT_EQ(q.TryOffer(1), OfferResult::kOk);
  io.run();
  EXPECT_EQ(seen, std::vector<WakeReason>{WakeReason::kItem});
}

// Items offered from another thread while the consumer's timer keeps firing: every item arrives
// exactly once and the queue's parked waiters never pile up.
TEST(WaitAnyTest, RacingATimerLosesNoItem) {
  asio::io_context io;
  BoundedChannel<int> q(8);
  DeadlineSignal timer(io.get_executor());
  CancelToken cancel;
  constexpr int kItems = 3000;
  std::vector<int> got;
  int timer_wakes = 0;
  size_t max_waiters = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    timer.Arm(MonoTime::now() + 50us);
    for (;;) {
      auto ev = co_await WaitAny(q, &timer, &cancel);
      // Sampled right after a wake-up: a losing queue wait that stayed parked would add one per
      // timer expiry.
      max_waiters = std::max(max_waiters, q.Waiters());
      if (ev.reason == WakeReason::kItem) {
        got.push_back(*ev.item);
        if (got.size() == kItems) co_return;
      } else if (ev.reason == WakeReason::kTimer) {
        ++timer_wakes;
        timer.Arm(MonoTime::now() + 50us);
      } else {
        co_return;
      }
    }
  }, asio::detached);
  std::thread producer([&] {
    // i advances only on kOk, so a full queue retries the same value and the order stays 0 to
    // 2999.
    for (int i = 0; i < kItems;) {
      if (q.TryOffer(i) == OfferResult::kOk) ++i;
      else std::this_thread::yield();
    }
  });
  io.run();
  producer.join();
  ASSERT_EQ(got.size(), size_t(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
  EXPECT_LE(max_waiters, 1u);
}

TEST(WaitAnyTest, CancelFromAnotherThreadWakesTheWait) {
  asio::io_context io;
  BoundedChannel<int> q(1);
  CancelToken cancel;
  std::optional<WakeReason> reason;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // TimerT cannot be deduced from a bare nullptr; the cast names it, and the null timer selects
    // the queue-and-cancel race.
    auto ev = co_await WaitAny<int>(q, static_cast<DeadlineSignal*>(nullptr), &cancel);
    reason = ev.reason;
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(reason);
  std::thread th([cancel] { cancel.Cancel(); });
  th.join();
  // Needs no restart: the parked wait is outstanding work, so poll() did not stop the context.
  io.run();
  EXPECT_EQ(reason, WakeReason::kCancelled);
}

}  // namespace
}  // namespace common::async
