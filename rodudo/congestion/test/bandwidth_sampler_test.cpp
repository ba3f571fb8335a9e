#include "rodudo/congestion/bandwidth_sampler.h"

#include <gtest/gtest.h>

#include <map>

#include "rodudo/congestion/windowed_filter.h"

namespace rodudo::congestion {
namespace {

using namespace std::chrono_literals;

const TimePoint kT0 = TimePoint(3s);

TEST(BandwidthSamplerTest, UntrackedAckIsEmpty) {
  BandwidthSampler s;
  s.OnPacketSent(kT0, 1, 1000, 1000, false);  // no retransmittable data: not tracked
  const BandwidthSample sample = s.OnPacketAcked(kT0 + 10ms, 1);
  EXPECT_TRUE(sample.bandwidth.IsZero());
  EXPECT_EQ(sample.rtt, common::kInfiniteDuration);
  EXPECT_FALSE(sample.state_at_send.is_valid);
  EXPECT_EQ(s.TotalBytesAcked(), 0u);
  EXPECT_EQ(s.TotalBytesSent(), 0u);
  EXPECT_FALSE(s.OnPacketLost(7).is_valid);
  EXPECT_EQ(s.TotalBytesLost(), 0u);
}

TEST(BandwidthSamplerTest, PacketsBeforeFirstAckGiveZeroBandwidthWithValidState) {
  BandwidthSampler s;
  s.OnPacketSent(kT0, 1, 1000, 1000, true);
  s.OnPacketSent(kT0 + 1ms, 2, 1000, 2000, true);
  const BandwidthSample first = s.OnPacketAcked(kT0 + 50ms, 1);
  EXPECT_TRUE(first.bandwidth.IsZero());
  EXPECT_TRUE(first.state_at_send.is_valid);
  EXPECT_TRUE(first.state_at_send.is_app_limited);  // a new sampler starts application-limited
  EXPECT_FALSE(s.IsAppLimited());                   // acknowledging packet 1 > 0 ends the phase
  // Packet 3 is sent after the first acknowledgement: its sample has a rate.
  s.OnPacketSent(kT0 + 50ms, 3, 1000, 2000, true);
  EXPECT_TRUE(s.OnPacketAcked(kT0 + 51ms, 2).bandwidth.IsZero());
  const BandwidthSample third = s.OnPacketAcked(kT0 + 100ms, 3);
  // Send rate: (3000-1000) bytes over 50 ms; ack rate: (3000-1000) bytes over 50 ms.
  EXPECT_EQ(third.bandwidth.BitsPerSecond(), 320'000u);
  EXPECT_EQ(third.rtt, 50ms);
  EXPECT_FALSE(third.state_at_send.is_app_limited);
}

TEST(BandwidthSamplerTest, IdleStartUsesAckRate) {
  BandwidthSampler s;
  s.OnPacketSent(kT0, 1, 1200, 0, true);  // reported with nothing in flight
  const BandwidthSample sample = s.OnPacketAcked(kT0 + 40ms, 1);
  EXPECT_EQ(sample.bandwidth, BandwidthFromDelta(1200, 40ms));
  EXPECT_EQ(sample.rtt, 40ms);
}

TEST(BandwidthSamplerTest, DuplicateSendKeepsFirstRecordButCountsBytes) {
  BandwidthSampler s;
  s.OnPacketSent(kT0, 5, 1000, 1000, true);
  s.OnPacketSent(kT0 + 1ms, 5, 700, 1700, true);
  EXPECT_EQ(s.TotalBytesSent(), 1700u);
  EXPECT_EQ(s.TrackedPackets(), 1u);
  const SendTimeState lost = s.OnPacketLost(5);
  EXPECT_TRUE(lost.is_valid);
  EXPECT_EQ(lost.total_bytes_sent, 1000u);
  EXPECT_EQ(s.TotalBytesLost(), 1000u);
}

TEST(BandwidthSamplerTest, AppLimitedPhaseEndsAfterLaterPacketIsAcked) {
  BandwidthSampler s;
  s.OnPacketSent(kT0 - 10ms, 1, 1000, 0, true);
  s.OnPacketAcked(kT0 - 5ms, 1);  // ends the phase a new sampler starts in
  ASSERT_FALSE(s.IsAppLimited());
  PacketNumber pn = 2;
  for (; pn <= 40; ++pn) s.OnPacketSent(kT0, pn, 1000, pn * 1000, true);
  s.OnAppLimited();
  EXPECT_EQ(s.EndOfAppLimitedPhase(), 40u);
  for (; pn <= 45; ++pn) s.OnPacketSent(kT0 + 1ms, pn, 1000, pn * 1000, true);
  EXPECT_FALSE(s.OnPacketAcked(kT0 + 10ms, 40).state_at_send.is_app_limited);
  EXPECT_TRUE(s.IsAppLimited());
  EXPECT_TRUE(s.OnPacketAcked(kT0 + 11ms, 41).state_at_send.is_app_limited);
  EXPECT_FALSE(s.IsAppLimited());
  s.OnPacketSent(kT0 + 12ms, 46, 1000, 1000, true);
  EXPECT_FALSE(s.OnPacketAcked(kT0 + 20ms, 46).state_at_send.is_app_limited);
}

TEST(BandwidthSamplerTest, RemoveObsoletePackets) {
  BandwidthSampler s;
  for (PacketNumber pn = 1; pn <= 10; ++pn) s.OnPacketSent(kT0, pn, 100, pn * 100, true);
  s.RemoveObsoletePackets(6);
  EXPECT_EQ(s.TrackedPackets(), 5u);
  EXPECT_FALSE(s.OnPacketAcked(kT0 + 1ms, 5).state_at_send.is_valid);
}

TEST(WindowedFilterTest, KeepsBestThreeOverWindow) {
  WindowedFilter f(10, MaxFilter);
  f.Update(100, 3);
  f.Update(50, 6);
  f.Update(40, 12);
  f.Update(30, 14);
  const auto& e = f.Estimates();
  EXPECT_EQ(e[0].sample, 50);
  EXPECT_EQ(e[0].time, 6);
  EXPECT_EQ(e[1].sample, 40);
  EXPECT_EQ(e[1].time, 12);
  EXPECT_EQ(e[2].sample, 30);
  EXPECT_EQ(e[2].time, 14);
}

TEST(WindowedFilterTest, RoundZeroHoldsLatestSample) {
  WindowedFilter f(10, MaxFilter);
  f.Update(100, 0);
  f.Update(20, 0);
  EXPECT_EQ(f.GetBest(), 20);
  f.Update(30, 1);  // best recorded at time 0: reset again
  EXPECT_EQ(f.GetBest(), 30);
  f.Update(10, 2);  // not better than any estimate, too young for the quarter-window rule
  EXPECT_EQ(f.GetThirdBest(), 30);
  f.Update(10, 4);  // second equals best and is more than a quarter window old
  EXPECT_EQ(f.GetBest(), 30);
  EXPECT_EQ(f.GetSecondBest(), 10);
  EXPECT_EQ(f.GetThirdBest(), 10);
  // A tie with the best counts as better and refreshes every estimate.
  f.Update(30, 5);
  EXPECT_EQ(f.Estimates()[2].time, 5);
}

}  // namespace
}  // namespace rodudo::congestion

namespace rodudo::congestion {
namespace {

// The record ring against a plain map of the same operations: numbers sent out of order, records
// leaving from the middle and the front, a number coming back after it left, growth past the
// first ring size and a cut below a number.
TEST(SentPacketRecordsTest, BehavesAsAMapByPacketNumber) {
  SentPacketRecords ring;
  std::map<PacketNumber, ByteCount> model;
  const auto insert = [&](PacketNumber n) {
    ConnectionStateOnSentPacket r;
    r.packet_number = n;
    r.size = n * 10;
    const bool fresh = !model.contains(n);
    EXPECT_EQ(ring.Insert(r), fresh) << n;
    model.emplace(n, n * 10);
  };
  const auto erase = [&](PacketNumber n) {
    ConnectionStateOnSentPacket* r = ring.Find(n);
    ASSERT_EQ(r != nullptr, model.contains(n)) << n;
    if (r) ring.Erase(r);
    model.erase(n);
  };
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(ring.Size(), model.size());
    for (PacketNumber n = 0; n < 400; ++n) {
      const ConnectionStateOnSentPacket* r = ring.Find(n);
      ASSERT_EQ(r != nullptr, model.contains(n)) << n;
      if (r) {
        EXPECT_EQ(r->size, model.at(n)) << n;
      }
    }
  };
  for (PacketNumber n = 10; n < 300; n += 2) insert(n);  // past the first ring of 64
  insert(11);  // below the newest
  insert(299);
  insert(5);  // below the oldest
  insert(20);  // already there
  check("inserted");
  for (PacketNumber n : {100, 102, 5, 10, 11, 12}) erase(n);  // middle and front
  erase(13);  // never there
  check("erased");
  insert(100);  // back after it left
  check("re-inserted");
  ring.EraseBelow(150);
  std::erase_if(model, [](const auto& kv) { return kv.first < 150; });
  check("cut below 150");
  for (PacketNumber n = 300; n < 400; ++n) insert(n);
  for (PacketNumber n = 150; n < 400; ++n) erase(n);
  check("emptied");
}

}  // namespace
}  // namespace rodudo::congestion
