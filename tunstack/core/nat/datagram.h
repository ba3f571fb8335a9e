// What the shim serves itself, without the TCP core: the reading of IPv4 and IPv6 packets into
// their transport and endpoints, UDP datagrams built from a flow's destination back to its client,
// echo replies and the token bucket that limits them.
//
// Pure: no I/O, no clock (the bucket is given `now`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/clock.h"
#include "common/conn/conn.h"

namespace tunstack::core::nat {

// A well-formed, unfragmented IPv4 or IPv6 packet (IPv6 without extension headers) whose
// transport header fits: for TCP and UDP the ports, for ICMP port 0.
struct PacketInfo {
  uint8_t version = 0;   // 4 or 6
  uint8_t protocol = 0;  // the transport protocol number
  ::common::conn::Endpoint source;
  ::common::conn::Endpoint destination;
  size_t transport_offset = 0;  // where the transport header starts
  size_t transport_len = 0;     // transport header and data, up to the IP length
};

// None for a packet that is cut, malformed, fragmented, of another IP version or whose IPv6
// next header is not TCP, UDP or ICMPv6. For UDP the length field must fit and be at least 8.
std::optional<PacketInfo> ReadPacket(std::span<const uint8_t> packet);

// The UDP datagram's payload of a packet ReadPacket read as UDP.
std::span<const uint8_t> UdpPayload(std::span<const uint8_t> packet, const PacketInfo& info);

// The largest UDP payload one IP packet carries.
inline constexpr size_t kMaxUdpPayload4 = 65535 - 20 - 8;
inline constexpr size_t kMaxUdpPayload6 = 65535 - 40 - 8;

// An IPv4 or IPv6 UDP packet from `source` to `destination` (both of one family; an IPv4-mapped
// IPv6 address counts as IPv4) carrying `payload`, with valid checksums. None when the families
// differ or the payload does not fit one packet. `ident` is the IPv4 identification.
std::optional<std::vector<uint8_t>> BuildUdp(const ::common::conn::Endpoint& source,
                                             const ::common::conn::Endpoint& destination,
                                             std::span<const uint8_t> payload, uint8_t ttl, uint16_t ident);

// The reply to an ICMP echo request (IPv4 type 8 or ICMPv6 type 128, code 0, valid checksum):
// addresses swapped, the reply type, `ttl` as time-to-live or hop limit, checksums recomputed,
// the identifier, sequence and data kept. None for any other packet.
std::optional<std::vector<uint8_t>> MakeEchoReply(std::span<const uint8_t> packet, uint8_t ttl);

// A token bucket: `burst` tokens at most, refilled at `rate` per second.
class TokenBucket {
 public:
  TokenBucket(int burst, double rate) : burst_(burst < 0 ? 0 : burst), rate_(rate < 0 ? 0 : rate) {}
  // Takes one token if there is one.
  bool Allow(::common::TimePoint now);

 private:
  double burst_;
  double rate_;
  double tokens_ = -1;  // full at the first call
  ::common::TimePoint last_{};
};

}  // namespace tunstack::core::nat
