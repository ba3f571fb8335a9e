#include "rodudo/ackhandler/sent_packet_handler.h"

#include <gtest/gtest.h>

#include <random>

#include "rodudo/ackhandler/test/fake_sender.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::ackhandler {
namespace {

using namespace std::chrono_literals;
using testing::FakeEventSender;
using testing::FakeSender;

class SentPacketHandlerTest : public ::testing::Test {
 protected:
  common::ManualClock clock_;
  congestion::RTTStats rtt_ = MakeRtt();
  std::shared_ptr<FakeSender> sender_ = std::make_shared<FakeSender>();
  bool disable_congestion_ = false;
  RTOCallback on_rto_;
  std::unique_ptr<SentPacketHandler> h_ = Make();
  PacketNumber carrier_ = 0;

  static congestion::RTTStats MakeRtt() {
    congestion::RTTStats r;
    r.SetTimeReorderingFraction(1.0 / 8);
    r.SetMaxDelayUntilFailed(10s);
    r.SetMinDelayUntilLost(5ms);
    return r;
  }
  std::unique_ptr<SentPacketHandler> Make() {
    return NewSentPacketHandlerWithController(
        rtt_, sender_, disable_congestion_,
        [this](common::TimePoint t, uint32_t n) { return on_rto_ ? on_rto_(t, n) : false; });
  }

  static Packet StreamPacket(PacketNumber n, ByteCount len = 1000, uint8_t flags = 3) {
    return Packet{.PacketNumber = n,
                  .Frames = {wire::StreamFrame{.StreamID = 5}},
                  .Length = len,
                  .EncryptionLevel = protocol::EncryptionForwardSecure,
                  .PacketFlags = flags};
  }
  static Packet DatagramPacket(PacketNumber n, uint8_t flags) {
    wire::DatagramFlowFrame d;
    d.AckPresent = flags != 0;
    return Packet{.PacketNumber = n,
                  .Frames = {d},
                  .Length = 500,
                  .EncryptionLevel = protocol::EncryptionForwardSecure,
                  .PacketFlags = flags};
  }
  void Send(PacketNumber n) {
    Packet p = StreamPacket(n);
    ASSERT_TRUE(h_->SentPacket(p, clock_.Now())) << n;
  }
  void SendRange(PacketNumber from, PacketNumber to) {
    for (PacketNumber n = from; n <= to; ++n) Send(n);
  }
  static wire::AckFrame AckOf(PacketNumber lowest, PacketNumber largest, std::vector<wire::AckRange> ranges = {}) {
    return wire::AckFrame{.LargestAcked = largest, .LowestAcked = lowest, .AckRanges = std::move(ranges)};
  }
  common::Result<void> Ack(const wire::AckFrame& f) { return h_->ReceivedAck(f, ++carrier_, clock_.Now()); }
  // A new handler over a controller that records the congestion events it is told.
  FakeEventSender* WithEventSender() {
    auto ev = std::make_shared<FakeEventSender>();
    sender_ = ev;
    h_ = Make();
    carrier_ = 0;
    return ev.get();
  }
};

TEST_F(SentPacketHandlerTest, SkippedPacketNumbers) {
  Send(1);
  EXPECT_TRUE(h_->SkippedPackets().empty());
  h_ = Make();
  Send(4);
  EXPECT_EQ(h_->SkippedPackets(), (std::vector<PacketNumber>{1, 2, 3}));
  Send(5);
  auto r = Ack(AckOf(1, 5, {{4, 5}, {2, 2}}));
  ASSERT_FALSE(r);
  const qerr::QuicError q = qerr::ToQuicError(r.error());
  EXPECT_EQ(q.Code(), qerr::InvalidAckData);
  EXPECT_EQ(q.Message(), kErrAckSkipped);
  // Ranges that leave out the skipped numbers are fine.
  h_ = Make();
  Send(4);
  Send(5);
  carrier_ = 0;
  ASSERT_TRUE(Ack(AckOf(4, 5)));
  EXPECT_TRUE(h_->SkippedPackets().empty());  // all below the in-order acknowledged number
}

TEST_F(SentPacketHandlerTest, SkippedListKeepsTenMostRecent) {
  Send(1);
  Send(1'000'000'000'000ULL);  // a huge jump costs ten entries, not a loop over the gap
  const auto skipped = h_->SkippedPackets();
  ASSERT_EQ(skipped.size(), kMaxSkippedPackets);
  EXPECT_EQ(skipped.front(), 1'000'000'000'000ULL - 10);
  EXPECT_EQ(skipped.back(), 1'000'000'000'000ULL - 1);
}

TEST_F(SentPacketHandlerTest, AckOfAllOutstanding) {
  SendRange(1, 3);
  EXPECT_EQ(h_->GetBytesInFlight(), 3000u);
  clock_.Advance(50ms);
  auto ack = AckOf(1, 3);
  ASSERT_TRUE(h_->ReceivedAck(ack, 10, clock_.Now()));
  EXPECT_FALSE(h_->HasInflightPackets());
  EXPECT_EQ(h_->GetBytesInFlight(), 0u);
  EXPECT_EQ(sender_->acked, (std::vector<PacketNumber>{1, 2, 3}));
  EXPECT_EQ(sender_->slow_start_checks, 1);
  EXPECT_EQ(rtt_.LatestRTT(), 50ms);
  EXPECT_TRUE(common::IsZero(h_->GetAlarmTimeout()));
  EXPECT_EQ(h_->NextLeastUnacked(), 4u);
  EXPECT_EQ(h_->GetLastAckTime(), clock_.Now());

  auto dup = h_->ReceivedAck(ack, 10, clock_.Now());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), kErrDuplicateAck);
  EXPECT_TRUE(IsAckHandlerCondition(dup.error().Wrap("path 1"), AckHandlerCondition::kDuplicateAck));
  EXPECT_FALSE(IsAckHandlerCondition(dup.error(), AckHandlerCondition::kAlreadySent));
  EXPECT_FALSE(IsAckHandlerCondition(common::Error(kErrDuplicateAck), AckHandlerCondition::kDuplicateAck));
  EXPECT_TRUE(h_->ReceivedAck(ack, 11, clock_.Now()));
  EXPECT_EQ(sender_->acked.size(), 3u);
}

