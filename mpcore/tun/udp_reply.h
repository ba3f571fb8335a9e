// The IP packets that carry UDP replies of the UDP NAT back into the TUN device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "mpcore/tun/addr.h"

namespace mpcore::tun {

inline constexpr size_t kIPv4UdpHeaders = 28;  // IPv4 header (20) and UDP header (8)
inline constexpr size_t kIPv6UdpHeaders = 48;  // IPv6 header (40) and UDP header (8)

// Fills buf[0, 28) for the `n` data bytes already at buf[28, 28 + n): version 4, header 20 bytes,
// TTL 64, protocol 17, source `from`, destination `client`, UDP checksum 0 (none), header checksum.
// `from` must be IPv4 or IPv4-mapped; returns the packet length, or none when it is not or the
// packet would exceed 65,535 bytes.
std::optional<size_t> BuildIPv4UdpReply(std::span<uint8_t> buf, const Endpoint& from, const Endpoint& client, size_t n);

// Fills buf[0, 48) for the `n` data bytes at buf[48, 48 + n): the first 8 bytes (version, traffic
// class, flow label, hop limit) come from `first8` of the client's first packet, next header 17,
// source `from` (an IPv4 sender as IPv4-mapped), destination `client`, UDP checksum over the
// pseudo-header. Returns the packet length, or none when the payload exceeds 65,535 bytes.
std::optional<size_t> BuildIPv6UdpReply(std::span<uint8_t> buf, std::span<const uint8_t, 8> first8,
                                        const Endpoint& from, const Endpoint& client, size_t n);

}  // namespace mpcore::tun
