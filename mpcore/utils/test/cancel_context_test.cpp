/*
 * Checks that a cancel wakes a blocked waiter, makes the context's descriptor readable for poll
 * and stays in effect, and that a timed wait gives up with false at its deadline.
 */
#include "mpcore/utils/cancel_context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace mpcore::utils {
namespace {

TEST(CancelContextTest, CancelWakesWaitersAndMarksDescriptor) {
  CancelContext ctx;
  EXPECT_FALSE(ctx.Cancelled());
  pollfd pfd{ctx.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);
  std::thread waiter([&] { ctx.Wait(); });
  ctx.Cancel();
  ctx.Cancel();  // harmless
  waiter.join();
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_EQ(::poll(&pfd, 1, 0), 1);
  // The deadline is an hour away, so a prompt true comes from the earlier cancel and not from the
  // clock.
  EXPECT_TRUE(ctx.WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1)));
}

TEST(CancelContextTest, WaitUntilReturnsFalseAtDeadline) {
  CancelContext ctx;
  EXPECT_FALSE(ctx.WaitUntil(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace mpcore::utils
