// The public reset packet: flags 0x0A, the connection ID and a PRST handshake message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/utils/byteorder.h"

namespace rodudo::wire {

struct PublicReset {
  protocol::PacketNumber RejectedPacketNumber = 0;
  uint64_t Nonce = 0;
};

// The length of every public reset packet.
inline constexpr size_t kPublicResetBytes = 49;

// The 49-byte public reset packet.
std::vector<uint8_t> WritePublicReset(protocol::ConnectionID conn_id, protocol::PacketNumber rejected,
                                      uint64_t nonce_proof);

// Parses the PRST message that follows the flags and connection ID of a reset packet.
// Errors after the message's own: "wrong public reset tag", "RSEQ missing", "invalid RSEQ tag",
// "RNON missing", "invalid RNON tag", checked in that order.
[[nodiscard]] common::Result<PublicReset> ParsePublicReset(utils::ByteReader& r);

}  // namespace rodudo::wire
