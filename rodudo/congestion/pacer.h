// Byte-budget pacer owned by every controller, and proportional rate reduction counts.
#pragma once

#include <functional>

#include "rodudo/congestion/bandwidth.h"

namespace rodudo::congestion {

// The budget grows with time at the adjusted rate up to the maximum burst and shrinks by each
// packet passed to SentPacket. Before the first packet it is the maximum burst.
class Pacer {
 public:
  static constexpr ByteCount kInitialMaxDatagramSize = 1252;

  // `bandwidth` returns the controller's rate; `gain` is in 1/1024 units. The adjusted byte rate is
  // rate/8 * gain / 1024, except that a gain of exactly 1024 paces at twice the rate.
  Pacer(std::function<Bandwidth()> bandwidth, uint64_t gain);

  // Bytes that may be sent at `now`.
  ByteCount Budget(TimePoint now) const;
  void SentPacket(TimePoint send_time, ByteCount size);
  // When the next full datagram may go: the zero time point means now; otherwise never earlier
  // than 1 ms after the last packet.
  TimePoint TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }
  // The larger of 2 ms at the adjusted rate and 10 datagrams.
  ByteCount MaxBurstSize() const;
  // Pacing rate in bytes per second.
  uint64_t AdjustedBytesPerSecond() const;
  ByteCount BudgetAtLastSent() const { return budget_at_last_sent_; }
  TimePoint LastSentTime() const { return last_sent_time_; }

 private:
  ByteCount budget_at_last_sent_ = 0;
  ByteCount max_datagram_size_ = kInitialMaxDatagramSize;
  TimePoint last_sent_time_{};
  std::function<Bandwidth()> bandwidth_;
  uint64_t gain_;
};

// Proportional rate reduction (RFC 6937) counts; all zero at creation.
class PrrSender {
 public:
  void OnPacketSent(ByteCount sent_bytes) { bytes_sent_since_loss_ += sent_bytes; }
  void OnPacketLost(ByteCount bytes_in_flight);
  void OnPacketAcked(ByteCount acked_bytes);
  // Zero (send now) or the infinite duration; the window, flight and threshold are in bytes.
  Duration TimeUntilSend(ByteCount cwnd, ByteCount bytes_in_flight, ByteCount ssthresh) const;

  ByteCount BytesSentSinceLoss() const { return bytes_sent_since_loss_; }
  ByteCount BytesDeliveredSinceLoss() const { return bytes_delivered_since_loss_; }
  ByteCount AckCountSinceLoss() const { return ack_count_since_loss_; }
  ByteCount BytesInFlightBeforeLoss() const { return bytes_in_flight_before_loss_; }

 private:
  ByteCount bytes_sent_since_loss_ = 0;
  ByteCount bytes_delivered_since_loss_ = 0;
  ByteCount ack_count_since_loss_ = 0;
  ByteCount bytes_in_flight_before_loss_ = 0;
};

}  // namespace rodudo::congestion
