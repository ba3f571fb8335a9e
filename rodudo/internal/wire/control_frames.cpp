/*
 * Writes and parses the short frames that manage streams and the connection. A writer appends a
 * type byte and then the fields in the byte order of the version; the matching parser skips the
 * type byte and reads the same fields in the same order, so the two must be changed together.
 * Parsers stop at the first failed read and pass its error on. The stop-waiting frame differs in
 * that it stores a distance from a packet number, so both its writer and its parser need that
 * number and its length supplied from outside.
 */
#include "rodudo/internal/wire/control_frames.h"

#include <fmt/format.h>

namespace rodudo::wire {

using protocol::ByteCount;
using protocol::VersionNumber;

namespace {

// The writers use these values; the parsers skip the type byte without comparing it, so the caller
// must have picked the right parser already.
constexpr uint8_t kRstStreamType = 0x01;
constexpr uint8_t kConnectionCloseType = 0x02;
constexpr uint8_t kGoawayType = 0x03;
constexpr uint8_t kWindowUpdateType = 0x04;
constexpr uint8_t kBlockedType = 0x05;
constexpr uint8_t kStopWaitingType = 0x06;
constexpr uint8_t kPingType = 0x07;

std::unexpected<common::Error> Fail(std::string_view text) { return common::Fail(std::string(text)); }

// The same widths as the ACK length codes. A length of 0, meaning not set, is refused as well.
bool ValidPacketNumberLen(protocol::PacketNumberLen len) { return len == 1 || len == 2 || len == 4 || len == 6; }

// Reads a 2-byte length and that many bytes as text; lengths above MaxPacketSize are refused with
// `code` before anything is read.
common::Result<std::string> ReadReason(utils::ByteReader& r, const utils::ByteOrder& order, qerr::ErrorCode code) {
  auto len = order.ReadUint16(r);
  if (!len) return std::unexpected(len.error());
  // A length that no packet could hold is reported with the caller's code rather than as an end of
  // input. The limit is lower than the 0xFFFF that the writers accept, so a very long phrase can
  // be written but not parsed here.
  if (*len > protocol::MaxPacketSize) return qerr::Fail(code, "reason phrase too long");
  auto bytes = r.ReadBytes(*len);
  if (!bytes) return std::unexpected(bytes.error());
  // Copies the text, so the frame does not depend on the packet buffer afterwards.
  return std::string(bytes->begin(), bytes->end());
}

// Reads and checks nothing but the type byte.
common::Result<void> SkipType(utils::ByteReader& r) {
  auto type = r.ReadByte();
  if (!type) return std::unexpected(type.error());
  return {};
}

}  // namespace

// Takes 17 bytes: type 1, stream 4, offset 8, error code 4.
common::Result<void> RstStreamFrame::Write(utils::Buffer& b, VersionNumber version) const {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  b.push_back(kRstStreamType);
  order.WriteUint32(b, StreamID);
  order.WriteUint64(b, ByteOffset);
  order.WriteUint32(b, ErrorCode);
  return {};
}

// Takes 13 bytes; the stream comes before the offset, as in the reset frame.
common::Result<void> WindowUpdateFrame::Write(utils::Buffer& b, VersionNumber version) const {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  b.push_back(kWindowUpdateType);
  order.WriteUint32(b, StreamID);
  order.WriteUint64(b, ByteOffset);
  return {};
}

common::Result<void> BlockedFrame::Write(utils::Buffer& b, VersionNumber version) const {
  b.push_back(kBlockedType);
  utils::GetByteOrder(version).WriteUint32(b, StreamID);
  return {};
}

common::Result<void> ConnectionCloseFrame::Write(utils::Buffer& b, VersionNumber version) const {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  b.push_back(kConnectionCloseType);
  order.WriteUint32(b, ErrorCode);
  // Checked before the cast, since a size of 65536 would become 0 in 16 bits. The type and error
  // code are already in b at this point, so after a failure the buffer ends in a partial frame.
  if (ReasonPhrase.size() > 0xFFFF) return Fail(kErrReasonTooLong);
  order.WriteUint16(b, uint16_t(ReasonPhrase.size()));
  b.insert(b.end(), ReasonPhrase.begin(), ReasonPhrase.end());
  return {};
}

common::Result<void> GoawayFrame::Write(utils::Buffer& b, VersionNumber version) const {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  b.push_back(kGoawayType);
  order.WriteUint32(b, ErrorCode);
  order.WriteUint32(b, LastGoodStream);
  // As in the connection close frame, but a failure here leaves 9 bytes behind: type, error code
  // and last good stream.
  if (ReasonPhrase.size() > 0xFFFF) return Fail(kErrGoawayReasonTooLong);
  order.WriteUint16(b, uint16_t(ReasonPhrase.size()));
  b.insert(b.end(), ReasonPhrase.begin(), ReasonPhrase.end());
  return {};
}

common::Result<ByteCount> StopWaitingFrame::MinLength(VersionNumber) const {
  // Catches just the unset length, while Write also refuses other unsupported widths. The packet
  // number is not needed for the size: a length of 2 gives 3 bytes.
  if (PacketNumberLen == 0) return Fail(kErrStopWaitingPacketNumberLenNotSet);
  return ByteCount(PacketNumberLen) + 1;
}

common::Result<void> StopWaitingFrame::Write(utils::Buffer& b, VersionNumber version) const {
  if (PacketNumber == 0) return Fail(kErrStopWaitingPacketNumberNotSet);
  // Keeps the subtraction below from wrapping. Equal numbers are allowed and give a delta of 0.
  if (LeastUnacked > PacketNumber) return Fail(kErrStopWaitingLeastUnackedTooLarge);
  b.push_back(kStopWaitingType);
  // The type byte has been appended by now, so a failure here leaves it in b, unlike the two
  // checks above.
  if (!ValidPacketNumberLen(PacketNumberLen)) return Fail(kErrStopWaitingPacketNumberLenNotSet);
  // The low bytes of the delta (with 6 bytes its low 48 bits).
  utils::GetByteOrder(version).WriteUintN(b, PacketNumber - LeastUnacked, PacketNumberLen);
  return {};
}

common::Result<void> PingFrame::Write(utils::Buffer& b, VersionNumber version) const {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  b.push_back(kPingType);
  order.WriteUint16(b, Code);
  order.WriteUint16(b, SeqID);
  return {};
}

common::Result<RstStreamFrame> ParseRstStreamFrame(utils::ByteReader& r, VersionNumber version) {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  if (auto t = SkipType(r); !t) return std::unexpected(t.error());
  RstStreamFrame f;
  auto id = order.ReadUint32(r);
  if (!id) return std::unexpected(id.error());
  auto offset = order.ReadUint64(r);
  if (!offset) return std::unexpected(offset.error());
  auto code = order.ReadUint32(r);
  if (!code) return std::unexpected(code.error());
  // Filled in once all reads have succeeded, so a short packet yields an error and no partial
  // frame.
  f.StreamID = *id;
  f.ByteOffset = *offset;
  f.ErrorCode = *code;
  return f;
}

common::Result<WindowUpdateFrame> ParseWindowUpdateFrame(utils::ByteReader& r, VersionNumber version) {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  if (auto t = SkipType(r); !t) return std::unexpected(t.error());
  auto id = order.ReadUint32(r);
  if (!id) return std::unexpected(id.error());
  auto offset = order.ReadUint64(r);
  if (!offset) return std::unexpected(offset.error());
  return WindowUpdateFrame{.StreamID = *id, .ByteOffset = *offset};
}

common::Result<BlockedFrame> ParseBlockedFrame(utils::ByteReader& r, VersionNumber version) {
  if (auto t = SkipType(r); !t) return std::unexpected(t.error());
  auto id = utils::GetByteOrder(version).ReadUint32(r);
  if (!id) return std::unexpected(id.error());
  return BlockedFrame{.StreamID = *id};
}

common::Result<PingFrame> ParsePingFrame(utils::ByteReader& r, VersionNumber version) {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  if (auto t = SkipType(r); !t) return std::unexpected(t.error());
  auto code = order.ReadUint16(r);
  if (!code) return std::unexpected(code.error());
  auto seq = order.ReadUint16(r);
  if (!seq) return std::unexpected(seq.error());
  return PingFrame{.Code = *code, .SeqID = *seq};
}

common::Result<ConnectionCloseFrame> ParseConnectionCloseFrame(utils::ByteReader& r, VersionNumber version) {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  if (auto t = SkipType(r); !t) return std::unexpected(t.error());
  auto code = order.ReadUint32(r);
  if (!code) return std::unexpected(code.error());
  auto reason = ReadReason(r, order, qerr::InvalidConnectionCloseData);
  if (!reason) return std::unexpected(reason.error());
  // The 32-bit code is converted without checking that it is a known one, so users of the frame
  // must expect other values.
  return ConnectionCloseFrame{.ErrorCode = qerr::ErrorCode(*code), .ReasonPhrase = std::move(*reason)};
}

common::Result<GoawayFrame> ParseGoawayFrame(utils::ByteReader& r, VersionNumber version) {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  if (auto t = SkipType(r); !t) return std::unexpected(t.error());
  auto code = order.ReadUint32(r);
  if (!code) return std::unexpected(code.error());
  // Sits between the error code and the reason, as GoawayFrame::Write puts it; swapping the two
  // 4-byte reads would go unnoticed because both would still succeed.
  auto last_good = order.ReadUint32(r);
  if (!last_good) return std::unexpected(last_good.error());
  auto reason = ReadReason(r, order, qerr::InvalidGoawayData);
  if (!reason) return std::unexpected(reason.error());
  return GoawayFrame{
      .ErrorCode = qerr::ErrorCode(*code), .LastGoodStream = *last_good, .ReasonPhrase = std::move(*reason)};
}

// packet_number and packet_number_len must describe the packet that carried the frame, because the
// frame itself holds just the delta.
common::Result<StopWaitingFrame> ParseStopWaitingFrame(utils::ByteReader& r, protocol::PacketNumber packet_number,
                                                       protocol::PacketNumberLen packet_number_len,
                                                       VersionNumber version) {
  if (auto t = SkipType(r); !t) return std::unexpected(t.error());
  // The width decides how many bytes are read, so it is checked before the delta.
  if (!ValidPacketNumberLen(packet_number_len)) return Fail(kErrStopWaitingPacketNumberLenNotSet);
  auto delta = utils::GetByteOrder(version).ReadUintN(r, packet_number_len);
  if (!delta) return std::unexpected(delta.error());
  // A larger delta would wrap below zero: for packet 100, a delta of 100 still gives 0, while 101
  // is refused.
  if (*delta > packet_number) {
    return qerr::Fail(qerr::InvalidStopWaitingData,
                      fmt::format("invalid LeastUnackedDelta {} > packetNumber {}", *delta, packet_number));
  }
  // PacketNumber and PacketNumberLen keep their default values in the result.
  return StopWaitingFrame{.LeastUnacked = packet_number - *delta};
}

}  // namespace rodudo::wire
