/*
 * Exercises a cancel token through its callbacks, its child tokens, its blocking waits, its
 * descriptor and a coroutine wait. Where another thread cancels, its lambda captures the token by
 * value and relies on copies sharing one state. Each such thread is joined before the final
 * checks.
 */
#include "common/async/cancel.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

namespace common::async {
namespace {

using namespace std::chrono_literals;

TEST(CancelTokenTest, CopiesShareOneStateAndCancelIsOnce) {
  CancelToken a;
  CancelToken b = a;
  int calls = 0;
  a.OnCancel([&] { ++calls; });
  EXPECT_FALSE(b.Cancelled());
  b.Cancel();
  b.Cancel();
  EXPECT_TRUE(a.Cancelled());
  EXPECT_EQ(calls, 1);
  a.OnCancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 2);
}

TEST(CancelTokenTest, ChildFollowsParentButNotTheOtherWay) {
  CancelToken parent;
  CancelToken child = parent.Child();
  CancelToken other = parent.Child();
  // Cancelling one child must reach neither the parent nor the sibling.
  other.Cancel();
  EXPECT_FALSE(parent.Cancelled());
  EXPECT_FALSE(child.Cancelled());
  parent.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(parent.Child().Cancelled());  // a child of a cancelled token starts cancelled
}

TEST(CancelTokenTest, EndedChildrenAreForgotten) {
  CancelToken parent;
  // These children are destroyed at once; the parent's cancel must still reach the one kept below.
  for (int i = 0; i < 10000; ++i) (void)parent.Child();
  CancelToken kept = parent.Child();
  parent.Cancel();
  EXPECT_TRUE(kept.Cancelled());
}

TEST(CancelTokenTest, BlockingWaitsAndDescriptor) {
  CancelToken t;
  EXPECT_FALSE(t.WaitUntil(std::chrono::steady_clock::now() + 1ms));
  const int fd = t.Fd();
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  // A zero timeout only looks: no descriptor is ready before the cancel, one is after it.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  std::thread th([t] { t.Cancel(); });
  t.Wait();
  th.join();
  EXPECT_TRUE(t.WaitUntil(std::chrono::steady_clock::now()));
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_EQ(CancelToken::WithDeadline(std::chrono::steady_clock::time_point{} + 5s).Deadline(),
            std::chrono::steady_clock::time_point{} + 5s);
}

TEST(CancelTokenTest, AsyncWaitCompletesOnCancelFromAnotherThread) {
  asio::io_context io;
  CancelToken t;
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec] = co_await t.AsyncWait(asio::experimental::as_tuple(asio::use_awaitable));
    woke = !ec;
  }, asio::detached);
  // Runs the coroutine up to its wait without blocking, so the cancel finds it parked. The parked
  // wait must count as work: otherwise this call would stop the context, and the later run would
  // return at once with `woke` still false.
  io.poll();
  EXPECT_FALSE(woke);
  std::thread th([t] { t.Cancel(); });
  th.join();
  io.run();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace common::async
