#include "rodudo/congestion/bbr_sender.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace rodudo::congestion {
namespace {

using namespace std::chrono_literals;

// A tiny loss-recovery stand-in: records sent packets and reports acknowledgements and losses as
// one event, RTT first, as the sent-packet handler does.
class BbrHarness {
 public:
  explicit BbrHarness(BbrConfig config = {}, uint64_t seed = 1) : random_(seed) {
    sender_ = NewBBRSender(rtt_, config, random_);
  }

  PacketNumber Send(ByteCount bytes = 1000) {
    const PacketNumber pn = ++last_sent_;
    in_flight_ += bytes;
    sent_.push_back(protocol::Packet{.packet_number = pn, .length = bytes, .send_time = clock_.Now()});
    sender_->OnPacketSent(clock_.Now(), in_flight_, pn, bytes, true);
    return pn;
  }

  // Acknowledges the oldest `n` packets and declares the next `lost` ones lost.
  void AckOldest(size_t n, size_t lost = 0) {
    std::vector<protocol::Packet> acked, lost_list;
    const ByteCount prior = in_flight_;
    for (size_t i = 0; i < n && !sent_.empty(); ++i) {
      acked.push_back(sent_.front());
      sent_.pop_front();
    }
    for (size_t i = 0; i < lost && !sent_.empty(); ++i) {
      lost_list.push_back(sent_.front());
      sent_.pop_front();
    }
    if (!acked.empty()) rtt_.UpdateRTT(clock_.Now() - acked.back().send_time, 0ns, clock_.Now());
    for (const auto& p : acked) in_flight_ -= p.length;
    for (const auto& p : lost_list) in_flight_ -= p.length;
    sender_->OnCongestionEvent(
        {.now = clock_.Now(), .prior_in_flight = prior, .bytes_in_flight = in_flight_, .acked = acked, .lost = lost_list});
  }

  // For `length`, every millisecond: acknowledge what was sent `rtt` ago, then, every
  // `every_ms` ticks, send `bytes` (after reporting the path application-limited when `report`).
  void Run(Duration length, int every_ms, Duration rtt, bool report = false, ByteCount bytes = 1250) {
    const TimePoint end = clock_.Now() + length;
    while (clock_.Now() < end) {
      clock_.Advance(std::chrono::milliseconds(1));
      size_t due = 0;
      while (due < sent_.size() && sent_[due].send_time + rtt <= clock_.Now()) ++due;
      if (due > 0) AckOldest(due);
      if (tick_++ % every_ms != 0) continue;
      if (report) sender_->OnApplicationLimited(in_flight_);
      Send(bytes);
    }
  }

