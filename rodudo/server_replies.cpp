/*
 * Builds the version negotiation bytes and meters public resets with a token bucket whose level
 * and last refill time carry over between calls.
 */
#include "rodudo/server_replies.h"

#include <algorithm>
#include <chrono>

namespace rodudo {

std::vector<uint8_t> ComposeVersionNegotiation(protocol::ConnectionID cid,
                                               std::span<const protocol::VersionNumber> versions) {
  std::vector<uint8_t> out;
  out.reserve(9 + 4 * versions.size());
  out.push_back(0x09);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(cid >> (8 * i)));
  for (auto v : versions) {
    const uint32_t tag = protocol::VersionNumberToTag(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag >> (8 * i)));
  }
  return out;
}

// The burst is at least 1, since a smaller bucket could never hold the whole token a reset costs.
PublicResetLimiter::PublicResetLimiter(double per_second, double burst)
    : per_second_(std::max(per_second, 0.0)), burst_(std::max(burst, 1.0)), tokens_(burst_) {}

PublicResetLimiter::Verdict PublicResetLimiter::Allow(size_t trigger_bytes, common::TimePoint now) {
  if (trigger_bytes < kResetBytes) return Verdict::kTriggerTooShort;
  // The first call only starts the clock. An earlier `now` neither refills nor moves `last_`, so
  // no interval is credited twice. At 2 per second, 0.25 s adds 0.5.
  if (!common::IsZero(last_) && now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * per_second_);
  }
  if (common::IsZero(last_) || now > last_) last_ = now;
  if (tokens_ < 1.0) return Verdict::kRateLimited;
  tokens_ -= 1.0;
  return Verdict::kSend;
}

}  // namespace rodudo
