#include "rodudo/internal/utils/timer.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <variant>

namespace rodudo::utils {
namespace {

using namespace std::chrono_literals;

// Deadlines come from a manual clock: "past" ones fire as soon as the context polls, "future"
// ones an hour away never fire during a test. Nothing sleeps.
class TimerTest : public ::testing::Test {
 protected:
  common::TimePoint Past() const { return clock_.Now() - 1ms; }
  common::TimePoint Future(common::Duration d = 1h) const { return clock_.Now() + d; }
  void Poll() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  common::ManualClock clock_;
  Timer timer_{io_.get_executor(), clock_};
};

TEST_F(TimerTest, NewTimerNeverFires) {
  Poll();
  EXPECT_FALSE(timer_.Expired());
  EXPECT_FALSE(timer_.HasRead());
  EXPECT_EQ(timer_.DrainCounter(), 0u);
  EXPECT_TRUE(common::IsZero(timer_.Deadline()));
  // A new timer counts as running: the first reset drains nothing.
  timer_.Reset(Future());
  EXPECT_EQ(timer_.DrainCounter(), 0u);
}

TEST_F(TimerTest, PastDeadlineFiresAtOnceWithOneExpiry) {
  const auto deadline = Past();
  timer_.Reset(deadline);
  EXPECT_EQ(timer_.Deadline(), deadline);
  EXPECT_FALSE(timer_.Expired());  // delivered by the executor, not inside Reset
  Poll();
  EXPECT_TRUE(timer_.Expired());
  EXPECT_TRUE(timer_.TryReceive());
  EXPECT_FALSE(timer_.TryReceive());
  EXPECT_FALSE(timer_.HasRead());  // taking does not mark read; the owner does
  timer_.SetRead();
  EXPECT_TRUE(timer_.HasRead());
}

TEST_F(TimerTest, FutureDeadlineDoesNotFire) {
  timer_.Reset(Future());
  Poll();
  EXPECT_FALSE(timer_.Expired());
}

TEST_F(TimerTest, UnseenExpiryIsDrainedOnReset) {
  timer_.Reset(Past());
  Poll();
  ASSERT_TRUE(timer_.Expired());
  timer_.Reset(Future());
  EXPECT_EQ(timer_.DrainCounter(), 1u);
  EXPECT_FALSE(timer_.Expired());  // no stale expiry left behind
  Poll();
  EXPECT_FALSE(timer_.Expired());
  EXPECT_FALSE(timer_.HasRead());
}

TEST_F(TimerTest, ExpiryQueuedButNotDeliveredIsDiscardedOnReset) {
  // Armed for the past but the executor has not run yet: the timer still counts as running,
  // and the old arming must not deliver after the reset.
  timer_.Reset(Past());
  timer_.Reset(Future());
  EXPECT_EQ(timer_.DrainCounter(), 0u);
  Poll();
  EXPECT_FALSE(timer_.Expired());
}

TEST_F(TimerTest, ResettingARunningTimerDrainsNothing) {
  timer_.Reset(Future(1h));
  Poll();
  timer_.Reset(Future(2h));
  EXPECT_EQ(timer_.DrainCounter(), 0u);
  Poll();
  EXPECT_FALSE(timer_.Expired());
}

TEST_F(TimerTest, ZeroDeadlineStopsAndNextResetDrains) {
  timer_.Reset(Future());
  timer_.Reset(common::TimePoint{});
  EXPECT_TRUE(common::IsZero(timer_.Deadline()));
  EXPECT_EQ(timer_.DrainCounter(), 0u);
  Poll();
  EXPECT_FALSE(timer_.Expired());
  // Stopped by the zero deadline: the next reset counts a drain though nothing fired.
  timer_.Reset(Past());
  EXPECT_EQ(timer_.DrainCounter(), 1u);
  Poll();
  EXPECT_TRUE(timer_.Expired());
}

TEST_F(TimerTest, SameDeadlineWhileUnreadChangesNothing) {
  const auto deadline = Past();
  timer_.Reset(deadline);
  Poll();
  ASSERT_TRUE(timer_.Expired());
  timer_.Reset(deadline);
  EXPECT_EQ(timer_.DrainCounter(), 0u);
  EXPECT_TRUE(timer_.Expired());  // the expiry still waits to be taken
}

TEST_F(TimerTest, SameDeadlineAfterReadArmsAgain) {
  const auto deadline = Past();
  timer_.Reset(deadline);
  Poll();
  ASSERT_TRUE(timer_.TryReceive());
  timer_.SetRead();
  timer_.Reset(deadline);
  EXPECT_FALSE(timer_.HasRead());
  EXPECT_EQ(timer_.DrainCounter(), 0u);  // read: nothing to drain
  Poll();
  EXPECT_TRUE(timer_.Expired());
}

TEST_F(TimerTest, StopKeepsTheRecord) {
  const auto deadline = Future();
  timer_.Reset(deadline);
  timer_.SetRead();
  timer_.Stop();
  EXPECT_TRUE(timer_.HasRead());
  EXPECT_EQ(timer_.Deadline(), deadline);
  EXPECT_EQ(timer_.DrainCounter(), 0u);
  Poll();
  EXPECT_FALSE(timer_.Expired());
}

TEST_F(TimerTest, StopBeforeDeliveryDropsTheExpiry) {
  timer_.Reset(Past());
  timer_.Stop();
  Poll();
  EXPECT_FALSE(timer_.Expired());
}

TEST_F(TimerTest, AsyncWaitSignalsWithoutTaking) {
  std::optional<asio::error_code> result;
  timer_.AsyncWait([&](asio::error_code ec) { result = ec; });
  Poll();
  EXPECT_FALSE(result.has_value());
  timer_.Reset(Past());
  Poll();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_TRUE(timer_.TryReceive());

  // An expiry already waiting completes the wait at once.
  timer_.SetRead();
  timer_.Reset(Past());
  Poll();
  result.reset();
  timer_.AsyncWait([&](asio::error_code ec) { result = ec; });
  Poll();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_TRUE(timer_.Expired());
}

TEST_F(TimerTest, DestroyingTheTimerAbortsWaits) {
  std::optional<asio::error_code> result;
  {
    Timer t(io_.get_executor(), clock_);
    t.Reset(Future());
    t.AsyncWait([&](asio::error_code ec) { result = ec; });
  }
  Poll();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, asio::error::operation_aborted);
}

// The owner's loop waits on its event channel and the timer at once; the timer branch losing
// the race must not consume an expiry.
TEST_F(TimerTest, RacesWithAnEventChannel) {
  using asio::experimental::awaitable_operators::operator||;
  using Channel = asio::experimental::channel<void(asio::error_code, int)>;
  Channel events(io_, 4);
  std::vector<std::string> seen;

  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (int round = 0; round < 3; ++round) {
          auto r = co_await (events.async_receive(asio::use_awaitable) ||
                             timer_.AsyncWait(asio::experimental::as_tuple(asio::use_awaitable)));
          if (r.index() == 0) seen.push_back("event " + std::to_string(std::get<0>(r)));
          if (timer_.TryReceive()) {
            timer_.SetRead();
            seen.push_back("timer");
          }
        }
      },
      asio::detached);

  Poll();
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(events.try_send(asio::error_code(), 7));
  Poll();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "event 7");
  timer_.Reset(Past());
  Poll();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "timer");
  // Both ready at once: whichever branch wins, the other is not lost.
  ASSERT_TRUE(events.try_send(asio::error_code(), 8));
  timer_.Reset(Past());
  Poll();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "event 8"), seen.end());
  if (seen.size() == 3u) {
    EXPECT_EQ(seen[2], "event 8");
    EXPECT_TRUE(timer_.Expired());  // still waiting for the owner
  }
}

}  // namespace
}  // namespace rodudo::utils
