/*
 * Feeds RTT samples to RTTStats and checks the smoothed values, minima, histogram and sample
 * intervals against numbers worked out by hand. The tests pass in the time themselves as offsets
 * from kT0, so the end of an interval can be hit to the nanosecond. The order of calls within a
 * test matters, as the smoothed values carry over from one UpdateRTT call to the next.
 */
#include "rodudo/congestion/rtt_stats.h"

#include <gtest/gtest.h>

namespace rodudo::congestion {
namespace {

using namespace std::chrono_literals;

const TimePoint kT0 = TimePoint(10s);

TEST(RTTStatsTest, StartsEmptyWithSixtySecondRecords) {
  RTTStats s;
  EXPECT_EQ(s.SmoothedRTT(), 0ns);
  EXPECT_EQ(s.MinRTT(), 0ns);
  EXPECT_EQ(s.LatestRecordRTT(), 60s);
  EXPECT_EQ(s.CongestionMinRTT(), 60s);
}

TEST(RTTStatsTest, FirstAndSecondSampleSmoothAsSpecified) {
  RTTStats s;
  s.SetLatestRTTSampleInterval(3s);
  s.UpdateRTT(80ms, 5ms, kT0);  // 80 - 80 < 5: no ack-delay correction
  EXPECT_EQ(s.MinRTT(), 80ms);
  EXPECT_EQ(s.SmoothedRTT(), 80ms);
  // The first sample sets the smoothed RTT directly and the deviation to half of it: 80 / 2 = 40
  // ms.
  EXPECT_EQ(s.MeanDeviation(), 40ms);
  EXPECT_EQ(s.LatestRTT(), 80ms);
  EXPECT_EQ(s.Jitter(), 0ns);
  EXPECT_EQ(s.GetRTTRanges()[1], 1u);
  EXPECT_EQ(s.LatestRecordRTT(), 80ms);
  EXPECT_EQ(s.CongestionMinRTT(), 80ms);
  // The first sample also joins the interval it opened.
  EXPECT_EQ(s.LatestSmoothedRTT(), 80ms);
  // Folding the same 80 ms in again shrinks the deviation: 0.75*40 + 0.25*|80-80| = 30 ms.
  EXPECT_EQ(s.LatestMeanDeviation(), 30ms);
  EXPECT_EQ(s.LatestSampleRTT(), 80ms);

  s.UpdateRTT(120ms, 10ms, kT0 + 100ms);  // sample 110 ms
  EXPECT_EQ(s.LatestRTT(), 110ms);
  // The deviation still uses the old smoothed RTT: 0.75*40 + 0.25*|80-110| = 37.5 ms. Then the
  // smoothed RTT is 0.875*80 + 0.125*110 = 83.75 ms, and the jitter moves by a sixteenth of the 30
  // ms change: 1.875 ms.
  EXPECT_EQ(s.MeanDeviation(), 37500us);
  EXPECT_EQ(s.SmoothedRTT(), 83750us);
  EXPECT_EQ(s.Jitter(), 1875us);
  EXPECT_EQ(s.MinRTT(), 80ms);
}

TEST(RTTStatsTest, HistogramBuckets) {
  // Upper bounds are inclusive, so 50 ms stays in bucket 0 and one nanosecond more goes to bucket
  // 1; a negative duration lands in bucket 0.
  struct Case {
    Duration d;
    size_t bucket;
  } const cases[] = {
      {-1ns, 0}, {50ms, 0}, {50ms + 1ns, 1}, {100ms, 1}, {200ms, 2}, {300ms, 3},
      {500ms, 4}, {1s, 5},  {2s, 6},         {2s + 1ns, 7}, {1h, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.count());
    RTTStats s;
    s.StatRTTRanges(c.d);
    RTTRanges want{};
    want[c.bucket] = 1;
    EXPECT_EQ(s.GetRTTRanges(), want);
  }
  RTTStats s;
  s.UpdateRTT(2s, 0ns, kT0);
  s.UpdateRTT(2s + 1ns, 0ns, kT0);
  EXPECT_EQ(s.GetRTTRanges()[6], 1u);
  EXPECT_EQ(s.GetRTTRanges()[7], 1u);
}

TEST(RTTStatsTest, IgnoresInvalidSamples) {
  for (Duration d : {0ns, -1ns, common::kInfiniteDuration}) {
    SCOPED_TRACE(d.count());
    RTTStats s;
    s.UpdateRTT(d, 0ns, kT0);
    EXPECT_EQ(s.SmoothedRTT(), 0ns);
    EXPECT_EQ(s.MinRTT(), 0ns);
    EXPECT_EQ(s.CongestionMinRTT(), 60s);
    EXPECT_EQ(s.GetRTTRanges(), RTTRanges{});
  }
}

TEST(RTTStatsTest, AckDelayTakenOffOnlyAboveMinimum) {
  RTTStats s;
  s.UpdateRTT(50ms, 0ns, kT0);
  s.UpdateRTT(70ms, 15ms, kT0);  // 70 - 50 >= 15: corrected to 55
  EXPECT_EQ(s.LatestRTT(), 55ms);
  s.UpdateRTT(60ms, 15ms, kT0);  // 60 - 50 < 15: kept
  EXPECT_EQ(s.LatestRTT(), 60ms);
  s.UpdateRTT(40ms, 100ms, kT0);  // new minimum uses the raw delta
  EXPECT_EQ(s.MinRTT(), 40ms);
}

TEST(RTTStatsTest, SampleIntervalClosesAtItsEndNotBefore) {
  RTTStats s;
  s.SetLatestRTTSampleInterval(3s);
  s.UpdateRTT(100ms, 0ns, kT0);
  s.UpdateRTT(200ms, 0ns, kT0 + 1s);
  s.UpdateRTT(200ms, 0ns, kT0 + 2s);
  s.UpdateRTT(200ms, 0ns, kT0 + 3s - 1ns);
  EXPECT_EQ(s.LatestSampleCount(), 0u);
  const Duration interval_rtt = s.LatestSmoothedRTT();
  EXPECT_GT(interval_rtt, 100ms);
  s.UpdateRTT(300ms, 0ns, kT0 + 3s);
  EXPECT_EQ(s.LatestSampleCount(), 1u);
  EXPECT_EQ(s.LatestRecordRTT(), interval_rtt);
  // The closing sample seeds the next interval without also joining it: deviation 300 / 2 = 150 ms
  // and no sample RTT yet.
  EXPECT_EQ(s.LatestSmoothedRTT(), 300ms);
  EXPECT_EQ(s.LatestMeanDeviation(), 150ms);
  EXPECT_EQ(s.LatestSampleRTT(), 0ns);
  EXPECT_EQ(s.CongestionMinRTT(), 100ms);  // untouched by closing an interval
}

TEST(RTTStatsTest, ZeroIntervalClosesOnEverySample) {
  RTTStats s;
  s.UpdateRTT(100ms, 0ns, kT0);
  EXPECT_EQ(s.LatestSampleCount(), 1u);  // opened in step 1, closed at once
  s.UpdateRTT(120ms, 0ns, kT0);
  EXPECT_EQ(s.LatestSampleCount(), 2u);
  EXPECT_EQ(s.LatestRecordRTT(), 100ms);
}

TEST(RTTStatsTest, ConnectionMigrationStartsOver) {
  RTTStats s;
  s.SetLatestRTTSampleInterval(3s);
  s.SetMinDelayUntilLost(150ms);
  s.UpdateRTT(80ms, 0ns, kT0);
  s.UpdateRTT(120ms, 0ns, kT0 + 10ms);
  // Nonzero here after the 40 ms step, so the check below tells a kept jitter from a cleared one.
  const Duration jitter = s.Jitter();
  s.OnConnectionMigration();
  EXPECT_EQ(s.SmoothedRTT(), 0ns);
  EXPECT_EQ(s.MinRTT(), 0ns);
  EXPECT_EQ(s.CongestionMinRTT(), 60s);
  EXPECT_EQ(s.LatestRecordRTT(), 60s);
  EXPECT_EQ(s.Jitter(), jitter);
  EXPECT_EQ(s.MinDelayUntilLost(), 150ms);
  // 200 ms is above the old minimum of 80 ms, so it can become the minimum only if the migration
  // dropped the old one.
  s.UpdateRTT(200ms, 0ns, kT0 + 1s);
  EXPECT_EQ(s.SmoothedRTT(), 200ms);
  EXPECT_EQ(s.CongestionMinRTT(), 200ms);
  EXPECT_EQ(s.MinRTT(), 200ms);
}

TEST(RTTStatsTest, ExpireSmoothedMetrics) {
  RTTStats s;
  s.UpdateRTT(100ms, 0ns, kT0);  // smoothed 100, deviation 50
  s.UpdateSessionRTT(100ms);
  // Make the latest sample 300 ms without moving the smoothed RTT.
  RTTStats t = s;
  t.UpdateRTT(300ms, 0ns, kT0);
  // The 300 ms sample moved the smoothed RTT to 0.875*100 + 0.125*300 = 125 ms; the deviation
  // expected below needs it back at 100.
  t.UpdateSessionRTT(100ms);
  ASSERT_EQ(t.LatestRTT(), 300ms);
  // Deviation after the second sample: 0.75*50 + 0.25*200 = 87.5 ms, below |100-300|.
  t.ExpireSmoothedMetrics();
  EXPECT_EQ(t.MeanDeviation(), 200ms);
  EXPECT_EQ(t.SmoothedRTT(), 300ms);
}

}  // namespace
}  // namespace rodudo::congestion
