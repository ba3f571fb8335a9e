// A sender's and a receiver's handlers move 10 MB over a simulated lossy link: every chunk
// arrives, every lost packet is retransmitted, and nothing stays in flight at the end.
#include <gtest/gtest.h>

#include <functional>
#include <queue>
#include <random>

#include "rodudo/ackhandler/received_packet_handler.h"
#include "rodudo/ackhandler/sent_packet_handler.h"

namespace rodudo::ackhandler {
namespace {

using namespace std::chrono_literals;
using common::Duration;
using common::TimePoint;

constexpr ByteCount kChunkBytes = 1000;
constexpr ByteCount kHeaderBytes = 50;

// Drop decisions of a link: independent loss, or bursts (Gilbert-Elliott).
class LossModel {
 public:
  LossModel(double loss, bool bursty, uint64_t seed) : loss_(loss), bursty_(bursty), rng_(seed) {}
  bool Drop() {
    std::uniform_real_distribution<double> u(0, 1);
    if (!bursty_) return u(rng_) < loss_;
    // Good state loses nothing; bad state loses half; bursts average about 5 packets.
    if (bad_) {
      if (u(rng_) < 0.2) bad_ = false;
    } else if (u(rng_) < loss_ / 0.5 * 0.2) {
      bad_ = true;
    }
    return bad_ && u(rng_) < 0.5;
  }

