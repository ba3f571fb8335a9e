// The BBR family's bandwidth samplers, behind a real sent-packet handler, keep no record of packets
// the handler drops without reporting them (a cleaned path, a CLOSE_PATH), so repeated path
// resets leave nothing behind.
#include <gtest/gtest.h>

#include "rodudo/ackhandler/sent_packet_handler.h"
#include "rodudo/congestion/bbr2_sender.h"
#include "rodudo/congestion/bbr_sender.h"

namespace rodudo::ackhandler {
namespace {

using namespace std::chrono_literals;

class ControllerStateTest : public ::testing::TestWithParam<const char*> {
 protected:
  common::ManualClock clock_;
  common::SeededRandom random_{7};
  congestion::RTTStats rtt_;
  std::unique_ptr<SentPacketHandler> h_ = NewSentPacketHandler(rtt_, nullptr, GetParam(), 0, nullptr, random_);
  PacketNumber last_pn_ = 0;
  PacketNumber carrier_ = 0;

  // Packets the controller's bandwidth sampler tracks now.
  size_t SamplerPackets() {
    if (auto* bbr = dynamic_cast<congestion::BbrSender*>(&h_->Congestion())) {
      return bbr->Sampler() == nullptr ? 0 : bbr->Sampler()->TrackedPackets();
    }
    auto* bbr2 = dynamic_cast<congestion::Bbr2Sender*>(&h_->Congestion());
    EXPECT_NE(bbr2, nullptr);
    return bbr2 == nullptr ? 0 : bbr2->Model().Sampler().TrackedPackets();
  }
  void SendPackets(int count) {
    for (int i = 0; i < count; ++i) {
      Packet p{.PacketNumber = ++last_pn_,
               .Frames = {wire::StreamFrame{.StreamID = 5}},
               .Length = 1000,
               .EncryptionLevel = protocol::EncryptionForwardSecure,
               .PacketFlags = 3};
      ASSERT_TRUE(h_->SentPacket(p, clock_.Now()));
      clock_.Advance(100us);
    }
  }
};

TEST_P(ControllerStateTest, ResetsAndClosePathEmptyTheSampler) {
  // Each round: 100 packets, the first 20 acknowledged, then the path is reset.
  enum class Reset { kClean, kClosePathSome, kClosePathNone };
  for (int round = 0; round < 30; ++round) {
    const Reset reset = Reset(round % 3);
    SCOPED_TRACE(::testing::Message() << "round " << round << " reset " << int(reset));
    const PacketNumber first = last_pn_ + 1;
    SendPackets(100);
    clock_.Advance(20ms);
    ASSERT_TRUE(h_->ReceivedAck(wire::AckFrame{.LargestAcked = first + 19, .LowestAcked = first}, ++carrier_,
                                clock_.Now()));
    EXPECT_EQ(SamplerPackets(), 80u);
    switch (reset) {
      case Reset::kClean:
        h_->CleanInflightPackets();
        break;
      case Reset::kClosePathSome: {
        // The peer lists half the rest as received; the others count as lost.
        wire::ClosePathFrame f{.LargestAcked = first + 59, .LowestAcked = first};
        ASSERT_TRUE(h_->ReceivedClosePath(f, ++carrier_, clock_.Now()));
        // The lost ones go elsewhere, as a session giving the path up sends them.
        while (h_->DequeuePacketForRetransmission().has_value()) {
        }
        break;
      }
      case Reset::kClosePathNone: {
        wire::ClosePathFrame f{.LargestAcked = first + 99, .LowestAcked = first + 20};
        ASSERT_TRUE(h_->ReceivedClosePath(f, ++carrier_, clock_.Now()));
        break;
      }
    }
    EXPECT_FALSE(h_->HasInflightPackets());
    EXPECT_EQ(SamplerPackets(), 0u);
  }
  // The path still works afterwards: new packets are tracked and leave on their ACK.
  const PacketNumber first = last_pn_ + 1;
  SendPackets(10);
  EXPECT_EQ(SamplerPackets(), 10u);
  clock_.Advance(20ms);
  ASSERT_TRUE(h_->ReceivedAck(wire::AckFrame{.LargestAcked = first + 9, .LowestAcked = first}, ++carrier_,
                              clock_.Now()));
  EXPECT_EQ(SamplerPackets(), 0u);
  EXPECT_GT(h_->GetCongestionWindow(), 0u);
}

TEST_P(ControllerStateTest, ResetAfterTheSamplerIsFreed) {
  SendPackets(10);
  h_->FreeBandwidthSampler();
  h_->CleanInflightPackets();
  SendPackets(10);
  ASSERT_TRUE(h_->ReceivedClosePath(wire::ClosePathFrame{.LargestAcked = last_pn_, .LowestAcked = last_pn_ - 4},
                                    ++carrier_, clock_.Now()));
  EXPECT_FALSE(h_->HasInflightPackets());
}

INSTANTIATE_TEST_SUITE_P(Bbr, ControllerStateTest, ::testing::Values("bbr", "bbr-normal", "bbr2", "bbr2-normal"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace rodudo::ackhandler
