/*
 * Checks how probe results turn into running totals, window statistics and streak counters. The
 * first tests call the free functions directly on totals or on hand-built windows; the later ones
 * send samples through HandleEvent of AccObserver and PhyObserver and read back their counters and
 * windows. Reading a window average changes the observer, so the order of the getter calls in
 * those tests matters. The last test covers a Median limited to the latest samples.
 */
#include "mpcore/speedtest/checker/observers.h"

#include <gtest/gtest.h>

namespace mpcore::speedtest::checker {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::microseconds;

// Builds a window from round-trip times alone; the records all carry the same default wall time,
// so the tests using it depend on values and their order, not on time.
Window Records(std::initializer_list<Duration> rtts) {
  Window w;
  for (auto r : rtts) w.push_back({WallTime{}, r});
  return w;
}

config::MsgCheckConfig Check(Duration timeout = seconds(2), Duration max_rtt = milliseconds(400)) {
  return {.MaxDetectRTT = max_rtt, .DetectTimeout = timeout};
}

TEST(CheckerStats, RunningTotalsWithALoss) {
  MsgTotalStats t = NewTotals({});
  UpdateTotals(t, {milliseconds(10)}, seconds(2));
  UpdateTotals(t, {milliseconds(20)}, seconds(2));
  // The loss enters the figures as the 2 s timeout, not as its own zero: the maximum becomes 2 s
  // and the average (10 + 20 + 2000) / 3 = 676.67 ms. Only Rx leaves it out.
  UpdateTotals(t, {Duration(0), true}, seconds(2));
  EXPECT_EQ(t.Summary.Tx, 3u);
  EXPECT_EQ(t.Summary.Rx, 2u);
  EXPECT_DOUBLE_EQ(t.Summary.LossRate, 1.0 / 3);
  EXPECT_EQ(t.Summary.MinRTT, milliseconds(10));
  EXPECT_EQ(t.Summary.MaxRTT, seconds(2));
  EXPECT_EQ(t.Summary.AvgRTT, nanoseconds(676'666'666));
  EXPECT_EQ(t.Summary.MedianRTT, milliseconds(20));
  // The report holds whole milliseconds, so 676,666,666 ns shows as 676.
  EXPECT_EQ(ToReport(t.Summary), (ReportSummaryStats{3, 2, 1.0 / 3, 10, 2000, 676, t.Summary.SRTT.count() / 1'000'000,
                                                     t.Summary.MdevRTT.count() / 1'000'000, 20}));
}

TEST(CheckerStats, Smoothing) {
  MsgTotalStats t = NewTotals({});
  UpdateTotals(t, {milliseconds(15)}, seconds(2));
  EXPECT_EQ(t.Summary.SRTT, milliseconds(15));
  // The first sample sets the deviation to half of itself, 7.5 ms. An equal second sample adds no
  // difference and leaves three quarters of that, 5.625 ms.
  EXPECT_EQ(t.Summary.MdevRTT, microseconds(7500));
  UpdateTotals(t, {milliseconds(15)}, seconds(2));
  EXPECT_EQ(t.Summary.MdevRTT, microseconds(5625));
  EXPECT_EQ(t.Summary.SRTT, milliseconds(15));
}

// The deviation expected for 10, 20 and 30 ms is their sample deviation, 10 ms, divided by the
// square root of 3, hence 5.773502 ms. One record has no spread and gives zero.
TEST(CheckerStats, SecondaryWindowDeviation) {
  struct Case {
    const char* name;
    Window w;
    Duration avg, dev;
  };
  const Case cases[] = {
      {"10 20 30 ms", Records({milliseconds(10), milliseconds(20), milliseconds(30)}), milliseconds(20),
       nanoseconds(5'773'502)},
      {"single record", Records({milliseconds(7)}), milliseconds(7), Duration(0)},
      {"empty", {}, Duration(0), Duration(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [avg, dev] = CalcSdevRTT(c.w);
    EXPECT_EQ(avg, c.avg);
    EXPECT_EQ(dev, c.dev);
  }
}

TEST(CheckerStats, WindowStatistics) {
  struct Case {
    const char* name;
    Window w;
    PhyMetricParams want;
  };
  // A record at or above the 2 s timeout is a loss and is left out of the average and jitter. The
  // remaining 10, 30 and 20 ms differ by 20 and 10, which makes the jitter 15 ms.
  const Case cases[] = {
      {"a loss among three", Records({milliseconds(10), seconds(2), milliseconds(30), milliseconds(20)}),
       {.LossRate = 0.25, .AvgRTT = milliseconds(20), .JitterRTT = milliseconds(15)}},
      {"all lost", Records({seconds(2), seconds(3)}), {.LossRate = 1}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhyMetricParams got = CalcPhyMetricParams(c.w, seconds(2));
    EXPECT_DOUBLE_EQ(got.LossRate, c.want.LossRate);
    EXPECT_EQ(got.AvgRTT, c.want.AvgRTT);
    EXPECT_EQ(got.JitterRTT, c.want.JitterRTT);
    if (c.want.AvgRTT == Duration(0)) {
      EXPECT_EQ(got.SRTT, Duration(0));
      EXPECT_EQ(got.MdevRTT, Duration(0));
    }
  }
}

// With the 400 ms limit from Check, slow replies raise OverMaxRTTCount and a reply of 100 ms
// clears it. Any reply, slow or not, ends the loss streak.
TEST(Observers, AccStreaks) {
  AccObserver o(Check(), {});
  const WallTime now{};
  struct Step {
    Sample s;
    uint32_t loss, over;
  };
  const Step steps[] = {
      {{milliseconds(500)}, 0, 1}, {{milliseconds(600)}, 0, 2},
      {{seconds(2), true}, 1, 2},  // a loss leaves the abnormal streak where it was
      {{milliseconds(700)}, 0, 3}, {{milliseconds(100)}, 0, 0},
  };
  int i = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(i++);
    o.HandleEvent(st.s, now);
    EXPECT_EQ(o.LossCount, st.loss);
    EXPECT_EQ(o.OverMaxRTTCount, st.over);
  }
  EXPECT_EQ(o.TotalStats.Summary.Tx, 5u);
  EXPECT_EQ(o.TotalStats.Summary.Rx, 4u);
}

TEST(Observers, LossFlagCountsWhateverTheObserversTimeout) {
  // The sender's timeout is 1 s; this observer's is 2 s. The flag still makes it a loss.
  PhyObserver o(Check(seconds(2)));
  o.HandleEvent({seconds(1), true}, WallTime{});
  EXPECT_EQ(o.LossCount, 1u);
  EXPECT_EQ(o.RxCount, 0u);
  EXPECT_EQ(o.TotalStats.Summary.Rx, 0u);
  // The window stores the loss with this observer's 2 s timeout, not with the 1 s carried by the
  // sample.
  EXPECT_EQ(o.PrimaryWndCheck.back().RTT, seconds(2));
  o.HandleEvent({milliseconds(30)}, WallTime{});
  EXPECT_EQ(o.RxCount, 1u);
  EXPECT_EQ(o.LossCount, 0u);
}

TEST(Observers, PrimaryAndSecondaryWindows) {
  AccObserver acc(Check(), {});
  PhyObserver phy(Check());
  for (auto r : {milliseconds(10), milliseconds(20), milliseconds(30)}) {
    acc.HandleEvent({r}, WallTime{});
    phy.HandleEvent({r}, WallTime{});
  }
  EXPECT_FALSE(acc.ReportPrimaryWndData.has_value());
  EXPECT_EQ(acc.GetPrimaryWndAvgRTT(), milliseconds(20));
  // The call above moved the primary records into the report copy and emptied the window, which is
  // why no report existed before it.
  ASSERT_TRUE(acc.ReportPrimaryWndData.has_value());
  EXPECT_EQ(acc.ReportPrimaryWndData->size(), 3u);
  EXPECT_TRUE(acc.PrimaryWndCheck.empty());
  // An empty window keeps the accelerated path's last values; the interface's become zero.
  EXPECT_EQ(acc.GetPrimaryWndAvgRTT(), milliseconds(20));
  EXPECT_EQ(acc.ReportPrimaryWndData->size(), 3u);
  EXPECT_EQ(phy.GetPrimaryWndAvgRTT(), milliseconds(20));
  EXPECT_EQ(phy.GetPrimaryWndAvgRTT(), Duration(0));
  EXPECT_TRUE(phy.ReportPrimaryWndData->empty());

  // Reading the primary window left the secondary records in place. The accelerated path repeats
  // its last pair on a second read, while the interface falls back to zeros.
  EXPECT_EQ(acc.GetSecondaryWndAvgRTT(), std::make_pair(Duration(milliseconds(20)), Duration(nanoseconds(5'773'502))));
  EXPECT_EQ(acc.GetSecondaryWndAvgRTT(), std::make_pair(Duration(milliseconds(20)), Duration(nanoseconds(5'773'502))));
  EXPECT_EQ(phy.GetSecondaryWndAvgRTT().first, milliseconds(20));
  EXPECT_EQ(phy.GetSecondaryWndAvgRTT(), std::make_pair(Duration(0), Duration(0)));
}

TEST(Observers, WindowsAndMedianStayBounded) {
  PhyObserver o(Check(), {.window_records = 8, .median_samples = 5});
  for (int i = 1; i <= 100; ++i) o.HandleEvent({milliseconds(i)}, WallTime{});
  EXPECT_EQ(o.PrimaryWndCheck.size(), 8u);
  // Of 100 samples the window keeps the latest eight, 93 to 100 ms. Tx is not bounded by the
  // window and still reaches 100.
  EXPECT_EQ(o.PrimaryWndCheck.front().RTT, milliseconds(93));
  EXPECT_EQ(o.TotalStats.median.count(), 5);
  EXPECT_EQ(o.TotalStats.Summary.MedianRTT, milliseconds(98));  // median of 96..100
  EXPECT_EQ(o.TotalStats.Summary.Tx, 100u);
}

TEST(WindowedMedian, MatchesTheMedianOfTheLatestSamples) {
  struct Case {
    const char* name;
    size_t window;
    std::vector<int> ns;
    int64_t want;
  };
  const Case cases[] = {
      {"odd", 10, {5, 1, 3}, 3},
      {"even", 10, {5, 1, 3, 8}, 4},
      {"truncated", 10, {1, 2}, 1},
      {"old samples leave", 3, {100, 100, 100, 1, 2, 3}, 2},
      {"equal values across halves", 2, {7, 7, 7, 7, 1}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Median m(c.window);
    for (int v : c.ns) m.Add(Duration(v));
    EXPECT_EQ(m.Get(), Duration(c.want));
    EXPECT_LE(size_t(m.count()), c.window);
  }
}

}  // namespace
}  // namespace mpcore::speedtest::checker
