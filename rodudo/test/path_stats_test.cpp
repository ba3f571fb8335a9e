/*
 * Checks when path samples are due and how they are computed from running counters. A registered
 * handler sets the interval, SampleTimer tells the driver when to act, and PathSampler.Take turns
 * the current counters into a sample for the handler. The sampler remembers the previous counters
 * by path ID, so the order of Take calls matters: each one reports the change since the last. Time
 * is passed in as a value, so no test waits.
 */
#include "rodudo/path_stats.h"

#include <gtest/gtest.h>

#include <vector>

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using common::Duration;
using common::TimePoint;

const TimePoint kT0 = TimePoint(1h);

class CollectingHandler : public SampleHandler {
 public:
  void ReportSample(Sample s) override { samples.push_back(std::move(s)); }
  std::vector<Sample> samples;
};

// Ticks fall on whole intervals after the start: 2 s over a 5 s life gives samples at 2 s and 4 s.
// The closing sample is taken outside the timer, so even a life with no tick ends with one.
TEST(PathStatsTest, PeriodicSamplesAndAFinalOne) {
  struct Case {
    const char* name;
    int interval_s;
    Duration life;
    size_t want_periodic;
  };
  const Case cases[] = {
      {"2 s over 5 s", 2, 5s, 2},
      {"1 s over 3.5 s", 1, 3500ms, 3},
      {"0 s counts as 1 s", 0, 2500ms, 2},
      {"life shorter than the interval", 10, 5s, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectingHandler handler;
    // Has to come before the timer is built, because SampleInterval returns the interval
    // registered here.
    RegisterSampleHandler(&handler, c.interval_s);
    SampleTimer timer(kT0, SampleInterval());
    PathSampler sampler;
    const PathCounters paths[] = {{.id = 1, .state = -2}};
    // The driver wakes every 100 ms of virtual time.
    for (TimePoint now = kT0; now < kT0 + c.life; now += 100ms) {
      if (timer.Due(now)) handler.ReportSample(sampler.Take(7, SchPolicy::kRR, 0, 0, 0, false, paths));
    }
    handler.ReportSample(sampler.Take(7, SchPolicy::kRR, 0, 0, 0, true, paths));
    ASSERT_EQ(handler.samples.size(), c.want_periodic + 1);
    for (size_t i = 0; i < c.want_periodic; ++i) EXPECT_FALSE(handler.samples[i].CloseFlag);
    EXPECT_TRUE(handler.samples.back().CloseFlag);
    // A candidate is part of every sample.
    EXPECT_EQ(handler.samples.back().PathSamples.at(1).State, -2);
  }
  // The last registered handler was local to the loop and is gone by now, so its pointer must not
  // stay registered.
  RegisterSampleHandler(nullptr, 1);
}

TEST(PathStatsTest, TimerDropsMissedTicks) {
  SampleTimer t(kT0, 1s);
  EXPECT_FALSE(t.Due(kT0 + 999ms));
  EXPECT_TRUE(t.Due(kT0 + 3500ms));
  EXPECT_EQ(t.Deadline(), kT0 + 4s);
  EXPECT_FALSE(t.Due(kT0 + 3900ms));
}

// Normally losses are divided by packets. The redundant policy divides retransmissions by the
// packets that aren't datagrams, 6 / (100 - 40) = 0.1, and ignores the 50 losses. The result is
// capped at 1, as 5 lost of 2 sent shows, and a zero divisor gives 0 without losses and 1 with
// them.
TEST(PathStatsTest, LossFraction) {
  struct Case {
    const char* name;
    SchPolicy policy;
    ackhandler::SentStatistics delta;
    float want;
  };
  const Case cases[] = {
      {"3 of 100", SchPolicy::kLowerRTTFirst, {.packets = 100, .losses = 3}, 0.03f},
      {"redundant: 6 over 100 - 40",
       SchPolicy::kRedundant,
       {.packets = 100, .retransmissions = 6, .losses = 50, .datagram_packets = 40},
       0.1f},
      {"nothing sent", SchPolicy::kRR, {}, 0.0f},
      {"losses over nothing sent", SchPolicy::kRR, {.losses = 2}, 1.0f},
      {"more lost than sent", SchPolicy::kRR, {.packets = 2, .losses = 5}, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(LossFraction(c.policy, c.delta), c.want);
  }
}

TEST(PathStatsTest, DeltasTotalsAndFields) {
  PathSampler sampler;
  PathCounters p{.id = 3,
                 .sent = {.packets = 100,
                          .losses = 3,
                          .traffics = 140000,
                          .datagram_packets = 10,
                          .datagram_traffics = 13000,
                          .stream_packets = 90,
                          .stream_traffics = 127000},
                 .rcvd = {.packets = 50,
                          .traffics = 60000,
                          .datagram_packets = 5,
                          .datagram_traffics = 6000,
                          .stream_packets = 45,
                          .stream_traffics = 54000},
                 .srtt = 35900us,
                 .src = {asio::ip::make_address("10.0.0.1"), 5000},
                 .dst = {asio::ip::make_address("192.0.2.1"), 443},
                 .nic = "eth0",
                 .state = 100,
                 .line_type = -1};
  // Path 3 is new to the sampler, so the first deltas equal the full counters.
  const Sample s1 = sampler.Take(0xfeed, SchPolicy::kRR, 1000, 2000, 1700000000, false, std::span(&p, 1));
  EXPECT_EQ(s1.SessionID, 0xfeedu);
  EXPECT_EQ(s1.Scheduler, 1);
  EXPECT_EQ(s1.TotalRxBytes, 1000u);
  EXPECT_EQ(s1.ColTime, 1700000000);
  const PathSample& a = s1.PathSamples.at(3);
  EXPECT_EQ(a.TxPackets, 100u);
  EXPECT_EQ(a.RxStBytes, 54000u);
  EXPECT_FLOAT_EQ(a.Lost, 0.03f);
  EXPECT_EQ(a.RTT, 35);                 // 35.9 ms
  EXPECT_EQ(a.LineType, ~uint64_t{0});  // widened with its sign
  EXPECT_EQ(a.Nic, "eth0");
  // An idle interval: zero deltas, the totals stay.
  const Sample s2 = sampler.Take(0xfeed, SchPolicy::kRR, 1000, 2000, 1700000001, false, std::span(&p, 1));
  const PathSample& b = s2.PathSamples.at(3);
  EXPECT_EQ(b.TxPackets, 0u);
  EXPECT_EQ(b.RxPackets, 0u);
  EXPECT_EQ(b.TxDgBytes, 0u);
  // No packets and no losses in the interval give 0 and not the NaN of a zero division.
  EXPECT_EQ(b.Lost, 0.0f);
  EXPECT_EQ(b.TotalTxBytes, 140000u);
  EXPECT_EQ(b.TotalRxBytes, 60000u);
  // The path leaves (freed); a new path under the same ID starts from zero.
  EXPECT_TRUE(sampler.Take(0xfeed, SchPolicy::kRR, 0, 0, 0, false, {}).PathSamples.empty());
  PathCounters fresh{.id = 3, .sent = {.packets = 10, .traffics = 1000}};
  // The new count of 10 is below the 100 seen earlier, so a delta of 10 proves that the sample
  // without path 3 dropped its saved counters.
  const Sample s4 = sampler.Take(0xfeed, SchPolicy::kRR, 0, 0, 0, false, std::span(&fresh, 1));
  EXPECT_EQ(s4.PathSamples.at(3).TxPackets, 10u);
}

}  // namespace
}  // namespace rodudo
