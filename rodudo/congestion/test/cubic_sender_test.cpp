/*
 * Drives Cubic congestion control at two levels: CubicSender through send, acknowledgement, loss
 * and timeout events, then the Cubic curve and HybridSlowStart on their own. Sender tests register
 * packets with OnPacketSent before reporting a loss, because the newest packet sent at a cut
 * decides whether a later loss belongs to the same event. Windows and thresholds are counted in
 * packets, while GetCongestionWindow gives bytes after the outer gain. Time comes from manual
 * clocks, so curve positions are exact.
 */
#include "rodudo/congestion/cubic_sender.h"

#include <gtest/gtest.h>

namespace rodudo::congestion {
namespace {

using namespace std::chrono_literals;

class CubicSenderTest : public ::testing::Test {
 protected:
  // `initial` is in packets, and 20000 is the slow start threshold until a loss or timeout lowers
  // it. The sender keeps referring to rtt_, so a test may feed RTT samples after creating it.
  std::unique_ptr<CubicSender> Make(bool reno = false, double gain = 0, PacketNumber initial = 128) {
    return std::make_unique<CubicSender>(rtt_, reno, initial, 20000, gain);
  }
  common::ManualClock clock_{TimePoint(100s)};
  RTTStats rtt_;
};

TEST_F(CubicSenderTest, OuterGainScalesWindowOnly) {
  // The gain is held in units of 1/1024, so 1.25 becomes 1280. 0.0005 would be 0.512 units, which
  // truncates to nothing, and it gets the same default of 1280 as 0.
  struct Case {
    double gain;
    uint64_t outer;
  } const cases[] = {{0, 1280}, {0.0005, 1280}, {1.0, 1024}, {1.25, 1280}, {2.0, 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain);
    auto s = Make(false, c.gain);
    EXPECT_EQ(s->OuterGain(), c.outer);
    EXPECT_EQ(s->GetCongestionWindow(), (128 * 1460 * c.outer) >> 10);
  }
  auto s = Make();
  EXPECT_EQ(s->GetCongestionWindow(), 233'600u);
  EXPECT_EQ(s->GetCongestionInfo(),
            "cubic:(bw:0Mbps,srtt:0s,ssthresh:20000,cwnd:128,inSlowStart:true,inRecovery:false,outGain:1280)");
  // 233600 bytes per 100 ms = 18.688 Mbit/s, printed rounded to two decimals.
  rtt_.UpdateRTT(100ms, 0ns, clock_.Now());
  // The bandwidth comes from the window after the gain, whereas the info string prints the 128
  // packets before it.
  EXPECT_EQ(s->BandwidthEstimate().BitsPerSecond(), 18'688'000u);
  EXPECT_EQ(s->GetCongestionInfo(),
            "cubic:(bw:18.69Mbps,srtt:100ms,ssthresh:20000,cwnd:128,inSlowStart:true,inRecovery:false,"
            "outGain:1280)");
}

TEST_F(CubicSenderTest, SlowStartGrowsOnePacketPerAck) {
  auto s = Make();
  for (PacketNumber pn = 1; pn <= 100; ++pn) s->OnPacketSent(clock_.Now(), pn * 1460, pn, 1460, true);
  rtt_.UpdateRTT(50ms, 0ns, clock_.Now());
  s->OnPacketAcked(clock_.Now(), 1, 1460, 200'000);  // window-limited in slow start (more than half the window)
  EXPECT_EQ(s->CongestionWindowPackets(), 129u);
  // 1000 bytes in flight cannot show that the window was the limit, so the window stays. The
  // recorded start time later lets Cubic leave the idle stretch out of its curve.
  s->OnPacketAcked(clock_.Now(), 2, 1460, 1000);  // far below the window: application-limited, no growth
  EXPECT_EQ(s->CongestionWindowPackets(), 129u);
  EXPECT_FALSE(common::IsZero(s->GetCubic().AppLimitedStartTime()));
}

TEST_F(CubicSenderTest, OneCutPerLossEvent) {
  for (bool reno : {false, true}) {
    SCOPED_TRACE(reno);
    auto s = Make(reno, 0, 100);
    for (PacketNumber pn = 1; pn <= 50; ++pn) s->OnPacketSent(clock_.Now(), pn * 1460, pn, 1460, true);
    s->OnPacketLost(3, 1460, 40'000);
    // One connection keeps 0.7 of the window; two emulated ones, of which one backs off, keep (1 +
    // 0.7) / 2 = 0.85.
    EXPECT_EQ(s->CongestionWindowPackets(), 85u);  // two connections: x 0.85
    EXPECT_EQ(s->SlowstartThreshold(), 85u);
    EXPECT_FALSE(s->InSlowStart());
    s->OnPacketAcked(clock_.Now(), 4, 1460, 40'000);
    EXPECT_TRUE(s->InRecovery());
    // Packet 50 was the newest at the cut, so losing packet 5 neither cuts again nor restarts the
    // PRR count, which still holds the one acknowledgement.
    s->OnPacketLost(5, 1460, 40'000);  // sent before the cut: same event
    EXPECT_EQ(s->CongestionWindowPackets(), 85u);
    EXPECT_EQ(s->Prr().AckCountSinceLoss(), 1u);
    s->OnPacketSent(clock_.Now(), 40'000, 51, 1460, true);
    s->OnPacketLost(51, 1460, 40'000);  // sent after the cut: a new event
    // 85 x 0.85 = 72.25, truncated to whole packets.
    EXPECT_EQ(s->CongestionWindowPackets(), 72u);
  }
}

TEST_F(CubicSenderTest, RetransmissionTimeoutRestartsSlowStart) {
  auto s = Make(false, 0, 100);
  s->OnRetransmissionTimeout(clock_.Now(), false);
  EXPECT_EQ(s->CongestionWindowPackets(), 100u);
  // Only the call with true acts: the window falls to 2 packets and the threshold to half the old
  // window, so slow start runs up to 50. Reset then restores both starting values.
  s->OnRetransmissionTimeout(clock_.Now(), true);
  EXPECT_EQ(s->CongestionWindowPackets(), 2u);
  EXPECT_EQ(s->SlowstartThreshold(), 50u);
  s->Reset(clock_.Now());
  EXPECT_EQ(s->CongestionWindowPackets(), 100u);
  EXPECT_EQ(s->SlowstartThreshold(), 20000u);
}

TEST_F(CubicSenderTest, GainOutsideOneMovesSlowStartBoundary) {
  // Below 1024 the scaled window is under the threshold right after a cut.
  auto low = Make(false, 0.5, 100);
  low->OnPacketSent(clock_.Now(), 1460, 1, 1460, true);
  low->OnPacketLost(1, 1460, 0);
  // Slow start compares the window after the gain with the threshold: 85 packets x 0.5 is below
  // 85.
  EXPECT_TRUE(low->InSlowStart());
  // Above 1024 slow start ends before the window reaches the threshold.
  auto high = Make(false, 2.0, 100);
  high->SetNumEmulatedConnections(1);
  high->OnPacketSent(clock_.Now(), 1460, 1, 1460, true);
  high->OnRetransmissionTimeout(clock_.Now(), true);  // threshold 50, window 2
  // 2 packets x 2.0 is below 50, but 25 packets would already reach the threshold.
  EXPECT_TRUE(high->InSlowStart());
  EXPECT_FLOAT_EQ(high->RenoBeta(), 0.7f);
}

TEST(CubicTest, WindowFollowsTheCubicCurveAfterALoss) {
  common::ManualClock clock(TimePoint(100s));
  Cubic c;
  EXPECT_EQ(c.CongestionWindowAfterPacketLoss(100), 85u);
  EXPECT_EQ(c.LastMaxCongestionWindow(), 100u);
  // First ack of the epoch: K = cbrt(2^40/410 * 15) = 3426 (1/1024 s); the curve starts at
  // 100 - (410 * 3426^3 >> 40) = 86.
  EXPECT_EQ(c.CongestionWindowAfterAck(clock.Now(), 85, 0ns), 86u);
  EXPECT_EQ(c.TimeToOriginPoint(), 3426u);
  EXPECT_EQ(c.OriginPointCongestionWindow(), 100u);
  // Within 30 ms the same window gives the cached target.
  clock.Advance(30ms);
  EXPECT_EQ(c.CongestionWindowAfterAck(clock.Now(), 85, 0ns), 86u);
  // At the origin point the target is the old maximum.
  clock.Set(TimePoint(100s) + 3'345'704us);
  // 3426/1024 s is 3345703.125 us. The clock is set to the next whole microsecond, since rounding
  // down would convert back to 3425 and miss the origin point.
  EXPECT_EQ(c.CongestionWindowAfterAck(clock.Now(), 86, 0ns), 100u);
  // A second loss below the last maximum lowers the remembered maximum to 0.85 of the window.
  EXPECT_EQ(c.CongestionWindowAfterPacketLoss(90), 76u);
  EXPECT_EQ(c.LastMaxCongestionWindow(), 76u);
  // The loss clears the epoch, so the next acknowledgement starts a new curve.
  EXPECT_TRUE(common::IsZero(c.Epoch()));
}

TEST(CubicTest, AppLimitedTimeShiftsTheEpoch) {
  common::ManualClock clock(TimePoint(100s));
  Cubic c;
  c.CongestionWindowAfterPacketLoss(100);
  c.CongestionWindowAfterAck(clock.Now(), 85, 0ns);
  const TimePoint epoch = c.Epoch();
  c.OnApplicationLimited(clock.Now());
  clock.Advance(2s);
  c.CongestionWindowAfterAck(clock.Now(), 86, 0ns);
  // Moving the epoch by the idle time freezes the curve. Without it, 2 s (2048 units) would put
  // the curve at 100 - (410 * 1378^3 >> 40) = 100 already, a jump from 86 that no delivered data
  // supports.
  EXPECT_EQ(c.Epoch(), epoch + 2s);
  EXPECT_TRUE(common::IsZero(c.AppLimitedStartTime()));
}

// The allowed delay increase is an eighth of the minimum RTT, held between 4 ms and 16 ms: 20 ms
// gives 2.5 ms, raised to 4, and 200 ms gives 25 ms, cut to 16. The round must exceed it, not just
// reach it.
TEST(HybridSlowStartTest, DelayThresholdIsClamped) {
  struct Case {
    const char* name;
    Duration min_rtt;
    Duration round_rtt;
    PacketNumber window;
    bool exit;
  } const cases[] = {
      {"20ms: 4ms floor, 4ms more stays", 20ms, 24ms, 100, false},
      {"20ms: 4ms floor, just above exits", 20ms, 24ms + 1us, 100, true},
      {"200ms: 16ms cap, not 25ms", 200ms, 217ms, 100, true},
      {"200ms: 16ms exactly stays", 200ms, 216ms, 100, false},
      {"small window never exits", 20ms, 40ms, 15, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HybridSlowStart h;
    h.OnPacketSent(100);
    bool exit = false;
    // Each call adds one RTT sample, and only the verdict after the eighth counts.
    for (int i = 0; i < 8; ++i) exit = h.ShouldExitSlowStart(c.round_rtt, c.min_rtt, c.window);
    EXPECT_EQ(exit, c.exit);
    EXPECT_EQ(h.EndPacketNumber(), 100u);
    // The round began with packet 100 as the newest sent, so it takes an acknowledgement beyond
    // 100 to end it.
    EXPECT_FALSE(h.IsEndOfRound(100));
    EXPECT_TRUE(h.IsEndOfRound(101));
  }
}

}  // namespace
}  // namespace rodudo::congestion
