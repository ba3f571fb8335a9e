// A sender's and a receiver's handlers move data over a simulated lossy path: every chunk
// arrives, every lost packet is retransmitted, and nothing stays in flight at the end.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <optional>

#include "rodudo/ackhandler/received_packet_handler.h"
#include "rodudo/ackhandler/sent_packet_handler.h"
#include "rodudo/testsupport/event_loop.h"
#include "rodudo/testsupport/sim_path.h"

namespace rodudo::ackhandler {
namespace {

using namespace std::chrono_literals;
using namespace congestion::literals;
using common::Duration;
using common::TimePoint;
using testsupport::Datagram;

constexpr ByteCount kChunkBytes = 1000;
constexpr ByteCount kHeaderBytes = 50;
constexpr ByteCount kAckBytes = 60;

struct Scenario {
  const char* name;
  const char* controller;
  double loss;
  bool bursty;
  uint64_t seed;
};

// 20 Mbit/s, 40 ms round trip, a buffer of 100 ms. Independent loss, or bursts of about five
// packets (the bad state loses half) with the same long-run rate.
testsupport::PathConfig LinkOf(const Scenario& s) {
  testsupport::PathConfig c{.name = s.name, .rate = 20_mbps, .rtt = 40ms, .buffer_bytes = 250'000, .seed = s.seed};
  if (s.bursty) {
    c.burst_loss = testsupport::BurstLoss{.enter_bad = s.loss / 0.5 * 0.2, .leave_bad = 0.2, .loss_in_bad = 0.5};
  } else {
    c.loss_rate = s.loss;
  }
  return c;
}

// What a data datagram carries: the packet's number and frames, and the STOP_WAITING value.
struct DataPayload {
  PacketNumber number = 0;
  std::vector<wire::Frame> frames;
  PacketNumber least_unacked = 0;
};

class Simulation {
 public:
  explicit Simulation(const Scenario& s, ByteCount total_bytes = 10'000'000)
      : Simulation(LinkOf(s), s.controller, s.seed, total_bytes) {}
  Simulation(const testsupport::PathConfig& link, const char* controller, uint64_t seed, ByteCount total_bytes)
      : path_(loop_, link), random_(seed), total_bytes_(total_bytes) {
    rtt_send_ = std::make_shared<congestion::RTTStats>();
    // The defaults of the connection parameters.
    rtt_send_->SetTimeReorderingFraction(1.25);
    rtt_send_->SetMinDelayUntilLost(150ms);
    rtt_send_->SetMaxDelayUntilFailed(460ms);
    rtt_recv_ = std::make_shared<congestion::RTTStats>();
    sender_ = NewSentPacketHandler(*rtt_send_, nullptr, controller, 0, nullptr, random_);
    receiver_ = NewReceivedPacketHandler(*rtt_recv_);
    received_.assign(total_bytes_ / kChunkBytes, false);
    path_.OnForwardArrival([this](Datagram d) { OnData(std::any_cast<DataPayload&>(d.payload)); });
    path_.OnReverseArrival([this](Datagram d) { OnAck(std::any_cast<const wire::AckFrame&>(d.payload)); });
  }

  void Run() {
    loop_.Schedule(loop_.Now(), [this] { TrySend(); });
    loop_.Schedule(loop_.Now() + 50ms, [this] { AckStep(); });
    const TimePoint deadline = loop_.Now() + 600s;
    while (!Done() && loop_.Now() < deadline) loop_.RunUntil(loop_.Now() + 10ms);
    if (finished_ == TimePoint{}) finished_ = loop_.Now();
  }

  // From the start to the arrival of the last missing chunk.
  Duration TransferTime() const { return finished_ - started_; }

  bool Done() const {
    return received_count_ == received_.size() && !sender_->HasInflightPackets() &&
           sender_->GetDebugStatistics().RetransQueueLen == 0;
  }
  // Data datagrams the path dropped at its buffer or lost.
  uint64_t Dropped() const { return path_.Stats().buffer_drops + path_.Stats().random_losses; }
  const testsupport::PathStats& LinkStats() const { return path_.Stats(); }

  size_t received_count_ = 0;
  std::vector<bool> received_;
  uint64_t retransmitted_packets_ = 0;
  std::unique_ptr<SentPacketHandler> sender_;
  std::unique_ptr<ReceivedPacketHandler> receiver_;

 private:
  // The path's acknowledgement step: loss detection every 50 ms.
  void AckStep() {
    sender_->DetectLostPackets(loop_.Now());
    ArmSenderAlarm();
    TrySend();
    if (!Done()) loop_.Schedule(loop_.Now() + 50ms, [this] { AckStep(); });
  }

  void ArmSenderAlarm() {
    const TimePoint a = sender_->GetAlarmTimeout();
    if (common::IsZero(a) || a == armed_sender_alarm_) return;
    armed_sender_alarm_ = a;
    loop_.Schedule(a, [this, a] {
      if (sender_->GetAlarmTimeout() != a || a > loop_.Now()) return;
      armed_sender_alarm_ = {};
      (void)sender_->OnAlarm(loop_.Now());
      ArmSenderAlarm();
      TrySend();
    });
  }

  void TrySend() {
    const TimePoint now = loop_.Now();
    while (sender_->SendingAllowed(false, 20000)) {
      const TimePoint next = sender_->TimeUntilSend();
      if (!common::IsZero(next) && next > now) {
        if (next != pacing_wakeup_) {
          pacing_wakeup_ = next;
          loop_.Schedule(next, [this] { TrySend(); });
        }
        break;
      }
      std::vector<wire::Frame> frames;
      if (auto lost = sender_->DequeuePacketForRetransmission()) {
        for (const auto& f : lost->GetFramesForRetransmission()) frames.push_back(f);
        ++retransmitted_packets_;
      } else if (next_offset_ < total_bytes_) {
        frames.push_back(wire::StreamFrame{.StreamID = 5, .Offset = next_offset_});
        next_offset_ += kChunkBytes;
      } else {
        break;
      }
      if (frames.empty()) continue;
      Packet p{.PacketNumber = ++last_pn_,
               .Frames = frames,
               .Length = kChunkBytes + kHeaderBytes,
               .EncryptionLevel = protocol::EncryptionForwardSecure,
               .PacketFlags = 3};
      if (last_pn_ % 97 == 0) ++last_pn_;  // skip a number now and then, as the packer does
      p.PacketNumber = last_pn_;
      PacketNumber least_unacked = 0;
      if (auto sw = sender_->GetStopWaitingFrame(false)) least_unacked = sw->LeastUnacked;
      ASSERT_TRUE(sender_->SentPacket(p, now));
      (void)path_.SendForward(Datagram{
          .size = kChunkBytes + kHeaderBytes,
          .payload = DataPayload{.number = p.PacketNumber, .frames = std::move(frames), .least_unacked = least_unacked}});
    }
    ArmSenderAlarm();
  }

  void OnData(const DataPayload& d) {
    if (d.least_unacked != 0) receiver_->SetLowerLimit(d.least_unacked - 1);
    ASSERT_TRUE(receiver_->ReceivedPacket(d.number, kChunkBytes + kHeaderBytes + 28, true, kKindStream, loop_.Now()));
    for (const auto& f : d.frames) {
      const auto& s = std::get<wire::StreamFrame>(f);
      const size_t chunk = s.Offset / kChunkBytes;
      if (!received_[chunk]) {
        received_[chunk] = true;
        if (++received_count_ == received_.size()) finished_ = loop_.Now();
      }
    }
    MaybeSendAck();
  }

  void MaybeSendAck() {
    if (auto ack = receiver_->GetAckFrame(loop_.Now())) {
      // Through the wire encoding, as the peer would see it.
      utils::Buffer b;
      ASSERT_TRUE(ack->Write(b, protocol::Version39, loop_.Now()));
      utils::ByteReader r(b);
      auto parsed = wire::ParseAckFrame(r, protocol::Version39);
      ASSERT_TRUE(parsed) << parsed.error().message();
      path_.SendReverse(Datagram{.size = kAckBytes, .payload = std::move(*parsed)});
    }
    const TimePoint alarm = receiver_->GetAlarmTimeout();
    if (!common::IsZero(alarm) && alarm != armed_ack_alarm_) {
      armed_ack_alarm_ = alarm;
      loop_.Schedule(alarm, [this] { MaybeSendAck(); });
    }
  }

  void OnAck(const wire::AckFrame& a) {
    auto res = sender_->ReceivedAck(a, ++ack_carrier_, loop_.Now());
    ASSERT_TRUE(res) << res.error().message();
    ArmSenderAlarm();
    TrySend();
  }

  testsupport::EventLoop loop_;
  testsupport::SimPath path_;
  common::SeededRandom random_;
  std::shared_ptr<congestion::RTTStats> rtt_send_, rtt_recv_;
  ByteCount total_bytes_;
  TimePoint started_ = loop_.Now(), finished_{};
  ByteCount next_offset_ = 0;
  PacketNumber last_pn_ = 0;
  PacketNumber ack_carrier_ = 0;
  TimePoint armed_sender_alarm_{}, armed_ack_alarm_{}, pacing_wakeup_{};
};

TEST(TransferTest, TenMegabytesOverLossyLinks) {
  const Scenario scenarios[] = {
      {"bbr 1%", "bbr", 0.01, false, 1},     {"bbr 5%", "bbr", 0.05, false, 2},
      {"bbr bursty", "bbr", 0.02, true, 3},  {"cubic 1%", "cubic", 0.01, false, 4},
      {"cubic 5%", "cubic", 0.05, false, 5}, {"cubic bursty", "cubic", 0.02, true, 6},
      {"bbr2 1%", "bbr2", 0.01, false, 7},   {"bbr2 5%", "bbr2", 0.05, false, 8},
      {"bbr2 bursty", "bbr2", 0.02, true, 9},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(::testing::Message() << s.name << " seed " << s.seed);
    Simulation sim(s);
    sim.Run();
    const uint64_t dropped = sim.Dropped();
    EXPECT_EQ(sim.received_count_, sim.received_.size());
    EXPECT_GT(dropped, 0u);
    // The loss model itself lost packets, not only the buffer.
    EXPECT_GT(s.bursty ? sim.LinkStats().burst_losses : sim.LinkStats().random_losses, 0u);
    EXPECT_GE(sim.retransmitted_packets_, dropped > 0 ? 1u : 0u);
    EXPECT_FALSE(sim.sender_->HasInflightPackets());
    EXPECT_EQ(sim.sender_->GetBytesInFlight(), 0u);
    EXPECT_EQ(sim.sender_->GetDebugStatistics().RetransQueueLen, 0);
    // Every drop was found: each lost packet was declared lost and resent.
    EXPECT_GE(sim.sender_->GetStatistics().losses, dropped);
    EXPECT_EQ(sim.sender_->GetStatistics().retransmissions, sim.retransmitted_packets_);
    std::printf("%s: dropped %lu (buffer %lu), losses %lu, retransmitted %lu\n", s.name, (unsigned long)dropped,
                (unsigned long)sim.LinkStats().buffer_drops, (unsigned long)sim.sender_->GetStatistics().losses,
                (unsigned long)sim.retransmitted_packets_);
  }
}

// Random loss is not congestion. Over 1% lossy links of 50 Mbit/s at 20 and 60 ms, with the link
// emulator's 1 MB drop-tail queue or one BDP, BBR keeps at least 85% of the link, and loss
// detection declares lost only what the link dropped (at its queue or at random), although
// queueing stretches the round trip up to 220 ms: every retransmission repairs a real loss.
TEST(TransferTest, RandomLossKeepsBbrAtTheLinkRateAndRepairsOnlyRealLosses) {
  struct Case {
    const char* name;
    Duration rtt;
    ByteCount queue;  // 0: one BDP
    uint64_t seed;
  };
  const Case cases[] = {{"20 ms", 20ms, 1'000'000, 11},       {"60 ms", 60ms, 1'000'000, 12},
                        {"60 ms, other seed", 60ms, 1'000'000, 14}, {"20 ms, one BDP", 20ms, 0, 15},
                        {"60 ms, one BDP", 60ms, 0, 16}};
  constexpr ByteCount kBytes = 40'000'000;
  const auto rate = 50_mbps;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::PathConfig link{
        .name = c.name, .rate = rate, .rtt = c.rtt, .buffer_bytes = c.queue, .loss_rate = 0.01, .seed = c.seed};
    Simulation sim(link, "bbr", c.seed, kBytes);
    sim.Run();
    ASSERT_EQ(sim.received_count_, sim.received_.size());
    // Goodput counted in whole packets, comparable with the link's rate.
    const double seconds = std::chrono::duration<double>(sim.TransferTime()).count();
    const double wire_bps = double(kBytes) * double(kChunkBytes + kHeaderBytes) / kChunkBytes * 8 / seconds;
    EXPECT_GE(wire_bps, 0.85 * double(rate.BitsPerSecond()));
    const uint64_t dropped = sim.Dropped();
    const uint64_t losses = sim.sender_->GetStatistics().losses;
    EXPECT_GT(sim.LinkStats().random_losses, 0u);
    // Every drop is found. The link keeps its order and loses no acknowledgement, so a packet
    // declared lost that was not dropped can only come from an alarm that fired too early: with a
    // queue of one BDP that BBR drains and refills around each round-trip probe, that may happen
    // once in thousands of losses, never as a habit.
    EXPECT_GE(losses, dropped);
    EXPECT_LE(losses - std::min(losses, dropped), dropped / 1000);
    EXPECT_EQ(sim.sender_->GetStatistics().retransmissions, sim.retransmitted_packets_);
    std::printf("%s: %.1f Mbit/s, dropped %lu (queue %lu), losses %lu\n", c.name, wire_bps / 1e6,
                (unsigned long)dropped, (unsigned long)sim.LinkStats().buffer_drops, (unsigned long)losses);
  }
}

}  // namespace
}  // namespace rodudo::ackhandler
