/*
 * Checks the round-trip statistics against figures worked out by hand. The caller owns
 * Total.Summary.Tx and raises it for each probe, then calls UpdateStats once per reply, which
 * counts Rx and moves the running figures if the time is acceptable. Summary() is taken at the end
 * of a run and works out loss and average afresh, so it can differ from the running record.
 * PlusV() turns a record into the text that the tool logs.
 */
#include "dgramprobe/message_stats.h"

#include <gtest/gtest.h>

#include <limits>

namespace dgramprobe {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(DgramMedianTest, TableOfSampleRuns) {
  struct Case {
    const char* name;
    std::vector<Duration> samples;
    Duration want;
  };
  // Samples are added unsorted on purpose: 10, 18, 12 must give 12, the middle by value and not by
  // arrival. An even count takes the mean of the two middle samples, so 10 and 18 give 14, and 1ns
  // and 2ns give 1.5, cut to 1ns. No samples give zero.
  const Case cases[] = {
      {"none", {}, Duration(0)},
      {"single sample is itself", {milliseconds(10)}, milliseconds(10)},
      {"two", {milliseconds(10), milliseconds(18)}, milliseconds(14)},
      {"three", {milliseconds(10), milliseconds(18), milliseconds(12)}, milliseconds(12)},
      {"equal samples", {milliseconds(3), milliseconds(3)}, milliseconds(3)},
      {"odd count gives the middle",
       {milliseconds(50), milliseconds(10), milliseconds(40), milliseconds(20), milliseconds(30)},
       milliseconds(30)},
      {"even mean truncated", {nanoseconds(1), nanoseconds(2)}, nanoseconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Median m;
    for (auto s : c.samples) m.Add(s);
    EXPECT_EQ(m.Get(), c.want);
  }
}

// Each step sets Tx as the connection would have it, feeds one round-trip time, and checks the
// whole record.
TEST(DgramMessageStatsTest, StatisticsVectors) {
  struct Step {
    const char* name;
    uint32_t tx;
    Duration rtt;
    MsgSummaryStats want;
  };
  // Step two: SRTT is 10 * 7/8 + 18/8 = 11ms, MdevRTT is 5 * 3/4 + |10 - 18|/4 = 5.75ms, and
  // Jitter is 0 + (|18 - 10| - 0)/16 = 0.5ms. The deviation uses the SRTT from before the update.
  // In step three MdevRTT comes to 4.5625ms but 4.562ms is expected, as SRTT and MdevRTT are cut
  // to whole microseconds while Jitter keeps its nanoseconds.
  const Step steps[] = {
      {"first 10ms",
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
        .MedianRTT = milliseconds(10),
        .Jitter = Duration(0)}},
      {"second 18ms",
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
        .MedianRTT = milliseconds(14),
        .Jitter = microseconds(500)}},
      {"third 12ms",
       3,
       milliseconds(12),
       {.Tx = 3,
        .Rx = 3,
        .LossRate = 0,
        .MinRTT = milliseconds(10),
        .MaxRTT = milliseconds(18),
        .AvgRTT = Duration(13'333'333),
        .SRTT = Duration(11'125'000),
        .MdevRTT = Duration(4'562'000),
        .MedianRTT = milliseconds(12),
        .Jitter = microseconds(843) + nanoseconds(750)}},
      {"zero rtt: only Rx moves",
       4,
       Duration(0),
       {.Tx = 4,
        .Rx = 4,
        .LossRate = 0,
        .MinRTT = milliseconds(10),
        .MaxRTT = milliseconds(18),
        .AvgRTT = Duration(13'333'333),
        .SRTT = Duration(11'125'000),
        .MdevRTT = Duration(4'562'000),
        .MedianRTT = milliseconds(12),
        .Jitter = microseconds(843) + nanoseconds(750)}},
      {"negative rtt: only Rx moves",
       5,
       milliseconds(-3),
       {.Tx = 5,
        .Rx = 5,
        .LossRate = 0,
        .MinRTT = milliseconds(10),
        .MaxRTT = milliseconds(18),
        .AvgRTT = Duration(13'333'333),
        .SRTT = Duration(11'125'000),
        .MdevRTT = Duration(4'562'000),
        .MedianRTT = milliseconds(12),
        .Jitter = microseconds(843) + nanoseconds(750)}},
      {"largest rtt: only Rx moves",
       6,
       Duration(std::numeric_limits<int64_t>::max()),
       {.Tx = 6,
        .Rx = 6,
        .LossRate = 0,
        .MinRTT = milliseconds(10),
        .MaxRTT = milliseconds(18),
        .AvgRTT = Duration(13'333'333),
        .SRTT = Duration(11'125'000),
        .MdevRTT = Duration(4'562'000),
        .MedianRTT = milliseconds(12),
        .Jitter = microseconds(843) + nanoseconds(750)}},
      {"one in eight lost; 54ms over Rx 7",
       8,
       milliseconds(14),
       {.Tx = 8,
        .Rx = 7,
        .LossRate = 0.125,
        .MinRTT = milliseconds(10),
        .MaxRTT = milliseconds(18),
        .AvgRTT = Duration(7'714'285),
        .SRTT = Duration(11'484'000),
        .MdevRTT = Duration(4'140'000),
        .MedianRTT = milliseconds(13),
        .Jitter = Duration(916'015)}},
  };
  // One object lives through all steps, so their order matters. The last step measures jitter from
  // the 12ms sample, because the three refused times before it leave no trace there: 0.84375 + (2
  // - 0.84375)/16 gives 0.916015ms.
  MessageStats stats(kStatsOptions);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // UpdateStats does not count probes, so Tx has to be set before the call for LossRate to come
    // out right.
    stats.Total.Summary.Tx = step.tx;
    stats.UpdateStats(step.rtt);
    // Comparing the whole record also catches a field that moved when it should not have.
    EXPECT_EQ(stats.Total.Summary, step.want)
        << stats.Total.Summary.PlusV() << "\nwant " << step.want.PlusV();
  }
}

TEST(DgramMessageStatsTest, LossRateQuarter) {
  MessageStats stats(kStatsOptions);
  // Three replies against a Tx that ends at 4 give (4 - 3) / 4 = 0.25. The jump from 2 to 4 stands
  // for one probe without a reply.
  for (uint32_t tx : {1u, 2u, 4u}) {
    stats.Total.Summary.Tx = tx;
    stats.UpdateStats(milliseconds(10));
  }
  EXPECT_DOUBLE_EQ(stats.Total.Summary.LossRate, 0.25);
}

// The summary counts probes lost after the last accepted reply and averages over accepted
// round-trip times only.
TEST(DgramMessageStatsTest, SummaryAtStopCountsEveryProbe) {
  struct Case {
    const char* name;
    std::vector<Duration> rtts;  // replies, each after one more probe was sent
    uint32_t extra_tx;           // probes sent after the last reply
    double want_loss;
    Duration want_avg;
  };
  // With nothing sent the loss must be 0, not the result of 0 / 0. Two replies to four probes give
  // 0.5. In the refused case Rx is 3, so the loss is 0, but the average is (10 + 20) / 2 = 15ms
  // and not 30 / 3 = 10ms.
  const Case cases[] = {
      {"nothing sent", {}, 0, 0, Duration(0)},
      {"all lost", {}, 5, 1, Duration(0)},
      {"lost after the last reply", {milliseconds(10), milliseconds(20)}, 2, 0.5, milliseconds(15)},
      {"refused reply not averaged",
       {milliseconds(10), Duration(0), milliseconds(20)},
       0,
       0,
       milliseconds(15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageStats stats(kStatsOptions);
    for (auto rtt : c.rtts) {
      ++stats.Total.Summary.Tx;
      stats.UpdateStats(rtt);
    }
    // These probes are followed by no UpdateStats call, so only Summary() can bring them into the
    // loss rate.
    stats.Total.Summary.Tx += c.extra_tx;
    const auto s = stats.Summary();
    EXPECT_DOUBLE_EQ(s.LossRate, c.want_loss);
    EXPECT_EQ(s.AvgRTT, c.want_avg);
  }
}

TEST(DgramMessageStatsTest, SummaryText) {
  MsgSummaryStats s{.Tx = 5,
                    .Rx = 4,
                    .LossRate = 0.2,
                    .MinRTT = microseconds(10200),
                    .MaxRTT = milliseconds(31),
                    .AvgRTT = microseconds(17500),
                    .SRTT = microseconds(16400),
                    .MdevRTT = microseconds(4100),
                    .MedianRTT = milliseconds(15),
                    .Jitter = microseconds(1200)};
  // The namespace tests search the tool's output for pieces of this text, so a change of field
  // order, spacing or number format breaks them too.
  EXPECT_EQ(s.PlusV(),
            "{Tx:5 Rx:4 LossRate:0.2 MinRTT:10.2ms MaxRTT:31ms AvgRTT:17.5ms SRTT:16.4ms MdevRTT:4.1ms "
            "MedianRTT:15ms Jitter:1.2ms}");
  // A very small rate switches to exponent form, and a zero duration prints as 0s with no finer
  // unit.
  EXPECT_EQ(
      MsgSummaryStats{.LossRate = 0.00001}.PlusV(),
      "{Tx:0 Rx:0 LossRate:1e-05 MinRTT:0s MaxRTT:0s AvgRTT:0s SRTT:0s MdevRTT:0s MedianRTT:0s Jitter:0s}");
}

}  // namespace
}  // namespace dgramprobe