TEST_F(SentPacketHandlerTest, EveryAcknowledgedPacketGivesAnRttSampleLargestFirst) {
  Send(1);
  clock_.Advance(10ms);
  Send(2);
  clock_.Advance(10ms);
  Send(3);
  clock_.Advance(50ms);
  ASSERT_TRUE(h_->ReceivedAck(AckOf(1, 3), 10, clock_.Now()));
  // Samples 50 ms (packet 3, the largest, first), then 70 ms and 60 ms in ascending order.
  EXPECT_EQ(rtt_.MinRTT(), 50ms);
  EXPECT_EQ(rtt_.LatestRTT(), 60ms);
  const congestion::RTTRanges want = {1, 2, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(rtt_.GetRTTRanges(), want);
  EXPECT_EQ(sender_->slow_start_checks, 1);  // only after the largest packet's sample
}

TEST_F(SentPacketHandlerTest, BadAcksGetErrorsNotCrashes) {
  SendRange(1, 5);
  auto unsent = Ack(AckOf(1, 9));
  ASSERT_FALSE(unsent);
  const qerr::QuicError q = qerr::ToQuicError(unsent.error());
  EXPECT_EQ(q.Code(), qerr::InvalidAckData);
  EXPECT_EQ(q.Message(), "Received ACK 9 more than sent packet number 5");
  EXPECT_EQ(h_->GetLargestAcked(), 0u);

  // Overlapping or inconsistent ranges that would acknowledge a packet outside them cannot come
  // from the parsers: a broken invariant, an assertion in debug builds; otherwise counted,
  // InternalError with the BUG text, and nothing acknowledged.
  common::Result<void> overlapping;
  EXPECT_DEBUG_DEATH(overlapping = Ack(AckOf(1, 5, {{2, 3}, {1, 4}})), "");
#ifdef NDEBUG
  ASSERT_FALSE(overlapping);
  const qerr::QuicError bug = qerr::ToQuicError(overlapping.error());
  EXPECT_EQ(bug.Code(), qerr::InternalError);
  EXPECT_EQ(bug.Message(), "BUG: ackhandler would have acked wrong packet 0x5, while evaluating range 0x2 -> 0x3");
  EXPECT_EQ(h_->InvariantViolations(), 1u);
#endif
  EXPECT_EQ(h_->GetBytesInFlight(), 5000u);
  EXPECT_EQ(h_->HistoryPacketNumbers().size(), 5u);

  // A lowest number above the largest acknowledges nothing.
  EXPECT_TRUE(Ack(AckOf(5, 2)));
  EXPECT_EQ(h_->GetBytesInFlight(), 5000u);
  ASSERT_TRUE(Ack(AckOf(1, 5)));
  EXPECT_EQ(h_->GetBytesInFlight(), 0u);
}

TEST_F(SentPacketHandlerTest, IdlePathAlarm) {
  Send(1);
  EXPECT_TRUE(common::IsZero(h_->GetAlarmTimeout()));
  const common::TimePoint loss_time = h_->GetLossTime().second;
  EXPECT_EQ(loss_time, clock_.Now() + 5ms);
  h_->DetectLostPackets(clock_.Now());
  EXPECT_EQ(h_->GetAlarmTimeout(), loss_time);
  clock_.Advance(6ms);
  EXPECT_FALSE(h_->OnAlarm(clock_.Now()));
  EXPECT_EQ(sender_->lost, (std::vector<PacketNumber>{1}));
  EXPECT_EQ(h_->GetBytesInFlight(), 0u);
  auto p = h_->DequeuePacketForRetransmission();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->PacketNumber, 1u);
  EXPECT_FALSE(h_->DequeuePacketForRetransmission().has_value());
  EXPECT_EQ(h_->GetStatistics().retransmissions, 1u);
}

TEST(TimeoutTest, RetransmissionTimeout) {
  struct Case {
    common::Duration delay;
    uint32_t rto_count;
    common::Duration want;
  } const cases[] = {
      {0ms, 0, 500ms},   {40ms, 0, 40ms},   {80ms, 0, 100ms},  {50ms, 0, 50ms},
      {100ms, 0, 100ms}, {200ms, 0, 200ms}, {200ms, 1, 400ms}, {200ms, 2, 800ms},
      {200ms, 3, 800ms}, {20s, 2, 60s},     {0ms, 1, 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.delay.count() << " " << c.rto_count);
    EXPECT_EQ(RetransmissionTimeout(c.delay, c.rto_count), c.want);
  }
}

TEST(TimeoutTest, TailLossProbeTimeout) {
  struct Case {
    common::Duration srtt;
    size_t outstanding;
    common::Duration want;
  } const cases[] = {
      {100ms, 1, 200ms}, {100ms, 2, 200ms}, {20ms, 1, 40ms}, {20ms, 2, 80ms}, {4ms, 1, 10ms}, {300ms, 3, 600ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.srtt.count() << " " << c.outstanding);
    EXPECT_EQ(TailLossProbeTimeout(c.srtt, c.outstanding), c.want);
  }
}

// The path's stream alarm times its silence from the oldest packet the peer must answer: a tracked
// datagram that is not resent ahead of it does not count, and each acknowledgement moves it on.
TEST_F(SentPacketHandlerTest, OldestRetransmittableSendTime) {
  EXPECT_TRUE(common::IsZero(h_->GetOldestRetransmittableSendTime()));
  ASSERT_TRUE(h_->SentDatagramPacket(DatagramPacket(1, 1), clock_.Now()));
  EXPECT_TRUE(common::IsZero(h_->GetOldestRetransmittableSendTime()));
  clock_.Advance(10ms);
  const common::TimePoint first = clock_.Now();
  Send(2);
  clock_.Advance(10ms);
  Send(3);
  EXPECT_EQ(h_->GetOldestRetransmittableSendTime(), first);
  ASSERT_TRUE(Ack(AckOf(2, 2)));
  EXPECT_EQ(h_->GetOldestRetransmittableSendTime(), first + 10ms);
  ASSERT_TRUE(Ack(AckOf(1, 3)));
  EXPECT_TRUE(common::IsZero(h_->GetOldestRetransmittableSendTime()));
}

