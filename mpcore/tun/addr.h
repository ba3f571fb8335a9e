// Addresses as the capture stack sees them: flow ends, prefixes and the global-unicast test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

#include "common/conn/conn.h"
#include "common/error.h"

namespace mpcore::tun {

using common::conn::Endpoint;

// An address from raw header bytes: 4 bytes IPv4, 16 bytes IPv6.
asio::ip::address AddressFromBytes(std::span<const uint8_t> b);
// The 4 or 16 bytes of an address (an IPv4 address as 4 bytes).
std::vector<uint8_t> AddressBytes(const asio::ip::address& a);

// Global unicast: valid, not unspecified, not 255.255.255.255, not loopback, not multicast, not
// link-local; private and unique-local addresses count. An IPv4-mapped IPv6 address is judged as
// its IPv4 address. `b` is 4 or 16 bytes.
bool IsGlobalUnicast(std::span<const uint8_t> b);

// An address with a prefix length, the address kept as written (not masked).
struct Prefix {
  asio::ip::address address;
  int bits = 0;

  // "198.18.0.1/30", "fd00::1/64"; a bad address or length is an error naming the text.
  [[nodiscard]] static common::Result<Prefix> Parse(std::string_view text);
  bool Contains(const asio::ip::address& a) const;
  std::string ToString() const;
};

// The directed broadcast address of an IPv4 prefix (every host bit set).
asio::ip::address_v4 BroadcastAddr(const Prefix& p);
// The address after `a` (wraps around at the end of the family's range).
asio::ip::address NextAddress(const asio::ip::address& a);

// A flow key: source and destination, IPv4 addresses held as IPv4-mapped IPv6 bytes.
struct FlowKey {
  std::array<uint8_t, 16> src_ip{};
  std::array<uint8_t, 16> dst_ip{};
  uint16_t src_port = 0;
  uint16_t dst_port = 0;

  static FlowKey From(const Endpoint& src, const Endpoint& dst);
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const noexcept;
};

}  // namespace mpcore::tun
