// A congestion controller that records what the handler tells it.
#pragma once

#include <set>
#include <vector>

#include "rodudo/congestion/forget_packets.h"
#include "rodudo/congestion/send_algorithm.h"

namespace rodudo::ackhandler::testing {

class FakeSender : public congestion::SendAlgorithm {
 public:
  protocol::ByteCount cwnd_bytes = 1'000'000;
  common::Duration srtt{0};
  common::Duration retransmission_delay{0};
  std::vector<protocol::PacketNumber> acked, lost, sent;
  int rto_calls = 0;
  int slow_start_checks = 0;

  congestion::Bandwidth BandwidthEstimate() const override { return {}; }
  void FreeBandwidthSampler() override {}
  std::string GetCongestionInfo() const override { return "fake"; }
  protocol::ByteCount GetCongestionWindow() const override { return cwnd_bytes; }
  bool HasPacingBudget() const override { return true; }
  void MaybeExitSlowStart() override { ++slow_start_checks; }
  void OnConnectionMigration() override {}
  void OnPacketAcked(protocol::PacketNumber n, protocol::ByteCount, protocol::ByteCount) override {
    acked.push_back(n);
  }
  void OnPacketLost(protocol::PacketNumber n, protocol::ByteCount, protocol::ByteCount) override {
    lost.push_back(n);
  }
  bool OnPacketSent(common::TimePoint, protocol::ByteCount, protocol::PacketNumber n, protocol::ByteCount,
                    bool) override {
    sent.push_back(n);
    return true;
  }
  void OnRetransmissionTimeout(bool) override { ++rto_calls; }
  common::Duration RetransmissionDelay() const override { return retransmission_delay; }
  void SetFromConfig(const congestion::ConnectionOptions&, protocol::Perspective) override {}
  void SetNumEmulatedConnections(int) override {}
  void SetSlowStartLargeReduction(bool) override {}
  common::Duration SmoothedRTT() const override { return srtt; }
  common::TimePoint TimeUntilSend(protocol::ByteCount) const override { return {}; }
};

// The same controller taking acknowledgements and losses as events.
// Like a BBR controller, it tracks every sent packet until it hears of it again.
class FakeEventSender final : public FakeSender,
                              public congestion::CongestionEvent,
                              public congestion::ForgetPackets {
 public:
  int events = 0;
  std::set<protocol::PacketNumber> tracked;
  bool OnPacketSent(common::TimePoint t, protocol::ByteCount b, protocol::PacketNumber n, protocol::ByteCount len,
                    bool r) override {
    if (r) tracked.insert(n);
    return FakeSender::OnPacketSent(t, b, n, len, r);
  }
  void ForgetPacketsBefore(protocol::PacketNumber least_unacked) override {
    tracked.erase(tracked.begin(), tracked.lower_bound(least_unacked));
  }
  void OnCongestionEvent(protocol::ByteCount, common::TimePoint, std::span<const protocol::Packet> a,
                         std::span<const protocol::Packet> l) override {
    ++events;
    for (const auto& p : a) {
      acked.push_back(p.packet_number);
      tracked.erase(p.packet_number);
    }
    for (const auto& p : l) {
      lost.push_back(p.packet_number);
      tracked.erase(p.packet_number);
    }
  }
};

}  // namespace rodudo::ackhandler::testing
