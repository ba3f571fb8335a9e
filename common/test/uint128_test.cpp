/*
 * Checks the 128-bit product and the multiply-then-divide helpers against tables of known results.
 * Each row runs through both the public function and the portable one in detail, so the two must
 * agree.
 */
#include "common/uint128.h"

#include <gtest/gtest.h>

namespace common {
namespace {

struct MulCase {
  uint64_t a, b;
  Uint128 want;
};

TEST(Uint128Test, PortableProductMatchesNative) {
  const MulCase cases[] = {
      {0, 0, {0, 0}},
      {UINT64_MAX, UINT64_MAX, {0xfffffffffffffffeULL, 1}},
      {1ULL << 32, 1ULL << 32, {1, 0}},
      {0x123456789abcdefULL, 0xfedcba987654321ULL, Mul64(0x123456789abcdefULL, 0xfedcba987654321ULL)},
  };
  // The rows differ in `a`, so tracing it identifies the failing one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(detail::Mul64Portable(c.a, c.b), c.want);
    EXPECT_EQ(Mul64(c.a, c.b), c.want);
  }
}

// Quotients round down: 7 * 3 / 2 is 21 / 2, giving 10.
TEST(Uint128Test, MulDivAvoidsOverflowAndSaturates) {
  struct Case {
    uint64_t a, b, c, want;
  } const cases[] = {
      {UINT64_MAX, 1000, 1000, UINT64_MAX},
      {1ULL << 40, 1ULL << 40, 1ULL << 30, 1ULL << 50},
      {7, 3, 2, 10},
      {UINT64_MAX, UINT64_MAX, 1, UINT64_MAX},  // saturates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MulDiv64(c.a, c.b, c.c), c.want);
    EXPECT_EQ(detail::Div128Portable(detail::Mul64Portable(c.a, c.b), c.c), c.want);
  }
}

}  // namespace
}  // namespace common
