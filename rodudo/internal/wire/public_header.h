// The public header of every packet (with the multipath path ID) and its parser.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/utils/byteorder.h"

namespace rodudo::wire {

struct PublicHeader {
  std::vector<uint8_t> Raw;  // the header as received; set by the receiver, not written
  protocol::ConnectionID ConnectionID = 0;
  protocol::PathID PathID = 0;
  bool VersionFlag = false;
  bool ResetFlag = false;
  bool TruncateConnectionID = false;  // the packet carries no connection ID
  bool MultipathFlag = false;         // set by every parse
  protocol::PacketNumberLen PacketNumberLen = protocol::PacketNumberLenInvalid;
  protocol::PacketNumber PacketNumber = 0;
  protocol::VersionNumber VersionNumber = 0;               // sent by a client with the version flag
  std::vector<protocol::VersionNumber> SupportedVersions;  // of a version negotiation packet
  std::vector<uint8_t> DiversificationNonce;               // empty or 32 bytes

  // Appends the header as `p` sends it. On error nothing is appended, except for an unset
  // packet number length, which is reported after the earlier parts were written (the caller
  // drops the packet).
  [[nodiscard]] common::Result<void> Write(utils::Buffer& b, protocol::VersionNumber version,
                                           protocol::Perspective p) const;
  // Bytes that Write appends for sender `p`.
  [[nodiscard]] common::Result<protocol::ByteCount> GetLength(protocol::Perspective p) const;

  // True unless the reset flag is set or this is a server's version negotiation packet.
  bool HasPacketNumber(protocol::Perspective sender) const;
};

// Parses a header sent by `sender`; `version` is the receiver's current version (VersionUnknown
// before one is known). The reader is left at the first byte after the header.
[[nodiscard]] common::Result<PublicHeader> ParsePublicHeader(utils::ByteReader& r, protocol::Perspective sender,
                                                             protocol::VersionNumber version);

}  // namespace rodudo::wire
