// Flow-control state of one stream, or of the whole connection (stream ID 0).
//
// Tracks what was sent against the peer's window and what was received and read against our
// own receive window, and decides when and by how much the receive window advances. The
// window increment auto-tunes for multipath: it doubles when window updates follow each
// other faster than two round trips, the round trip being the largest of our smoothed RTT and
// every RTT the peer reported for its paths.
//
// No lock: reached only through the FlowControlManager, on its session's strand. Never reads a clock: calls
// that depend on time take the caller's `now`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <tuple>

#include "common/clock.h"
#include "common/error.h"
#include "rodudo/internal/protocol/protocol.h"

namespace rodudo::flowcontrol {

using protocol::ByteCount;
using protocol::PathID;
using protocol::StreamID;

// The window sizes negotiated with the peer and configured for this side. The connection
// parameters manager of the handshake provides them; tests use a fixed record.
class WindowParameters {
 public:
  virtual ~WindowParameters() = default;
  virtual ByteCount GetSendStreamFlowControlWindow() const = 0;
  virtual ByteCount GetSendConnectionFlowControlWindow() const = 0;
  virtual ByteCount GetReceiveStreamFlowControlWindow() const = 0;
  virtual ByteCount GetReceiveConnectionFlowControlWindow() const = 0;
  virtual ByteCount GetMaxReceiveStreamFlowControlWindow() const = 0;
  virtual ByteCount GetMaxReceiveConnectionFlowControlWindow() const = 0;
};

// Fixed window sizes; the defaults are the protocol's initial values.
struct StaticWindowParameters final : WindowParameters {
  ByteCount send_stream_window_bytes = protocol::InitialStreamSendWindow;
  ByteCount send_connection_window_bytes = protocol::InitialConnectionSendWindow;
  ByteCount receive_stream_window_bytes = protocol::InitialStreamReceiveWindow;
  ByteCount receive_connection_window_bytes = protocol::InitialConnectionReceiveWindow;
  ByteCount max_receive_stream_window_bytes = protocol::DefaultMaxReceiveStreamWindow;
  ByteCount max_receive_connection_window_bytes = protocol::DefaultMaxReceiveConnectionWindow;

  ByteCount GetSendStreamFlowControlWindow() const override { return send_stream_window_bytes; }
  ByteCount GetSendConnectionFlowControlWindow() const override { return send_connection_window_bytes; }
  ByteCount GetReceiveStreamFlowControlWindow() const override { return receive_stream_window_bytes; }
  ByteCount GetReceiveConnectionFlowControlWindow() const override {
    return receive_connection_window_bytes;
  }
  ByteCount GetMaxReceiveStreamFlowControlWindow() const override {
    return max_receive_stream_window_bytes;
  }
  ByteCount GetMaxReceiveConnectionFlowControlWindow() const override {
    return max_receive_connection_window_bytes;
  }
};

// The RTT inputs of auto-tuning, shared by every controller of a connection.
struct RttSources {
  // Smoothed RTT of the session's statistics (the first path's); 0 while unknown.
  std::function<common::Duration()> smoothed_rtt;
  // The RTT of each of the peer's paths as last reported; owned and written by the session on
  // its run loop. May be null (treated as empty).
  std::shared_ptr<const std::map<PathID, common::Duration>> remote_rtts;
};

inline constexpr const char* kErrSmallerOffset = "Received a smaller byte offset";

// Conditions a caller branches on, as the code of a generic error with the named text (the codes
// of this layer start at 0x0300).
enum class FlowControlCondition : uint32_t {
  kSmallerOffset = 0x0301,  // kErrSmallerOffset: a reordered frame or a final offset below the data
};
bool IsFlowControlCondition(const common::Error& err, FlowControlCondition condition);

class FlowController {
 public:
  // Stream 0 is the connection.
  FlowController(StreamID stream_id, bool contributes_to_connection,
                 std::shared_ptr<const WindowParameters> params, RttSources rtt);

  StreamID stream_id() const { return stream_id_; }
  bool ContributesToConnection() const { return contributes_to_connection_; }

  // The peer's window offset: the last WINDOW_UPDATE, or the negotiated initial window.
  ByteCount SendWindowOffset() const;
  // Bytes still allowed; 0 (with an info line) when more was sent than allowed.
  ByteCount SendWindowSize() const;
  // Takes a larger offset from a WINDOW_UPDATE; false when it does not raise the window.
  bool UpdateSendWindow(ByteCount offset);
  // Raises the sent total; returns the increase (0 for a total not above the current one).
  ByteCount UpdateBytesSent(ByteCount total);
  void AddBytesSent(ByteCount n) { bytes_sent_ += n; }
  void AddBytesRetrans(ByteCount n) { bytes_retrans_ += n; }
  ByteCount GetBytesSent() const { return bytes_sent_; }
  ByteCount GetBytesRetrans() const { return bytes_retrans_; }
  ByteCount GetBytesRead() const { return bytes_read_; }

  // Raises the highest received offset; returns the increase. A smaller offset fails with
  // kErrSmallerOffset (condition FlowControlCondition::kSmallerOffset) and changes nothing.
  [[nodiscard]] common::Result<ByteCount> UpdateHighestReceived(ByteCount offset);
  // Saturates at MaxByteCount, so a huge count is a violation rather than a wrapped small offset.
  void IncrementHighestReceived(ByteCount n) {
    highest_received_ = n > protocol::MaxByteCount - highest_received_ ? protocol::MaxByteCount : highest_received_ + n;
  }
  ByteCount HighestReceived() const { return highest_received_; }
  // Counts bytes the application consumed at `now`; the first read counts as a window update.
  void AddBytesRead(ByteCount n, common::TimePoint now);
  bool CheckFlowControlViolation() const { return highest_received_ > receive_window_; }

  ByteCount ReceiveWindow() const { return receive_window_; }
  ByteCount ReceiveWindowIncrement() const { return receive_window_increment_; }
  ByteCount MaxReceiveWindowIncrement() const { return max_receive_window_increment_; }

  // Raises the increment to `increment` (capped at the maximum) and skips auto-tuning at the
  // next window update. Nothing happens for an increment not above the current one.
  void EnsureMinimumWindowIncrement(ByteCount increment);

  struct WindowUpdateResult {
    bool updated = false;
    // When updated: the increment if auto-tuning just changed it, else 0. Otherwise: the current
    // increment.
    ByteCount increment = 0;
    // The receive window offset (new or current).
    ByteCount offset = 0;
  };
  // Advances the receive window at `now` once less than 3/4 of an increment remains unread.
  WindowUpdateResult MaybeUpdateWindow(common::TimePoint now);

 private:
  void MaybeAdjustWindowIncrement(common::TimePoint now);

  StreamID stream_id_;
  bool contributes_to_connection_;
  std::shared_ptr<const WindowParameters> params_;
  RttSources rtt_;

  ByteCount bytes_sent_ = 0;
  ByteCount send_window_ = 0;
  ByteCount bytes_retrans_ = 0;
  common::TimePoint last_window_update_time_{};
  ByteCount bytes_read_ = 0;
  ByteCount highest_received_ = 0;
  ByteCount receive_window_ = 0;
  ByteCount receive_window_increment_ = 0;
  ByteCount max_receive_window_increment_ = 0;
};

}  // namespace rodudo::flowcontrol
