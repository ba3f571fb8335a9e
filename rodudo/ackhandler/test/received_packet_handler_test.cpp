/*
 * Checks when the receive side makes an acknowledgement due, what that frame contains, and how
 * received numbers are merged into ranges. The fixture feeds packets to a handler at the time of a
 * manual clock, then reads the alarm and asks for the ACK. Taking an ACK changes state: it
 * restarts the packet count and sets the largest reported number that the gap rules compare with,
 * so several tests take one before the packet they are about. The last tests drive
 * ReceivedPacketHistory directly, without a clock or handler.
 */
#include "rodudo/ackhandler/received_packet_handler.h"

#include <gtest/gtest.h>

#include "rodudo/internal/wire/path_frames.h"

namespace rodudo::ackhandler {
namespace {

using namespace std::chrono_literals;
using wire::AckRange;

class ReceivedPacketHandlerTest : public ::testing::Test {
 protected:
  common::ManualClock clock_;
  congestion::RTTStats rtt_;
  // Built from rtt_, so it must stay declared below it: members are initialized in declaration
  // order. Samples added to rtt_ later still affect the handler's alarms.
  std::unique_ptr<ReceivedPacketHandler> h_ = NewReceivedPacketHandler(rtt_);

  // One sample in fresh statistics makes d the minimum RTT, from which the ACK delays are derived.
  void SetMinRtt(common::Duration d) { rtt_.UpdateRTT(d, 0ms, clock_.Now()); }
  void Receive(PacketNumber p, bool should_ack = true) {
    // A fatal failure here returns from this helper only and the calling test goes on, so the
    // message names the packet.
    ASSERT_TRUE(h_->ReceivedPacket(p, 100, should_ack, kKindStream, clock_.Now())) << p;
  }
  void ReceiveRange(PacketNumber from, PacketNumber to) {
    for (PacketNumber p = from; p <= to; ++p) Receive(p);
  }
  // Not a plain getter: a frame handed out clears what was due, so asking again at once gives
  // null.
  std::shared_ptr<wire::AckFrame> Ack() { return h_->GetAckFrame(clock_.Now()); }
};

TEST_F(ReceivedPacketHandlerTest, FirstPacketQueuesAck) {
  // The first packet makes an ACK due at once, without waiting for a second packet or an alarm.
  Receive(7);
  auto ack = Ack();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->LargestAcked, 7u);
  EXPECT_EQ(ack->LowestAcked, 7u);
  // One contiguous range is described by the lowest and largest numbers alone; the list is filled
  // only when there are gaps.
  EXPECT_TRUE(ack->AckRanges.empty());
  EXPECT_EQ(ack->PacketReceivedTime, clock_.Now());
  EXPECT_EQ(Ack(), nullptr);  // nothing due any more
}

TEST_F(ReceivedPacketHandlerTest, PacketNumberZeroIsRejected) {
  auto r = h_->ReceivedPacket(0, 100, true, kKindStream, clock_.Now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kErrInvalidPacketNumber);
  // A refused number must leave no trace in the counters and make no ACK due.
  EXPECT_EQ(h_->GetStatistics(), ReceiveStatistics{});
  EXPECT_EQ(Ack(), nullptr);
}

TEST_F(ReceivedPacketHandlerTest, EverySecondPacketUpTo100) {
  // Gets the first ACK out of the way, so that the count starts again at packet 11.
  ReceiveRange(1, 10);
  ASSERT_NE(Ack(), nullptr);
  const common::TimePoint t0 = clock_.Now();
  Receive(11);  // count 1; highest range {1, 11} starts below 10: no new-gap rule
  EXPECT_EQ(h_->GetAlarmTimeout(), t0 + 25ms);
  EXPECT_EQ(Ack(), nullptr);
  Receive(12);  // count 2
  // A zero alarm here means the ACK is already due, not that nothing is pending: the second packet
  // replaces the wait.
  EXPECT_TRUE(common::IsZero(h_->GetAlarmTimeout()));
  auto ack = Ack();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->LargestAcked, 12u);
  EXPECT_EQ(ack->LowestAcked, 1u);
}

