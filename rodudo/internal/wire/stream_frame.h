// The STREAM frame and the per-owner pool of STREAM frame buffers that stream writers fill.
//
// Type byte 0x80..0xFF: 0x40 FIN, 0x20 explicit data length, bits 2-4 the offset length code
// (0 no offset, else code + 1 bytes), bits 0-1 the stream ID length minus 1.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/utils/byteorder.h"

namespace rodudo::wire {

inline constexpr std::string_view kErrEmptyStreamFrame = "StreamFrame: attempting to write empty frame without FIN";

struct StreamFrame {
  protocol::StreamID StreamID = 0;
  bool FinBit = false;
  // The frame carries a 2-byte data length; without it the data runs to the end of the packet.
  bool DataLenPresent = false;
  protocol::ByteCount Offset = 0;
  std::vector<uint8_t> Data;
  // The record came from a pool (StreamFramePool::Get).
  bool fromPool = false;

  protocol::ByteCount DataLen() const { return Data.size(); }

  // Header bytes only: 1 + stream ID length + offset length (+ 2 with DataLenPresent). The packer
  // adds DataLen(). Never fails.
  [[nodiscard]] common::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const;
  // Appends the frame. Refuses a frame with neither data nor FIN, and data longer than the 2-byte
  // length field can say.
  [[nodiscard]] common::Result<void> Write(utils::Buffer& b, protocol::VersionNumber version) const;

  bool operator==(const StreamFrame& o) const {
    return StreamID == o.StreamID && FinBit == o.FinBit && DataLenPresent == o.DataLenPresent &&
           Offset == o.Offset && Data == o.Data;
  }
};

// Parses a STREAM frame from r positioned at its type byte. The data is copied into a new buffer of
// exactly its length (the only allocation). Errors: end of input; QuicError InvalidStreamData
// "data len %d too large" (explicit length above MaxPacketSize) or "data overflows maximum offset";
// the bare code EmptyStreamFrameNoFin.
[[nodiscard]] common::Result<StreamFrame> ParseStreamFrame(utils::ByteReader& r,
                                                           protocol::VersionNumber version);
// The same into an existing record, reusing its data buffer when it is large enough.
[[nodiscard]] common::Result<void> ParseStreamFrame(utils::ByteReader& r, protocol::VersionNumber version,
                                                    StreamFrame& out);

// Data buffers of STREAM frames for one owner (a session: its packer and stream readers, all on the
// session's strand), so that full-packet buffers are reused without a lock or a process-wide pool.
// Not locked; at most kMaxKept buffers are kept, so a burst of put-backs does not pin memory.
class StreamFramePool {
 public:
  static constexpr size_t kMaxKept = 1024;

  // A record with empty Data of capacity MaxReceivePacketSize and fromPool set; its buffer comes
  // from the pool when the pool holds one.
  StreamFrame Get();
  // Takes a pooled record's data buffer back (nothing for other records) and leaves the record
  // empty. Aborts when the buffer's capacity is no longer MaxReceivePacketSize: the owner changed
  // a buffer it borrowed.
  void PutBack(StreamFrame& frame);
  // Buffers held now.
  size_t Size() const { return free_.size(); }

 private:
  std::vector<std::vector<uint8_t>> free_;
};

}  // namespace rodudo::wire
