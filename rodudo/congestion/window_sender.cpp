/*
 * Keeps a congestion window in packets and derives from it the byte window, the bandwidth estimate
 * and, through a callback, the pacer's rate. An event first lets hybrid slow start look at the
 * RTT, then runs the subclass steps for acknowledged and then for lost packets. BeginLoss and
 * FinishLoss go around a subclass's window cut; the packet number recorded at the cut tells
 * further losses of the same event from a new one.
 */
#include "rodudo/congestion/window_sender.h"

#include <fmt/format.h>

#include "common/text.h"

namespace rodudo::congestion {

// The pacer's callback captures this, so the sender must stay at its address while it is in use.
WindowSender::WindowSender(RTTStats& rtt_stats, PacketCount initial_window, PacketCount initial_max_window,
                           uint64_t outer_gain)
    : rtt_stats_(&rtt_stats),
      congestion_window_(initial_window),
      slowstart_threshold_(initial_max_window),
      max_tcp_congestion_window_(initial_max_window),
      initial_congestion_window_(initial_window),
      initial_max_congestion_window_(initial_max_window),
      outer_gain_(outer_gain),
      pacer_([this] { return BandwidthEstimate(); }, outer_gain) {}

Bandwidth WindowSender::BandwidthEstimate() const {
  const Duration srtt = rtt_stats_->SmoothedRTT();
  // Without an RTT sample there is nothing to divide by; the zero rate makes the pacer offer its
  // full burst.
  if (srtt <= Duration(0)) return Bandwidth::Zero();
  return BandwidthFromDelta(GetCongestionWindow(), srtt);
}

// With 32 packets and a gain of 2048: 32 * 1460 * 2048 >> 10 = 93,440 bytes.
ByteCount WindowSender::GetCongestionWindow() const {
  return (congestion_window_ * kWindowSegmentSize * outer_gain_) >> 10;
}

bool WindowSender::HasPacingBudget(TimePoint now) const { return pacer_.Budget(now) >= max_datagram_size_; }

void WindowSender::OnCongestionEvent(const CongestionEvent& event) {
  if (event.largest_acked_rtt) MaybeExitSlowStart(event.largest_acked_rtt->latest_rtt, event.largest_acked_rtt->min_rtt);
  // Bytes in flight once packet i left: what stays after the event plus the packets after i.
  ByteCount later = 0;
  // With 5000 bytes left in flight, two acknowledged packets of 1000 and one lost of 500, later
  // starts at 2500 and the steps see 6500, 5500 and 5000.
  for (const auto& p : event.acked) later += p.length;
  for (const auto& p : event.lost) later += p.length;
  for (const auto& p : event.acked) {
    later -= p.length;
    OnPacketAcked(event.now, p.packet_number, p.length, event.bytes_in_flight + later);
  }
  for (const auto& p : event.lost) {
    later -= p.length;
    OnPacketLost(p.packet_number, p.length, event.bytes_in_flight + later);
  }
}

ControllerStatistics WindowSender::Statistics(TimePoint, ByteCount) const {
  return {.info = GetCongestionInfo(),
          .congestion_window = GetCongestionWindow(),
          .bandwidth_estimate = BandwidthEstimate(),
          .pacing_rate = PacingRate(),
          .in_slow_start = InSlowStart(),
          .in_recovery = InRecovery()};
}

bool WindowSender::InSlowStart() const { return GetCongestionWindow() < GetSlowStartThreshold(); }

bool WindowSender::InRecovery() const {
  // Recovery lasts until a packet sent after the last cut is acknowledged; zero means that nothing
  // has been acknowledged yet.
  return largest_acked_packet_number_ != 0 && largest_acked_packet_number_ <= largest_sent_at_last_cutback_;
}

float WindowSender::RenoBeta() const {
  const float n = float(num_connections_);
  // Only one of n emulated connections backs off to 0.7: n = 2 gives (1 + 0.7) / 2 = 0.85.
  return (n - 1 + 0.7f) / n;
}

void WindowSender::MaybeExitSlowStart(Duration latest_rtt, Duration min_rtt) {
  if (InSlowStart() &&
      hybrid_slow_start_.ShouldExitSlowStart(latest_rtt, min_rtt, GetCongestionWindow() / kWindowSegmentSize)) {
    ExitSlowstart();
  }
}

void WindowSender::OnPacketSent(TimePoint sent_time, ByteCount, PacketNumber number, ByteCount bytes,
                                bool is_retransmittable) {
  if (!is_retransmittable) return;
  if (InRecovery()) prr_.OnPacketSent(bytes);
  pacer_.SentPacket(sent_time, bytes);
  largest_sent_packet_number_ = number;
  hybrid_slow_start_.OnPacketSent(number);
}

Duration WindowSender::RetransmissionDelay() const {
  if (rtt_stats_->SmoothedRTT() == Duration(0)) return Duration(0);
  return rtt_stats_->SmoothedRTT() + 4 * rtt_stats_->MeanDeviation();
}

bool WindowSender::IsCwndLimited(ByteCount bytes_in_flight) const {
  const ByteCount window = GetCongestionWindow();
  // The early return also keeps the unsigned subtraction below from wrapping.
  if (bytes_in_flight >= window) return true;
  const ByteCount available = window - bytes_in_flight;
  const bool slow_start_limited = InSlowStart() && bytes_in_flight > window / 2;
  return slow_start_limited || available <= 3 * max_datagram_size_;
}

bool WindowSender::BeginLoss(PacketNumber number, ByteCount lost_bytes, ByteCount bytes_in_flight) {
  // Packets sent up to the last cut belong to the loss event already answered, so the caller makes
  // no new cut. With the large slow start reduction on, one packet still goes each time the lost
  // bytes pass a multiple of 1460, for example from 1000 to 2000.
  if (number <= largest_sent_at_last_cutback_) {
    if (last_cutback_exited_slowstart_) {
      ++stats_.slowstart_packets_lost;
      stats_.slowstart_bytes_lost += lost_bytes;
      if (slow_start_large_reduction_) {
        if (stats_.slowstart_packets_lost == 1 ||
            stats_.slowstart_bytes_lost / kWindowSegmentSize >
                (stats_.slowstart_bytes_lost - lost_bytes) / kWindowSegmentSize) {
          congestion_window_ = std::max(congestion_window_ - 1, min_congestion_window_);
        }
        slowstart_threshold_ = congestion_window_;
      }
    }
    return false;
  }
  last_cutback_exited_slowstart_ = InSlowStart();
  if (last_cutback_exited_slowstart_) ++stats_.slowstart_packets_lost;
  prr_.OnPacketLost(bytes_in_flight);
  return true;
}

void WindowSender::FinishLoss() {
  // Expects the caller to have cut the window already. The packets sent so far are then marked as
  // covered by this cut.
  congestion_window_ = std::max(congestion_window_, min_congestion_window_);
  slowstart_threshold_ = congestion_window_;
  largest_sent_at_last_cutback_ = largest_sent_packet_number_;
  congestion_window_count_ = 0;
}

// Loss statistics, the outer gain, the emulated connection count and the pacer survive the reset.
// With the packet numbers at zero, InRecovery reports false.
void WindowSender::ResetWindowState() {
  hybrid_slow_start_.Restart();
  prr_ = PrrSender{};
  largest_sent_packet_number_ = 0;
  largest_acked_packet_number_ = 0;
  largest_sent_at_last_cutback_ = 0;
  last_cutback_exited_slowstart_ = false;
  congestion_window_count_ = 0;
  congestion_window_ = initial_congestion_window_;
  slowstart_threshold_ = initial_max_congestion_window_;
  max_tcp_congestion_window_ = initial_max_congestion_window_;
}

std::string WindowSender::InfoText(const char* name, const char* gain_key) const {
  return fmt::format("{}:(bw:{}Mbps,srtt:{},ssthresh:{},cwnd:{},inSlowStart:{},inRecovery:{},{}:{})", name,
                     Bps2Mbps(BandwidthEstimate()), common::FormatDuration(SmoothedRTT()), slowstart_threshold_,
                     congestion_window_, InSlowStart(), InRecovery(), gain_key, outer_gain_);
}

}  // namespace rodudo::congestion
