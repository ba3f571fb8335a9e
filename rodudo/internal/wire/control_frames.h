// Connection- and stream-control frames: RST_STREAM (0x01), CONNECTION_CLOSE (0x02), GOAWAY (0x03),
// WINDOW_UPDATE (0x04), BLOCKED (0x05), STOP_WAITING (0x06) and PING (0x07).
//
// Every parser starts at the type byte and leaves the reader right after the frame; a frame cut
// short gives the reader's end-of-input error. Multi-byte fields follow GetByteOrder(version).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/utils/byteorder.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::wire {

inline constexpr std::string_view kErrReasonTooLong = "ConnectionFrame: ReasonPhrase too long";
inline constexpr std::string_view kErrGoawayReasonTooLong = "GoawayFrame: ReasonPhrase too long";
inline constexpr std::string_view kErrStopWaitingPacketNumberNotSet = "StopWaitingFrame: PacketNumber not set";
inline constexpr std::string_view kErrStopWaitingLeastUnackedTooLarge =
    "StopWaitingFrame: LeastUnacked can't be greater than the packet number";
inline constexpr std::string_view kErrStopWaitingPacketNumberLenNotSet =
    "StopWaitingFrame: PacketNumberLen not set";

struct RstStreamFrame {
  protocol::StreamID StreamID = 0;
  uint32_t ErrorCode = 0;
  protocol::ByteCount ByteOffset = 0;  // final offset of the stream

  [[nodiscard]] common::Result<protocol::ByteCount> MinLength(protocol::VersionNumber) const { return 17; }
  [[nodiscard]] common::Result<void> Write(utils::Buffer& b, protocol::VersionNumber version) const;
  bool operator==(const RstStreamFrame&) const = default;
};

struct WindowUpdateFrame {
  protocol::StreamID StreamID = 0;  // 0 is the connection
  protocol::ByteCount ByteOffset = 0;

  [[nodiscard]] common::Result<protocol::ByteCount> MinLength(protocol::VersionNumber) const { return 13; }
  [[nodiscard]] common::Result<void> Write(utils::Buffer& b, protocol::VersionNumber version) const;
  bool operator==(const WindowUpdateFrame&) const = default;
};

struct BlockedFrame {
  protocol::StreamID StreamID = 0;

  [[nodiscard]] common::Result<protocol::ByteCount> MinLength(protocol::VersionNumber) const { return 5; }
  [[nodiscard]] common::Result<void> Write(utils::Buffer& b, protocol::VersionNumber version) const;
  bool operator==(const BlockedFrame&) const = default;
};

struct ConnectionCloseFrame {
  qerr::ErrorCode ErrorCode = qerr::ErrorCode(0);
  std::string ReasonPhrase;

  [[nodiscard]] common::Result<protocol::ByteCount> MinLength(protocol::VersionNumber) const {
    return 7 + ReasonPhrase.size();
  }
  // Fails with kErrReasonTooLong for a reason above 0xFFFF bytes (type and code already appended).
  [[nodiscard]] common::Result<void> Write(utils::Buffer& b, protocol::VersionNumber version) const;
  bool operator==(const ConnectionCloseFrame&) const = default;
};

struct GoawayFrame {
  qerr::ErrorCode ErrorCode = qerr::ErrorCode(0);
  protocol::StreamID LastGoodStream = 0;
  std::string ReasonPhrase;

  [[nodiscard]] common::Result<protocol::ByteCount> MinLength(protocol::VersionNumber) const {
    return 11 + ReasonPhrase.size();
  }
  // Fails with kErrGoawayReasonTooLong for a reason above 0xFFFF bytes.
  [[nodiscard]] common::Result<void> Write(utils::Buffer& b, protocol::VersionNumber version) const;
  bool operator==(const GoawayFrame&) const = default;
};

struct StopWaitingFrame {
  protocol::PacketNumber LeastUnacked = 0;
  // Those of the packet the frame goes into; the packer sets them before writing. A parsed frame
  // leaves them unset.
  protocol::PacketNumberLen PacketNumberLen = 0;
  protocol::PacketNumber PacketNumber = 0;

  // PacketNumberLen + 1; kErrStopWaitingPacketNumberLenNotSet when the length is 0.
  [[nodiscard]] common::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const;
  // Appends 0x06 and PacketNumber - LeastUnacked in PacketNumberLen bytes.
  [[nodiscard]] common::Result<void> Write(utils::Buffer& b, protocol::VersionNumber version) const;
  bool operator==(const StopWaitingFrame&) const = default;
};

struct PingFrame {
  static constexpr uint16_t kProbeRequest = 1;
  static constexpr uint16_t kProbeReply = 2;
  uint16_t Code = 0;   // 1 probe request, 2 reply
  uint16_t SeqID = 0;  // echoed in the reply

  // The written size, 5 (PING packets are built whole; no caller budgets with it).
  [[nodiscard]] common::Result<protocol::ByteCount> MinLength(protocol::VersionNumber) const { return 5; }
  [[nodiscard]] common::Result<void> Write(utils::Buffer& b, protocol::VersionNumber version) const;
  bool operator==(const PingFrame&) const = default;
};

[[nodiscard]] common::Result<RstStreamFrame> ParseRstStreamFrame(utils::ByteReader& r,
                                                                 protocol::VersionNumber version);
[[nodiscard]] common::Result<WindowUpdateFrame> ParseWindowUpdateFrame(utils::ByteReader& r,
                                                                       protocol::VersionNumber version);
[[nodiscard]] common::Result<BlockedFrame> ParseBlockedFrame(utils::ByteReader& r,
                                                             protocol::VersionNumber version);
[[nodiscard]] common::Result<PingFrame> ParsePingFrame(utils::ByteReader& r, protocol::VersionNumber version);
// A reason above MaxPacketSize bytes: QuicError InvalidConnectionCloseData "reason phrase too long".
[[nodiscard]] common::Result<ConnectionCloseFrame> ParseConnectionCloseFrame(utils::ByteReader& r,
                                                                             protocol::VersionNumber version);
// A reason above MaxPacketSize bytes: QuicError InvalidGoawayData "reason phrase too long".
[[nodiscard]] common::Result<GoawayFrame> ParseGoawayFrame(utils::ByteReader& r,
                                                           protocol::VersionNumber version);
// Reads the delta with the enclosing packet's packet number length (1, 2, 4 or 6). A delta above
// the packet number: QuicError InvalidStopWaitingData "invalid LeastUnackedDelta %d > packetNumber %d".
[[nodiscard]] common::Result<StopWaitingFrame> ParseStopWaitingFrame(utils::ByteReader& r,
                                                                     protocol::PacketNumber packet_number,
                                                                     protocol::PacketNumberLen packet_number_len,
                                                                     protocol::VersionNumber version);

}  // namespace rodudo::wire