TEST_F(SentPacketHandlerTest, ProbeThenTimeout) {
  sender_->retransmission_delay = 40ms;
  rtt_.UpdateRTT(100ms, 0ms, clock_.Now());
  SendRange(1, 8);
  clock_.Advance(100ms);  // a second 100 ms sample: the smoothed RTT stays 100 ms
  ASSERT_TRUE(Ack(AckOf(1, 1)));
  ASSERT_EQ(rtt_.SmoothedRTT(), 100ms);
  const common::TimePoint sent = h_->GetLastRetransmittablePacketSendTime();
  // Seven outstanding: 1.5 x 100 + 50 = 200 ms.
  EXPECT_EQ(h_->GetAlarmTimeout(), sent + 200ms);
  EXPECT_EQ(h_->GetTlpAlarmTimeout(), sent + 200ms);

  clock_.Advance(200ms);
  EXPECT_FALSE(h_->OnAlarm(clock_.Now()));  // first probe: the newest packet
  EXPECT_EQ(sender_->lost, (std::vector<PacketNumber>{8}));
  EXPECT_FALSE(h_->OnAlarm(clock_.Now()));  // second probe
  EXPECT_EQ(sender_->lost, (std::vector<PacketNumber>{8, 7}));
  EXPECT_EQ(h_->GetDebugStatistics().TlpCount, 2u);
  // Then a retransmission timeout of at least 100 ms.
  EXPECT_EQ(h_->GetAlarmTimeout(), sent + 100ms);
  EXPECT_FALSE(h_->OnAlarm(clock_.Now()));  // the callback declines: the two oldest packets go
  EXPECT_EQ(sender_->lost, (std::vector<PacketNumber>{8, 7, 2, 3}));
  EXPECT_EQ(sender_->rto_calls, 1);
  EXPECT_EQ(h_->GetDebugStatistics().RtoCount, 1u);
  EXPECT_EQ(h_->GetDebugStatistics().RetransQueueLen, 4);
  // The passed alarm is not kept (it would fire again at once and hand two more packets over
  // each time): the next timeout backs off from now, 40 ms x 2 but at least 100 ms.
  EXPECT_EQ(h_->GetAlarmTimeout(), clock_.Now() + 100ms);
  clock_.Advance(100ms);
  EXPECT_FALSE(h_->OnAlarm(clock_.Now()));
  EXPECT_EQ(h_->GetDebugStatistics().RtoCount, 2u);
  EXPECT_EQ(h_->GetAlarmTimeout(), clock_.Now() + 160ms);  // 40 ms x 4
}

// After the two probes the retransmission timeout is often already due (it counts from the same
// last send). The acknowledgement step's loss detection runs every 50 ms, and when it runs before
// the path's timer it must leave that due alarm alone. Backing it off from now put the path's
// failure a whole timeout later: on a 60 ms link whose queue had raised the smoothed RTT to 192 ms,
// 580 ms after the last send instead of 385 ms.
TEST_F(SentPacketHandlerTest, ADueTimeoutIsNotPostponedByTheAcknowledgementStep) {
  sender_->retransmission_delay = 40ms;
  rtt_.UpdateRTT(100ms, 0ms, clock_.Now());
  SendRange(1, 8);
  clock_.Advance(100ms);
  ASSERT_TRUE(Ack(AckOf(1, 1)));
  const common::TimePoint sent = h_->GetLastRetransmittablePacketSendTime();
  clock_.Advance(200ms);
  ASSERT_FALSE(h_->OnAlarm(clock_.Now()));
  ASSERT_FALSE(h_->OnAlarm(clock_.Now()));
  ASSERT_EQ(h_->GetAlarmTimeout(), sent + 100ms);  // due since 200 ms

  clock_.Advance(5ms);
  h_->DetectLostPackets(clock_.Now());
  EXPECT_EQ(h_->GetAlarmTimeout(), sent + 100ms);

  common::TimePoint failed_with{};
  on_rto_ = [&](common::TimePoint last, uint32_t) {
    failed_with = last;
    return true;
  };
  EXPECT_TRUE(h_->OnAlarm(clock_.Now()));
  EXPECT_EQ(failed_with, sent);
  EXPECT_FALSE(h_->HasInflightPackets());
}

TEST_F(SentPacketHandlerTest, AcceptedTimeoutGivesUpEverything) {
  rtt_.UpdateRTT(100ms, 0ms, clock_.Now());
  SendRange(1, 6);
  ASSERT_TRUE(Ack(AckOf(1, 1)));
  ASSERT_FALSE(h_->OnAlarm(clock_.Now()));
  ASSERT_FALSE(h_->OnAlarm(clock_.Now()));
  uint32_t seen_count = 99;
  on_rto_ = [&](common::TimePoint, uint32_t n) {
    seen_count = n;
    return true;
  };
  EXPECT_TRUE(h_->OnAlarm(clock_.Now()));
  EXPECT_EQ(seen_count, 0u);
  EXPECT_FALSE(h_->HasInflightPackets());
  EXPECT_EQ(h_->GetBytesInFlight(), 0u);
  EXPECT_EQ(h_->GetDebugStatistics().RtoCount, 1u);
  EXPECT_EQ(h_->GetDebugStatistics().TlpCount, 0u);
  EXPECT_EQ(h_->GetDebugStatistics().RetransQueueLen, 5);
}

