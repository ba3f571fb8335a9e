/*
 * Checks the arithmetic behind the round-trip statistics at three levels. UpdateMetricStats takes
 * a sample with a timeout and does its own counting of Tx, Rx and losses; SmoothRtt is tested
 * alone as a pure step from old to new values; MessageStats is driven by replies, with the test
 * setting Tx before each one. The expected figures depend on integer truncation, so a change of
 * rounding or of the order of operations shows up here.
 */
#include "mpcore/speedtest/checker/stats.h"

#include <gtest/gtest.h>

#include <limits>

namespace mpcore::speedtest::checker {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(UpdateMetricStatsTest, SamplesWithALoss) {
  MsgTotalStats t;
  // The 2 s sample equals the timeout and so counts as a loss: Tx rises, Rx does not, yet the 2 s
  // still goes into the maximum, the average and the median.
  for (Duration r : {Duration(milliseconds(10)), Duration(milliseconds(20)), Duration(seconds(2))})
    UpdateMetricStats(t, r, seconds(2));
  const auto& s = t.Summary;
  EXPECT_EQ(s.Tx, 3u);
  EXPECT_EQ(s.Rx, 2u);
  EXPECT_DOUBLE_EQ(s.LossRate, 1.0 / 3.0);
  EXPECT_EQ(s.MinRTT, milliseconds(10));
  EXPECT_EQ(s.MaxRTT, seconds(2));
  EXPECT_EQ(s.AvgRTT, Duration(676666666));
  EXPECT_EQ(s.MedianRTT, milliseconds(20));
}

// Zero stands for "unset" in SRTT, MinRTT and MaxRTT: a zero sample leaves them so, and the next
// sample starts them afresh.
TEST(UpdateMetricStatsTest, ZeroSampleLeavesExtremesAndSmoothingUnset) {
  MsgTotalStats t;
  UpdateMetricStats(t, Duration(0), seconds(2));
  EXPECT_EQ(t.Summary.SRTT, Duration(0));
  EXPECT_EQ(t.Summary.MinRTT, Duration(0));
  EXPECT_EQ(t.Summary.MaxRTT, Duration(0));
  UpdateMetricStats(t, milliseconds(10), seconds(2));
  const auto& s = t.Summary;
  EXPECT_EQ(s.Tx, 2u);
  EXPECT_EQ(s.Rx, 2u);
  EXPECT_EQ(s.SRTT, milliseconds(10));
  EXPECT_EQ(s.MdevRTT, milliseconds(5));
  EXPECT_EQ(s.MinRTT, milliseconds(10));
  EXPECT_EQ(s.MaxRTT, milliseconds(10));
  // The zero sample does count as received, so the average is (0 + 10) / 2 = 5 ms although the
  // minimum ignores it.
  EXPECT_EQ(s.AvgRTT, milliseconds(5));
}

// The smoothed value moves by an eighth of the difference and the deviation is three quarters old
// plus a quarter of the difference. That difference is taken against the smoothed value before its
// update: 200 after 100 ms gives 112.5 ms and 37.5 + 25 = 62.5 ms.
TEST(SmoothRttTest, TableOfSteps) {
  struct Case {
    const char* name;
    Duration srtt, mdev, rtt;
    Duration want_srtt, want_mdev;
  };
  const Case cases[] = {
      {"first sample", Duration(0), Duration(0), milliseconds(15), milliseconds(15), microseconds(7500)},
      {"same again", milliseconds(15), microseconds(7500), milliseconds(15), milliseconds(15),
       microseconds(5625)},
      {"second sample 200ms after 100ms", milliseconds(100), milliseconds(50), milliseconds(200),
       microseconds(112500), microseconds(62500)},
      {"zero first sample leaves it unset", Duration(0), Duration(0), Duration(0), Duration(0), Duration(0)},
      {"sub-microsecond parts are dropped", milliseconds(10), milliseconds(5), Duration(18'000'999),
       milliseconds(11), microseconds(5750)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SmoothRtt updates both values in place, so it works on copies of the constant case.
    Duration srtt = c.srtt, mdev = c.mdev;
    SmoothRtt(c.rtt, srtt, mdev);
    EXPECT_EQ(srtt, c.want_srtt);
    EXPECT_EQ(mdev, c.want_mdev);
  }
}

// The steps share one MessageStats and build on each other; moving or removing one changes the
// expected values of those after it.
TEST(MessageStatsTest, SequenceOfReplies) {
  struct Step {
    const char* name;
    uint32_t tx;  // Tx when the reply comes in
    Duration rtt;
    MsgSummaryStats want;
  };
  const Step steps[] = {
      {"first reply",
       1,
       milliseconds(10),
       {.Tx = 1,
        .Rx = 1,
        .LossRate = 0,
        .MinRTT = milliseconds(10),
        .MaxRTT = milliseconds(10),
        .AvgRTT = milliseconds(10),
        .SRTT = milliseconds(10),
        .MdevRTT = milliseconds(5),
        .MedianRTT = milliseconds(10)}},
      {"second reply",
       2,
       milliseconds(18),
       {.Tx = 2,
        .Rx = 2,
        .LossRate = 0,
        .MinRTT = milliseconds(10),
        .MaxRTT = milliseconds(18),
        .AvgRTT = milliseconds(14),
        .SRTT = milliseconds(11),
        .MdevRTT = microseconds(5750),
        .MedianRTT = milliseconds(14)}},
      {"invalid rtt counts as received only",
       3,
       Duration(0),
       {.Tx = 3,
        .Rx = 3,
        .LossRate = 0,
        .MinRTT = milliseconds(10),
        .MaxRTT = milliseconds(18),
        .AvgRTT = milliseconds(14),
        .SRTT = milliseconds(11),
        .MdevRTT = microseconds(5750),
        .MedianRTT = milliseconds(14)}},
      {"largest value is invalid too",
       4,
       Duration(std::numeric_limits<int64_t>::max()),
       {.Tx = 4,
        .Rx = 4,
        .LossRate = 0,
        .MinRTT = milliseconds(10),
        .MaxRTT = milliseconds(18),
        .AvgRTT = milliseconds(14),
        .SRTT = milliseconds(11),
        .MdevRTT = microseconds(5750),
        .MedianRTT = milliseconds(14)}},
      {"one of six lost; average over Rx",
       6,
       milliseconds(12),
       {.Tx = 6,
        .Rx = 5,
        .LossRate = 1.0 / 6.0,
        .MinRTT = milliseconds(10),
        .MaxRTT = milliseconds(18),
        .AvgRTT = Duration(8'000'000),
        .SRTT = Duration(11'125'000),
        .MdevRTT = Duration(4'562'000),
        .MedianRTT = milliseconds(12)}},
      {"Rx above Tx keeps rate and average",
       5,
       milliseconds(30),
       {.Tx = 5,
        .Rx = 6,
        .LossRate = 1.0 / 6.0,
        .MinRTT = milliseconds(10),
        .MaxRTT = milliseconds(30),
        .AvgRTT = Duration(8'000'000),
        .SRTT = Duration(13'484'000),
        .MdevRTT = Duration(8'140'000),
        .MedianRTT = milliseconds(15)}},
  };
  MessageStats stats;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // UpdateStats counts the reply but not the sending, so Tx has to be in place before the call.
    stats.Total.Summary.Tx = step.tx;
    stats.UpdateStats(step.rtt);
    EXPECT_EQ(stats.Total.Summary, step.want);
  }
  stats.CleanStats();
  EXPECT_EQ(stats.Total.Summary, MsgSummaryStats{});
  EXPECT_EQ(stats.Total.median.count(), 0);
}

// The jitter option adds the jitter and changes no other figure.
TEST(MessageStatsTest, JitterOptionTouchesOnlyTheJitter) {
  MessageStats plain;
  MessageStats with_jitter(StatsOptions{.jitter = true});
  const Duration rtts[] = {milliseconds(10), milliseconds(18), Duration(0), milliseconds(12)};
  uint32_t tx = 0;
  for (Duration rtt : rtts) {
    SCOPED_TRACE(rtt.count());
    plain.Total.Summary.Tx = with_jitter.Total.Summary.Tx = ++tx;
    plain.UpdateStats(rtt);
    with_jitter.UpdateStats(rtt);
    // Blanking the jitter in a copy allows one comparison of the whole summary, so a difference in
    // another field fails the test too.
    MsgSummaryStats without = with_jitter.Total.Summary;
    without.Jitter = Duration(0);
    EXPECT_EQ(plain.Total.Summary, without);
  }
  EXPECT_EQ(plain.Total.Summary.Jitter, Duration(0));
  // |18 - 10| / 16 = 500us, then (6ms - 500us) / 16 from the 12ms reply; the zero is refused.
  EXPECT_EQ(with_jitter.Total.Summary.Jitter, microseconds(843) + std::chrono::nanoseconds(750));
  with_jitter.CleanStats();
  // CleanStats clears the figures but keeps the options given at construction.
  EXPECT_TRUE(with_jitter.options().jitter);
  EXPECT_EQ(with_jitter.Total.Summary, MsgSummaryStats{});
}

}  // namespace
}  // namespace mpcore::speedtest::checker
