#include "rodudo/congestion/bandwidth.h"

#include <gtest/gtest.h>

namespace rodudo::congestion {
namespace {

using namespace std::chrono_literals;

TEST(BandwidthTest, MbpsText) {
  EXPECT_EQ(Bps2Mbps(Bandwidth::FromBitsPerSecond(100'000'000)), "100");
  EXPECT_EQ(Bps2Mbps(Bandwidth::FromBitsPerSecond(12'345)), "0.01");
  EXPECT_EQ(Bps2Mbps(Bandwidth::FromBitsPerSecond(12'500'000)), "12.5");
  EXPECT_EQ(Bps2Mbps(Bandwidth::FromBitsPerSecond(14'950'400)), "14.95");
  EXPECT_EQ(Bps2Mbps(Bandwidth::FromBitsPerSecond(0)), "0");
}

TEST(BandwidthTest, FromDelta) {
  EXPECT_EQ(BandwidthFromDelta(186880, 100ms).BitsPerSecond(), 14'950'400u);
  EXPECT_EQ(BandwidthFromDelta(1000, 1s).BitsPerSecond(), 8000u);
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(100).Scaled(1.25).BitsPerSecond(), 125u);
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(100).Scaled(-1).BitsPerSecond(), 0u);
}

}  // namespace
}  // namespace rodudo::congestion
