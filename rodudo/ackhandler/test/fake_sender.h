// Congestion controllers that record what the handler tells them.
#pragma once

#include <set>
#include <vector>

#include "rodudo/congestion/send_algorithm.h"

namespace rodudo::ackhandler::testing {

// Takes every acknowledgement and loss, CLOSE_PATH acknowledgements included, as the window
// controllers do.
class FakeSender : public congestion::SendAlgorithm {
 public:
  protocol::ByteCount cwnd_bytes = 1'000'000;
  common::Duration retransmission_delay{0};
  std::vector<protocol::PacketNumber> acked, lost, sent;
  int rto_calls = 0;
  int slow_start_checks = 0;  // events whose largest packet gave an RTT sample
  int events = 0;

  void OnCongestionEvent(const congestion::CongestionEvent& e) override {
    ++events;
    if (e.largest_acked_rtt) ++slow_start_checks;
    if (!e.from_close_path || TakesClosePathAcks()) {
      for (const auto& p : e.acked) OnAcked(p.packet_number);
    }
    for (const auto& p : e.lost) OnLost(p.packet_number);
  }
  void OnPacketSent(common::TimePoint, protocol::ByteCount, protocol::PacketNumber n, protocol::ByteCount,
                    bool retransmittable) override {
    sent.push_back(n);
    OnSent(n, retransmittable);
  }
  protocol::ByteCount GetCongestionWindow() const override { return cwnd_bytes; }
  congestion::Bandwidth BandwidthEstimate() const override { return {}; }
  congestion::Bandwidth PacingRate() const override { return {}; }
  bool HasPacingBudget(common::TimePoint) const override { return true; }
  common::TimePoint TimeUntilSend() const override { return {}; }
  common::Duration RetransmissionDelay() const override { return retransmission_delay; }
  void OnRetransmissionTimeout(common::TimePoint, bool) override { ++rto_calls; }
  void Reset(common::TimePoint) override {}
  congestion::ControllerStatistics Statistics(common::TimePoint, protocol::ByteCount) const override {
    return {.info = "fake", .congestion_window = cwnd_bytes};
  }

 protected:
  virtual bool TakesClosePathAcks() const { return true; }
  virtual void OnSent(protocol::PacketNumber, bool) {}
  virtual void OnAcked(protocol::PacketNumber n) { acked.push_back(n); }
  virtual void OnLost(protocol::PacketNumber n) { lost.push_back(n); }
};

// A controller with per-packet state, like one of the BBR family: it tracks every sent packet
// until it hears of it again, and takes nothing from CLOSE_PATH acknowledgements.
class FakeEventSender final : public FakeSender {
 public:
  std::set<protocol::PacketNumber> tracked;
  void ForgetPacketsBefore(protocol::PacketNumber least_unacked) override {
    tracked.erase(tracked.begin(), tracked.lower_bound(least_unacked));
  }

 protected:
  bool TakesClosePathAcks() const override { return false; }
  void OnSent(protocol::PacketNumber n, bool retransmittable) override {
    if (retransmittable) tracked.insert(n);
  }
  void OnAcked(protocol::PacketNumber n) override {
    acked.push_back(n);
    tracked.erase(n);
  }
  void OnLost(protocol::PacketNumber n) override {
    lost.push_back(n);
    tracked.erase(n);
  }
};

}  // namespace rodudo::ackhandler::testing