TEST_F(ReceivedPacketHandlerTest, AlarmFiresAfterDelay) {
  ReceiveRange(1, 10);
  ASSERT_NE(Ack(), nullptr);
  Receive(11);
  // One millisecond short of the 25 ms delay; the next step lands exactly on the deadline, which
  // already counts as expired.
  clock_.Advance(24ms);
  EXPECT_EQ(Ack(), nullptr);
  clock_.Advance(1ms);
  auto ack = Ack();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->LargestAcked, 11u);
  EXPECT_TRUE(common::IsZero(h_->GetAlarmTimeout()));
}

TEST_F(ReceivedPacketHandlerTest, EveryTenthPacketAbove100) {
  SetMinRtt(40ms);
  ReceiveRange(1, 150);
  ASSERT_NE(Ack(), nullptr);
  const common::TimePoint t0 = clock_.Now();
  // Above 100 it takes ten packets instead of two: 151 to 159 are counts one to nine and only arm
  // the alarm, 160 is the tenth.
  for (PacketNumber p = 151; p <= 159; ++p) {
    Receive(p);
    // Quarter of 40 ms is 10 ms; the highest range {1, p} is no new gap.
    EXPECT_EQ(h_->GetAlarmTimeout(), t0 + 10ms) << p;
  }
  Receive(160);
  EXPECT_TRUE(common::IsZero(h_->GetAlarmTimeout()));
  EXPECT_NE(Ack(), nullptr);
}

TEST_F(ReceivedPacketHandlerTest, PacketsNotCallingForAckDoNotCount) {
  ReceiveRange(1, 10);
  ASSERT_NE(Ack(), nullptr);
  // Twenty packets, far more than the two needed, neither arm the alarm nor count; 31 is then the
  // first and 32 the second.
  for (PacketNumber p = 11; p <= 30; ++p) Receive(p, /*should_ack=*/false);
  EXPECT_TRUE(common::IsZero(h_->GetAlarmTimeout()));
  EXPECT_EQ(Ack(), nullptr);
  Receive(31);
  Receive(32);
  auto ack = Ack();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->LargestAcked, 32u);
  EXPECT_EQ(ack->LowestAcked, 1u);
}

TEST_F(ReceivedPacketHandlerTest, NewGapAboveLastAck) {
  struct Case {
    const char* name;
    common::Duration min_rtt;
    common::Duration want_alarm;
  } const cases[] = {
      // min(25 ms, 10 ms) then the eighth, 5 ms, is earlier
      {.name = "eighth earlier", .min_rtt = 40ms, .want_alarm = 5ms},
      // min(25 ms, 100 ms) = 25 ms; the eighth (50 ms) is later and does not move it
      {.name = "eighth later", .min_rtt = 400ms, .want_alarm = 25ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs fresh statistics, because a minimum of 40 ms would persist into the 400 ms
    // case.
    congestion::RTTStats rtt;
    rtt.UpdateRTT(c.min_rtt, 0ms, clock_.Now());
    auto h = NewReceivedPacketHandler(rtt);
    // Going past 100 matters: below it, the two packets that follow would complete the count of
    // two and clear the alarm under test.
    for (PacketNumber p = 1; p <= 150; ++p) ASSERT_TRUE(h->ReceivedPacket(p, 1, true, 0, clock_.Now()));
    ASSERT_NE(h->GetAckFrame(clock_.Now()), nullptr);
    const common::TimePoint t0 = clock_.Now();
    // Leaving out 151 starts a range above the last reported 150, which brings in an eighth of the
    // minimum RTT: 5 ms or 50 ms.
    ASSERT_TRUE(h->ReceivedPacket(152, 1, true, 0, clock_.Now()));
    EXPECT_EQ(h->GetAlarmTimeout(), t0 + c.want_alarm);
    // 151 was never reported missing (it lies above the last ACK's largest).
    ASSERT_TRUE(h->ReceivedPacket(151, 1, true, 0, clock_.Now()));
    EXPECT_EQ(h->GetAlarmTimeout(), t0 + c.want_alarm);
  }
}

TEST_F(ReceivedPacketHandlerTest, NewGapRuleAfterFirstAck) {
  SetMinRtt(40ms);
  Receive(1);
  ASSERT_NE(Ack(), nullptr);
  const common::TimePoint t0 = clock_.Now();
  Receive(2);  // {1, 2} starts at the last ACK's largest number 1
  // No number is missing, yet the rule applies because the range does not start below the last
  // largest; hence 40 / 8 = 5 ms instead of the quarter, 10 ms.
  EXPECT_EQ(h_->GetAlarmTimeout(), t0 + 5ms);
}

TEST_F(ReceivedPacketHandlerTest, MissingPacketQueuesAckAtOnce) {
  ReceiveRange(10, 15);
  ReceiveRange(20, 30);
  auto ack = Ack();
  ASSERT_NE(ack, nullptr);
  // Highest range first; once there is a gap, the list includes the topmost range too.
  const std::vector<AckRange> want = {{20, 30}, {10, 15}};
  EXPECT_EQ(ack->AckRanges, want);
  EXPECT_EQ(ack->LowestAcked, 10u);
  // 17 lies in the hole 16 to 19 that the ACK just taken reported, so its arrival makes an ACK due
  // instead of arming the alarm.
  Receive(17);
  EXPECT_TRUE(common::IsZero(h_->GetAlarmTimeout()));
  ack = Ack();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->AckRanges.size(), 3u);
}