  int64_t tick_ = 0;
  common::ManualClock clock_{TimePoint(100s)};
  common::SeededRandom random_;
  RTTStats rtt_;
  std::unique_ptr<BbrSender> sender_;
  ByteCount in_flight_ = 0;
  PacketNumber last_sent_ = 0;
  std::deque<protocol::Packet> sent_;
};

TEST(BbrSenderTest, FirstBandwidthSampleSetsStartupPacingRate) {
  BbrHarness h;
  EXPECT_TRUE(h.sender_->GetPacingRate().IsZero());
  EXPECT_EQ(h.sender_->GetPacer().Budget(h.clock_.Now()), 12'520u);  // nothing held back
  h.Send();
  h.clock_.Advance(100ms);
  h.AckOldest(1);  // sent before any acknowledgement: no rate yet
  EXPECT_TRUE(h.sender_->BandwidthEstimate().IsZero());
  EXPECT_TRUE(h.sender_->GetPacingRate().IsZero());
  h.Send();
  h.clock_.Advance(100ms);
  h.AckOldest(1);
  EXPECT_EQ(h.sender_->BandwidthEstimate().BitsPerSecond(), 80'000u);  // 1000 bytes per 100 ms
  EXPECT_EQ(h.sender_->GetPacingRate().BitsPerSecond(), 14'950'400u);  // 186880 bytes per 100 ms
  EXPECT_EQ(h.sender_->MinRtt(), 100ms);
  EXPECT_EQ(h.rtt_.CongestionMinRTT(), 100ms);
}

TEST(BbrSenderTest, OuterGainOutsideRecoveryOnly) {
  BbrHarness h;
  EXPECT_EQ(h.sender_->GetCongestionWindow(), 186'880u * 1280 / 1024);
  for (int i = 0; i < 10; ++i) h.Send();
  h.clock_.Advance(50ms);
  h.AckOldest(2, 1);  // a loss opens recovery
  EXPECT_EQ(h.sender_->RecoveryState(), BbrRecoveryState::kConservation);
  // Recovery window = bytes in flight (7 packets) + acknowledged (2), above the minimum 5840.
  EXPECT_EQ(h.sender_->RecoveryWindow(), 9000u);
  EXPECT_EQ(h.sender_->GetCongestionWindow(), std::min(h.sender_->CongestionWindowBytes(), ByteCount(9000)));
  // A recovery window below the lost bytes drops to 1460 and then to flight + acknowledged.
  h.AckOldest(0, 7);
  EXPECT_EQ(h.sender_->RecoveryWindow(), 5840u);
}

// CLOSE_PATH acknowledgements carry no timing: they are no bandwidth or RTT samples and do not end
// a round; the handler drops their records with ForgetPacketsBefore.
TEST(BbrSenderTest, ClosePathAcknowledgementsAreNoSamples) {
  BbrHarness h;
  for (int i = 0; i < 10; ++i) h.Send(1000);
  h.clock_.Advance(40ms);
  const protocol::Packet acked[] = {h.sent_[0], h.sent_[1]};
  h.in_flight_ -= 2000;
  h.sender_->OnCongestionEvent({.now = h.clock_.Now(),
                                .prior_in_flight = h.in_flight_ + 2000,
                                .bytes_in_flight = h.in_flight_,
                                .acked = acked,
                                .from_close_path = true});
  EXPECT_EQ(h.sender_->RoundTripCount(), 0);
  EXPECT_TRUE(h.sender_->BandwidthEstimate().IsZero());
  EXPECT_EQ(h.sender_->CongestionWindowBytes(), 186'880u);
  EXPECT_EQ(h.sender_->Sampler()->TrackedPackets(), 10u);
  h.sender_->ForgetPacketsBefore(11);
  EXPECT_EQ(h.sender_->Sampler()->TrackedPackets(), 0u);
}

TEST(BbrSenderTest, StartupEndsAfterThreeRoundsWithoutGrowthAndNeverPicksOffsetOne) {
  std::set<int> offsets;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    BbrHarness h({}, seed);
    // Constant delivery: 10 packets per 10 ms round, acknowledged one round later.
    for (int i = 0; i < 10; ++i) h.Send();
    for (int round = 0; round < 12 && h.sender_->Mode() == BbrMode::kStartup; ++round) {
      h.clock_.Advance(10ms);
      h.AckOldest(10);
      for (int i = 0; i < 10; ++i) h.Send();
    }
    ASSERT_NE(h.sender_->Mode(), BbrMode::kStartup) << seed;
    // Drain ends at once: the flight is below the BDP target.
    ASSERT_EQ(h.sender_->Mode(), BbrMode::kProbeBw) << seed;
    offsets.insert(h.sender_->CycleCurrentOffset());
    EXPECT_EQ(h.sender_->EnterModeStats()[1], 1u);
    EXPECT_DOUBLE_EQ(h.sender_->CongestionWindowGain(), 2.0);
  }
  EXPECT_FALSE(offsets.contains(1));
  EXPECT_GE(offsets.size(), 5u);
}

// Steady random loss: a loss every other ACK, each starting recovery again after the loss-free ACK
// in between ended it. Rounds must still end, so STARTUP finds the bandwidth plateau.
TEST(BbrSenderTest, RepeatedRecoveryDoesNotStarveRoundCounting) {
  BbrHarness h;
  for (int i = 0; i < 40; ++i) h.Send();
  int64_t rounds_after_warmup = 0;
  for (int event = 0; event < 80 && h.sender_->Mode() == BbrMode::kStartup; ++event) {
    h.clock_.Advance(5ms);
    if (event % 2 == 1) {
      h.AckOldest(9, 1);
    } else {
      h.AckOldest(10);
    }
    for (int i = 0; i < 10; ++i) h.Send();
    if (event == 10) rounds_after_warmup = h.sender_->RoundTripCount();
  }
  EXPECT_GT(h.sender_->RoundTripCount(), rounds_after_warmup);
  EXPECT_NE(h.sender_->Mode(), BbrMode::kStartup);
  EXPECT_TRUE(h.sender_->IsAtFullBandwidth());
}

TEST(BbrSenderTest, LossExtendsTheRoundToTheNewestPacket) {
  BbrHarness h;
  for (int i = 0; i < 10; ++i) h.Send();
  h.clock_.Advance(10ms);
  h.AckOldest(2);
  EXPECT_EQ(h.sender_->CurrentRoundTripEnd(), 2u);  // every newer acknowledgement starts a round
  h.AckOldest(2, 1);                                // loss: recovery, the round runs to packet 10
  EXPECT_EQ(h.sender_->CurrentRoundTripEnd(), 10u);
  for (int i = 0; i < 5; ++i) h.Send();
  h.AckOldest(1);  // no loss: recovery ends
  EXPECT_FALSE(h.sender_->InRecovery());
  h.AckOldest(1, 1);  // a new loss before packet 10 was acknowledged keeps the pending end
  EXPECT_TRUE(h.sender_->InRecovery());
  EXPECT_EQ(h.sender_->CurrentRoundTripEnd(), 10u);
}

TEST(BbrSenderTest, MinRttExpiryEntersProbeRtt) {
  BbrHarness h;
  for (int i = 0; i < 10; ++i) h.Send();
  const TimePoint start = h.clock_.Now();
  while (h.clock_.Now() < start + 2600ms && h.sender_->Mode() != BbrMode::kProbeRtt) {
    h.clock_.Advance(40ms);
    h.AckOldest(10);
    for (int i = 0; i < 10; ++i) h.Send();
  }
  EXPECT_EQ(h.sender_->Mode(), BbrMode::kProbeRtt);
  EXPECT_GT(h.clock_.Now() - start, 2500ms + 40ms);  // measured at start + 40 ms, stale 2.5 s later
  // The probe window: 0.75 of the BDP (probe-RTT sized by the BDP), at least the minimum.
  EXPECT_EQ(h.sender_->GetCongestionWindow(), h.sender_->ProbeRttCongestionWindow());
  EXPECT_EQ(h.sender_->ProbeRttCongestionWindow(), h.sender_->GetTargetCongestionWindow(0.75));
}

// A path that sends less than it could because the session has nothing more for it: told so
// before each send, its 10 Mbit/s estimate survives three seconds at 2 Mbit/s; not told, the
// estimate falls to the rate it was given once the filter's ten rounds have passed.
TEST(BbrSenderTest, ApplicationLimitedPathKeepsItsBandwidthEstimate) {
  struct Case {
    const char* name;
    bool report;
    uint64_t min_bps, max_bps;
  } cases[] = {
      {"reported", true, 9'000'000, 11'000'000},
      {"not reported", false, 0, 3'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BbrHarness h;
    h.Run(2s, 1, 40ms);  // 10 Mbit/s
    ASSERT_EQ(h.sender_->Mode(), BbrMode::kProbeBw);
    ASSERT_GE(h.sender_->BandwidthEstimate().BitsPerSecond(), 9'000'000u);
    h.Run(3s, 5, 40ms, c.report);  // 2 Mbit/s
    EXPECT_GE(h.sender_->BandwidthEstimate().BitsPerSecond(), c.min_bps);
    EXPECT_LE(h.sender_->BandwidthEstimate().BitsPerSecond(), c.max_bps);
  }
}

// Only a full window makes a path's samples true ones. A flight that fills the pipe as the
// estimate has it (in STARTUP 1.5 BDPs) is still application-limited: a path given only a
// sibling's leftovers has an estimate of that trickle, and its flight always fills that pipe.
TEST(BbrSenderTest, ApplicationLimitedBelowAFullWindow) {
  // STARTUP with a first rate sample: 1000 bytes per 10 ms, so 1.5 BDPs are below the minimum
  // window and the pipe is full at 5840 bytes.
  auto startup = [](BbrHarness& h) {
    for (int i = 0; i < 2; ++i) {
      h.Send();
      h.clock_.Advance(10ms);
      h.AckOldest(1);
    }
  };
  BbrHarness probe;
  startup(probe);
  ASSERT_EQ(probe.sender_->Mode(), BbrMode::kStartup);
  ASSERT_EQ(probe.sender_->GetTargetCongestionWindow(1.5), 5840u);
  struct Case {
    const char* name;
    ByteCount in_flight;
    bool app_limited;
  } cases[] = {
      {"full window", probe.sender_->GetCongestionWindow(), false},
      {"pipe full by the estimate", 5840, true},
      {"below the pipe", 5839, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BbrHarness h;
    startup(h);
    ASSERT_FALSE(h.sender_->Sampler()->IsAppLimited());
    h.sender_->OnApplicationLimited(c.in_flight);
    EXPECT_EQ(h.sender_->Sampler()->IsAppLimited(), c.app_limited);
  }
}

// A standing queue when the minimum RTT expires: the expired minimum stays through PROBE_RTT
// (so the probe window is sized by it and drains the queue), and the least sample after the
// drain replaces it, also when the path's delay really grew. A drained sample that confirms the
// kept minimum ends the probe early; a grown delay holds it for the full 200 ms.
TEST(BbrSenderTest, ExpiredMinRttIsMeasuredAgainAfterTheDrain) {
  struct Case {
    const char* name;
    Duration drained_rtt;  // the round trip once PROBE_RTT emptied the queue
    Duration min_probe, max_probe;
  } cases[] = {{"same path delay", 40ms, 0ms, 150ms}, {"path delay grew", 55ms, 200ms, 400ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BbrHarness h;
    h.Run(200ms, 1, 40ms);
    ASSERT_EQ(h.sender_->MinRtt(), 40ms);
    // A queue of 60 ms builds up until the minimum expires.
    const TimePoint start = h.clock_.Now();
    while (h.sender_->Mode() != BbrMode::kProbeRtt && h.clock_.Now() < start + 3s) h.Run(1ms, 1, 100ms);
    ASSERT_EQ(h.sender_->Mode(), BbrMode::kProbeRtt);
    EXPECT_EQ(h.sender_->MinRtt(), 40ms);
    EXPECT_EQ(h.rtt_.CongestionMinRTT(), 40ms);
    EXPECT_EQ(h.sender_->ProbeRttCongestionWindow(), h.sender_->GetTargetCongestionWindow(0.75));
    // The probe sends little; once the flight is down the queue is gone.
    const TimePoint probe_start = h.clock_.Now();
    while (h.sender_->Mode() == BbrMode::kProbeRtt && h.clock_.Now() < start + 5s) h.Run(1ms, 20, c.drained_rtt);
    ASSERT_NE(h.sender_->Mode(), BbrMode::kProbeRtt);
    EXPECT_GE(h.clock_.Now() - probe_start, c.min_probe);
    EXPECT_LE(h.clock_.Now() - probe_start, c.max_probe);
    EXPECT_EQ(h.sender_->MinRtt(), c.drained_rtt);
    EXPECT_EQ(h.rtt_.CongestionMinRTT(), c.drained_rtt);
  }
}

TEST(BbrSenderTest, OptionsAndMinimumWindow) {
  BbrHarness h(BbrConfig{.min_window = 2920, .window_gain = 2.0, .probe_rtt_based_on_bdp = false});
  MapConnectionOptions options;
  options.client_options = {{"minCwnd1MSS", true}, {"derivedHighGain", true}, {"numStartup1Rtts", false},
                            {"ackAggregation40Rtts", true}};
  options.server_options = {{"numStartup2Rtts", true}};
  h.sender_->SetFromConfig(options, protocol::PerspectiveClient);
  EXPECT_EQ(h.sender_->MinCongestionWindow(), 1460u);
  EXPECT_EQ(h.sender_->ProbeRttCongestionWindow(), 1460u);
  EXPECT_DOUBLE_EQ(h.sender_->HighGain(), 2.773);
  EXPECT_DOUBLE_EQ(h.sender_->PacingGain(), 2.885);  // unchanged until the next mode change
  EXPECT_EQ(h.sender_->NumStartupRtts(), 3);
  EXPECT_EQ(h.sender_->MaxAckHeightFilter().WindowLength(), 40);
}

TEST(BbrSenderTest, RetransmissionTimeoutAndMigrationReset) {
  BbrHarness h;
  h.sender_->OnRetransmissionTimeout(h.clock_.Now(), false);
  EXPECT_EQ(h.sender_->CongestionWindowBytes(), 186'880u);
  h.sender_->OnRetransmissionTimeout(h.clock_.Now(), true);
  EXPECT_EQ(h.sender_->CongestionWindowBytes(), 5840u);
  EXPECT_EQ(h.sender_->Mode(), BbrMode::kStartup);
  EXPECT_EQ(h.sender_->EnterModeStats()[0], 1u);
  h.sender_->Reset(h.clock_.Now());
  EXPECT_EQ(h.sender_->EnterModeStats()[0], 1u);  // not counted
  EXPECT_TRUE(h.sender_->BandwidthEstimate().IsZero());
  EXPECT_EQ(h.sender_->GetMinRtt(), 100ms);
  EXPECT_NE(h.sender_->GetCongestionInfo(h.clock_.Now(), h.in_flight_).find("bbr:(bw:0Mbps,minRtt:100ms(sampleMinRtt:0s)"), std::string::npos);
}

TEST(BbrSenderTest, CongestionInfoOfANewSender) {
  BbrHarness h;
  // Window 186880 x 1280 / 1024; target 186880 x 2.885 (no BDP yet); pacer at rate 0 keeps its
  // burst of 10 datagrams; the sampler starts application-limited; recovery window = maximum.
  EXPECT_EQ(h.sender_->GetCongestionInfo(h.clock_.Now(), h.in_flight_),
            "bbr:(bw:0Mbps,minRtt:100ms(sampleMinRtt:0s),cwndGain:2.885,inflight:0,cwnd:233600,"
            "targetCwnd:539148,pacingGain:2.885,pacingRate:0Mbps 0Mbps,budget:12520,budgetAtLastSent:12520,"
            "outerGain:1280,mode:0,atFullBw:false,recovery(0,29200000),appLimited:true,"
            "lastSampleIsAppLimited:false,lastSendPacket:0,roundTrip(0 0),estimates(0;0 0 0),"
            "ackAgg(height:0,excess:0,expected:0,epoch:0),minRttExpired:0 (0 0 0 0)");
}

}  // namespace
}  // namespace rodudo::congestion
