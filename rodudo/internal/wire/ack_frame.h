// The ACK frame: the largest packet number received on one path, the delay since it arrived,
// and the received numbers below it as ranges separated by gaps.
//
// Type byte 0x40..0x7F: 0x20 announces missing ranges, 0x10 a path ID byte (set exactly when
// PathID is not 0, so an ACK of path 0 is the single-path form), bits 2-3 the length code of
// the largest acknowledged number and bits 0-1 the length code of the block lengths.
#pragma once

#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/utils/byteorder.h"

namespace rodudo::wire {

// Error texts of the ACK range encoding (plain errors; the unpacker wraps ACK errors as
// InvalidAckData). CLOSE_PATH reuses kErrInvalidAckRanges; callers recognise it with IsInvalidAckRangesError.
inline constexpr std::string_view kErrInvalidAckRanges = "AckFrame: ACK frame contains invalid ACK ranges";
inline constexpr std::string_view kErrInvalidFirstAckRange = "AckFrame: ACK frame has invalid first ACK range";
inline constexpr std::string_view kErrLargestAckedMismatch =
    "internal inconsistency: LargestAcked does not match ACK ranges";
inline constexpr std::string_view kErrLowestAckedMismatch =
    "internal inconsistency: LowestAcked does not match ACK ranges";
inline constexpr std::string_view kErrInconsistentRangesWritten = "BUG: Inconsistent number of ACK ranges written";

// The range error of the ACK and CLOSE_PATH parsers: text kErrInvalidAckRanges, a generic error
// that carries the condition code kInvalidAckRangesCondition (kept when wrapped).
inline constexpr uint32_t kInvalidAckRangesCondition = 1;
common::Error InvalidAckRangesError();
// True when err is (or wraps) that range error; decided by its condition code, not its text.
bool IsInvalidAckRangesError(const common::Error& err);

// An inclusive range of received packet numbers.
struct AckRange {
  protocol::PacketNumber First = 0;
  protocol::PacketNumber Last = 0;

  protocol::PacketNumber Len() const { return Last - First + 1; }
  bool operator==(const AckRange&) const = default;
};

struct AckFrame {
  protocol::PathID PathID = 0;
  protocol::PacketNumber LargestAcked = 0;
  protocol::PacketNumber LowestAcked = 0;
  // Empty when every number from LowestAcked to LargestAcked was received; otherwise at least two
  // ranges from the highest down, the first ending at LargestAcked, the last starting at LowestAcked.
  std::vector<AckRange> AckRanges;
  // Arrival of the largest acknowledged packet; set by the ACK generator, not on the wire.
  common::TimePoint PacketReceivedTime{};
  // Sending: the delay written (see Write with `now`). Receiving: the delay read.
  common::Duration DelayTime{};

  bool HasMissingRanges() const { return !AckRanges.empty(); }
  // Whether the frame acknowledges packet p.
  bool AcksPacket(protocol::PacketNumber p) const;

  // Exact number of bytes Write produces. Never fails.
  [[nodiscard]] common::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const;
  // Appends the frame with DelayTime as it is. A frame with more ranges than fit (255 blocks
  // including the first) carries only the upper ones. Fails on a range list that does not match
  // LargestAcked/LowestAcked; bytes may already be appended then and the caller drops the packet.
  [[nodiscard]] common::Result<void> Write(utils::Buffer& b, protocol::VersionNumber version) const;
  // Sets DelayTime to now - PacketReceivedTime (0 when not set or in the future), then writes.
  [[nodiscard]] common::Result<void> Write(utils::Buffer& b, protocol::VersionNumber version,
                                           common::TimePoint now);

  bool operator==(const AckFrame&) const = default;
};

// Parses an ACK frame from r positioned at its type byte; r is left right after the frame.
// Errors: the reader's end-of-input error when the frame is cut short, or one of the range errors.
[[nodiscard]] common::Result<AckFrame> ParseAckFrame(utils::ByteReader& r, protocol::VersionNumber version);
// The same into an existing record, reusing the capacity of its AckRanges (no allocation once the
// vector has grown to 256 entries). On error `out` holds whatever was read.
[[nodiscard]] common::Result<void> ParseAckFrame(utils::ByteReader& r, protocol::VersionNumber version,
                                                 AckFrame& out);

namespace detail {

// Number of bytes of a 2-bit length code: 0 -> 1, 1 -> 2, 2 -> 4, 3 -> 6.
inline uint8_t LenFromCode(uint8_t code) { return code == 0 ? 1 : uint8_t(2 * code); }
// The length code of 1, 2, 4 or 6 bytes.
inline uint8_t CodeFromLen(uint8_t len) { return len == 1 ? 0 : uint8_t(len / 2); }
// 1, 2, 4 or 6 bytes: the shortest of those that holds v (6 bytes hold its low 48 bits).
uint8_t LengthForValue(uint64_t v);

// The range encoding shared by ACK and CLOSE_PATH.
struct AckRangesView {
  protocol::PacketNumber largest = 0;
  protocol::PacketNumber lowest = 0;
  const std::vector<AckRange>* ranges = nullptr;
};
// Block length size (1, 2, 4 or 6) for the longest range.
uint8_t BlockLengthSize(const AckRangesView& v);
// Blocks that fit in one frame, first block included (at most 255); 0 without ranges.
size_t NumWritableNackRanges(const std::vector<AckRange>& ranges);
// Writes the first block length and the further blocks; checks consistency first.
[[nodiscard]] common::Result<void> WriteAckBlocks(utils::Buffer& b, const utils::ByteOrder& order,
                                                  const AckRangesView& v, uint8_t block_len,
                                                  size_t writable, std::string_view bug_text);
// Reads the first block length and num_blocks blocks, filling ranges and lowest.
[[nodiscard]] common::Result<void> ParseAckBlocks(utils::ByteReader& r, const utils::ByteOrder& order,
                                                  bool has_ranges, uint8_t num_blocks, uint8_t block_len,
                                                  protocol::PacketNumber largest,
                                                  std::vector<AckRange>& ranges,
                                                  protocol::PacketNumber& lowest);
bool ValidateAckRanges(protocol::PacketNumber largest, const std::vector<AckRange>& ranges);
bool AcksPacket(protocol::PacketNumber largest, protocol::PacketNumber lowest,
                const std::vector<AckRange>& ranges, protocol::PacketNumber p);

}  // namespace detail
}  // namespace rodudo::wire
