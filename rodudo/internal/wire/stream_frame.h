// The STREAM frame and the pool of STREAM frames that stream writers fill.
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
  // The record came from the pool (GetStreamFrame).
  bool fromPool = false;

  protocol::ByteCount DataLen() const { return Data.size(); }

  // Header bytes only: 1 + stream ID length + offset length (+ 2 with DataLenPresent). The packer
  // adds DataLen(). Never fails.
  [[nodiscard]] common::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const;
  // Appends the frame. Refuses a frame with neither data nor FIN, and data longer than the 2-byte
  // length field can say.
  [[nodiscard]] common::Result<void> Write(utils::Buffer& b, protocol::VersionNumber version) const;
  // Returns a pooled record's data buffer to the pool (nothing for other records). Aborts when the
  // buffer's capacity is no longer MaxReceivePacketSize. The record is left empty.
  void PutBack();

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

// A record with empty Data of capacity MaxReceivePacketSize and fromPool set, from the pool when it
// holds one. Safe from any thread.
StreamFrame GetStreamFrame();
// Number of buffers the pool holds now (for tests).
size_t StreamFramePoolSize();

}  // namespace rodudo::wire
