// The kernel's link and address events: a route socket subscribed to link changes and IPv4 and
// IPv6 address changes (groups 0x111), reading whole datagrams, and splitting them into the
// messages a network monitor acts on.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace common::net {

// RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR.
inline constexpr uint32_t kLinkEventGroups = 0x111;

// Message types handled; every other type is skipped.
inline constexpr uint16_t kNewLink = 16;  // RTM_NEWLINK
inline constexpr uint16_t kNewAddr = 20;  // RTM_NEWADDR
inline constexpr uint16_t kDelAddr = 21;  // RTM_DELADDR

// One handled message: its type and the interface index of its payload head.
struct LinkMessage {
  uint16_t type = 0;
  int32_t index = 0;
  bool operator==(const LinkMessage&) const = default;
};

// What a split found besides the handled messages; the monitor adds these up.
struct LinkParseCounts {
  uint64_t skipped_types = 0;  // messages of other types (including netlink control messages)
  uint64_t short_heads = 0;    // handled types too short for their payload head (16 or 8 bytes)
  uint64_t malformed = 0;      // a header whose length does not fit: the rest of the datagram is dropped
};

// Splits one datagram into its messages, in order. The interface-info head is 16 bytes (family,
// pad, device type, index, flags, change mask), the address-info head 8 (family, prefix length,
// flags, scope, index); both in host byte order. Never reads past `datagram`.
std::vector<LinkMessage> ParseLinkMessages(std::span<const uint8_t> datagram, LinkParseCounts& counts);

// Opens a non-blocking, close-on-exec NETLINK_ROUTE datagram socket bound to kLinkEventGroups
// with a port ID chosen by the kernel. Errors: "socket: <system error>", "bind: <system error>".
[[nodiscard]] Result<int> OpenLinkEventSocket();

enum class LinkReadStatus : uint8_t {
  kOk,          // `out` holds one whole datagram
  kWouldBlock,  // nothing waits
  kOverrun,     // the kernel dropped events (ENOBUFS): the caller must re-read every interface
  kError,       // another failure; `error` says which
};

// Reads one whole datagram from `fd`, however long: its size is peeked first and `out` grown to
// it (at least 8 KiB). Never waits.
LinkReadStatus ReadLinkDatagram(int fd, std::vector<uint8_t>& out, Error* error);

}  // namespace common::net
