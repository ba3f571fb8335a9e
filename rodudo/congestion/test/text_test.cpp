/*
 * Pins the exact texts of durations, floats and rates, with cases on the borders between
 * notations, and the bandwidth arithmetic behind the rates.
 */
#include "rodudo/congestion/text.h"

#include <gtest/gtest.h>

#include "rodudo/congestion/bandwidth.h"

namespace rodudo::congestion {
namespace {

using namespace std::chrono_literals;

// The infinite duration has the largest count of a signed 64-bit nanosecond value, so it also
// exercises the widest hour field.
TEST(TextTest, Durations) {
  struct Case {
    Duration d;
    const char* want;
  } const cases[] = {
      {0ns, "0s"},          {7ns, "7ns"},        {120us, "120\xC2\xB5s"}, {48200us, "48.2ms"},
      {2500ms, "2.5s"},     {1h + 2min + 3500ms, "1h2m3.5s"},          {-1500ms, "-1.5s"},
      {common::kInfiniteDuration, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DurationText(c.d), c.want);
  }
}

TEST(TextTest, FloatsAndMbps) {
  EXPECT_EQ(FloatText(12.5), "12.5");
  EXPECT_EQ(FloatText(100), "100");
  EXPECT_EQ(FloatText(0.85), "0.85");
  EXPECT_EQ(FloatText(2.885), "2.885");
  EXPECT_EQ(FloatText(1e6), "1e+06");
  EXPECT_EQ(FloatText(123456), "123456");
  EXPECT_EQ(FloatText(0.0001), "0.0001");
  EXPECT_EQ(FloatText(0.00001), "1e-05");
  EXPECT_EQ(Bps2Mbps(Bandwidth::FromBitsPerSecond(12'500'000)), "12.5");
  // 14,950,400 / 1e6 = 14.9504, rounded to two decimals.
  EXPECT_EQ(Bps2Mbps(Bandwidth::FromBitsPerSecond(14'950'400)), "14.95");
  EXPECT_EQ(Bps2Mbps(Bandwidth::FromBitsPerSecond(0)), "0");
}

TEST(BandwidthTest, FromDelta) {
  // 186,880 bytes are 1,495,040 bits; in 0.1 s that makes 14,950,400 bits/s.
  EXPECT_EQ(BandwidthFromDelta(186880, 100ms).BitsPerSecond(), 14'950'400u);
  EXPECT_EQ(BandwidthFromDelta(1000, 1s).BitsPerSecond(), 8000u);
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(100).Scaled(1.25).BitsPerSecond(), 125u);
  // A negative factor gives zero rather than wrapping the unsigned rate.
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(100).Scaled(-1).BitsPerSecond(), 0u);
}

}  // namespace
}  // namespace rodudo::congestion
