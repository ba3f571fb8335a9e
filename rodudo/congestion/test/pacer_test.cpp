#include "rodudo/congestion/pacer.h"

#include <gtest/gtest.h>

namespace rodudo::congestion {
namespace {

using namespace std::chrono_literals;
using namespace literals;

const TimePoint kT0 = TimePoint(5s);

Pacer MakePacer(Bandwidth bw, uint64_t gain) {
  return Pacer([bw] { return bw; }, gain);
}

TEST(PacerTest, AdjustedRateAndBurst) {
  struct Case {
    const char* name;
    Bandwidth bw;
    uint64_t gain;
    uint64_t rate_bytes;
    ByteCount burst;
  } const cases[] = {
      {"no estimate", 0_bps, 1280, 0, 12520},
      {"gain 1.25", 100_mbps, 1280, 15'625'000, 31'250},
      {"gain 1024 doubles", 100_mbps, 1024, 25'000'000, 50'000},
      {"slow link keeps ten datagrams", 1_mbps, 1280, 156'250, 12'520},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pacer p = MakePacer(c.bw, c.gain);
    EXPECT_EQ(p.AdjustedBytesPerSecond(), c.rate_bytes);
    EXPECT_EQ(p.MaxBurstSize(), c.burst);
    EXPECT_EQ(p.Budget(kT0), c.burst);  // first call: the maximum burst
  }
}

TEST(PacerTest, ZeroRateNeverHoldsBack) {
  Pacer p = MakePacer(0_bps, 1280);
  for (int i = 0; i < 50; ++i) p.SentPacket(kT0, 1252);
  EXPECT_EQ(p.Budget(kT0), 12520u);
  EXPECT_EQ(p.Budget(kT0 + 1s), 12520u);
}

TEST(PacerTest, BudgetShrinksAndRefills) {
  Pacer p = MakePacer(100_mbps, 1280);  // 15,625,000 B/s, burst 31,250
  p.SentPacket(kT0, 40'000);             // larger than the budget: floor at 0
  EXPECT_EQ(p.BudgetAtLastSent(), 0u);
  EXPECT_EQ(p.Budget(kT0 + 1ms), 15'625u);
  EXPECT_EQ(p.Budget(kT0 + 10ms), 31'250u);  // capped at the burst
  // A send time before the last one adds nothing.
  p.SentPacket(kT0 + 1ms, 1000);
  EXPECT_EQ(p.BudgetAtLastSent(), 14'625u);
  EXPECT_EQ(p.Budget(kT0), 14'625u);
}

TEST(PacerTest, TimeUntilSendWaits) {
  struct Case {
    const char* name;
    uint64_t rate_bytes;
    ByteCount left;
    Duration wait;
  } const cases[] = {
      {"1000 bytes short at 1 MB/s", 1'000'000, 252, 1ms},
      {"a full datagram at 626 kB/s", 626'000, 0, 2ms},
      {"never under 1 ms", 100'000'000, 0, 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gain 2048 paces at exactly twice the byte rate of the controller: feed half.
    Pacer p = MakePacer(Bandwidth::FromBytesPerSecond(c.rate_bytes / 2), 2048);
    ASSERT_EQ(p.AdjustedBytesPerSecond(), c.rate_bytes);
    const ByteCount burst = p.MaxBurstSize();
    p.SentPacket(kT0, burst - c.left);
    ASSERT_EQ(p.BudgetAtLastSent(), c.left);
    EXPECT_EQ(p.TimeUntilSend(), kT0 + c.wait);
  }
  Pacer p = MakePacer(100_mbps, 1280);
  EXPECT_EQ(p.TimeUntilSend(), TimePoint{});  // budget left: now
}

TEST(PrrSenderTest, LimitsSendingAfterLoss) {
  PrrSender prr;
  EXPECT_EQ(prr.TimeUntilSend(10000, 5000, 8000), 0ns);  // nothing sent since a loss
  prr.OnPacketLost(20000);
  prr.OnPacketSent(1460);
  EXPECT_EQ(prr.TimeUntilSend(100000, 1459, 0), 0ns);  // under one segment in flight
  // Window open: one more segment per acknowledgement.
  EXPECT_EQ(prr.TimeUntilSend(100000, 10000, 8000), common::kInfiniteDuration);
  prr.OnPacketAcked(100);
  EXPECT_EQ(prr.TimeUntilSend(100000, 10000, 8000), 0ns);
  // Window closed: proportional to delivered bytes.
  // delivered 100 * ssthresh 8000 = 800000 <= sent 1460 * 20000
  EXPECT_EQ(prr.TimeUntilSend(5000, 10000, 8000), common::kInfiniteDuration);
  prr.OnPacketAcked(10000);
  EXPECT_EQ(prr.TimeUntilSend(5000, 10000, 8000), 0ns);
  EXPECT_EQ(prr.AckCountSinceLoss(), 2u);
}

}  // namespace
}  // namespace rodudo::congestion
