/*
 * Writes and parses STREAM frames and recycles the buffers that hold their data. The type byte
 * describes the rest of the header, so Write derives its bits from the field lengths it picks and
 * ParseStreamFrame recovers the lengths from the bits. A frame from StreamFramePool can be filled
 * by the parser and then given back with PutBack; its fromPool mark and exact buffer capacity tie
 * it to the pool. Idle buffers are poisoned and must be unpoisoned before they are used or freed.
 */
#include "rodudo/internal/wire/stream_frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "rodudo/internal/utils/poison.h"
#include "rodudo/internal/utils/put_uint.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::wire {

using protocol::ByteCount;
using protocol::VersionNumber;

namespace {

constexpr uint8_t kStreamType = 0x80;
constexpr uint8_t kStreamFin = 0x40;
constexpr uint8_t kStreamDataLen = 0x20;

uint8_t StreamIDLength(protocol::StreamID id) {
  if (id <= 0xFF) return 1;
  if (id <= 0xFFFF) return 2;
  if (id <= 0xFFFFFF) return 3;
  return 4;
}

// 0 for offset 0, else 2..8 bytes (one byte is never used).
uint8_t OffsetLength(ByteCount offset) {
  if (offset == 0) return 0;
  // Rounds the bit width up to bytes: 65536 needs 17 bits and gives 3, while 5 fits one byte and
  // is raised to 2.
  const int bytes = (std::bit_width(offset) + 7) / 8;
  return uint8_t(std::max(bytes, 2));
}

// Counts the header alone, without the data. Stream ID 300 at offset 65536 with a length field
// gives 1 + 2 + 3 + 2 = 8.
ByteCount StreamFrameHeaderLength(const StreamFrame& f) {
  return 1 + StreamIDLength(f.StreamID) + OffsetLength(f.Offset) + (f.DataLenPresent ? 2 : 0);
}

}  // namespace

common::Result<ByteCount> StreamFrame::MinLength(VersionNumber) const { return StreamFrameHeaderLength(*this); }

common::Result<void> StreamFrame::Write(utils::Buffer& b, VersionNumber version) const {
  if (Data.empty() && !FinBit) return common::Fail(std::string(kErrEmptyStreamFrame));
  if (DataLenPresent && Data.size() > 0xFFFF) {
    return common::Fail(fmt::format("StreamFrame: data length {} too large", Data.size()));
  }
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  const uint8_t id_len = StreamIDLength(StreamID);
  const uint8_t offset_len = OffsetLength(Offset);

  uint8_t type = kStreamType;
  if (FinBit) type |= kStreamFin;
  if (DataLenPresent) type |= kStreamDataLen;
  // Three bits hold 1 to 7 for an offset of 2 to 8 bytes, and 0 for none; a 3-byte offset gives 2
  // << 2 = 0x08.
  if (offset_len > 0) type |= uint8_t((offset_len - 1) << 2);
  type |= uint8_t(id_len - 1);

  // The fixed fields go out in one piece, then the data.
  uint8_t head[1 + 4 + 8 + 8];  // the last field stored takes 8 bytes (PutUintN)
  size_t n = 0;
  head[n++] = type;
  n += utils::PutUintN(order, head + n, StreamID, id_len);
  n += utils::PutUintN(order, head + n, Offset, offset_len);
  if (DataLenPresent) n += utils::PutUintN(order, head + n, Data.size(), 2);
  b.insert(b.end(), head, head + n);
  b.insert(b.end(), Data.begin(), Data.end());
  return {};
}

StreamFramePool::~StreamFramePool() {
  for (auto& b : free_) MPS_UNPOISON(b.data(), b.capacity());
}

StreamFrame StreamFramePool::Get() {
  StreamFrame f;
  GetInto(f);
  return f;
}

