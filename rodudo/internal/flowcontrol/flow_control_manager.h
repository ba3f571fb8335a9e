// The one object through which a connection does stream and connection flow control.
//
// Holds a FlowController per stream plus the connection's controller (stream 0), applies every
// stream event to the connection as well when the stream counts toward it, detects
// flow-control violations and collects the WINDOW_UPDATE values to announce.
//
// Not locked: the manager belongs to one session and every caller (the streams' readers, the
// stream framer, the session's frame handling and sending pass) runs on that session's strand,
// the same strand that owns the streams' own unlocked state.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "rodudo/internal/flowcontrol/flow_controller.h"

namespace rodudo::flowcontrol {

struct WindowUpdate {
  protocol::StreamID StreamID = 0;  // 0 for the connection
  ByteCount Offset = 0;   // the new receive window offset to announce
  bool operator==(const WindowUpdate&) const = default;
};

// Text of the error for a stream without a controller.
inline constexpr const char* kUnknownStreamError = "Error accessing the flowController map.";

class FlowControlManager {
 public:
  // `params` and `rtt` are shared by every controller. Calls that depend on time take `now`.
  FlowControlManager(std::shared_ptr<const WindowParameters> params, RttSources rtt);

  // Registers a stream; a stream already present keeps its controller and counters.
  void NewStream(StreamID id, bool contributes_to_connection);
  void RemoveStream(StreamID id);
  // Streams with a controller (the connection's own not counted).
  size_t StreamCount() const { return streams_.size(); }

  // Received data. Each fails for an unknown stream; a window exceeded on the stream or on the
  // connection gives FlowControlReceivedTooMuchData (59). State changed before a violation stays.
  // A smaller offset than received so far is ignored (reordered frames).
  [[nodiscard]] common::Result<void> UpdateHighestReceived(StreamID id, ByteCount offset);
  // Adds n to the stream's highest received offset.
  [[nodiscard]] common::Result<void> IncrementHighestReceived(StreamID id, ByteCount n);
  // Applies a RST_STREAM's final offset; a smaller one than received gives the bare code
  // StreamDataAfterTermination (2).
  [[nodiscard]] common::Result<void> ResetStream(StreamID id, ByteCount final_offset);

  // Bytes the application consumed at `now`.
  [[nodiscard]] common::Result<void> AddBytesRead(StreamID id, ByteCount n, common::TimePoint now);
  [[nodiscard]] common::Result<void> AddBytesSent(StreamID id, ByteCount n);
  [[nodiscard]] common::Result<void> AddBytesRetrans(StreamID id, ByteCount n);
  // Raises the stream's sent total; the increase also counts on the connection.
  [[nodiscard]] common::Result<void> UpdateBytesSent(StreamID id, ByteCount total);

  [[nodiscard]] common::Result<ByteCount> GetBytesRead(StreamID id);
  [[nodiscard]] common::Result<ByteCount> GetBytesSent(StreamID id);
  [[nodiscard]] common::Result<ByteCount> GetBytesRetrans(StreamID id);
  ByteCount GetConnectionBytesSent() const;

  struct HighestReceived {
    ByteCount stream = 0;
    ByteCount connection = 0;
  };
  // The stream's and the connection's highest received offsets; fails for an unknown stream.
  [[nodiscard]] common::Result<HighestReceived> GetHighestReceived(StreamID id);

  // Stream 0 means the connection.
  [[nodiscard]] common::Result<ByteCount> GetReceiveWindow(StreamID id) const;
  [[nodiscard]] common::Result<ByteCount> GetReceiveWindowIncrement(StreamID id) const;

  // Window updates to announce at `now`; with `force` one entry per stream and the connection even
  // when nothing moved. The connection's entry comes last.
  std::vector<WindowUpdate> GetWindowUpdates(bool force, common::TimePoint now);

  // The peer's window offset; stream 0 means the connection; an unknown stream gives
  // MaxByteCount.
  ByteCount SendWindowOffset(StreamID id) const;
  // Bytes the stream may still send, limited by the connection when it counts.
  [[nodiscard]] common::Result<ByteCount> SendWindowSize(StreamID id) const;
  ByteCount RemainingConnectionWindowSize() const;
  // Applies a WINDOW_UPDATE; stream 0 means the connection. False when it raised nothing.
  [[nodiscard]] common::Result<bool> UpdateWindow(StreamID id, ByteCount offset);

 private:
  FlowController* Find(StreamID id);
  const FlowController* Find(StreamID id) const;
  // Target of a per-stream-or-connection operation (stream 0 means the connection).
  const FlowController* FindOrConnection(StreamID id) const;
  [[nodiscard]] common::Result<void> CheckConnection(ByteCount increase, bool counts);

  std::shared_ptr<const WindowParameters> params_;
  RttSources rtt_;
  std::map<StreamID, std::unique_ptr<FlowController>> streams_;
  FlowController conn_;
};

}  // namespace rodudo::flowcontrol
