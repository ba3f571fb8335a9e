/*
 * Tests that a task group contains exceptions, keeps its first error and calls cancel.
 */
#include "pkg/utils/safegroup/safegroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace pkg::utils::safegroup {
namespace {

TEST(SafeGroup, ThrowingTaskBecomesErrorAndOthersRun) {
  std::atomic<int> done{0};
  Group g;
  g.Spawn([]() -> common::Result<void> { throw std::runtime_error("boom"); });
  for (int i = 0; i < 4; ++i) {
    g.Spawn([&]() -> common::Result<void> {
      ++done;
      return {};
    });
  }
  // Wait returns after the tasks have ended, so the counter is final when it is read below.
  auto r = g.Wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("recover panic: boom; stack: ")) << r.error().message();
  EXPECT_EQ(done.load(), 4);
}

TEST(SafeGroup, FirstErrorKeptAndCancelCalled) {
  std::atomic<int> cancels{0};
  Group g([&] { ++cancels; });
  g.Spawn([]() -> common::Result<void> { return common::Fail("first"); });
  // Waiting here before the next Spawn fixes which error comes first; two tasks started together
  // could finish in either order.
  EXPECT_EQ(g.Wait().error().message(), "first");
  g.Spawn([]() -> common::Result<void> { return common::Fail("second"); });
  EXPECT_EQ(g.Wait().error().message(), "first");
  // Cancel ran for the first error and again in both Wait calls. The second error is ignored by
  // Record and adds no call.
  EXPECT_GE(cancels.load(), 2);
  Group ok;
  ok.Spawn([]() -> common::Result<void> { return {}; });
  EXPECT_TRUE(ok.Wait());
}

}  // namespace
}  // namespace pkg::utils::safegroup
