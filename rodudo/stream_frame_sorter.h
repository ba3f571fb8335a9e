// The received STREAM frames of one stream that were not read yet, in stream order.
//
// Frames arrive over several paths, out of order and (in redundant sessions) once per path. Each
// received byte range is stored once: a new frame is cut down to the bytes not yet received and
// dropped when it holds none. The missing ranges form an ordered list of gaps, which starts as one
// gap [0, 2^64 - 1] and is bounded by kMaxGaps.
//
// A frame is copied only when it had to be cut; an uncut frame keeps its own buffer. No lock: the
// owning stream (and its session's strand) is the only user.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "rodudo/internal/utils/interval_list.h"
#include "rodudo/internal/wire/stream_frame.h"

namespace rodudo {

inline constexpr std::string_view kErrStreamDataEmpty = "Stream Data empty";
inline constexpr std::string_view kErrDuplicateStreamData = "Duplicate Stream Data";
inline constexpr std::string_view kErrTooManyGaps = "Too many gaps in received StreamFrame data";
inline constexpr std::string_view kErrNoGapFound = "StreamFrameSorter BUG: no gap found";
inline constexpr std::string_view kErrNoEndGapFound = "StreamFrameSorter BUG: no end gap found";

// Conditions of Push a caller branches on (codes of this layer start at 0x0400).
enum class SorterCondition : uint32_t {
  kDuplicate = 0x0401,  // kErrDuplicateStreamData: the frame held no new byte
};
bool IsSorterCondition(const common::Error& err, SorterCondition condition);

class StreamFrameSorter {
 public:
  // 2500 gaps may remain after a frame, 2501 may not.
  static constexpr size_t kMaxGaps = 2500;

  StreamFrameSorter();

  // Stores the frame's new bytes. Errors (nothing stored on any of them): kErrStreamDataEmpty for
  // a frame with neither data nor FIN; kErrDuplicateStreamData (condition kDuplicate) when no byte
  // is new; kErrTooManyGaps when more than kMaxGaps gaps would remain; the two BUG errors when the
  // gap list no longer reaches the frame. An empty frame with FIN is stored at its offset.
  [[nodiscard]] common::Result<void> Push(wire::StreamFrame frame);
  // The frame at the read position, removed; the read position advances by its data length.
  std::optional<wire::StreamFrame> Pop();
  // The frame at the read position, left in place (valid until the next Push or Pop).
  const wire::StreamFrame* Head() const;
  protocol::ByteCount ReadPosition() const { return read_position_; }

  struct Status {
    size_t gaps = 0;
    size_t queued_frames = 0;
  };
  Status GetStatus() const { return {gaps_.Len(), queued_.size()}; }
  const utils::ByteIntervalList& Gaps() const { return gaps_; }

 private:
  std::map<protocol::ByteCount, wire::StreamFrame> queued_;
  protocol::ByteCount read_position_ = 0;
  std::optional<protocol::ByteCount> fin_only_offset_;  // the queued FIN-only frame
  utils::ByteIntervalList gaps_;
};

}  // namespace rodudo
