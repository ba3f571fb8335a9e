// The STREAM frame and the per-owner pool of STREAM frame buffers that stream writers fill.
//
// Type byte 0x80..0xFF: 0x40 FIN, 0x20 explicit data length, bits 2-4 the offset length code
// (0 no offset, else code + 1 bytes), bits 0-1 the stream ID length minus 1.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/utils/byteorder.h"
#include "rodudo/internal/utils/free_list_trim.h"

namespace rodudo::wire {

inline constexpr std::string_view kErrEmptyStreamFrame = "StreamFrame: attempting to write empty frame without FIN";

// Whether a record's data buffer came from a StreamFramePool. A copy of a record has a buffer of its
// own, so it is never marked; a move carries the mark along with the buffer and clears it in the
// source. Only a marked record's buffer goes back to a pool.
class PoolMark {
 public:
  constexpr PoolMark() = default;
  constexpr PoolMark(bool set) : set_(set) {}  // NOLINT: assigned from bool
  constexpr PoolMark(const PoolMark&) noexcept {}
  constexpr PoolMark(PoolMark&& o) noexcept : set_(std::exchange(o.set_, false)) {}
  constexpr PoolMark& operator=(const PoolMark&) noexcept {
    set_ = false;
    return *this;
  }
  constexpr PoolMark& operator=(PoolMark&& o) noexcept {
    set_ = std::exchange(o.set_, false);
    return *this;
  }
  constexpr operator bool() const { return set_; }  // NOLINT: read as a flag

 private:
  bool set_ = false;
};

struct StreamFrame {
  protocol::StreamID StreamID = 0;
  bool FinBit = false;
  // The frame carries a 2-byte data length; without it the data runs to the end of the packet.
  bool DataLenPresent = false;
  protocol::ByteCount Offset = 0;
  std::vector<uint8_t> Data;
  // The data buffer came from a pool (StreamFramePool::Get); copies are unmarked.
  PoolMark fromPool;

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

// Data buffers of STREAM frames for one owner (a session: its streams fill them, the framer and
// packer pass them on, the paths' sent-packet handlers give them back once their packets are
// acknowledged or dropped; all on the session's strand), so that full-packet buffers are reused
// without a lock or a process-wide pool. Not locked. At most kMaxKept buffers (about 370 KB) are
// kept, so a burst of put-backs (a large ACK, a path's packets dropped) does not pin memory for
// the session's lifetime; the rest are freed.
//
// A buffer is owned by exactly one record (records own their data by value, and copies are
// unmarked), so a buffer given back is referenced by nothing else. Builds with AddressSanitizer
// poison the buffers while the pool holds them: a stale pointer into one is reported at once.
class StreamFramePool {
 public:
  static constexpr size_t kMaxKept = 256;

  StreamFramePool() = default;
  ~StreamFramePool();
  StreamFramePool(const StreamFramePool&) = delete;
  StreamFramePool& operator=(const StreamFramePool&) = delete;

  // A record with empty Data of capacity MaxReceivePacketSize and fromPool set; its buffer comes
  // from the pool when the pool holds one.
  StreamFrame Get();
  // The same in place: `frame`'s data becomes an empty pooled buffer (its old buffer is freed).
  void GetInto(StreamFrame& frame);
  // Takes a pooled record's data buffer back (nothing for other records) and leaves the record
  // empty. Aborts when the buffer's capacity is no longer MaxReceivePacketSize: the owner changed
  // a buffer it borrowed.
  void PutBack(StreamFrame& frame);
  // Frees half of the buffers that no Get took since the last call.
  void Trim();
  // Buffers held now.
  size_t Size() const { return free_.size(); }
  // Get calls served from the pool, and buffers taken back, since the pool was made.
  uint64_t Reused() const { return reused_; }
  uint64_t Returned() const { return returned_; }

 private:
  std::vector<std::vector<uint8_t>> free_;
  utils::FreeListTrim trim_;
  uint64_t reused_ = 0;
  uint64_t returned_ = 0;
};

}  // namespace rodudo::wire