TEST_F(SentPacketHandlerTest, SendingAllowed) {
  struct Case {
    const char* name;
    bool disable_congestion;
    bool redundant;
    bool queued_retransmission;
    bool want;
    uint64_t limits;
  } const cases[] = {
      {"congestion limited", false, false, false, false, 1},
      {"limited with a retransmission queued", false, false, true, true, 1},
      {"congestion off", true, false, false, true, 0},
      {"redundant path", false, true, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disable_congestion_ = c.disable_congestion;
    sender_ = std::make_shared<FakeSender>();
    sender_->cwnd_bytes = 29999;
    h_ = Make();
    for (PacketNumber n = 1; n <= 30; ++n) Send(n);  // 30000 bytes
    if (c.queued_retransmission) h_->DuplicatePacket(StreamPacket(99));
    EXPECT_EQ(h_->SendingAllowed(c.redundant, 20000), c.want);
    EXPECT_EQ(h_->GetDebugStatistics().CongestionLimits, c.limits);
    EXPECT_FALSE(h_->SendingAllowed(true, 30));  // tracked-packet allowance reached
  }
}

TEST_F(SentPacketHandlerTest, AckOnlyPacketsAndDatagramCounting) {
  for (PacketNumber n = 1; n <= 19; ++n) {
    Packet p{.PacketNumber = n, .Frames = {wire::AckFrame{}}, .Length = 50, .PacketFlags = 3};
    ASSERT_TRUE(h_->SentPacket(p, clock_.Now()));
    EXPECT_EQ(h_->ShouldSendRetransmittablePacket(), n >= 19);
  }
  EXPECT_FALSE(h_->HasInflightPackets());
  Send(20);
  EXPECT_FALSE(h_->ShouldSendRetransmittablePacket());

  h_ = Make();
  Send(6);
  Packet d = DatagramPacket(7, 0);
  ASSERT_TRUE(h_->SentDatagramPacket(d, clock_.Now()));
  Send(8);
  EXPECT_EQ(h_->SkippedPackets().back(), 7u);
  const SentStatistics s = h_->GetStatistics();
  EXPECT_EQ(s.packets, 3u);
  EXPECT_EQ(s.traffics, 1028u + 528u + 1028u);
  EXPECT_EQ(s.datagram_packets, 1u);
  EXPECT_EQ(s.stream_packets, 2u);
  EXPECT_EQ(h_->GetLossRateStats(), (std::pair<uint64_t, uint64_t>{2, 0}));
}

TEST_F(SentPacketHandlerTest, LostPacketDisposition) {
  SendRange(1, 4);
  ASSERT_TRUE(Ack(AckOf(1, 4)));
  EXPECT_EQ(h_->NextLeastUnacked(), 5u);
  Packet stream = StreamPacket(12);
  ASSERT_TRUE(h_->SentPacket(stream, clock_.Now()));
  Packet dgram = DatagramPacket(13, 1);
  ASSERT_TRUE(h_->SentDatagramPacket(dgram, clock_.Now()));
  h_->SetInflightAsLost(clock_.Now());
  EXPECT_EQ(h_->NextLeastUnacked(), 13u);
  EXPECT_EQ(h_->GetDebugStatistics().RetransQueueLen, 1);
  EXPECT_EQ(h_->GetDebugStatistics().ReinjectPackets, 1);
  EXPECT_EQ(h_->GetDebugStatistics().LatestReinject, 1);
  EXPECT_TRUE(h_->HasSentPackets());
  h_->ResetLatestReinject();
  EXPECT_FALSE(h_->HasSentPackets());
  EXPECT_EQ(h_->GetStatistics().losses, 2u);

  h_ = Make();
  h_->DisableReinject(true);
  Packet d2 = DatagramPacket(1, 1);
  ASSERT_TRUE(h_->SentDatagramPacket(d2, clock_.Now()));
  EXPECT_EQ(h_->GetBytesInFlight(), 500u);
  h_->SetInflightAsLost(clock_.Now());
  EXPECT_EQ(h_->GetBytesInFlight(), 0u);
  EXPECT_EQ(h_->GetDebugStatistics().ReinjectPackets, 0);
  EXPECT_EQ(h_->GetDebugStatistics().RetransQueueLen, 0);
}

TEST_F(SentPacketHandlerTest, ReinjectionQueueIsBounded) {
  for (PacketNumber n = 1; n <= 1001; ++n) {
    Packet d = DatagramPacket(n, 1);
    ASSERT_TRUE(h_->SentDatagramPacket(d, clock_.Now()));
    h_->SetInflightAsLost(clock_.Now());
  }
  EXPECT_EQ(h_->GetDebugStatistics().ReinjectPackets, 1000);
  const InflightPackets in = h_->GetInflightPackets();
  ASSERT_EQ(in.packets.size(), 1000u);
  EXPECT_EQ(in.packets.front().PacketNumber, 2u);  // the oldest was dropped
}

TEST_F(SentPacketHandlerTest, GarbageReinjectPackets) {
  Packet d = DatagramPacket(1, 1);
  ASSERT_TRUE(h_->SentDatagramPacket(d, clock_.Now()));
  h_->SetInflightAsLost(clock_.Now());
  clock_.Advance(1s);
  h_->GarbageReinjectPackets(clock_.Now());
  EXPECT_EQ(h_->GetDebugStatistics().ReinjectPackets, 1);
  clock_.Advance(1ns);
  h_->GarbageReinjectPackets(clock_.Now());
  EXPECT_EQ(h_->GetDebugStatistics().ReinjectPackets, 0);
}

TEST_F(SentPacketHandlerTest, ClosePath) {
  for (bool events : {false, true}) {
    SCOPED_TRACE(events);
    sender_ = events ? std::make_shared<FakeEventSender>() : std::make_shared<FakeSender>();
    h_ = Make();
    SendRange(1, 8);
    wire::ClosePathFrame f{.PathID = 1, .LargestAcked = 5, .LowestAcked = 1};
    ASSERT_TRUE(h_->ReceivedClosePath(f, 1, clock_.Now()));
    EXPECT_EQ(h_->GetStatistics().losses, 3u);
    EXPECT_FALSE(h_->HasInflightPackets());
    EXPECT_EQ(h_->GetBytesInFlight(), 0u);
    EXPECT_EQ(sender_->lost, (std::vector<PacketNumber>{6, 7, 8}));
    // A controller taking events is not told of these acknowledgements.
    EXPECT_EQ(sender_->acked.size(), events ? 0u : 5u);
    EXPECT_EQ(h_->GetDebugStatistics().RetransQueueLen, 3);
    EXPECT_EQ(h_->GetLargestAcked(), 0u);
    if (events) {
      // Nothing of the closed path stays in the controller's per-packet state.
      EXPECT_TRUE(static_cast<FakeEventSender*>(sender_.get())->tracked.empty());
    }

    auto unsent = h_->ReceivedClosePath(wire::ClosePathFrame{.LargestAcked = 9}, 2, clock_.Now());
    ASSERT_FALSE(unsent);
    EXPECT_EQ(qerr::ToQuicError(unsent.error()).Message(), kErrClosePathUnsent);
    auto dup = h_->ReceivedClosePath(f, 1, clock_.Now());
    EXPECT_EQ(dup.error().message(), kErrDuplicateAck);
    EXPECT_TRUE(IsAckHandlerCondition(dup.error(), AckHandlerCondition::kDuplicateAck));
  }
}

TEST_F(SentPacketHandlerTest, ClosePathErrors) {
  Send(1);
  Send(4);  // 2 and 3 skipped
  Send(5);
  struct Case {
    const char* name;
    wire::ClosePathFrame frame;
    std::string message;
  } const cases[] = {
      {"never sent", wire::ClosePathFrame{.LargestAcked = 6, .LowestAcked = 1}, "Received ACK for an unsent package"},
      {"skipped number listed",
       wire::ClosePathFrame{.LargestAcked = 5, .LowestAcked = 1, .AckRanges = {{4, 5}, {1, 2}}},
       "Received an ACK for a skipped packet number"},
      {"ranges acknowledging outside themselves",
       wire::ClosePathFrame{.LargestAcked = 5, .LowestAcked = 1, .AckRanges = {{1, 1}, {1, 1}}},
       "BUG: ackhandler would have acked wrong packet 0x4, while evaluating range 0x1 -> 0x1 with ClosePath frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::Result<void> r;
    if (c.message.starts_with("BUG")) {
      // A broken invariant (see BadAcksGetErrorsNotCrashes).
      EXPECT_DEBUG_DEATH(r = h_->ReceivedClosePath(c.frame, ++carrier_, clock_.Now()), "");
#ifndef NDEBUG
      continue;
#endif
      ASSERT_FALSE(r);
      EXPECT_EQ(qerr::ToQuicError(r.error()).Code(), qerr::InternalError);
      EXPECT_EQ(h_->InvariantViolations(), 1u);
    } else {
      r = h_->ReceivedClosePath(c.frame, ++carrier_, clock_.Now());
      ASSERT_FALSE(r);
      EXPECT_EQ(qerr::ToQuicError(r.error()).Code(), qerr::InvalidAckData);
    }
    EXPECT_EQ(qerr::ToQuicError(r.error()).Message(), c.message);
    // Nothing was acknowledged or declared lost.
    EXPECT_EQ(h_->HistoryPacketNumbers(), (std::vector<PacketNumber>{1, 4, 5}));
    EXPECT_EQ(h_->GetStatistics().losses, 0u);
  }
}

TEST_F(SentPacketHandlerTest, InflightPacketsAndCleaning) {
  SendRange(1, 3);
  Packet d = DatagramPacket(4, 1);
  ASSERT_TRUE(h_->SentDatagramPacket(d, clock_.Now()));
  h_->SetInflightAsLost(clock_.Now());  // 1..3 to the retransmission queue, 4 to reinjection
  (void)h_->DequeuePacketForRetransmission();
  SendRange(5, 7);
  const InflightPackets in = h_->GetInflightPackets();
  EXPECT_EQ(in.retransmission_queue, 2);
  EXPECT_EQ(in.history, 3);
  EXPECT_EQ(in.reinject, 1);
  std::vector<PacketNumber> order;
  for (const auto& p : in.packets) order.push_back(p.PacketNumber);
  EXPECT_EQ(order, (std::vector<PacketNumber>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(h_->GetInflightPackets().packets.size(), 6u);  // untouched

  h_->CleanInflightPackets();
  EXPECT_EQ(h_->GetBytesInFlight(), 0u);
  EXPECT_EQ(h_->GetDebugStatistics().TrackedPackets, 0);
  EXPECT_FALSE(h_->HasInflightPackets());
  EXPECT_FALSE(h_->DequeuePacketForRetransmission().has_value());
  EXPECT_EQ(h_->GetDebugStatistics().ReinjectPackets, 1);
  h_->CleanReinjectPackets();
  EXPECT_EQ(h_->GetDebugStatistics().ReinjectPackets, 0);
}

// Packets the handler is done with give their pooled STREAM buffers back; packets handed on keep
// them (a dequeued retransmission) or hand out copies that own their own (reinjection).
TEST_F(SentPacketHandlerTest, FinishedPacketsGiveTheirStreamBuffersBack) {
  wire::StreamFramePool pool;
  auto pooled = [&pool](PacketNumber n, uint8_t flags) {
    Packet p = StreamPacket(n, 1000, flags);
    auto& f = std::get<wire::StreamFrame>(p.Frames[0]);
    pool.GetInto(f);
    f.Data.assign(1000, uint8_t(n));
    return p;
  };
  auto send = [&](PacketNumber from, PacketNumber to, uint8_t flags) {
    for (PacketNumber n = from; n <= to; ++n) ASSERT_TRUE(h_->SentPacket(pooled(n, flags), clock_.Now())) << n;
  };
  h_->SetFramePool(&pool);

  // Acknowledged.
  send(1, 6, kFlagTracked | kFlagRetransmitOwn);
  ASSERT_TRUE(Ack(AckOf(1, 2)));
  EXPECT_EQ(pool.Returned(), 2u);
  // Lost and queued for retransmission here: kept; the dequeued one belongs to the caller.
  h_->SetInflightAsLost(clock_.Now());
  EXPECT_EQ(pool.Returned(), 2u);
  auto resent = h_->DequeuePacketForRetransmission();
  ASSERT_TRUE(resent.has_value());
  const auto& kept = std::get<wire::StreamFrame>(resent->Frames[0]);
  EXPECT_TRUE(kept.fromPool);
  EXPECT_EQ(kept.Data, std::vector<uint8_t>(1000, 3));
  // Copies handed out own their buffers; dropping the queue gives the originals back.
  InflightPackets copies = h_->GetInflightPackets();
  ASSERT_EQ(copies.packets.size(), 3u);
  h_->CleanInflightPackets();
  EXPECT_EQ(pool.Returned(), 5u);
  for (const Packet& p : copies.packets) {
    const auto& f = std::get<wire::StreamFrame>(p.Frames[0]);
    EXPECT_FALSE(f.fromPool);
    EXPECT_EQ(f.Data, std::vector<uint8_t>(1000, uint8_t(p.PacketNumber)));
  }

  // Kept for reinjection, then dropped by age and by CleanReinjectPackets.
  send(7, 8, kFlagTracked);
  h_->SetInflightAsLost(clock_.Now());
  EXPECT_EQ(pool.Returned(), 5u);
  clock_.Advance(kReinjectMaxAge + 1ms);
  send(9, 9, kFlagTracked);
  h_->SetInflightAsLost(clock_.Now());
  h_->GarbageReinjectPackets(clock_.Now());
  EXPECT_EQ(pool.Returned(), 7u);
  h_->CleanReinjectPackets();
  EXPECT_EQ(pool.Returned(), 8u);
  // Lost with reinjection off: dropped at once.
  h_->DisableReinject(true);
  send(10, 10, kFlagTracked);
  h_->SetInflightAsLost(clock_.Now());
  EXPECT_EQ(pool.Returned(), 9u);
  h_->DisableReinject(false);
  // Acknowledged by CLOSE_PATH; the rest lost to the retransmission queue.
  send(11, 13, kFlagTracked | kFlagRetransmitOwn);
  ASSERT_TRUE(h_->ReceivedClosePath(wire::ClosePathFrame{.PathID = 1, .LargestAcked = 12, .LowestAcked = 11},
                                    ++carrier_, clock_.Now()));
  EXPECT_EQ(pool.Returned(), 11u);
  EXPECT_EQ(h_->GetDebugStatistics().RetransQueueLen, 1);
  EXPECT_LE(pool.Size(), wire::StreamFramePool::kMaxKept);

  // A full reinjection queue drops (and gives back) its oldest entry.
  h_ = Make();
  h_->SetFramePool(&pool);
  const uint64_t before = pool.Returned();
  for (PacketNumber n = 1; n <= kMaxReinjectPackets + 2; ++n) {
    ASSERT_TRUE(h_->SentPacket(pooled(n, kFlagTracked), clock_.Now()));
    h_->SetInflightAsLost(clock_.Now());
  }
  EXPECT_EQ(pool.Returned() - before, 2u);

  // With a list pool the acknowledged packets' frame lists go back too, as do the lists of
  // packets not recorded (nothing retransmittable in them).
  wire::FrameListPool lists;
  h_ = Make();
  h_->SetFramePool(&pool, &lists);
  for (PacketNumber n = 1; n <= 3; ++n) {
    Packet p = pooled(n, kFlagTracked | kFlagRetransmitOwn);
    std::vector<wire::Frame> list = lists.Get();  // a packer's list
    list.push_back(std::move(p.Frames[0]));
    p.Frames = std::move(list);
    ASSERT_TRUE(h_->SentPacket(std::move(p), clock_.Now()));
  }
  ASSERT_TRUE(Ack(AckOf(1, 2)));
  EXPECT_EQ(lists.Size(), 2u);
  Packet ack_only{.PacketNumber = 4, .Frames = lists.Get(), .Length = 50};
  ack_only.Frames.emplace_back(wire::AckFrame{.LargestAcked = 1, .LowestAcked = 1});
  ASSERT_TRUE(h_->SentPacket(std::move(ack_only), clock_.Now()));
  EXPECT_EQ(lists.Size(), 2u);
  EXPECT_GE(lists.Get().capacity(), wire::FrameListPool::kListCapacity);
}

TEST_F(SentPacketHandlerTest, CleaningForgetsControllerPacketState) {
  sender_ = std::make_shared<FakeEventSender>();
  h_ = Make();
  SendRange(1, 50);
  auto* ev = static_cast<FakeEventSender*>(sender_.get());
  EXPECT_EQ(ev->tracked.size(), 50u);
  h_->CleanInflightPackets();
  EXPECT_TRUE(ev->tracked.empty());
  EXPECT_EQ(ev->lost.size(), 0u);  // not reported as losses
}

TEST_F(SentPacketHandlerTest, LeastUnacked) {
  SendRange(1, 41);
  ASSERT_TRUE(Ack(AckOf(1, 41)));
  EXPECT_EQ(h_->GetLeastUnacked(), 42u);
  Send(45);
  Send(47);
  EXPECT_EQ(h_->GetLeastUnacked(), 45u);
}

TEST_F(SentPacketHandlerTest, SentPacketLimits) {
  Send(5);
  Packet old = StreamPacket(5);
  auto r = h_->SentPacket(old, clock_.Now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kErrAlreadySent);
  EXPECT_TRUE(IsAckHandlerCondition(r.error(), AckHandlerCondition::kAlreadySent));

  h_ = Make();
  SendRange(1, kMaxTrackedPackets);
  Packet over = StreamPacket(kMaxTrackedPackets + 1);
  auto full = h_->SentPacket(over, clock_.Now());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), kErrTooManyOutstanding);
  EXPECT_TRUE(IsAckHandlerCondition(full.error(), AckHandlerCondition::kTooManyOutstanding));
  EXPECT_TRUE(h_->HasTooManyOutstanding(kMaxTrackedPackets));
}

TEST_F(SentPacketHandlerTest, LossByTimeReportsEvents) {
  FakeEventSender* ev = WithEventSender();
  rtt_.UpdateRTT(100ms, 0ms, clock_.Now());
  SendRange(1, 3);
  clock_.Advance(200ms);
  SendRange(4, 5);
  clock_.Advance(100ms);
  // 5 acknowledged: 1..3 are old enough to be lost, 4 is still waiting below the largest.
  ASSERT_TRUE(Ack(AckOf(5, 5)));
  EXPECT_EQ(ev->acked, (std::vector<PacketNumber>{5}));
  EXPECT_EQ(ev->lost, (std::vector<PacketNumber>{1, 2, 3}));
  EXPECT_EQ(ev->events, 1);
  EXPECT_EQ(h_->HistoryPacketNumbers(), (std::vector<PacketNumber>{4}));
  EXPECT_EQ(h_->GetLossRateStats().second, 3u);
}

// Behind a deep queue most of the RTT is the queue's. Waiting out the loss delay (the fraction of
// the RTT and four deviations) kept a hole in the stream that long beyond the acknowledgements
// that showed the loss. A packet is lost as soon as one three numbers after it is acknowledged,
// however young it is; one or two numbers after it are taken as reordering and wait for the delay.
TEST_F(SentPacketHandlerTest, APacketThreeNumbersBelowAnAcknowledgedOneIsLostBeforeItsDelay) {
  struct Case {
    PacketNumber largest;
    std::vector<PacketNumber> lost;
    std::vector<PacketNumber> waiting;
  } const cases[] = {
      {2, {}, {1, 3, 4, 5, 6}},
      {3, {}, {1, 2, 4, 5, 6}},
      {4, {1}, {2, 3, 5, 6}},
      {6, {1, 2, 3}, {4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.largest);
    rtt_ = MakeRtt();
    rtt_.UpdateRTT(200ms, 0ms, clock_.Now());
    FakeEventSender* ev = WithEventSender();
    SendRange(1, 6);
    clock_.Advance(10ms);
    ASSERT_LT(10ms, rtt_.LossDelay());
    ASSERT_TRUE(Ack(AckOf(c.largest, c.largest)));
    EXPECT_EQ(ev->lost, c.lost);
    EXPECT_EQ(h_->HistoryPacketNumbers(), c.waiting);
    EXPECT_EQ(h_->GetStatistics().losses, c.lost.size());
  }
}

// A path that reorders further than the number rule's three shows it when a packet lost by that
// rule is acknowledged after all: its threshold rises to the distance seen, so the same reordering
// no longer costs a copy. (Without that, a path that reorders as much as the frame recycling test's
// sent about 70 % more packets.)
TEST_F(SentPacketHandlerTest, APacketLostByNumberAndAcknowledgedAfterAllRaisesThePathsThreshold) {
  FakeEventSender* ev = WithEventSender();
  rtt_.UpdateRTT(200ms, 0ms, clock_.Now());
  SendRange(1, 8);
  clock_.Advance(10ms);
  ASSERT_TRUE(Ack(AckOf(4, 4)));
  EXPECT_EQ(ev->lost, (std::vector<PacketNumber>{1}));
  ASSERT_TRUE(Ack(AckOf(1, 1)));  // late: 1 was reordered by three numbers, not lost
  ASSERT_TRUE(Ack(AckOf(6, 6)));
  // Four numbers now: 2 is lost, 3 waits (with three it would have been lost too).
  EXPECT_EQ(ev->lost, (std::vector<PacketNumber>{1, 2}));
  EXPECT_EQ(h_->HistoryPacketNumbers(), (std::vector<PacketNumber>{3, 5, 7, 8}));
}

// The scheduler's view: window, flight, smoothed RTT and pacing rate as the path has them, and
// may-send only while the window is not exceeded (the window test off: always).
TEST_F(SentPacketHandlerTest, PathViewShowsWindowFlightAndRtt) {
  sender_->cwnd_bytes = 2500;
  for (bool window_test : {true, false}) {
    SCOPED_TRACE(window_test);
    disable_congestion_ = !window_test;
    h_ = Make();
    rtt_.UpdateRTT(40ms, 0ms, clock_.Now());
    const PathView view(*h_, rtt_);
    EXPECT_EQ(view.CongestionWindow(), 2500u);
    EXPECT_EQ(view.SmoothedRTT(), rtt_.SmoothedRTT());
    EXPECT_TRUE(view.PacingRate().IsZero());
    SendRange(1, 2);
    EXPECT_EQ(view.BytesInFlight(), 2000u);
    EXPECT_TRUE(view.MaySend(clock_.Now()));
    Send(3);  // 3000 bytes above a 2500-byte window
    EXPECT_EQ(view.MaySend(clock_.Now()), !window_test);
    EXPECT_EQ(h_->GetDebugStatistics().CongestionLimits, 0u);  // the view changes nothing
  }
}

}  // namespace
}  // namespace rodudo::ackhandler

namespace rodudo::ackhandler {
namespace {

TEST(ReceivedAckOnPathTest, UnknownPathIsAnError) {
  auto r = ReceivedAckOnPath(nullptr, wire::AckFrame{.PathID = 7, .LargestAcked = 1, .LowestAcked = 1}, 1,
                             common::TimePoint(std::chrono::seconds(1)));
  ASSERT_FALSE(r);
  const qerr::QuicError q = qerr::ToQuicError(r.error());
  EXPECT_EQ(q.Code(), qerr::InvalidAckData);
  EXPECT_EQ(q.Message(), "Received ACK for unknown path 7");
}

// Arbitrary ACK and CLOSE_PATH frames (overlapping, unordered, out of bounds) never break the
// handler: each is accepted or refused, and the bytes in flight always match the history.
TEST(SentPacketHandlerRobustnessTest, ArbitraryAcks) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    common::ManualClock clock;
    congestion::RTTStats rtt;
    rtt.SetTimeReorderingFraction(1.25);
    rtt.SetMinDelayUntilLost(150ms);
    rtt.SetMaxDelayUntilFailed(460ms);
    auto sender = seed % 2 ? std::make_shared<testing::FakeEventSender>() : std::make_shared<testing::FakeSender>();
    auto h = NewSentPacketHandlerWithController(rtt, sender, false,
                                                [&](common::TimePoint, uint32_t) { return rng() % 2 == 0; });
    PacketNumber pn = 0;
    PacketNumber carrier = 0;
    for (int step = 0; step < 400; ++step) {
      clock.Advance(std::chrono::milliseconds(rng() % 30));
      switch (rng() % 6) {
        case 0:
        case 1: {
          pn += 1 + rng() % 3;
          Packet p{.PacketNumber = pn,
                   .Frames = {wire::StreamFrame{}},
                   .Length = 100 + rng() % 1000,
                   .EncryptionLevel = protocol::EncryptionForwardSecure,
                   .PacketFlags = uint8_t(rng() % 4)};
          (void)h->SentPacket(p, clock.Now());
          break;
        }
        case 2:
        case 3: {
          wire::AckFrame ack;
          ack.LargestAcked = rng() % (pn + 5);
          ack.LowestAcked = rng() % (pn + 5);
          const int n = int(rng() % 5);
          for (int i = 0; i < n; ++i) {
            const PacketNumber a = rng() % (pn + 5), b = rng() % (pn + 5);
            ack.AckRanges.push_back({std::min(a, b), std::max(a, b)});
          }
          ack.DelayTime = std::chrono::microseconds(rng() % 50000);
          carrier += rng() % 3;
#ifndef NDEBUG
          // Ranges no parser delivers break an asserted invariant; release builds take them all.
          if (!ack.AckRanges.empty() && !wire::detail::ValidateAckRanges(ack.LargestAcked, ack.AckRanges)) break;
#endif
          (void)h->ReceivedAck(ack, carrier, clock.Now());
          break;
        }
        case 4:
          if (rng() % 8 == 0) {
            wire::ClosePathFrame f{.LargestAcked = rng() % (pn + 5), .LowestAcked = rng() % (pn + 5)};
            (void)h->ReceivedClosePath(f, ++carrier, clock.Now());
          } else {
            (void)h->DequeuePacketForRetransmission();
          }
          break;
        default:
          if (!common::IsZero(h->GetAlarmTimeout()) && h->GetAlarmTimeout() <= clock.Now()) (void)h->OnAlarm(clock.Now());
          h->DetectLostPackets(clock.Now());
          h->GarbageReinjectPackets(clock.Now());
          break;
      }
      const InflightPackets in = h->GetInflightPackets();
      ByteCount history_bytes = 0;
      for (size_t i = in.packets.size() - size_t(in.history); i < in.packets.size(); ++i) {
        history_bytes += in.packets[i].Length;
      }
      ASSERT_EQ(h->GetBytesInFlight(), history_bytes);
      ASSERT_LE(in.reinject, int64_t(kMaxReinjectPackets));
      ASSERT_LE(h->SkippedPackets().size(), kMaxSkippedPackets);
    }
  }
}

}  // namespace
}  // namespace rodudo::ackhandler

