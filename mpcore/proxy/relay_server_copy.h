// Pieces of the gateway-side relay server: the guard that keeps the gateway from relaying to
// itself, and the two-way copy of a relayed TCP flow.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <functional>
#include <optional>
#include <span>
#include <set>

#include "common/clock.h"
#include "common/conn/conn.h"
#include "common/error.h"

namespace mpcore::proxy {

// Refuses targets on the gateway itself: loopback, unspecified, link-local (IPv4 169.254/16, IPv6
// fe80::/10, also in IPv4-mapped form) and the gateway's own addresses. Applies to every TCP
// target and every UDP datagram whatever the block-private switch says.
class SelfGuard {
 public:
  explicit SelfGuard(std::set<asio::ip::address> ownAddresses = {}) : own_(std::move(ownAddresses)) {}
  // Fails with "refused target: ADDR is the gateway itself".
  [[nodiscard]] common::Result<void> Check(const asio::ip::address& target) const;

 private:
  std::set<asio::ip::address> own_;
};

struct CopyResult {
  uint64_t deviceToTargetBytes = 0;
  uint64_t targetToDeviceBytes = 0;
  // The first error that stopped a direction (a clean end of stream is none).
  std::optional<common::Error> error;
};

// Copies both ways between the device's stream and the target until both directions have ended.
// A clean end of one direction shuts down the write side towards the other peer and lets the
// other direction go on, for at most `idleAfterHalfClose` without bytes; an error in either
// direction stops both at once. Neither connection is closed here. Runs on the executor that owns
// both connections. The copy buffers come from the relay's byte pool (mpcore/common/bytespool).
//
// `firstDeviceChunk`, when given, sees the first bytes read from the device (before they are
// written to the target); it must not wait, and must copy what it keeps.
asio::awaitable<CopyResult> CopyBothWays(common::conn::StreamConn& device, common::conn::StreamConn& target,
                                         common::Duration idleAfterHalfClose,
                                         std::function<void(std::span<const uint8_t>)> firstDeviceChunk = {});

}  // namespace mpcore::proxy
