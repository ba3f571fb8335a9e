// Scalar types, protocol versions and shared limits of the multipath QUIC library.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace rodudo::protocol {

using PacketNumber = uint64_t;
// Bytes of an encoded packet number: 1, 2, 4 or 6; 0 when unset.
using PacketNumberLen = uint8_t;
using PacketType = uint8_t;
using ByteCount = uint64_t;
using ConnectionID = uint64_t;
using StreamID = uint32_t;
using DatagramFlowID = uint32_t;
using PathID = uint8_t;

inline constexpr PacketNumberLen PacketNumberLenInvalid = 0;
inline constexpr PacketNumberLen PacketNumberLen1 = 1;
inline constexpr PacketNumberLen PacketNumberLen2 = 2;
inline constexpr PacketNumberLen PacketNumberLen4 = 4;
inline constexpr PacketNumberLen PacketNumberLen6 = 6;

// 2^64-1 means unset or infinite.
inline constexpr ByteCount MaxByteCount = UINT64_MAX;

enum Perspective : int32_t { PerspectiveServer = 1, PerspectiveClient = 2 };

enum EncryptionLevel : int32_t {
  EncryptionUnspecified = 0,
  EncryptionUnencrypted = 1,
  EncryptionSecure = 2,
  EncryptionForwardSecure = 3,
  EncryptionDisabled = 4,
};
std::string String(EncryptionLevel level);

using VersionNumber = int32_t;
inline constexpr VersionNumber VersionQuorvel = 0x7007000;
inline constexpr VersionNumber Version512 = 512;
inline constexpr VersionNumber VersionTLS = 101;
inline constexpr VersionNumber Version39 = 39;
inline constexpr VersionNumber Version38 = 38;
inline constexpr VersionNumber Version37 = 37;
inline constexpr VersionNumber VersionWhatever = 0;
inline constexpr VersionNumber VersionUnsupported = -1;
inline constexpr VersionNumber VersionUnknown = -2;

// The versions this side speaks, in order of preference.
const std::vector<VersionNumber>& SupportedVersions();

std::string VersionString(VersionNumber v);
inline bool UsesTLS(VersionNumber v) { return v == VersionTLS; }
uint32_t VersionNumberToTag(VersionNumber v);
VersionNumber VersionTagToNumber(uint32_t tag);
bool IsSupportedVersion(std::span<const VersionNumber> supported, VersionNumber v);
// First entry of `ours` that `theirs` also has; VersionUnsupported when none.
VersionNumber ChooseSupportedVersion(std::span<const VersionNumber> ours,
                                     std::span<const VersionNumber> theirs);

// Shortest encoding that holds the number itself.
PacketNumberLen GetPacketNumberLength(PacketNumber pn);

// Summary of a sent packet handed to the congestion controllers.
struct Packet {
  PacketNumber packet_number = 0;
  PacketType packet_type = 0;
  ByteCount length = 0;  // bytes on the wire
  common::TimePoint send_time{};
};

// Largest packet this side sends (header, frames and AEAD overhead together).
inline constexpr ByteCount MaxPacketSize = 1350;
// Size of every packet and receive buffer.
inline constexpr ByteCount MaxReceivePacketSize = 1452;

// Protocol defaults applied elsewhere.
inline constexpr ByteCount InitialStreamSendWindow = 16384;
inline constexpr ByteCount InitialConnectionSendWindow = 16384;
inline constexpr ByteCount InitialStreamReceiveWindow = 32768;
inline constexpr ByteCount InitialConnectionReceiveWindow = 49152;
inline constexpr uint32_t DefaultMaxStreamsPerConnection = 65535;
inline constexpr uint32_t DefaultMaxIncomingStreams = 65535;
inline constexpr ByteCount DefaultMaxReceiveStreamWindow = 16ULL << 20;
inline constexpr ByteCount DefaultMaxReceiveConnectionWindow = 24ULL << 20;
inline constexpr common::Duration DefaultHandshakeTimeout = std::chrono::seconds(10);
inline constexpr common::Duration DefaultIdleTimeout = std::chrono::seconds(30);
inline constexpr int CryptoMaxParams = 128;
inline constexpr int CryptoParameterMaxLength = 4000;
inline constexpr PacketNumber FirstPacketNumber = 1;
inline constexpr int MaxUndecryptablePackets = 10;

}  // namespace rodudo::protocol

namespace rodudo::utils {
// 8 bytes from the cryptographic random source read as a little-endian number.
[[nodiscard]] common::Result<protocol::ConnectionID> GenerateConnectionID();
}  // namespace rodudo::utils
