// The multipath frames: ADD_ADDRESS (0x10), CLOSE_PATH (0x11), PATHS (0x12) and PATH_INFO (0x13).
//
// Every parser starts at the type byte and leaves the reader right after the frame; a frame cut
// short gives the reader's end-of-input error. Multi-byte fields follow GetByteOrder(version).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/utils/byteorder.h"
#include "rodudo/internal/wire/ack_frame.h"

namespace rodudo::wire {

inline constexpr std::string_view kErrUnknownIPVersion = "AddAddressFrame: unknown IP version";
inline constexpr std::string_view kErrAddrDoesNotMatchIPVersion =
    "internal inconsistency: Addr does not match IP version";
inline constexpr std::string_view kErrInconsistentRangesWrittenClosePath =
    "BUG: Inconsistent number of ACK ranges written in ClosePath";
inline constexpr std::string_view kErrPathsCountMismatch =
    "PathsFrame: number of paths advertised and # of paths do not match";
inline constexpr std::string_view kErrPathsRttCountMismatch =
    "PathsFrame: number of paths IDs and number of remote RTTs do not match";
inline constexpr std::string_view kErrPathsMoreThanMax = "PathsFrame: more paths than the maximum enabled";

// A UDP address as ADD_ADDRESS carries it: 4 address bytes (IPv4) or 16 (IPv6, or IPv4-mapped
// IPv6), a port and a zone that never travels.
struct UDPAddr {
  std::array<uint8_t, 16> IP{};
  uint8_t IPLen = 0;  // 0 (no address), 4 or 16
  uint16_t Port = 0;
  std::string Zone;

  static UDPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
  static UDPAddr V6(const std::array<uint8_t, 16>& ip, uint16_t port);
  // The 4-byte form of an IPv4 or IPv4-mapped address.
  std::optional<std::array<uint8_t, 4>> To4() const;
  // The 16-byte form (IPv4 as IPv4-mapped); nullopt without an address.
  std::optional<std::array<uint8_t, 16>> To16() const;
  // "192.0.2.1:4433" (IPv4 and IPv4-mapped), "[2001:db8::1]:443", "[fe80::1%eth0]:443".
  std::string String() const;
  // Same address (in either form), port and zone.
  bool operator==(const UDPAddr& o) const;
};

struct AddAddressFrame {
  uint8_t IPVersion = 0;  // 4 or 6
  UDPAddr Addr;

  // 8 for IP version 4, 20 for 6, else kErrUnknownIPVersion.
  [[nodiscard]] common::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const;
  // Fails with kErrAddrDoesNotMatchIPVersion or kErrUnknownIPVersion (type and IP version already
  // appended).
  [[nodiscard]] common::Result<void> Write(utils::Buffer& b, protocol::VersionNumber version) const;
  bool operator==(const AddAddressFrame&) const = default;
};

// The final acknowledgement of a closed path, in the ACK frame's range encoding (no delay, no
// timestamps).
struct ClosePathFrame {
  protocol::PathID PathID = 0;
  protocol::PacketNumber LargestAcked = 0;
  protocol::PacketNumber LowestAcked = 0;
  std::vector<AckRange> AckRanges;  // same rules as AckFrame::AckRanges

  bool HasMissingRanges() const { return !AckRanges.empty(); }
  bool AcksPacket(protocol::PacketNumber p) const;
  // Exactly the written size. Never fails.
  [[nodiscard]] common::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const;
  // Fails on ranges that do not match LargestAcked/LowestAcked (bytes may be appended already).
  [[nodiscard]] common::Result<void> Write(utils::Buffer& b, protocol::VersionNumber version) const;
  bool operator==(const ClosePathFrame&) const = default;
};

struct PathsFrame {
  uint8_t MaxNumPaths = 0;
  uint8_t NumPaths = 0;
  std::vector<protocol::PathID> PathIDs;
  std::vector<common::Duration> RemoteRTTs;  // one per path ID, same order

  // 3 + 3 x NumPaths.
  [[nodiscard]] common::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const;
  // Fails with kErrPathsCountMismatch or kErrPathsRttCountMismatch (first three bytes appended).
  [[nodiscard]] common::Result<void> Write(utils::Buffer& b, protocol::VersionNumber version) const;
  bool operator==(const PathsFrame&) const = default;
};

// PATH_INFO: the priority, local address and interface name of one path. After the type byte the
// frame carries the record "PathInfoFrame" in the self-describing typed-value encoding
// (path_info_body.h): a fresh encoder per frame writes the record's definition and the value, so
// every frame is self-contained; zero fields are left out and read back as zero.
struct PathInfoFrame {
  protocol::PathID PathID = 0;
  uint8_t Priority = 0;   // the path's priority
  std::string LocalAddr;  // text form of the path's local socket address, "host:port"
  std::string NIC;        // network interface name

  // The exact written size, measured by writing the frame into a scratch buffer. Never fails.
  [[nodiscard]] common::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const;
  // Appends 0x13 and the encoded record; an encoding failure is returned (the type byte is then
  // already appended and the caller drops the packet).
  [[nodiscard]] common::Result<void> Write(utils::Buffer& b, protocol::VersionNumber version) const;
  bool operator==(const PathInfoFrame&) const = default;
};

// IP version 4 keeps the address as IPv4-mapped 16 bytes. Another version: kErrUnknownIPVersion.
[[nodiscard]] common::Result<AddAddressFrame> ParseAddAddressFrame(utils::ByteReader& r,
                                                                   protocol::VersionNumber version);
// On the range error (kErrInvalidAckRanges, see IsInvalidAckRangesError) `out` holds the frame as
// far as it was read, at least its PathID: callers may keep it. A frame cut short gives the
// end-of-input error and no usable frame.
[[nodiscard]] common::Result<void> ParseClosePathFrame(utils::ByteReader& r, protocol::VersionNumber version,
                                                       ClosePathFrame& out);
[[nodiscard]] common::Result<ClosePathFrame> ParseClosePathFrame(utils::ByteReader& r,
                                                                 protocol::VersionNumber version);
// NumPaths above MaxNumPaths: kErrPathsMoreThanMax.
[[nodiscard]] common::Result<PathsFrame> ParsePathsFrame(utils::ByteReader& r, protocol::VersionNumber version);
// Skips the type byte and decodes one record with a fresh decoder straight from r, which is left
// right after the record's value message (further frames may follow). Errors are the decoder's:
// malformed or truncated messages (a cut is the end-of-input error), unknown type ids, fields of
// the wrong type, a PathID or Priority above 255, a record with none of the four fields.
[[nodiscard]] common::Result<PathInfoFrame> ParsePathInfoFrame(utils::ByteReader& r,
                                                               protocol::VersionNumber version);

}  // namespace rodudo::wire
