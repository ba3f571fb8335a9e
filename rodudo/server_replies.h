// What the server role sends without a session: the version negotiation packet for a client
// that speaks no version of ours, and the rate limit of public resets for unknown connections.
// Sans-I/O: the limiter takes `now`.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/clock.h"
#include "rodudo/internal/protocol/protocol.h"
#include "rodudo/internal/wire/public_reset.h"

namespace rodudo {

// The version negotiation packet: flags 0x09 (version flag, connection ID present), the
// connection ID (8 bytes, little endian) and the tag of each version in `versions`, in order.
// It carries neither path ID nor packet number.
std::vector<uint8_t> ComposeVersionNegotiation(protocol::ConnectionID cid,
                                               std::span<const protocol::VersionNumber> versions);

// Public resets for unknown connection IDs. A reset is never longer than the packet that
// triggered it (49 bytes), so a spoofed source gains nothing in size; and at most `burst` resets
// go out at once, refilled at `per_second`. Not thread-safe: one per listener, on its strand.
class PublicResetLimiter {
 public:
  static constexpr size_t kResetBytes = wire::kPublicResetBytes;

  PublicResetLimiter(double per_second, double burst);

  enum class Verdict { kSend, kTriggerTooShort, kRateLimited };
  // Whether a reset may answer a packet of `trigger_bytes` at `now`; kSend takes a token.
  Verdict Allow(size_t trigger_bytes, common::TimePoint now);

 private:
  double per_second_;
  double burst_;
  double tokens_;
  common::TimePoint last_{};
};

}  // namespace rodudo
