/*
 * Keeps the byte counters of one stream or connection and moves its receive window. Sent bytes are
 * held against the peer's offset, and bytes_read_ drives our own window forward, which
 * MaybeUpdateWindow sets to the read count plus the increment. The increment grows by doubling
 * when updates come quickly, or through EnsureMinimumWindowIncrement. Recording received bytes
 * does not check the window, so callers follow it with CheckFlowControlViolation.
 */
#include "rodudo/internal/flowcontrol/flow_controller.h"

#include <algorithm>

#include "common/log.h"

namespace rodudo::flowcontrol {

bool IsFlowControlCondition(const common::Error& err, FlowControlCondition condition) {
  // The kind is compared too, because a code identifies a condition only among generic errors.
  return err.kind() == common::ErrorKind::kGeneric && err.code() == static_cast<uint32_t>(condition);
}

FlowController::FlowController(StreamID stream_id, bool contributes_to_connection,
                               std::shared_ptr<const WindowParameters> params, RttSources rtt)
    : stream_id_(stream_id),
      contributes_to_connection_(contributes_to_connection),
      params_(std::move(params)),
      rtt_(std::move(rtt)) {
  // The receive windows are copied once here, while the send windows are read from params_ when
  // needed.
  if (stream_id_ == 0) {
    receive_window_ = params_->GetReceiveConnectionFlowControlWindow();
    max_receive_window_increment_ = params_->GetMaxReceiveConnectionFlowControlWindow();
  } else {
    receive_window_ = params_->GetReceiveStreamFlowControlWindow();
    max_receive_window_increment_ = params_->GetMaxReceiveStreamFlowControlWindow();
  }
  receive_window_increment_ = receive_window_;
}

ByteCount FlowController::SendWindowOffset() const {
  // Zero means no update was accepted yet, so the current value in params_ applies.
  if (send_window_ != 0) return send_window_;
  return stream_id_ == 0 ? params_->GetSendConnectionFlowControlWindow()
                         : params_->GetSendStreamFlowControlWindow();
}

ByteCount FlowController::SendWindowSize() const {
  const ByteCount offset = SendWindowOffset();
  // Without this test the unsigned subtraction below would wrap to a huge allowance.
  if (bytes_sent_ > offset) {
    LOG_INFO("StreamID {}: sent bytes {} more than send window {}", stream_id_, bytes_sent_,
             send_window_);
    return 0;
  }
  return offset - bytes_sent_;
}

bool FlowController::UpdateSendWindow(ByteCount offset) {
  // Equal or smaller offsets are refused, so a late, reordered update cannot undo a newer one.
  if (offset > send_window_) {
    send_window_ = offset;
    return true;
  }
  return false;
}

ByteCount FlowController::UpdateBytesSent(ByteCount total) {
  if (total <= bytes_sent_) return 0;
  const ByteCount increase = total - bytes_sent_;
  bytes_sent_ = total;
  return increase;
}

common::Result<ByteCount> FlowController::UpdateHighestReceived(ByteCount offset) {
  if (offset == highest_received_) return 0;
  if (offset < highest_received_) {
    return std::unexpected(common::Error(kErrSmallerOffset, common::ErrorKind::kGeneric,
                                         static_cast<uint32_t>(FlowControlCondition::kSmallerOffset)));
  }
  const ByteCount increase = offset - highest_received_;
  highest_received_ = offset;
  return increase;
}

void FlowController::AddBytesRead(ByteCount n, common::TimePoint now) {
  // Starts the clock for auto-tuning, which is skipped while the time is zero.
  if (bytes_read_ == 0) last_window_update_time_ = now;
  bytes_read_ += n;
}

void FlowController::EnsureMinimumWindowIncrement(ByteCount increment) {
  if (increment > receive_window_increment_) {
    receive_window_increment_ = std::min(increment, max_receive_window_increment_);
    // A zero time makes MaybeAdjustWindowIncrement return early, so the raised increment is not
    // doubled on top.
    last_window_update_time_ = common::TimePoint{};
  }
}

FlowController::WindowUpdateResult FlowController::MaybeUpdateWindow(common::TimePoint now) {
  // The peer can never send beyond the window, but a read count past it must not wrap.
  const ByteCount remaining = receive_window_ > bytes_read_ ? receive_window_ - bytes_read_ : 0;
  if (remaining > receive_window_increment_) {
    LOG_WARN("streamID {} diff {} more than receiveWindowIncrement {}, receiveWindow {} bytesRead {}",
             stream_id_, remaining, receive_window_increment_, receive_window_, bytes_read_);
  }
  // With window and increment at 1000, reading 250 leaves 750 and changes nothing. Reading 251
  // leaves 749 and moves the window to 1251, or to 2251 if the increment doubles.
  if (remaining < 3 * receive_window_increment_ / 4) {
    const ByteCount before = receive_window_increment_;
    // Must run before the time is overwritten, since it measures how long ago the last update was.
    MaybeAdjustWindowIncrement(now);
    last_window_update_time_ = now;
    receive_window_ = bytes_read_ + receive_window_increment_;
    const ByteCount changed = receive_window_increment_ != before ? receive_window_increment_ : 0;
    return {true, changed, receive_window_};
  }
  return {false, receive_window_increment_, receive_window_};
}

void FlowController::MaybeAdjustWindowIncrement(common::TimePoint now) {
  if (common::IsZero(last_window_update_time_)) return;
  common::Duration rtt = rtt_.smoothed_rtt ? rtt_.smoothed_rtt() : common::Duration::zero();
  // Without a smoothed RTT there is no tuning, even if the peer has reported RTTs.
  if (rtt == common::Duration::zero()) return;
  common::Duration remote_max = common::Duration::zero();
  if (rtt_.remote_rtts) {
    for (const auto& [path, d] : *rtt_.remote_rtts) remote_max = std::max(remote_max, d);
  }
  if (remote_max >= rtt) rtt = remote_max;
  // With a smoothed RTT of 50 ms and a slowest remote path of 80 ms, the increment doubles only if
  // the last update was less than 160 ms ago.
  if (now - last_window_update_time_ >= 2 * rtt) return;
  const ByteCount before = receive_window_increment_;
  receive_window_increment_ = std::min(2 * receive_window_increment_, max_receive_window_increment_);
  // At the maximum the value stays the same and nothing is logged.
  if (receive_window_increment_ > before) {
    if (stream_id_ != 0) {
      LOG_DEBUG("Increasing receive flow control window increment for stream {} to {} kB", stream_id_,
                receive_window_increment_ / 1024);
    } else {
      LOG_DEBUG("Increasing receive flow control window for the connection to {} kB",
                receive_window_increment_ / 1024);
    }
  }
}

}  // namespace rodudo::flowcontrol
