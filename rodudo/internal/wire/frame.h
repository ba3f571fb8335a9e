// Every frame of the wire format, and the operations all of them share.
//
// Each frame record (AckFrame, StreamFrame, ...) has the same two operations:
//   MinLength(version) -> Result<ByteCount>: the bytes Write produces (for STREAM and DATAGRAM_FLOW
//                                            the header only; the packer adds the data length)
//   Write(buffer, version) -> Result<void>: appends the frame to the packet being built; on an
//                                           error the caller drops the packet
// `Frame` holds any one of them by value, so a packet's frame list needs no allocation per frame.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/utils/byteorder.h"
#include "rodudo/internal/wire/ack_frame.h"
#include "rodudo/internal/wire/control_frames.h"
#include "rodudo/internal/wire/datagram_flow_frame.h"
#include "rodudo/internal/wire/path_frames.h"
#include "rodudo/internal/wire/stream_frame.h"

namespace rodudo::wire {

template <typename F>
concept FrameRecord = requires(const F& f, utils::Buffer& b, protocol::VersionNumber v) {
  { f.MinLength(v) } -> std::same_as<common::Result<protocol::ByteCount>>;
  { f.Write(b, v) } -> std::same_as<common::Result<void>>;
};

using Frame = std::variant<StreamFrame, AckFrame, StopWaitingFrame, RstStreamFrame, WindowUpdateFrame,
                           BlockedFrame, ConnectionCloseFrame, GoawayFrame, PingFrame, AddAddressFrame,
                           ClosePathFrame, PathsFrame, PathInfoFrame, DatagramFlowFrame>;

[[nodiscard]] inline common::Result<protocol::ByteCount> MinLength(const Frame& f,
                                                                   protocol::VersionNumber version) {
  return std::visit([version](const FrameRecord auto& x) { return x.MinLength(version); }, f);
}

[[nodiscard]] inline common::Result<void> Write(const Frame& f, utils::Buffer& b, protocol::VersionNumber version) {
  return std::visit([&b, version](const FrameRecord auto& x) { return x.Write(b, version); }, f);
}

// The frame's debug line without the direction mark's surroundings, e.g.
// "\t-> &wire.StreamFrame{StreamID: 5, FinBit: false, ...}".
// Frame lists of sent packets for one owner (a session: its packer takes them, the paths'
// sent-packet handlers give them back with the packets they are done with), so that a packet's
// frame list is not a new allocation. Not locked. At most kMaxKept lists are kept, and only
// lists of a small capacity, so a burst of put-backs pins little memory.
class FrameListPool {
 public:
  static constexpr size_t kMaxKept = 256;
  // Room for the usual packet: the path's STOP_WAITING and ACK, a control frame, a STREAM frame.
  static constexpr size_t kListCapacity = 4;

  // An empty list with room for kListCapacity frames.
  std::vector<Frame> Get() {
    std::vector<Frame> list;
    if (!free_.empty()) {
      list = std::move(free_.back());
      free_.pop_back();
    } else {
      list.reserve(kListCapacity);
    }
    return list;
  }
  // Takes `list` back, emptied (its frames are destroyed: give pooled STREAM buffers back first);
  // `list` is left empty without storage.
  void PutBack(std::vector<Frame>& list) {
    list.clear();
    if (free_.size() < kMaxKept && list.capacity() >= kListCapacity && list.capacity() <= 4 * kListCapacity) {
      free_.push_back(std::move(list));
    }
    list = {};
  }
  size_t Size() const { return free_.size(); }

 private:
  std::vector<std::vector<Frame>> free_;
};

std::string FrameLogLine(const Frame& f, bool sent);
// Writes FrameLogLine at debug level through the process logger, only when the library debug level
// is "debug" (utils::Debug()).
void LogFrame(const Frame& f, bool sent);

}  // namespace rodudo::wire