void StreamFramePool::GetInto(StreamFrame& f) {
  if (!free_.empty()) {
    f.Data = std::move(free_.back());
    free_.pop_back();
    trim_.Taken(free_.size());
    MPS_UNPOISON(f.Data.data(), f.Data.capacity());
    ++reused_;
  } else {
    f.Data = std::vector<uint8_t>();
    // PutBack compares the capacity with this exact size, so the buffer must not be reallocated
    // while it is out.
    f.Data.reserve(protocol::MaxReceivePacketSize);
  }
  f.fromPool = true;
}

// Drops buffers from the front, the ones returned longest ago, since GetInto takes from the back.
void StreamFramePool::Trim() {
  const auto n = static_cast<std::ptrdiff_t>(trim_.Trim(free_.size()));
  for (auto it = free_.begin(); it != free_.begin() + n; ++it) MPS_UNPOISON(it->data(), it->capacity());
  free_.erase(free_.begin(), free_.begin() + n);
}

void StreamFramePool::PutBack(StreamFrame& frame) {
  if (!frame.fromPool) return;
  if (frame.Data.capacity() != protocol::MaxReceivePacketSize) {
    std::fprintf(stderr, "wire.PutStreamFrame called with packet of wrong size!\n");
    std::abort();
  }
  frame.Data.clear();
  ++returned_;
  if (free_.size() < kMaxKept) {
    MPS_POISON(frame.Data.data(), frame.Data.capacity());
    free_.push_back(std::move(frame.Data));
  }
  frame.Data = {};
  // With the mark cleared, a second PutBack of the same frame does nothing.
  frame.fromPool = false;
}


// Fields of out are set as they are read, so after an error it may be partly filled.
common::Result<void> ParseStreamFrame(utils::ByteReader& r, VersionNumber version, StreamFrame& out) {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  auto type = r.ReadByte();
  if (!type) return std::unexpected(type.error());
  out.FinBit = (*type & kStreamFin) != 0;
  out.DataLenPresent = (*type & kStreamDataLen) != 0;
  const uint8_t id_len = uint8_t((*type & 0x03) + 1);
  const uint8_t offset_code = (*type >> 2) & 0x07;
  const uint8_t offset_len = offset_code == 0 ? 0 : uint8_t(offset_code + 1);

  auto id = order.ReadUintN(r, id_len);
  if (!id) return std::unexpected(id.error());
  out.StreamID = protocol::StreamID(*id);
  auto offset = order.ReadUintN(r, offset_len);
  if (!offset) return std::unexpected(offset.error());
  out.Offset = *offset;

  size_t data_len;
  if (out.DataLenPresent) {
    auto len = order.ReadUint16(r);
    if (!len) return std::unexpected(len.error());
    if (*len > protocol::MaxPacketSize) {
      return qerr::Fail(qerr::InvalidStreamData, fmt::format("data len {} too large", *len));
    }
    data_len = *len;
  } else {
    // Without a length field the data runs to the end of the reader, so no other frame can follow.
    data_len = r.Len();
  }
  // The data is read first: a frame cut short is the end-of-input error whatever its offset.
  auto data = r.ReadBytes(data_len);
  if (!data) return std::unexpected(data.error());
  // Compared by subtraction because Offset + data_len could wrap around for an 8-byte offset near
  // the top of its range.
  if (out.Offset > protocol::MaxByteCount - data_len) {
    return qerr::Fail(qerr::InvalidStreamData, "data overflows maximum offset");
  }
  // Copies into the buffer that out already owns, so a pooled frame keeps its capacity as long as
  // the data fits.
  out.Data.assign(data->begin(), data->end());
  if (out.Data.empty() && !out.FinBit) return qerr::Fail(qerr::EmptyStreamFrameNoFin);
  return {};
}

common::Result<StreamFrame> ParseStreamFrame(utils::ByteReader& r, VersionNumber version) {
  StreamFrame f;
  auto res = ParseStreamFrame(r, version, f);
  if (!res) return std::unexpected(res.error());
  return f;
}

}  // namespace rodudo::wire
