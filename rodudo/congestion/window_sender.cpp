#include "rodudo/congestion/window_sender.h"

#include <fmt/format.h>

#include "common/text.h"

namespace rodudo::congestion {

WindowSender::WindowSender(const common::Clock& clock, std::shared_ptr<RTTStats> rtt_stats,
                           PacketNumber initial_window, PacketNumber initial_max_window, uint64_t outer_gain)
    : rtt_stats_(std::move(rtt_stats)),
      clock_(&clock),
      congestion_window_(initial_window),
      slowstart_threshold_(initial_max_window),
      max_tcp_congestion_window_(initial_max_window),
      initial_congestion_window_(initial_window),
      initial_max_congestion_window_(initial_max_window),
      outer_gain_(outer_gain),
      pacer_([this] { return BandwidthEstimate(); }, outer_gain) {}

Bandwidth WindowSender::BandwidthEstimate() const {
  const Duration srtt = rtt_stats_->SmoothedRTT();
  if (srtt <= Duration(0)) return Bandwidth::Zero();
  return BandwidthFromDelta(GetCongestionWindow(), srtt);
}

ByteCount WindowSender::GetCongestionWindow() const {
  return (congestion_window_ * kWindowSegmentSize * outer_gain_) >> 10;
}

bool WindowSender::HasPacingBudget() const { return pacer_.Budget(clock_->Now()) >= max_datagram_size_; }

bool WindowSender::InSlowStart() const { return GetCongestionWindow() < GetSlowStartThreshold(); }

bool WindowSender::InRecovery() const {
  return largest_acked_packet_number_ != 0 && largest_acked_packet_number_ <= largest_sent_at_last_cutback_;
}

float WindowSender::RenoBeta() const {
  const float n = float(num_connections_);
  return (n - 1 + 0.7f) / n;
}

void WindowSender::MaybeExitSlowStart() {
  if (InSlowStart() &&
      hybrid_slow_start_.ShouldExitSlowStart(rtt_stats_->LatestRTT(), rtt_stats_->MinRTT(),
                                             GetCongestionWindow() / kWindowSegmentSize)) {
    ExitSlowstart();
  }
}

bool WindowSender::OnPacketSent(TimePoint sent_time, ByteCount, PacketNumber number, ByteCount bytes,
                                bool is_retransmittable) {
  if (!is_retransmittable) return false;
  if (InRecovery()) prr_.OnPacketSent(bytes);
  pacer_.SentPacket(sent_time, bytes);
  largest_sent_packet_number_ = number;
  hybrid_slow_start_.OnPacketSent(number);
  return true;
}

Duration WindowSender::RetransmissionDelay() const {
  if (rtt_stats_->SmoothedRTT() == Duration(0)) return Duration(0);
  return rtt_stats_->SmoothedRTT() + 4 * rtt_stats_->MeanDeviation();
}

bool WindowSender::IsCwndLimited(ByteCount bytes_in_flight) const {
  const ByteCount window = GetCongestionWindow();
  if (bytes_in_flight >= window) return true;
  const ByteCount available = window - bytes_in_flight;
  const bool slow_start_limited = InSlowStart() && bytes_in_flight > window / 2;
  return slow_start_limited || available <= 3 * max_datagram_size_;
}

bool WindowSender::BeginLoss(PacketNumber number, ByteCount lost_bytes, ByteCount bytes_in_flight) {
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
  congestion_window_ = std::max(congestion_window_, min_congestion_window_);
  slowstart_threshold_ = congestion_window_;
  largest_sent_at_last_cutback_ = largest_sent_packet_number_;
  congestion_window_count_ = 0;
}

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
