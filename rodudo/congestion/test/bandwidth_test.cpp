/*
 * Checks the bandwidth arithmetic at its edges: decimal text in Mbit/s, a rate computed from bytes
 * over a time span, scaling, and the bytes a rate delivers within a duration, where large products
 * must neither wrap nor go negative.
 */
#include "rodudo/congestion/bandwidth.h"

#include <gtest/gtest.h>

namespace rodudo::congestion {
namespace {

using namespace std::chrono_literals;

TEST(BandwidthTest, MbpsText) {
  EXPECT_EQ(Bps2Mbps(Bandwidth::FromBitsPerSecond(100'000'000)), "100");
  // 12,345 bit/s is 0.012345 Mbit/s; the text keeps at most two decimals and, as the cases around
  // it show, drops trailing zeros.
  EXPECT_EQ(Bps2Mbps(Bandwidth::FromBitsPerSecond(12'345)), "0.01");
  EXPECT_EQ(Bps2Mbps(Bandwidth::FromBitsPerSecond(12'500'000)), "12.5");
  EXPECT_EQ(Bps2Mbps(Bandwidth::FromBitsPerSecond(14'950'400)), "14.95");
  EXPECT_EQ(Bps2Mbps(Bandwidth::FromBitsPerSecond(0)), "0");
}

TEST(BandwidthTest, FromDelta) {
  EXPECT_EQ(BandwidthFromDelta(186880, 100ms).BitsPerSecond(), 14'950'400u);
  EXPECT_EQ(BandwidthFromDelta(1000, 1s).BitsPerSecond(), 8000u);
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(100).Scaled(1.25).BitsPerSecond(), 125u);
  // A negative factor clamps to zero, since the unsigned rate would otherwise wrap to a huge
  // value.
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(100).Scaled(-1).BitsPerSecond(), 0u);
}

TEST(BandwidthTest, BytesInDuration) {
  using namespace literals;
  struct Case {
    const char* name;
    Bandwidth bw;
    Duration d;
    ByteCount want;
  } const cases[] = {
      {"10 Gbit/s x 2 s (the 64-bit product overflows)", 10'000_mbps, 2s, 2'500'000'000},
      {"10 Gbit/s x 100 s", 10'000_mbps, 100s, 125'000'000'000},
      {"50 Mbit/s x 100 ms", 50_mbps, 100ms, 625'000},
      {"truncates", 8_bps, 999ms, 0},
      {"zero duration", 50_mbps, 0s, 0},
      {"negative duration", 50_mbps, -1s, 0},
      {"saturates", Bandwidth::Infinite(), Duration(INT64_MAX), UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BytesIn(c.bw, c.d), c.want);
  }
}

}  // namespace
}  // namespace rodudo::congestion