TEST_F(ReceivedPacketHandlerTest, LowerLimit) {
  ReceiveRange(10, 20);
  h_->SetLowerLimit(15);
  EXPECT_EQ(h_->GetDebugStatistics().LowerLimit, 15u);
  auto ack = Ack();
  ASSERT_NE(ack, nullptr);
  // The limit is inclusive: 15 itself is forgotten, so 16 is the lowest left.
  EXPECT_EQ(ack->LowestAcked, 16u);
  EXPECT_EQ(ack->LargestAcked, 20u);
  Receive(14);
  // 14 is below the limit, so it is counted (11 + 1 = 12) but adds no range to the history.
  EXPECT_EQ(h_->GetStatistics().packets, 12u);
  EXPECT_EQ(h_->GetDebugStatistics().PacketHistory, 1);

  // Everything forgotten: an ACK may be due but none can be built; it stays due.
  h_->SetLowerLimit(100);
  Receive(5);
  EXPECT_EQ(Ack(), nullptr);
}

TEST_F(ReceivedPacketHandlerTest, DuplicatesCountTwice) {
  Receive(3);
  Receive(3);
  // The counters measure arrivals, not distinct numbers, while the history still holds one range.
  EXPECT_EQ(h_->GetStatistics().packets, 2u);
  EXPECT_EQ(h_->GetStatistics().stream_traffics, 200u);
  EXPECT_EQ(h_->GetDebugStatistics().PacketHistory, 1);

  // A duplicate also passes the ACK decision again: it completes the count of two.
  ASSERT_NE(Ack(), nullptr);
  Receive(4);
  EXPECT_FALSE(common::IsZero(h_->GetAlarmTimeout()));
  Receive(4);
  EXPECT_TRUE(common::IsZero(h_->GetAlarmTimeout()));
  auto ack = Ack();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->LargestAcked, 4u);
  EXPECT_EQ(ack->LowestAcked, 3u);
  EXPECT_TRUE(ack->AckRanges.empty());
}

TEST_F(ReceivedPacketHandlerTest, Statistics) {
  ASSERT_TRUE(h_->ReceivedPacket(1, 100, true, kKindStream, clock_.Now()));
  ASSERT_TRUE(h_->ReceivedPacket(2, 50, true, kKindDatagram, clock_.Now()));
  ASSERT_TRUE(h_->ReceivedPacket(3, 10, false, kKindOther, clock_.Now()));
  h_->ReceivedDatagramPacket(30, kKindDatagram);
  h_->ReceivedDatagramPacket(20, kKindOther);
  h_->ReceivedDatagramPacket(5, kKindStream);  // not counted as stream here
  // Both entry points add to the totals: 100 + 50 + 10 + 30 + 20 + 5 = 215 bytes in 6 packets, and
  // 50 + 30 = 80 datagram bytes.
  const ReceiveStatistics want{.packets = 6,
                               .traffics = 215,
                               .datagram_packets = 2,
                               .datagram_traffics = 80,
                               .stream_packets = 1,
                               .stream_traffics = 100};
  EXPECT_EQ(h_->GetStatistics(), want);
  EXPECT_EQ(h_->GetDebugStatistics().LargestObserved, 3u);
}

