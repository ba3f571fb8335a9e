/*
 * Drives the packet window from acknowledgement, loss and timeout events, using either Cubic or a
 * plain Reno counter for congestion avoidance. Acknowledgements grow the window only outside
 * recovery and only while the window is what limits sending. Losses shrink it between BeginLoss
 * and FinishLoss, and a timeout with retransmissions restarts from the minimum window. The Cubic
 * state lives beside the base class's window state, so both have to be reset and configured
 * together.
 */
#include "rodudo/congestion/cubic_sender.h"

namespace rodudo::congestion {
namespace {
uint64_t CubicOuterGain(double gain) {
  // The sign is tested first because converting a negative double to an unsigned integer is
  // undefined. A gain of 2.0 gives 2048.
  const uint64_t g = gain > 0 ? uint64_t(gain * 1024) : 0;
  return g == 0 ? 1280 : g;
}
}  // namespace

CubicSender::CubicSender(RTTStats& rtt_stats, bool reno, PacketCount initial_window, PacketCount initial_max_window,
                         double gain)
    : WindowSender(rtt_stats, initial_window, initial_max_window, CubicOuterGain(gain)), reno_(reno) {}

void CubicSender::OnPacketAcked(TimePoint now, PacketNumber number, ByteCount acked_bytes,
                                ByteCount bytes_in_flight) {
  largest_acked_packet_number_ = std::max(largest_acked_packet_number_, number);
  // During recovery acknowledgements only feed the rate reduction counts; the window does not
  // grow.
  if (InRecovery()) {
    prr_.OnPacketAcked(acked_bytes);
    return;
  }
  MaybeIncreaseCwnd(now, bytes_in_flight);
  if (InSlowStart()) hybrid_slow_start_.OnPacketAcked(number);
}

void CubicSender::MaybeIncreaseCwnd(TimePoint now, ByteCount bytes_in_flight) {
  // Unused window is no evidence of capacity, so it brings no growth, and the mark lets Cubic
  // discount this period later.
  if (!IsCwndLimited(bytes_in_flight)) {
    cubic_.OnApplicationLimited(now);
    return;
  }
  if (congestion_window_ >= max_tcp_congestion_window_) return;
  if (InSlowStart()) {
    ++congestion_window_;
    return;
  }
  if (reno_) {
    ++congestion_window_count_;
    // Each emulated connection adds one packet per window: with a window of 20 and 2 connections,
    // 10 acknowledgements add a packet.
    if (congestion_window_count_ * PacketCount(num_connections_) >= congestion_window_) {
      ++congestion_window_;
      congestion_window_count_ = 0;
    }
    return;
  }
  congestion_window_ = std::min(max_tcp_congestion_window_,
                                cubic_.CongestionWindowAfterAck(now, congestion_window_, rtt_stats_->MinRTT()));
}

void CubicSender::OnPacketLost(PacketNumber number, ByteCount lost_bytes, ByteCount bytes_in_flight) {
  if (!BeginLoss(number, lost_bytes, bytes_in_flight)) return;
  if (slow_start_large_reduction_ && InSlowStart()) {
    // Takes off a single packet per loss instead of a proportional cut; the test keeps the
    // unsigned window from wrapping.
    if (congestion_window_ > 0) --congestion_window_;
  } else if (reno_) {
    congestion_window_ = PacketCount(float(congestion_window_) * RenoBeta());
  } else {
    congestion_window_ = cubic_.CongestionWindowAfterPacketLoss(congestion_window_);
  }
  FinishLoss();
}

void CubicSender::OnRetransmissionTimeout(TimePoint, bool packets_retransmitted) {
  largest_sent_at_last_cutback_ = 0;
  if (!packets_retransmitted) return;
  hybrid_slow_start_.Restart();
  cubic_.Reset();
  // The threshold has to be taken before the window is overwritten: a window of 40 leaves a
  // threshold of 20.
  slowstart_threshold_ = congestion_window_ / 2;
  congestion_window_ = min_congestion_window_;
}

void CubicSender::Reset(TimePoint) {
  ResetWindowState();
  cubic_.Reset();
}

void CubicSender::SetNumEmulatedConnections(int n) {
  // At least 1, because Cubic divides by this count. Reno growth reads this copy and Cubic its
  // own, so both are set here.
  num_connections_ = std::max(n, 1);
  cubic_.SetNumConnections(num_connections_);
}

std::unique_ptr<CubicSender> NewCubicSender(RTTStats& rtt_stats, bool reno, PacketCount initial_window,
                                            PacketCount initial_max_window, double gain) {
  return std::make_unique<CubicSender>(rtt_stats, reno, initial_window, initial_max_window, gain);
}

}  // namespace rodudo::congestion
