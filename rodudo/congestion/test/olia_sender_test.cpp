/*
 * Checks OLIA, which couples the window growth of a session's paths through a shared map of
 * senders. The fixture puts each path's sender in that map; GetEpsilon on one sender then sets the
 * epsilon terms of the others too, and acknowledgements use these terms together with GetRate over
 * the map. Growth collects in a signed accumulator in units of 1/1024 packet, and the window moves
 * by a whole packet at its limits. The Olia tests exercise that arithmetic and the loss intervals
 * without a map.
 */
#include "rodudo/congestion/olia_sender.h"

#include <gtest/gtest.h>

namespace rodudo::congestion {
namespace {

using namespace std::chrono_literals;

// The statistics live on the heap because the sender refers to them: copying or returning the
// struct leaves their address unchanged.
struct OliaPath {
  std::shared_ptr<RTTStats> rtt = std::make_shared<RTTStats>();
  std::shared_ptr<OliaSender> sender;
};

class OliaSenderTest : public ::testing::Test {
 protected:
  // Registers a path that is already in congestion avoidance, where the coupling applies. An
  // `srtt` of 0 leaves it without an RTT sample, and an `id` already in the map is replaced.
  OliaPath Add(protocol::PathID id, PacketNumber window, Duration srtt, ByteCount bytes_between_losses) {
    OliaPath p;
    if (srtt > 0ns) p.rtt->UpdateRTT(srtt, 0ns, clock_.Now());
    p.sender = NewOliaSender(senders_, *p.rtt, 128, 20000, 0.0);
    p.sender->SetCongestionWindowPackets(window);
    p.sender->SetSlowstartThresholdPackets(1);  // out of slow start
    p.sender->MutableOlia().SetLossCounters(0, 0, bytes_between_losses);
    (*senders_)[id] = p.sender;
    return p;
  }
  common::ManualClock clock_{TimePoint(100s)};
  std::shared_ptr<OliaSenders> senders_ = std::make_shared<OliaSenders>();
};

TEST_F(OliaSenderTest, CouplingTermsAndStepsOfTwoPaths) {
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first);
    senders_->clear();
    OliaPath a = Add(a_first ? 1 : 2, 20, 1ms, 1'000'000);
    OliaPath b = Add(a_first ? 2 : 1, 10, 1ms, 2'000'000);
    // With equal RTTs, b is the better path (more bytes between losses) but a has the largest
    // window, so a yields to b: -1/2 and +1/2 for two paths. Swapping the ids shows that map order
    // plays no part.
    a.sender->GetEpsilon();
    EXPECT_EQ(a.sender->GetOlia().EpsilonNum(), -1);
    EXPECT_EQ(a.sender->GetOlia().EpsilonDen(), 2u);
    EXPECT_EQ(b.sender->GetOlia().EpsilonNum(), 1);
    EXPECT_EQ(b.sender->GetOlia().EpsilonDen(), 2u);
    EXPECT_EQ(GetRate(*senders_, 1ms), 943'779'841u);  // 30721^2

    // Window-limited acknowledgements (bytes in flight above the window).
    b.sender->OnPacketAcked(clock_.Now(), 1, 1460, 1'000'000);
    // 1024 * (2 * 10240^2 + rate) / (2 * 10 * rate) = 62.6, truncated, where 10240 is b's window
    // times 1024.
    EXPECT_EQ(b.sender->GetOlia().SndCwndCnt(), 62);
    a.sender->OnPacketAcked(clock_.Now(), 1, 1460, 1'000'000);
    // For a the rate is subtracted: 1024 * (2 * 20480^2 - rate) / (2 * 20 * rate) = -2.8,
    // truncated towards zero. Both accumulators are far from a whole packet, so the windows stay.
    EXPECT_EQ(a.sender->GetOlia().SndCwndCnt(), -2);
    EXPECT_EQ(a.sender->CongestionWindowPackets(), 20u);
    EXPECT_EQ(b.sender->CongestionWindowPackets(), 10u);
  }
}

TEST_F(OliaSenderTest, AloneItGrowsUncoupled) {
  OliaPath a = Add(1, 20, 10ms, 5000);
  a.sender->GetEpsilon();
  EXPECT_EQ(a.sender->GetOlia().EpsilonNum(), 0);
  EXPECT_EQ(a.sender->GetOlia().EpsilonDen(), 1u);
  // An acknowledgement adds about 1024 / 20 = 51, so some 20 of them make one packet. The bound of
  // 100 ends the loop if the window fails to grow.
  PacketNumber pn = 1;
  while (a.sender->CongestionWindowPackets() == 20 && pn < 100) a.sender->OnPacketAcked(clock_.Now(), pn++, 1460, 1'000'000);
  EXPECT_EQ(a.sender->CongestionWindowPackets(), 21u);
  EXPECT_EQ(a.sender->GetOlia().SndCwndCnt(), 0);
}

