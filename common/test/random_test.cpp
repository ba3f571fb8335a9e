/*
 * Checks that equal seeds give equal sequences, bounded draws stay in range and the operating
 * system's source fills a buffer.
 */
#include "common/random.h"

#include <gtest/gtest.h>

#include <array>

namespace common {
namespace {

TEST(RandomTest, SeededSourceIsDeterministic) {
  SeededRandom a(42), b(42), c(43);
  for (int i = 0; i < 100; ++i) {
    uint64_t va = a.Uint64();
    EXPECT_EQ(va, b.Uint64());
    (void)c.Uint64();
  }
  EXPECT_NE(SeededRandom(42).Uint64(), SeededRandom(43).Uint64());
}

TEST(RandomTest, BoundedDrawsStayInRange) {
  SeededRandom r(1);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_LT(r.Uint64n(7), 7u);
    double f = r.Float64();
    EXPECT_GE(f, 0.0);
    EXPECT_LT(f, 1.0);
  }
}

TEST(RandomTest, CryptoFillWritesBytes) {
  std::array<uint8_t, 32> buf{};
  ASSERT_TRUE(CryptoRandomFill(buf));
  int nonzero = 0;
  for (auto b : buf) nonzero += b != 0;
  // Thirty-two random bytes are all zero with probability 2^-256, so a zero count practically
  // means nothing was written.
  EXPECT_GT(nonzero, 0);
}

}  // namespace
}  // namespace common
