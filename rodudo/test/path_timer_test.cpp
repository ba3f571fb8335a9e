/*
 * Checks how PathTimer reduces the idle, ack and loss times to one deadline on the timer it wraps,
 * and which deadline it remembers after a read. The clock moves by hand and no io_context is run,
 * so nothing fires and the tests compare deadlines and flags only.
 */
#include "rodudo/path_timer.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using common::TimePoint;

// The earliest nonzero time wins and is then held between 5 ms and 200 ms from now. An idle time
// 30 s away becomes 200 ms, and a loss time 1 s ago becomes 5 ms.
TEST(PathTimerTest, ChoosesTheEarliestDeadlineWithinBounds) {
  common::ManualClock clock(TimePoint(1h));  // far from the zero time, which means "no alarm"
  const TimePoint now = clock.Now();
  struct Case {
    const char* name;
    TimePoint idle, ack, loss;
    TimePoint want;
  };
  const Case cases[] = {
      {.name = "past loss alarm fires after 5 ms", .idle = now + 30s, .ack = {}, .loss = now - 1s, .want = now + 5ms},
      {.name = "30 s idle alone fires after 200 ms", .idle = now + 30s, .ack = {}, .loss = {}, .want = now + 200ms},
      {.name = "zero alarms are ignored", .idle = now + 50ms, .ack = {}, .loss = {}, .want = now + 50ms},
      {.name = "ack 20 ms, loss 10 ms: 10 ms", .idle = now + 30s, .ack = now + 20ms, .loss = now + 10ms,
       .want = now + 10ms},
      {.name = "ack earlier than loss", .idle = now + 30s, .ack = now + 15ms, .loss = now + 60ms,
       .want = now + 15ms},
      {.name = "idle in the past is raised to 5 ms", .idle = now - 1h, .ack = {}, .loss = {}, .want = now + 5ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    utils::Timer timer(io.get_executor(), clock);
    PathTimer pt(timer, clock);
    pt.SetTimer(c.idle, c.ack, c.loss);
    EXPECT_EQ(timer.Deadline(), c.want);
    // SetTimer and the pure Choose function must agree, so each row checks both.
    EXPECT_EQ(PathTimer::Choose(now, c.idle, c.ack, c.loss), c.want);
  }
}

TEST(PathTimerTest, SameDeadlineTwiceLeavesTheTimerUntouched) {
  common::ManualClock clock;
  asio::io_context io;
  utils::Timer timer(io.get_executor(), clock);
  PathTimer pt(timer, clock);
  pt.SetTimer(clock.Now() - 1s, {}, {});  // armed for now + 5 ms; the context is never run
  const TimePoint first = timer.Deadline();
  // The clock has not moved, so this asks for the same deadline again and must not drain or re-arm
  // the timer.
  pt.SetTimer(clock.Now() - 1s, {}, {});
  EXPECT_EQ(timer.Deadline(), first);
  EXPECT_EQ(timer.DrainCounter(), 0u);
  EXPECT_FALSE(timer.HasRead());
}

TEST(PathTimerTest, SetReadKeepsTheLastDeadlineExceptImmediateSend) {
  common::ManualClock clock(TimePoint(1h));
  asio::io_context io;
  utils::Timer timer(io.get_executor(), clock);
  PathTimer pt(timer, clock);
  pt.SetTimer(clock.Now() + 30ms, {}, {});
  pt.SetRead();
  EXPECT_EQ(pt.Last(), clock.Now() + 30ms);
  EXPECT_TRUE(timer.HasRead());
  // Sets the wrapped timer directly, bypassing PathTimer, to put the special deadline in place
  // before the read.
  timer.Reset(kImmediateSendDeadline);
  pt.SetRead();
  EXPECT_EQ(pt.Last(), clock.Now() + 30ms) << "the immediate-send deadline is not recorded";
}

}  // namespace
}  // namespace rodudo
