/*
 * Turns datagram flow records into packet bytes and back. Writing and parsing mirror each other:
 * the low bits of the type byte say which optional fields follow, and the length field, when
 * present, counts everything after itself, fixed fields included. Without that field the data runs
 * to the end of the packet, so such a frame has to be the last one. Both directions use the two
 * header sizes below for their length arithmetic and finish by tracing the record through the
 * shared formatter.
 */
#include "rodudo/internal/wire/datagram_flow_frame.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "common/log.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::wire {

using protocol::ByteCount;
using protocol::VersionNumber;

namespace {

constexpr uint8_t kDatagramFlowType = 0x30;
constexpr uint8_t kHasLength = 0x01;
constexpr uint8_t kFragment = 0x02;
constexpr uint8_t kAck = 0x04;
constexpr uint8_t kEnhancement = 0x08;

constexpr size_t kHeaderPart = 9;          // flow ID, sequence number, fragment offset
constexpr size_t kEnhancedHeaderPart = 13;  // plus the timestamp

}  // namespace

std::string FormatFields(const DatagramFlowFrame& f) {
  return fmt::format(
      "{{FlowID:{} SeqNum:{} AckPresent:{} EnhancementPresent:{} Timestamp:{} FragPresent:{} FragOffset:{} "
      "DataLenPresent:{} Data:[{}] DataRealLength:{}}}",
      f.FlowID, f.SeqNum, f.AckPresent, f.EnhancementPresent, f.Timestamp, f.FragPresent, f.FragOffset,
      f.DataLenPresent, fmt::join(f.Data, " "), f.DataRealLength);
}

// 16 is type 1, length 2 and the 13-byte header; 14 leaves out the length field.
common::Result<ByteCount> DatagramFlowFrame::MinLength(VersionNumber) const {
  return DataLenPresent ? 16 : 14;
}

common::Result<void> DatagramFlowFrame::Write(utils::Buffer& b, VersionNumber version) const {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  // DataRealLength may be larger than the buffer, so the smaller of the two bounds the copy below.
  const size_t data_len = size_t(std::min<ByteCount>(DataLen(), Data.size()));
  const size_t header = EnhancementPresent ? kEnhancedHeaderPart : kHeaderPart;
  // Checked before the first append, so a refused frame leaves the buffer as it was. The header
  // shares the 16-bit field, so data may reach 65526 bytes, or 65522 with a timestamp.
  if (DataLenPresent && data_len + header > 0xFFFF) {
    return common::Fail(fmt::format("DatagramFlowFrame: data length {} too large", data_len));
  }
  uint8_t type = kDatagramFlowType;
  if (DataLenPresent) type |= kHasLength;
  if (FragPresent) type |= kFragment;
  if (AckPresent) type |= kAck;
  if (EnhancementPresent) type |= kEnhancement;

  b.reserve(b.size() + 3 + header + data_len);
  b.push_back(type);
  // 100 data bytes without a timestamp give 109 here and a frame of 112 bytes, since type and
  // length do not count themselves.
  if (DataLenPresent) order.WriteUint16(b, uint16_t(data_len + header));
  order.WriteUint24(b, FlowID & 0xFFFFFF);
  order.WriteUint32(b, SeqNum);
  // The cast keeps the low 16 bits: an offset of 70000 would go out as 4464.
  order.WriteUint16(b, uint16_t(FragOffset));
  if (EnhancementPresent) order.WriteUint32(b, Timestamp);
  b.insert(b.end(), Data.begin(), Data.begin() + ptrdiff_t(data_len));
  LOG_TRACE("Write DatagramFlowFrame: {}", FormatFields(*this));
  return {};
}

common::Result<DatagramFlowFrame> ParseDatagramFlowFrame(utils::ByteReader& r, VersionNumber version) {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  auto type = r.ReadByte();
  if (!type) return std::unexpected(type.error());
  DatagramFlowFrame f;
  f.DataLenPresent = (*type & kHasLength) != 0;
  f.FragPresent = (*type & kFragment) != 0;
  f.AckPresent = (*type & kAck) != 0;
  f.EnhancementPresent = (*type & kEnhancement) != 0;

  size_t length;
  if (f.DataLenPresent) {
    auto len = order.ReadUint16(r);
    if (!len) return std::unexpected(len.error());
    // Tested before the header check, so a length of 5 with 3 bytes left is end of input, while 5
    // with 5 left is "too short".
    if (r.Len() < *len) return std::unexpected(common::Error::EndOfInput());
    length = *len;
  } else {
    length = r.Len();
  }
  const size_t header = f.EnhancementPresent ? kEnhancedHeaderPart : kHeaderPart;
  // Also keeps the subtraction at the data read from wrapping below zero. A length equal to the
  // header is valid and gives empty data.
  if (length < header) {
    return qerr::Fail(qerr::ErrorCode(kDatagramFlowErrorCode), fmt::format("data len {} too short", length));
  }
  auto flow = order.ReadUintN(r, 3);
  if (!flow) return std::unexpected(flow.error());
  auto seq = order.ReadUint32(r);
  if (!seq) return std::unexpected(seq.error());
  auto frag = order.ReadUint16(r);
  if (!frag) return std::unexpected(frag.error());
  f.FlowID = protocol::DatagramFlowID(*flow);
  f.SeqNum = *seq;
  f.FragOffset = *frag;
  if (f.EnhancementPresent) {
    auto ts = order.ReadUint32(r);
    if (!ts) return std::unexpected(ts.error());
    f.Timestamp = *ts;
  }
  auto data = r.ReadBytes(length - header);
  if (!data) return std::unexpected(data.error());
  // DataRealLength stays 0, so DataLen() of a parsed frame is the size of Data.
  f.Data.assign(data->begin(), data->end());
  LOG_TRACE("Parse DatagramFlowFrame: {}", FormatFields(f));
  return f;
}

}  // namespace rodudo::wire