TEST_F(ReceivedPacketHandlerTest, ClosePathFrame) {
  EXPECT_EQ(h_->GetClosePathFrame(), nullptr);
  for (PacketNumber p : {1, 2, 3, 4, 5, 7, 8, 9}) Receive(p);
  auto f = h_->GetClosePathFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->LargestAcked, 9u);
  EXPECT_EQ(f->LowestAcked, 1u);
  const std::vector<AckRange> want = {{7, 9}, {1, 5}};
  EXPECT_EQ(f->AckRanges, want);
  EXPECT_EQ(f->PathID, 0);
  // Nothing changed: the ACK is still due.
  EXPECT_NE(Ack(), nullptr);

  // 6 fills the hole between 1 to 5 and 7 to 9, so one range remains and the list is empty again.
  Receive(6);
  f = h_->GetClosePathFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->AckRanges.empty());
  EXPECT_EQ(f->LowestAcked, 1u);
}

TEST(ReceivedPacketHistoryTest, AddingNumbers) {
  // The last case sits at the top of the number space, where testing adjacency by adding one to
  // the end would wrap to 0.
  struct Case {
    const char* name;
    std::vector<PacketNumber> packets;
    std::vector<AckRange> want;  // highest first
  } const cases[] = {
      {"fills the gap", {1, 2, 3, 4, 5, 7, 8, 9, 6}, {{1, 9}}},
      {"below everything", {10, 5}, {{10, 10}, {5, 5}}},
      {"extends downwards", {10, 9, 8}, {{8, 10}}},
      {"between ranges", {1, 10, 5}, {{10, 10}, {5, 5}, {1, 1}}},
      {"duplicate", {4, 4, 4}, {{4, 4}}},
      {"reordered", {5, 3, 1, 2, 4}, {{1, 5}}},
      {"largest number", {UINT64_MAX, UINT64_MAX - 1}, {{UINT64_MAX - 1, UINT64_MAX}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedPacketHistory h;
    for (PacketNumber p : c.packets) h.ReceivedPacket(p);
    EXPECT_EQ(h.GetAckRanges(), c.want);
    // The highest range must match the first list entry; front() requires that no case is empty.
    EXPECT_EQ(h.GetHighestAckRange(), c.want.front());
  }
}

TEST(ReceivedPacketHistoryTest, DeleteUpTo) {
  ReceivedPacketHistory h;
  for (PacketNumber p : {1, 2, 3, 5, 6, 7, 9}) h.ReceivedPacket(p);
  // The bound is inclusive and may cut a range: 1 to 3 goes entirely, 5 to 7 shrinks to 6 to 7.
  h.DeleteUpTo(5);
  const std::vector<AckRange> want = {{9, 9}, {6, 7}};
  EXPECT_EQ(h.GetAckRanges(), want);
  h.DeleteUpTo(9);
  EXPECT_TRUE(h.GetAckRanges().empty());
  // An empty history reports {0, 0}, which cannot be mistaken for a real range because the handler
  // refuses packet number 0.
  EXPECT_EQ(h.GetHighestAckRange(), (AckRange{0, 0}));
}

TEST(ReceivedPacketHistoryTest, RangeCountIsBounded) {
  ReceivedPacketHistory h;
  // Every second number: one range each.
  for (PacketNumber i = 0; i < kMaxReceivedRanges + 5; ++i) h.ReceivedPacket(2 * i + 1);
  EXPECT_EQ(h.Ranges().Len(), kMaxReceivedRanges);
  EXPECT_EQ(h.OutstandingCnt(), 5u);
  // The five lowest ranges (1, 3, 5, 7, 9) were dropped, so 11 leads. This list runs lowest first,
  // unlike GetAckRanges.
  EXPECT_EQ(h.Ranges().Front()->Value.Start, 2 * 5 + 1u);
}

}  // namespace
}  // namespace rodudo::ackhandler