TEST_F(OliaSenderTest, PathWithoutRttStillTakesPart) {
  OliaPath a = Add(1, 20, 1ms, 1'000'000);
  OliaPath b = Add(2, 10, 0ns, 2'000'000);
  // b has no RTT: it adds nothing to the rate...
  EXPECT_EQ(GetRate(*senders_, 1ms), uint64_t(20481) * 20481);
  // ...but its rtt2 of 0 makes it the best path.
  a.sender->GetEpsilon();
  EXPECT_EQ(b.sender->GetOlia().EpsilonNum(), 1);
  EXPECT_EQ(a.sender->GetOlia().EpsilonNum(), -1);
  senders_->clear();
  // The sum starts at 1, as in 20481 = 20 * 1024 + 1, so the rate can be a divisor even for an
  // empty map.
  EXPECT_EQ(GetRate(*senders_, 1ms), 1u);  // never 0
  EXPECT_EQ(GetMaxCwnd(*senders_), 0u);
}

TEST(OliaTest, AccumulatorThresholds) {
  Olia o;
  // A step that adds nothing: a huge rate against a small window.
  o.SetSndCwndCnt(1022);
  // The limit is 1023, not 1024: at 1022 the window stays, at 1023 it grows by one and the
  // accumulator restarts at 0.
  EXPECT_EQ(o.CongestionWindowAfterAck(10, uint64_t(1) << 40, 10 << 10), 10u);
  EXPECT_EQ(o.SndCwndCnt(), 1022);
  o.SetSndCwndCnt(1023);
  EXPECT_EQ(o.CongestionWindowAfterAck(10, uint64_t(1) << 40, 10 << 10), 11u);
  EXPECT_EQ(o.SndCwndCnt(), 0);
  // A window of one packet is not reduced.
  o.SetEpsilon(-1, 1);
  o.SetSndCwndCnt(-1023);
  EXPECT_EQ(o.CongestionWindowAfterAck(1, uint64_t(1) << 40, 1 << 10), 1u);
  // The accumulator is cleared even though the window could not shrink, so no reduction is carried
  // over to later acknowledgements.
  EXPECT_EQ(o.SndCwndCnt(), 0);
  o.SetSndCwndCnt(-1023);
  EXPECT_EQ(o.CongestionWindowAfterAck(5, uint64_t(1) << 40, 5 << 10), 4u);
}

TEST(OliaTest, LossIntervals) {
  Olia o;
  o.UpdateAckedSinceLastLoss(1000);
  o.OnPacketLost();
  o.UpdateAckedSinceLastLoss(300);
  // The larger of the last completed interval and the current one counts: 1000 against 300, then
  // 300 + 2000 = 2300 against 1000. A fresh loss therefore does not make a good path look bad at
  // once.
  EXPECT_EQ(o.SmoothedBytesBetweenLosses(), 1000u);
  o.UpdateAckedSinceLastLoss(2000);
  EXPECT_EQ(o.SmoothedBytesBetweenLosses(), 2300u);
  o.Reset();
  EXPECT_EQ(o.EpsilonDen(), 1u);
  EXPECT_EQ(o.SmoothedBytesBetweenLosses(), 0u);
}

TEST_F(OliaSenderTest, GainAndLossCut) {
  common::ManualClock clock;
  auto rtt = std::make_shared<RTTStats>();
  EXPECT_EQ(OliaSender(senders_, *rtt, 128, 20000, 0.0).OuterGain(), 1280u);
  // 0.0005 * 1024 = 0.512 truncates to 0 and is kept, while exactly 0.0 selects 1280.
  EXPECT_EQ(OliaSender(senders_, *rtt, 128, 20000, 0.0005).OuterGain(), 0u);  // unlike Cubic
  OliaSender s(senders_, *rtt, 100, 20000, 0.0);
  s.OnPacketSent(clock.Now(), 1460, 1, 1460, true);
  s.OnPacketLost(1, 1460, 0);
  EXPECT_EQ(s.CongestionWindowPackets(), 85u);  // the Reno cut, 0.85 with two connections
  EXPECT_EQ(s.GetCongestionInfo(),
            "olia:(bw:0Mbps,srtt:0s,ssthresh:85,cwnd:85,inSlowStart:false,inRecovery:false,outerGain:1280)");
}

}  // namespace
}  // namespace rodudo::congestion
