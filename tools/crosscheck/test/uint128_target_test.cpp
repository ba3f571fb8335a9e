// The 128-bit helper picks its form by the target: the native unsigned __int128 where the compiler
// has it, the two-word fallback on 32-bit ARM, which has none. These cases check that the armhf
// build really compiles the fallback and that the form in use gives the exact products and
// quotients (known answers, so they do not compare a form with itself).
#include "common/uint128.h"

#include <gtest/gtest.h>

namespace common {
namespace {

#if defined(__SIZEOF_INT128__)
constexpr bool kNativeInt128 = true;
#else
constexpr bool kNativeInt128 = false;
#endif

#if defined(__arm__) && !defined(__aarch64__)
constexpr bool kCompiledForArm32 = true;
#else
constexpr bool kCompiledForArm32 = false;
#endif

#if defined(MPS_EXPECT_ARM32)
constexpr bool kBuildSaysArm32 = true;
#else
constexpr bool kBuildSaysArm32 = false;
#endif

TEST(Uint128TargetTest, Arm32UsesTheTwoWordFallback) {
  EXPECT_EQ(kCompiledForArm32, kBuildSaysArm32) << "the compiler's target is not the one the build names";
  if (kCompiledForArm32) {
    EXPECT_EQ(sizeof(void*), 4u);
    EXPECT_FALSE(kNativeInt128) << "32-bit ARM build compiled the native 128-bit form";
  }
  if (!kNativeInt128) {
    // What Mul64 and MulDiv64 compile to without a native type is exactly the fallback.
    constexpr uint64_t a = 0xdeadbeefcafebabeULL, b = 0x0123456789abcdefULL, c = 0x0fedcba987654321ULL;
    EXPECT_EQ(Mul64(a, b), detail::Mul64Portable(a, b));
    EXPECT_EQ(MulDiv64(a, b, c), detail::Div128Portable(detail::Mul64Portable(a, b), c));
  }
}

TEST(Uint128TargetTest, KnownProducts) {
  struct Case {
    const char* name;
    uint64_t a, b;
    Uint128 want;
  } const cases[] = {
      {"carry through the middle words", 0x0123456789abcdefULL, 0x0fedcba987654321ULL,
       {0x00121fa00ad77d74ULL, 0x22236d88fe5618cfULL}},
      {"high word only from cross terms", 0xffffffff00000001ULL, 0xffffffffULL, {0xfffffffeULL, 0x1ffffffffULL}},
      {"top bits of both", 0x8000000000000001ULL, 0x8000000000000001ULL, {0x4000000000000001ULL, 1}},
      {"mixed", 0xdeadbeefcafebabeULL, 0x0123456789abcdefULL, {0x00fd5bdeeeb2a01dULL, 0x7eb689f4ea447d62ULL}},
      {"largest", UINT64_MAX, UINT64_MAX, {0xfffffffffffffffeULL, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Mul64(c.a, c.b), c.want);
    EXPECT_EQ(detail::Mul64Portable(c.a, c.b), c.want);
  }
}

TEST(Uint128TargetTest, KnownQuotients) {
  struct Case {
    const char* name;
    uint64_t a, b, c, want;
  } const cases[] = {
      {"product far above 64 bits", 0xdeadbeefcafebabeULL, 0x0123456789abcdefULL, 0x0fedcba987654321ULL,
       0x0fe7d6c7fc36c423ULL},
      {"quotient in the top bit", 1ULL << 63, 3, 4, 0x6000000000000000ULL},
      {"quotient just below saturation", UINT64_MAX, UINT64_MAX - 1, UINT64_MAX, UINT64_MAX - 1},
      {"bytes times a large window over a prime", 1460ULL * 1000000, 0x7fffffffffffULL, 1000000007ULL,
       0xbae1479821f8ULL},
      {"saturates", UINT64_MAX, 3, 2, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MulDiv64(c.a, c.b, c.c), c.want);
  }
}

}  // namespace
}  // namespace common
