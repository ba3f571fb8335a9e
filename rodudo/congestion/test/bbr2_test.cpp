/*
 * Drives the BBR2 controller on hand-set time points and a manual clock, at three levels: the
 * network model with its filters, the whole sender, and the PROBE_BW phase machine on its own.
 * Most tests first teach the model a known BDP with one packet sent into an empty path and
 * acknowledged one RTT later, then feed events whose flight, loss or time sits at a threshold.
 * Sender tests build their events from the fixture's clock, while PROBE_BW tests hand the mode
 * ready-made events and bypass the sender. Random sources are seeded, so the randomized cycle
 * lengths repeat from run to run.
 */
#include <gtest/gtest.h>

#include <optional>

#include "rodudo/congestion/bbr2_sender.h"

namespace rodudo::congestion {
namespace {

using namespace std::chrono_literals;

// Far enough from the zero time point that tests can place samples before it, as early as kT0 -
// 11s.
const TimePoint kT0 = TimePoint(50s);

// Feeds one packet of `bytes` sent with nothing in flight and acknowledged `rtt` later: the model
// then holds bandwidth bytes/rtt and minimum RTT `rtt`, so its BDP is `bytes`.
void TeachBdp(Bbr2NetworkModel& model, ByteCount bytes, Duration rtt, TimePoint at, PacketNumber pn = 1) {
  // Reporting 0 bytes in flight makes the sampler treat the packet as sent from idle, so the very
  // first acknowledgement already yields a rate. A first packet sent with data in flight would
  // give zero bandwidth and leave the BDP at 0.
  model.OnPacketSent(at, pn, bytes, 0, true);
  const protocol::Packet p{.packet_number = pn, .length = bytes, .send_time = at};
  model.OnCongestionEvent(bytes, at + rtt, std::span(&p, 1), {});
}

TEST(Bbr2NetworkModelTest, BdpFromBandwidthAndMinRtt) {
  Bbr2NetworkModel model(nullptr);
  EXPECT_EQ(model.BDP(), 0u);
  EXPECT_EQ(model.TargetInflight(2.0), 0u);
  EXPECT_EQ(model.MinRtt(), common::kInfiniteDuration);
  TeachBdp(model, 50'000, 40ms, kT0);
  // 50,000 bytes x 8 / 0.040 s = 10 Mbit/s; multiplied back by the 40 ms minimum RTT this gives
  // the 50,000-byte BDP checked below.
  EXPECT_EQ(model.MaxBandwidth().BitsPerSecond(), 10'000'000u);
  EXPECT_EQ(model.MinRtt(), 40ms);
  EXPECT_EQ(model.BDP(), 50'000u);
  EXPECT_EQ(model.TargetInflight(2.0), 100'000u);
  EXPECT_EQ(model.RoundCount(), 1);
}

TEST(Bbr2NetworkModelTest, RoundEndsOnlyWhenNewestPacketIsAcked) {
  Bbr2NetworkModel model(nullptr);
  for (PacketNumber pn = 1; pn <= 3; ++pn) model.OnPacketSent(kT0, pn, 1000, pn * 1000, true);
  const protocol::Packet p1{.packet_number = 1, .length = 1000}, p3{.packet_number = 3, .length = 1000};
  // Packet 3 is the newest sent, so acknowledging packet 1 leaves the round open; acknowledging 3
  // closes it although packet 2 is still outstanding.
  model.OnCongestionEvent(3000, kT0 + 10ms, std::span(&p1, 1), {});
  EXPECT_FALSE(model.IsRoundStart());
  EXPECT_EQ(model.RoundCount(), 0);
  model.OnCongestionEvent(2000, kT0 + 11ms, std::span(&p3, 1), {});
  EXPECT_TRUE(model.IsRoundStart());
  EXPECT_EQ(model.RoundCount(), 1);
}

TEST(Bbr2NetworkModelTest, MinRttFilterAndExpiry) {
  MinRttFilter f(10s);
  f.Update(40ms, kT0);
  f.Update(40ms, kT0 + 5s);  // equal: keeps the old time stamp
  EXPECT_EQ(f.MinRttTime(), kT0);
  // The window is inclusive: a minimum exactly 10 s old is still valid, and one nanosecond more
  // expires it.
  EXPECT_FALSE(f.HasExpired(kT0 + 10s));
  EXPECT_TRUE(f.HasExpired(kT0 + 10s + 1ns));
  f.ForceUpdate(60ms, kT0 + 11s);
  EXPECT_EQ(f.Get(), 60ms);
  EXPECT_EQ(f.MinRttTime(), kT0 + 11s);

  Bbr2NetworkModel model(nullptr);
  TeachBdp(model, 10'000, 40ms, kT0);
  // A zero SampleMinRtt means the event carried no RTT sample. Even 20 s on, the old minimum then
  // stays, because there is nothing to replace it with.
  Bbr2CongestionEvent no_sample{.SampleMinRtt = 0ns};
  EXPECT_FALSE(model.MaybeExpireMinRtt(&no_sample, kT0 + 20s));
  Bbr2CongestionEvent sample{.SampleMinRtt = 55ms};
  // The minimum was stamped on acknowledgement at kT0 + 40ms, so at kT0 + 5s it is still within
  // the 10 s period; at kT0 + 20s it has lapsed and the larger 55 ms sample takes over.
  EXPECT_FALSE(model.MaybeExpireMinRtt(&sample, kT0 + 5s));
  EXPECT_TRUE(model.MaybeExpireMinRtt(&sample, kT0 + 20s));
  EXPECT_EQ(model.MinRtt(), 55ms);
}

TEST(Bbr2NetworkModelTest, ExpiredMinRttIsKeptUntilASmallerSampleOrARefresh) {
  MinRttFilter f(10s);
  f.Update(40ms, kT0);
  // Larger (queue-inflated) samples after expiry leave the old minimum and its time stamp alone,
  // however late they come.
  for (const Duration at : {Duration(10s + 1ns), Duration(11s), Duration(30s)}) {
    SCOPED_TRACE(at.count());
    f.Update(80ms, kT0 + at);
    EXPECT_EQ(f.Get(), 40ms);
    EXPECT_EQ(f.MinRttTime(), kT0);
    EXPECT_TRUE(f.HasExpired(kT0 + at));
  }
  f.Update(39ms, kT0 + 31s);  // a smaller sample renews it
  EXPECT_EQ(f.Get(), 39ms);
  EXPECT_EQ(f.MinRttTime(), kT0 + 31s);
  EXPECT_FALSE(f.HasExpired(kT0 + 31s));

  // Through the model: inflated samples past the period do not hide the expiry from
  // MaybeExpireMinRtt, which then takes the current sample.
  Bbr2NetworkModel model(nullptr);
  TeachBdp(model, 10'000, 40ms, kT0, 1);
  // The second acknowledgement arrives at kT0 + 11.08s, when the 40 ms minimum is 11.04 s old.
  // Packet number 2 keeps it distinct from the first packet in the same model.
  TeachBdp(model, 10'000, 80ms, kT0 + 11s, 2);
  EXPECT_EQ(model.MinRtt(), 40ms);
  EXPECT_TRUE(model.MinRttExpired(kT0 + 11s + 80ms));
  Bbr2CongestionEvent e{.SampleMinRtt = 80ms};
  EXPECT_TRUE(model.MaybeExpireMinRtt(&e, kT0 + 11s + 80ms));
  EXPECT_EQ(model.MinRtt(), 80ms);
  EXPECT_FALSE(model.MinRttExpired(kT0 + 11s + 80ms));
}

TEST(Bbr2NetworkModelTest, InflightBounds) {
  Bbr2NetworkModel model(nullptr);
  EXPECT_EQ(model.InflightHiWithHeadroom(), kUnsetByteCount);
  model.CapInflightHi(123);  // unset: takes any cap
  EXPECT_EQ(model.InflightHi(), 123u);
  model.CapInflightHi(500);
  EXPECT_EQ(model.InflightHi(), 123u);
  model.SetInflightHi(10'000);
  // The headroom leaves 15 % of the bound free: 10,000 x 0.85 = 8,500. An unset bound has no
  // headroom taken off and stays unset, as checked first.
  EXPECT_EQ(model.InflightHiWithHeadroom(), 8'500u);
  model.RestoreInflightHi();
  EXPECT_FALSE(model.IsInflightHiValid());
  // With nothing in flight no loss counts as too high. Otherwise the loss must exceed 2 % of the
  // flight: for 1,000 bytes the limit is 20, so 20 passes and 21 does not.
  EXPECT_FALSE(model.IsInflightTooHigh(0, 100));
  EXPECT_TRUE(model.IsInflightTooHigh(1000, 21));
  EXPECT_FALSE(model.IsInflightTooHigh(1000, 20));
  EXPECT_EQ((Limits{10, 20}.ApplyLimits(5)), 10u);
  EXPECT_EQ((Limits{10, 20}.ApplyLimits(25)), 20u);
}

// The filter spans the current round and the one before it. Round 3 therefore drops round 1's 100,
// and the answer becomes round 2's 50 rather than the new 40.
TEST(Bbr2NetworkModelTest, LaterRoundForgetsOlderMaximum) {
  Bbr2MaxBandwidthFilter f;
  f.Update(Bandwidth::FromBitsPerSecond(100), 1);
  f.Update(Bandwidth::FromBitsPerSecond(50), 2);
  EXPECT_EQ(f.Get().BitsPerSecond(), 100u);
  f.Update(Bandwidth::FromBitsPerSecond(40), 3);  // smaller, but shifts the round-1 maximum out
  EXPECT_EQ(f.Get().BitsPerSecond(), 50u);
}

// Holds what a sender works with. The sender reads rtt_ live, so a test can change the pacing rate
// by updating that record directly.
class Bbr2SenderTest : public ::testing::Test {
 protected:
  std::unique_ptr<Bbr2Sender> Make(ByteCount min_window = 5840) {
    return NewBBR2Sender(rtt_, Bbr2Config{.min_window = min_window}, random_);
  }
  // One packet of `bytes` with nothing in flight, acknowledged `rtt` later.
  void Teach(Bbr2Sender& s, ByteCount bytes, Duration rtt) {
    const PacketNumber pn = ++pn_;
    s.OnPacketSent(clock_.Now(), 0, pn, bytes, true);
    const protocol::Packet p{.packet_number = pn, .length = bytes, .send_time = clock_.Now()};
    // The clock moves to the acknowledgement time before the RTT update and the event, so both
    // carry the same now and the rate is bytes / rtt.
    clock_.Advance(rtt);
    rtt_.UpdateRTT(rtt, 0ns, clock_.Now());
    s.OnCongestionEvent(Ev(bytes, std::span(&p, 1), {}));
  }
  // An event at the clock's time; the flight after it is in_flight_.
  CongestionEvent Ev(ByteCount prior, std::span<const protocol::Packet> acked,
                     std::span<const protocol::Packet> lost) const {
    // in_flight_ stays 0 in these tests, so the flight that the sender's decisions are tested
    // against comes in through `prior`.
    return {.now = clock_.Now(), .prior_in_flight = prior, .bytes_in_flight = in_flight_, .acked = acked, .lost = lost};
  }
  common::ManualClock clock_{kT0};
  common::SeededRandom random_{7};
  RTTStats rtt_;
  ByteCount in_flight_ = 0;
  PacketNumber pn_ = 0;
};

TEST_F(Bbr2SenderTest, StartsWithInitialWindowAndRate) {
  auto s = Make();
  EXPECT_EQ(s->GetCongestionWindow(), 186'880u);
  EXPECT_EQ(s->OuterGain(), 1024u);
  EXPECT_EQ(s->GetPacingRate().BitsPerSecond(), 43'131'904u);  // 186880*8 per 100 ms, x 2.885
  s->OnCongestionEvent(Ev(0, {}, {}));
  EXPECT_EQ(s->GetCongestionWindow(), 186'880u);  // nothing acknowledged or lost: never lower
  rtt_.UpdateRTT(50ms, 0ns, clock_.Now());
  // Without a bandwidth sample the rate is the initial window per RTT times the pacing gain, so
  // halving the RTT from the assumed 100 ms to 50 ms doubles it.
  EXPECT_EQ(s->GetPacingRate().BitsPerSecond(), 86'263'808u);  // per 50 ms smoothed RTT
}

TEST_F(Bbr2SenderTest, StartupWindowIsTwiceTheBdpAtLeastTheMinimum) {
  // The expected window is max(2 x BDP, min_window). A BDP of 1,000 gives 2,000, below both
  // minimums, so the configured minimum wins; a BDP of 50,000 gives 100,000, which also shows that
  // the window can fall below its initial 186,880.
  struct Case {
    const char* name;
    ByteCount min_window;
    ByteCount bdp;
    Duration rtt;
    ByteCount want;
  } const cases[] = {
      {"BDP 50000", 5840, 50'000, 40ms, 100'000},
      {"BDP 1000, bbr2", 5840, 1'000, 8ms, 5840},
      {"BDP 1000, bbr2-normal", 2920, 1'000, 8ms, 2920},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make(c.min_window);
    Teach(*s, c.bdp, c.rtt);
    ASSERT_EQ(s->Model().BDP(), c.bdp);
    EXPECT_EQ(s->GetCongestionWindow(), c.want);
    s->SwitchModeForTest(Bbr2Mode::kDrain, clock_.Now());
    s->OnCongestionEvent(Ev(1'000'000, {}, {}));  // flight above the BDP: stays in DRAIN
    EXPECT_EQ(s->Mode(), Bbr2Mode::kDrain);
    EXPECT_EQ(s->GetCongestionWindow(), c.want);
  }
}

TEST_F(Bbr2SenderTest, ProbeRttWindowIsHalfTheBdpCappedAt5400) {
  struct Case {
    ByteCount bdp;
    // Half of 50,000 is 25,000 and gets capped at 5,400; half of 6,000 is 3,000 and stands,
    // although it is below the sender's 5,840-byte minimum window.
    ByteCount want;
  } const cases[] = {{50'000, 5400}, {6'000, 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bdp);
    auto s = Make();
    Teach(*s, c.bdp, 40ms);
    s->SwitchModeForTest(Bbr2Mode::kProbeRtt, clock_.Now());
    s->OnCongestionEvent(Ev(100'000, {}, {}));
    EXPECT_EQ(s->Mode(), Bbr2Mode::kProbeRtt);
    EXPECT_EQ(s->GetCongestionWindow(), c.want);
    EXPECT_EQ(s->CongestionWindowBytes(), c.want);
    // 200 ms later with the flight at the target it returns to PROBE_BW.
    clock_.Advance(200ms);
    s->OnCongestionEvent(Ev(c.want, {}, {}));
    EXPECT_EQ(s->Mode(), Bbr2Mode::kProbeBw);
  }
}

TEST_F(Bbr2SenderTest, RetransmissionTimeoutResetsToStartup) {
  auto s = Make();
  Teach(*s, 50'000, 40ms);
  s->SwitchModeForTest(Bbr2Mode::kProbeBw, clock_.Now());
  // A timeout that retransmitted nothing leaves mode and model alone. One that did retransmit
  // discards the model and restarts at the minimum window, not at the initial 186,880 bytes.
  s->OnRetransmissionTimeout(clock_.Now(), false);
  EXPECT_EQ(s->Mode(), Bbr2Mode::kProbeBw);
  s->OnRetransmissionTimeout(clock_.Now(), true);
  EXPECT_EQ(s->Mode(), Bbr2Mode::kStartup);
  EXPECT_EQ(s->GetCongestionWindow(), 5840u);
  EXPECT_EQ(s->Model().BDP(), 0u);
}

TEST_F(Bbr2SenderTest, StartupExitsAfterEightLossyEvents) {
  auto s = Make();
  ByteCount bytes = 10'000;
  for (int i = 0; i < 8; ++i) {
    // Checked before each event, so it also proves that seven lossy events are not enough. The 100
    // lost bytes are under 1 % of the flight, and the growing bandwidth rules out an exit for a
    // flat rate.
    ASSERT_EQ(s->Mode(), Bbr2Mode::kStartup) << i;
    // Bandwidth still doubling every event, but each event also loses a packet.
    const PacketNumber acked_pn = ++pn_, lost_pn = ++pn_;
    s->OnPacketSent(clock_.Now(), 0, acked_pn, bytes, true);
    s->OnPacketSent(clock_.Now(), bytes, lost_pn, 100, true);
    const protocol::Packet a{.packet_number = acked_pn, .length = bytes}, l{.packet_number = lost_pn, .length = 100};
    clock_.Advance(10ms);
    s->OnCongestionEvent(Ev(bytes + 100, std::span(&a, 1), std::span(&l, 1)));
    bytes *= 2;
  }
  EXPECT_NE(s->Mode(), Bbr2Mode::kStartup);
  EXPECT_TRUE(s->Startup().FullBwReached());
}

TEST_F(Bbr2SenderTest, Options) {
  auto s = Make();
  MapConnectionOptions only_bbr2;
  only_bbr2.client_options = {{"BBR2", true}};
  s->SetFromConfig(only_bbr2, protocol::PerspectiveClient);
  const Bbr2Params defaults;
  // The option that names the controller tunes nothing by itself, so the parameters still equal
  // the defaults.
  EXPECT_EQ(s->Params().FullBwThreshold, defaults.FullBwThreshold);
  EXPECT_EQ(s->Params().ProbeRttPeriod, defaults.ProbeRttPeriod);

  MapConnectionOptions opts;
  // An option present with the value false counts as not requested, and a client-perspective
  // sender ignores the server's map; the loss threshold and the UP gain below therefore keep 0.02
  // and 1.25.
  opts.client_options = {{"B2PR", true}, {"B2S1", true}, {"B2LO", false}};
  opts.server_options = {{"B2PB", true}};
  s->SetFromConfig(opts, protocol::PerspectiveClient);
  EXPECT_EQ(s->Params().ProbeRttPeriod, 8s);
  EXPECT_EQ(s->Params().ProbeRttDuration, 150ms);
  EXPECT_EQ(s->Params().StartupFullBwRounds, 2);
  EXPECT_EQ(s->Params().LossThreshold, 0.02);
  EXPECT_EQ(s->Params().ProbeBwUpPacingGain, 1.25);
  // The expiry test uses 8 s at once; the RTT filter keeps its 10 s until the next reset.
  EXPECT_EQ(s->Model().GetMinRttFilter().FilterWindow(), 10s);
  Teach(*s, 10'000, 40ms);
  Bbr2CongestionEvent e{.SampleMinRtt = 45ms};
  EXPECT_TRUE(s->MutableModel().MaybeExpireMinRtt(&e, clock_.Now() + 8s + 1ns));
  // The reset rebuilds the model, and the new RTT filter then picks up the 8 s period.
  s->OnRetransmissionTimeout(clock_.Now(), true);
  EXPECT_EQ(s->Model().GetMinRttFilter().FilterWindow(), 8s);
}

// A path whose RTT stays queue-inflated (80 ms against a 40 ms minimum): once the minimum is older
// than the 10 s period, the next end of a DOWN phase takes the sender to PROBE_RTT.
TEST_F(Bbr2SenderTest, EntersProbeRttWhenInflatedRttOutlivesTheMinimum) {
  auto s = Make();
  Teach(*s, 50'000, 40ms);  // 10 Mbit/s, minimum RTT 40 ms: BDP 50,000 bytes
  const TimePoint min_rtt_time = clock_.Now();
  s->SwitchModeForTest(Bbr2Mode::kProbeBw, clock_.Now());
  std::optional<TimePoint> entered;
  bool kept_min_rtt = true;
  while (!entered && clock_.Now() < min_rtt_time + 30s) {
    // One round per event: 100,000 bytes (twice the BDP) in flight, acknowledged 80 ms later.
    Teach(*s, 100'000, 80ms);
    if (s->Mode() == Bbr2Mode::kProbeRtt) {
      entered = clock_.Now();
    } else if (s->Model().MinRtt() != 40ms) {
      kept_min_rtt = false;  // an inflated sample replaced the minimum
    }
  }
  EXPECT_TRUE(kept_min_rtt);
  ASSERT_TRUE(entered.has_value()) << s->GetCongestionInfo(clock_.Now(), in_flight_);
  EXPECT_GE(*entered, min_rtt_time + 10s);
  EXPECT_LT(*entered, min_rtt_time + 10s + 4s);  // within one PROBE_BW cycle of the expiry
  EXPECT_EQ(s->Model().MinRtt(), 80ms);         // refreshed from the current sample on entry
  EXPECT_NE(s->GetCongestionInfo(clock_.Now(), in_flight_).find("lastProbeRttAt:0.0ms"), std::string::npos) << s->GetCongestionInfo(clock_.Now(), in_flight_);
}

TEST_F(Bbr2SenderTest, CongestionInfo) {
  auto s = Make();
  // A sender without samples prints its infinite minimum RTT as the largest signed 64-bit
  // nanosecond count, the unset upper bound as inf and the missing PROBE_RTT time as a dash.
  EXPECT_EQ(s->GetCongestionInfo(clock_.Now(), in_flight_),
            "bbr2:(mode:0,bw:0,minRtt:2562047h47m16.854775807s,cwnd:186880,pacingGain:2.885,cwndGain:2.000,"
            "inflight:0,inflightHi:inf,inflightLo:0,roundsInPhase:0,roundsSinceProbe:0,probeWaitTime:0s,"
            "lastProbeRttAt:-,cwndMin:0,cwndMax:0)");
}

// ---- PROBE_BW cycle ----

class Bbr2ProbeBwTest : public ::testing::Test {
 protected:
  // Builds an event `at` after kT0 with the same flight before and after it. PriorCwnd lies above
  // the flights used here, so the window does not limit them.
  Bbr2CongestionEvent Event(Duration at, ByteCount in_flight, ByteCount lost = 0, bool round_end = false) {
    return Bbr2CongestionEvent{.EventTime = kT0 + at,
                               .PriorCwnd = 1'000'000,
                               .PriorBytesInFlight = in_flight,
                               .AckedBytes = 1000,
                               .LostBytes = lost,
                               .EndOfRoundTrip = round_end,
                               .InFlight = in_flight};
  }
  // Passes no packets, so the model keeps what TeachBdp gave it and the event alone moves the
  // phase. Returns the mode the sender should run next.
  Bbr2Mode Feed(const Bbr2CongestionEvent& e) { return mode_.OnCongestionEvent(e.InFlight, e.EventTime, {}, {}, &e); }

  std::shared_ptr<Bbr2Params> params_ = DefaultBbr2Params();
  Bbr2NetworkModel model_{params_};
  common::SeededRandom random_{11};
  // Must stay last: its constructor takes the three members above, and members are initialized in
  // declaration order.
  Bbr2ProbeBwMode mode_{model_, params_, random_};
};

TEST_F(Bbr2ProbeBwTest, FirstEntryStartsACycleInDown) {
  // The wait time and the starting round count are drawn at random, so the ranges are checked over
  // repeated entries.
  for (int i = 0; i < 20; ++i) {
    mode_.TransitionToPhase(ProbeBwPhase::kDown);
    mode_.Enter(kT0, nullptr);
    EXPECT_EQ(mode_.CurrentPhase(), ProbeBwPhase::kDown);
    EXPECT_GE(mode_.GetCycle().RoundsSinceProbe, 0);
    EXPECT_LE(mode_.GetCycle().RoundsSinceProbe, 1);
    EXPECT_GE(mode_.GetCycle().ProbeWaitTime, 2s);
    EXPECT_LT(mode_.GetCycle().ProbeWaitTime, 3s);
  }
  EXPECT_DOUBLE_EQ(mode_.GetPacingGain(), 0.91);
  EXPECT_DOUBLE_EQ(mode_.GetCwndGain(), 2.0);
}

TEST_F(Bbr2ProbeBwTest, TinyBdpProbesAtOnce) {
  TeachBdp(model_, 1000, 8ms, kT0 - 1s);
  mode_.Enter(kT0, nullptr);
  EXPECT_TRUE(mode_.IsTimeToProbeBandwidth(nullptr));
  // The BDP is less than one 1,460-byte packet, so a probe is due 1 ms in, long before the 2 s
  // minimum wait. The flight is far above the BDP, so DOWN ends because of the probe and not
  // because the queue drained.
  Feed(Event(1ms, 500'000));
  EXPECT_EQ(mode_.CurrentPhase(), ProbeBwPhase::kRefill);
  EXPECT_TRUE(mode_.IsProbingForBandwidth());
}

TEST_F(Bbr2ProbeBwTest, RenoRoundsAreCappedAt63) {
  TeachBdp(model_, 146'000, 40ms, kT0 - 1s);  // 100 packets of 1460 bytes
  mode_.Enter(kT0, nullptr);
  mode_.TransitionToPhase(ProbeBwPhase::kCruise);
  mode_.Enter(kT0, nullptr);
  // The count starts at a random 0 or 1, so the loop continues from there. Its 1 ms steps stay far
  // below the 2 s wait, which leaves the round count as the trigger; without the cap, 100 packets
  // would ask for more than 63 rounds.
  int rounds = int(mode_.GetCycle().RoundsSinceProbe);
  Duration t = 1ms;
  while (mode_.CurrentPhase() == ProbeBwPhase::kCruise && rounds < 100) {
    Feed(Event(t, 100'000, 0, true));
    t += 1ms;
    ++rounds;
  }
  EXPECT_EQ(mode_.CurrentPhase(), ProbeBwPhase::kRefill);
  EXPECT_EQ(rounds, 63);
}

TEST_F(Bbr2ProbeBwTest, UpStopsAtQueueThreshold) {
  TeachBdp(model_, 100'000, 40ms, kT0 - 1s);
  mode_.TransitionToPhase(ProbeBwPhase::kUp);
  mode_.Enter(kT0, nullptr);
  // The flight is already above the 30,840-byte threshold here, yet UP goes on: the queue check
  // has no effect before a round has been counted.
  Feed(Event(0ms, 40'000, 0, true));  // a round end at the phase's start instant is not counted
  EXPECT_EQ(mode_.GetCycle().RoundsInPhase, 0u);
  EXPECT_EQ(mode_.CurrentPhase(), ProbeBwPhase::kUp);
  Feed(Event(10ms, 30'839, 0, true));
  EXPECT_EQ(mode_.GetCycle().RoundsInPhase, 1u);
  EXPECT_EQ(mode_.CurrentPhase(), ProbeBwPhase::kUp);
  Feed(Event(11ms, 30'840));  // 0.25 x 100000 + 5840
  EXPECT_EQ(mode_.CurrentPhase(), ProbeBwPhase::kDown);
  // Stopping on a full queue is a normal end of the probe; the flag is reserved for stops caused
  // by loss.
  EXPECT_FALSE(mode_.LastCycleProbedTooHigh());
}

TEST_F(Bbr2ProbeBwTest, TooMuchLossSetsBoundThenRiskyProbeStops) {
  TeachBdp(model_, 100'000, 40ms, kT0 - 1s);
  mode_.TransitionToPhase(ProbeBwPhase::kUp);
  mode_.Enter(kT0, nullptr);
  // 2 % of 150,000 is 3,000, so 3,001 lost bytes are the smallest loss that trips the check. The
  // other candidate for the bound is 0.7 x 200,000 = 140,000, so the flight itself becomes the
  // bound.
  EXPECT_EQ(Feed(Event(5ms, 150'000, 3'001)), Bbr2Mode::kProbeBw);  // just over 2 %
  EXPECT_EQ(model_.InflightHi(), 150'000u);                          // max(150000, 0.7 x 2 x BDP)
  EXPECT_EQ(mode_.CurrentPhase(), ProbeBwPhase::kDown);
  EXPECT_TRUE(mode_.LastCycleProbedTooHigh());

  mode_.TransitionToPhase(ProbeBwPhase::kUp);
  mode_.Enter(kT0 + 100ms, nullptr);
  Feed(Event(110ms, 150'000));  // reaches the bound that caused loss
  EXPECT_EQ(mode_.CurrentPhase(), ProbeBwPhase::kDown);
  EXPECT_TRUE(mode_.LastCycleStoppedRiskyProbe());
  EXPECT_FALSE(mode_.LastCycleProbedTooHigh());
  // The flight is still above the BDP, so DOWN has not drained. After a probe stopped as risky,
  // one round in DOWN is enough to go back to REFILL.
  Feed(Event(120ms, 150'000, 0, true));  // first round end of DOWN
  EXPECT_EQ(mode_.CurrentPhase(), ProbeBwPhase::kRefill);
}

TEST_F(Bbr2ProbeBwTest, NoFlightIsNeverTooHigh) {
  TeachBdp(model_, 100'000, 40ms, kT0 - 1s);
  mode_.TransitionToPhase(ProbeBwPhase::kUp);
  mode_.Enter(kT0, nullptr);
  // 2 % of an empty flight is 0, so without a special case the 5,000 lost bytes would count as too
  // high. Calling the bound check directly keeps the other UP rules out of the result.
  const Bbr2CongestionEvent e = Event(5ms, 0, 5000);
  EXPECT_NE(mode_.MaybeAdaptUpperBounds(&e), Bbr2ProbeBwMode::AdaptResult::kProbedTooHigh);
  EXPECT_EQ(mode_.CurrentPhase(), ProbeBwPhase::kUp);
}

TEST_F(Bbr2ProbeBwTest, DownEndsIntoProbeRttWhenMinRttLapsed) {
  TeachBdp(model_, 100'000, 40ms, kT0 - 11s);  // minimum RTT older than the 10 s period
  mode_.Enter(kT0, nullptr);
  Bbr2CongestionEvent e = Event(50ms, 10'000);  // below the BDP: DOWN -> CRUISE
  // The expiry needs a sample to take over; with the default 0 the old minimum would stay. At this
  // event the 40 ms minimum is 11.01 s old.
  e.SampleMinRtt = 42ms;
  EXPECT_EQ(Feed(e), Bbr2Mode::kProbeRtt);
  // The phase has already moved on to CRUISE when the mode asks for PROBE_RTT, and the lapsed
  // minimum is replaced by the sample even though 42 ms is larger.
  EXPECT_EQ(mode_.CurrentPhase(), ProbeBwPhase::kCruise);
  EXPECT_EQ(model_.MinRtt(), 42ms);
}

}  // namespace
}  // namespace rodudo::congestion