 private:
  double loss_;
  bool bursty_;
  bool bad_ = false;
  std::mt19937_64 rng_;
};

// One direction: fixed delay, a rate and a drop-tail buffer.
struct Link {
  Duration delay;
  uint64_t rate_bytes_per_sec;
  Duration max_queue;
  TimePoint busy_until{};
  // Arrival time, or nullopt when the buffer is full.
  std::optional<TimePoint> Enqueue(TimePoint now, ByteCount bytes) {
    const TimePoint start = std::max(now, busy_until);
    if (start - now > max_queue) return std::nullopt;
    busy_until = start + Duration(int64_t(bytes * 1'000'000'000ULL / rate_bytes_per_sec));
    return busy_until + delay;
  }
};

struct Scenario {
  const char* name;
  const char* controller;
  double loss;
  bool bursty;
  uint64_t seed;
};

class Simulation {
 public:
  explicit Simulation(const Scenario& s)
      : loss_(s.loss, s.bursty, s.seed), random_(s.seed) {
    rtt_send_ = std::make_shared<congestion::RTTStats>();
    // The defaults of the connection parameters.
    rtt_send_->SetTimeReorderingFraction(1.25);
    rtt_send_->SetMinDelayUntilLost(150ms);
    rtt_send_->SetMaxDelayUntilFailed(460ms);
    rtt_recv_ = std::make_shared<congestion::RTTStats>();
    sender_ = NewSentPacketHandler(rtt_send_, nullptr, s.controller, 0, nullptr, clock_, random_);
    receiver_ = NewReceivedPacketHandler(rtt_recv_, clock_);
    received_.assign(kTotalBytes / kChunkBytes, false);
  }

  static constexpr ByteCount kTotalBytes = 10'000'000;

  void Run() {
    At(clock_.Now(), [this] { TrySend(); });
    At(clock_.Now() + 50ms, [this] { AckStep(); });
    const TimePoint deadline = clock_.Now() + 600s;
    while (!events_.empty() && !Done()) {
      Event e = events_.top();
      events_.pop();
      if (e.at > deadline) break;
      if (e.at > clock_.Now()) clock_.Set(e.at);
      e.fn();
    }
  }

  bool Done() const {
    return received_count_ == received_.size() && !sender_->HasInflightPackets() &&
           sender_->GetDebugStatistics().RetansQueueLen == 0;
  }

  size_t received_count_ = 0;
  std::vector<bool> received_;
  uint64_t dropped_ = 0;
  uint64_t retransmitted_packets_ = 0;
  std::unique_ptr<SentPacketHandler> sender_;
  std::unique_ptr<ReceivedPacketHandler> receiver_;

 private:
  struct Event {
    TimePoint at;
    uint64_t seq;
    std::function<void()> fn;
    bool operator<(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  void At(TimePoint t, std::function<void()> fn) { events_.push({t, seq_++, std::move(fn)}); }

  // The path's acknowledgement step: loss detection every 50 ms.
  void AckStep() {
    sender_->DetectLostPackets();
    ArmSenderAlarm();
    TrySend();
    if (!Done()) At(clock_.Now() + 50ms, [this] { AckStep(); });
  }

  void ArmSenderAlarm() {
    const TimePoint a = sender_->GetAlarmTimeout();
    if (common::IsZero(a) || a == armed_sender_alarm_) return;
    armed_sender_alarm_ = a;
    At(std::max(a, clock_.Now()), [this, a] {
      if (sender_->GetAlarmTimeout() != a || a > clock_.Now()) return;
      armed_sender_alarm_ = {};
      (void)sender_->OnAlarm();
      ArmSenderAlarm();
      TrySend();
    });
  }

  void TrySend() {
    const TimePoint now = clock_.Now();
    while (sender_->SendingAllowed(false, 20000)) {
      const TimePoint next = sender_->TimeUntilSend();
      if (!common::IsZero(next) && next > now) {
        if (next != pacing_wakeup_) {
          pacing_wakeup_ = next;
          At(next, [this] { TrySend(); });
        }
        break;
      }
      std::vector<wire::Frame> frames;
      if (auto lost = sender_->DequeuePacketForRetransmission()) {
        for (const auto& f : lost->GetFramesForRetransmission()) frames.push_back(f);
        ++retransmitted_packets_;
      } else if (next_offset_ < kTotalBytes) {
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
      ASSERT_TRUE(sender_->SentPacket(p));
      Transmit(p.PacketNumber, std::move(frames), least_unacked);
    }
    ArmSenderAlarm();
  }

  void Transmit(PacketNumber pn, std::vector<wire::Frame> frames, PacketNumber least_unacked) {
    const auto arrival = forward_.Enqueue(clock_.Now(), kChunkBytes + kHeaderBytes);
    if (!arrival || loss_.Drop()) {
      ++dropped_;
      return;
    }
    At(*arrival, [this, pn, frames = std::move(frames), least_unacked] {
      if (least_unacked != 0) receiver_->SetLowerLimit(least_unacked - 1);
      ASSERT_TRUE(receiver_->ReceivedPacket(pn, kChunkBytes + kHeaderBytes + 28, true, kKindStream));
      for (const auto& f : frames) {
        const auto& s = std::get<wire::StreamFrame>(f);
        const size_t chunk = s.Offset / kChunkBytes;
        if (!received_[chunk]) {
          received_[chunk] = true;
          ++received_count_;
        }
      }
      MaybeSendAck();
    });
  }

  void MaybeSendAck() {
    if (auto ack = receiver_->GetAckFrame()) {
      // Through the wire encoding, as the peer would see it.
      utils::Buffer b;
      ASSERT_TRUE(ack->Write(b, protocol::Version39, clock_.Now()));
      utils::ByteReader r(b);
      auto parsed = wire::ParseAckFrame(r, protocol::Version39);
      ASSERT_TRUE(parsed) << parsed.error().message();
      const auto arrival = backward_.Enqueue(clock_.Now(), 60);
      if (arrival) {
        At(*arrival, [this, a = std::move(*parsed)] {
          auto res = sender_->ReceivedAck(a, ++ack_carrier_, clock_.Now());
          ASSERT_TRUE(res) << res.error().message();
          ArmSenderAlarm();
          TrySend();
        });
      }
    }
    const TimePoint alarm = receiver_->GetAlarmTimeout();
    if (!common::IsZero(alarm) && alarm != armed_ack_alarm_) {
      armed_ack_alarm_ = alarm;
      At(alarm, [this] { MaybeSendAck(); });
    }
  }

  common::ManualClock clock_;
  LossModel loss_;
  common::SeededRandom random_;
  std::shared_ptr<congestion::RTTStats> rtt_send_, rtt_recv_;
  Link forward_{20ms, 2'500'000, 100ms};  // 20 Mbit/s
  Link backward_{20ms, 2'500'000, 100ms};
  std::priority_queue<Event> events_;
  uint64_t seq_ = 0;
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
    EXPECT_EQ(sim.received_count_, sim.received_.size());
    EXPECT_GT(sim.dropped_, 0u);
    EXPECT_GE(sim.retransmitted_packets_, sim.dropped_ > 0 ? 1u : 0u);
    EXPECT_FALSE(sim.sender_->HasInflightPackets());
    EXPECT_EQ(sim.sender_->GetBytesInFlight(), 0u);
    EXPECT_EQ(sim.sender_->GetDebugStatistics().RetansQueueLen, 0);
    // Every drop was found: each lost packet was declared lost and resent.
    EXPECT_GE(sim.sender_->GetStatistics().losses, sim.dropped_);
    EXPECT_EQ(sim.sender_->GetStatistics().retransmissions, sim.retransmitted_packets_);
    std::printf("%s: dropped %lu, losses %lu, retransmitted %lu\n", s.name, (unsigned long)sim.dropped_,
                (unsigned long)sim.sender_->GetStatistics().losses, (unsigned long)sim.retransmitted_packets_);
  }
}

}  // namespace
}  // namespace rodudo::ackhandler
