/*
 * Exercises a buffer allocator that keeps idle buffers in classes of power-of-two capacity, where
 * class n holds capacity 2^n. Get rounds a request up to its class, and Put files a buffer by its
 * capacity, not its size. Each test makes its own Allocator, so idle counts start from nothing.
 */
#include "tunstack/common/pool/pool.h"

#include <gtest/gtest.h>

namespace tunstack::common::pool {
namespace {

TEST(PoolTest, GetSizes) {
  struct Case {
    size_t size;
    std::optional<size_t> want_cap;
  } cases[] = {{0, std::nullopt}, {1, 1},         {2, 2},         {3, 4},
               {2048, 2048},      {20480, 32768}, {65536, 65536}, {65537, std::nullopt}};
  Allocator a;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto b = a.Get(c.size);
    // Sizes 0 and 65537 lie just outside the accepted range of 1 to 65536.
    if (!c.want_cap) {
      EXPECT_FALSE(b.has_value());
      continue;
    }
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->size(), c.size);
    EXPECT_EQ(b->capacity(), *c.want_cap);
    EXPECT_TRUE(a.Put(std::move(*b)).has_value());
  }
}

TEST(PoolTest, PutRefusesOddCapacities) {
  Allocator a;
  struct Case {
    size_t cap;
    bool ok;
  } cases[] = {{3000, false}, {131072, false}, {4096, true}, {1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    Buffer b;
    b.reserve(c.cap);
    auto r = a.Put(std::move(b));
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "allocator Put() incorrect buffer size");
    }
  }
  // A default-constructed buffer has no capacity and so fits no class.
  Buffer empty;
  EXPECT_FALSE(a.Put(std::move(empty)).has_value());
}

TEST(PoolTest, ReusesAndBoundsIdleBuffers) {
  Allocator a;
  auto b = a.Get(20480);
  const uint8_t* data = b->data();
  ASSERT_TRUE(a.Put(std::move(*b)).has_value());
  EXPECT_EQ(a.Idle(15), 1u);
  // 20480 and 30000 both round up to 32768, which is 2^15, so the second Get must hand back the
  // same storage.
  auto again = a.Get(30000);
  EXPECT_EQ(again->data(), data);
  EXPECT_EQ(again->size(), 30000u);
  EXPECT_EQ(a.Idle(15), 0u);
  // Capacity 8 is class 3. The ten buffers past the bound are still accepted by Put, but not kept.
  for (size_t i = 0; i < kMaxIdlePerClass + 10; ++i) {
    Buffer x;
    x.reserve(8);
    ASSERT_TRUE(a.Put(std::move(x)).has_value());
  }
  EXPECT_EQ(a.Idle(3), kMaxIdlePerClass);
}

}  // namespace
}  // namespace tunstack::common::pool
