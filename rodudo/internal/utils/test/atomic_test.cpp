/*
 * Checks that the atomic bool and int32 wrappers start out false and zero, give back what was last
 * set, and can be stored and loaded from four threads at once.
 */
#include "rodudo/internal/utils/atomic.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rodudo::utils {
namespace {

TEST(AtomicTest, SetAndGet) {
  AtomicBool b;
  EXPECT_FALSE(b.Get());
  b.Set(true);
  EXPECT_TRUE(b.Get());
  b.Set(false);
  EXPECT_FALSE(b.Get());

  AtomicInt32 i;
  EXPECT_EQ(i.Get(), 0);
  i.Set(-7);
  EXPECT_EQ(i.Get(), -7);
}

TEST(AtomicTest, UsableFromSeveralThreads) {
  AtomicBool flag;
  AtomicInt32 value;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 1000; ++k) {
        flag.Set(k % 2 == 0);
        value.Set(t);
        (void)flag.Get();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Which thread stores last is open, so the check only pins the range of t.
  EXPECT_GE(value.Get(), 0);
  EXPECT_LT(value.Get(), 4);
}

}  // namespace
}  // namespace rodudo::utils