#include "rodudo/congestion/bbr2_sender.h"
#include "rodudo/congestion/bbr_sender.h"
#include "rodudo/congestion/cubic_sender.h"

namespace rodudo::ackhandler {
namespace {

TEST(NewSentPacketHandlerTest, ControllerByName) {
  enum class Kind { kBbr, kBbr2, kCubic, kGiven };
  struct Case {
    const char* name;
    bool given;
    Kind want;
    bool window_test;
  } const cases[] = {
      {"bbr", false, Kind::kBbr, true},          {"", false, Kind::kBbr, true},
      {"BBR2", false, Kind::kBbr, true},         {"bbr-normal", false, Kind::kBbr, true},
      {"none", false, Kind::kBbr, false},        {"bbr2", false, Kind::kBbr2, true},
      {"bbr2-normal", false, Kind::kBbr2, true}, {"cubic", false, Kind::kCubic, true},
      {"cubic", true, Kind::kGiven, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::ManualClock clock;
    common::SeededRandom random(1);
    congestion::RTTStats rtt;
    auto given = std::make_shared<testing::FakeSender>();
    given->cwnd_bytes = 1000;
    auto h = NewSentPacketHandler(rtt, c.given ? given : nullptr, c.name, 0, nullptr, random);
    congestion::SendAlgorithm& alg = h->Congestion();
    switch (c.want) {
      case Kind::kBbr:
        EXPECT_NE(dynamic_cast<congestion::BbrSender*>(&alg), nullptr);
        break;
      case Kind::kBbr2:
        EXPECT_NE(dynamic_cast<congestion::Bbr2Sender*>(&alg), nullptr);
        break;
      case Kind::kCubic:
        EXPECT_NE(dynamic_cast<congestion::CubicSender*>(&alg), nullptr);
        break;
      case Kind::kGiven:
        EXPECT_EQ(&alg, given.get());
        break;
    }
    // Fill far beyond any initial window: only "none" keeps sending allowed.
    for (PacketNumber n = 1; n <= 400; ++n) {
      Packet p{.PacketNumber = n, .Frames = {wire::StreamFrame{}}, .Length = 1350,
               .EncryptionLevel = protocol::EncryptionForwardSecure, .PacketFlags = 3};
      ASSERT_TRUE(h->SentPacket(p, clock.Now()));
    }
    EXPECT_EQ(h->SendingAllowed(false, 20000), !c.window_test);
  }
}

}  // namespace
}  // namespace rodudo::ackhandler
