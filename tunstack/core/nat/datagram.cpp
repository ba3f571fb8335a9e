/*
 * Turns raw IP packets into endpoints and offsets, and builds whole packets in fresh buffers.
 * ReadPacket is the gate: it checks every length once, and UdpPayload and MakeEchoReply then index
 * the bytes relying on those checks. Both builders write addresses and lengths before the
 * checksums, which are computed over them. Only the token bucket keeps state between calls, and it
 * does no locking of its own.
 */
#include "tunstack/core/nat/datagram.h"

#include <algorithm>
#include <cstring>

#include "mpcore/common/rawtcpip/checksum.h"
#include "mpcore/common/rawtcpip/packet.h"

namespace tunstack::core::nat {

namespace raw = mpcore::rawtcpip;
using ::common::conn::Endpoint;

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

asio::ip::address V4(const uint8_t* p) { return asio::ip::address_v4({p[0], p[1], p[2], p[3]}); }
asio::ip::address V6(const uint8_t* p) {
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), p, 16);
  return asio::ip::address_v6(b);
}

// The address as IPv4 when it is IPv4 or IPv4-mapped IPv6.
std::optional<asio::ip::address_v4> AsV4(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

bool Ports(const uint8_t* t, PacketInfo& info) {
  info.source.port = Get16(t);
  info.destination.port = Get16(t + 2);
  return true;
}

// Fills the transport part of `info`; false when its header does not fit.
bool ReadTransport(std::span<const uint8_t> packet, PacketInfo& info) {
  const uint8_t* t = packet.data() + info.transport_offset;
  switch (info.protocol) {
    case raw::kProtoTCP: {
      if (info.transport_len < 20) return false;
      // The data offset counts 32-bit words: a high nibble of 5 gives 20 bytes, the minimum, and
      // 15 gives 60, which must still lie inside the segment.
      size_t off = static_cast<size_t>(t[12] >> 4) * 4;
      if (off < 20 || off > info.transport_len) return false;
      return Ports(t, info);
    }
    case raw::kProtoUDP: {
      if (info.transport_len < 8) return false;
      uint16_t len = Get16(t + 4);
      // A length below transport_len is accepted and the surplus bytes are left out of the
      // payload. The lower bound of 8 keeps the subtraction in UdpPayload from wrapping.
      if (len < 8 || len > info.transport_len) return false;
      return Ports(t, info);
    }
    case raw::kProtoICMP:
    case raw::kProtoICMPv6:
      return info.transport_len >= 8;
    default:
      // Only IPv4 gets here, since ReadPacket has already limited the IPv6 next header. The ports
      // stay unset and transport_len may even be 0.
      return true;
  }
}

}  // namespace

std::optional<PacketInfo> ReadPacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  PacketInfo info;
  info.version = packet[0] >> 4;
  if (info.version == 4) {
    if (packet.size() < 20) return std::nullopt;
    size_t hl = static_cast<size_t>(packet[0] & 0x0F) * 4;
    size_t total = Get16(&packet[2]);
    // The buffer may be longer than the IP length; transport_len is taken from the header, so
    // trailing padding is never read as data.
    if (hl < 20 || total < hl || total > packet.size()) return std::nullopt;
    uint16_t frag = Get16(&packet[6]);
    if ((frag & 0x2000) != 0 || (frag & 0x1FFF) != 0) return std::nullopt;
    info.protocol = packet[9];
    info.source.address = V4(&packet[12]);
    info.destination.address = V4(&packet[16]);
    info.transport_offset = hl;
    info.transport_len = total - hl;
  } else if (info.version == 6) {
    if (packet.size() < 40) return std::nullopt;
    size_t len = Get16(&packet[4]);
    // The size check above must come first, or this unsigned subtraction would wrap for a packet
    // shorter than 40 bytes.
    if (len > packet.size() - 40) return std::nullopt;
    info.protocol = packet[6];
    if (info.protocol != raw::kProtoTCP && info.protocol != raw::kProtoUDP && info.protocol != raw::kProtoICMPv6) {
      return std::nullopt;
    }
    info.source.address = V6(&packet[8]);
    info.destination.address = V6(&packet[24]);
    info.transport_offset = 40;
    info.transport_len = len;
  } else {
    return std::nullopt;
  }
  if (!ReadTransport(packet, info)) return std::nullopt;
  return info;
}

// Requires an `info` that ReadPacket filled from this same packet with UDP as its protocol;
// nothing is checked again here. The result is a view into `packet`, empty when the UDP length is
// 8.
std::span<const uint8_t> UdpPayload(std::span<const uint8_t> packet, const PacketInfo& info) {
  uint16_t len = Get16(packet.data() + info.transport_offset + 4);
  return packet.subspan(info.transport_offset + 8, len - 8u);
}

std::optional<std::vector<uint8_t>> BuildUdp(const Endpoint& source, const Endpoint& destination,
                                             std::span<const uint8_t> payload, uint8_t ttl, uint16_t ident) {
  auto s4 = AsV4(source.address);
  auto d4 = AsV4(destination.address);
  if (s4.has_value() != d4.has_value()) return std::nullopt;
  if (s4) {
    // At the limit of 65507 bytes the packet is 65535 long, the most the 16-bit total length can
    // hold; one more would be cut to 0 by the cast.
    if (payload.size() > kMaxUdpPayload4) return std::nullopt;
    std::vector<uint8_t> p(28 + payload.size(), 0);
    // Version 4 with a header of five words, so no options and the UDP header starts at byte 20.
    // Fields not written below, such as the flags, keep the zero fill.
    p[0] = 0x45;
    Put16(&p[2], static_cast<uint16_t>(p.size()));
    Put16(&p[4], ident);
    p[8] = ttl;
    p[9] = raw::kProtoUDP;
    auto sb = s4->to_bytes();
    auto db = d4->to_bytes();
    std::memcpy(&p[12], sb.data(), 4);
    std::memcpy(&p[16], db.data(), 4);
    Put16(&p[20], source.port);
    Put16(&p[22], destination.port);
    Put16(&p[24], static_cast<uint16_t>(8 + payload.size()));
    if (!payload.empty()) std::memcpy(&p[28], payload.data(), payload.size());
    raw::IPv4Packet ip(p);
    ip.ResetChecksum();
    // The UDP checksum also covers the IP addresses through the pseudo-header sum, so it has to
    // come after they are in place.
    raw::UDPPacket(ip.Payload()).ResetChecksum(ip.PseudoSum());
    return p;
  }
  // Neither address is IPv4 from here on, which to_v6() below depends on: it throws for an IPv4
  // address.
  if (payload.size() > kMaxUdpPayload6) return std::nullopt;
  std::vector<uint8_t> p(48 + payload.size(), 0);
  p[0] = 0x60;
  Put16(&p[4], static_cast<uint16_t>(8 + payload.size()));
  p[6] = raw::kProtoUDP;
  p[7] = ttl;
  auto sb = source.address.to_v6().to_bytes();
  auto db = destination.address.to_v6().to_bytes();
  std::memcpy(&p[8], sb.data(), 16);
  std::memcpy(&p[24], db.data(), 16);
  Put16(&p[40], source.port);
  Put16(&p[42], destination.port);
  Put16(&p[44], static_cast<uint16_t>(8 + payload.size()));
  if (!payload.empty()) std::memcpy(&p[48], payload.data(), payload.size());
  raw::IPv6Packet ip(p);
  raw::UDPPacket(ip.Payload()).ResetChecksum(ip.PseudoSum());
  return p;
}

std::optional<std::vector<uint8_t>> MakeEchoReply(std::span<const uint8_t> packet, uint8_t ttl) {
  auto info = ReadPacket(packet);
  if (!info) return std::nullopt;
  // The copy ends at the IP length, so padding after the packet is not echoed back. IPv4 options,
  // if present, are carried over.
  std::vector<uint8_t> p(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(info->transport_offset +
                                                                                      info->transport_len));
  // A view into `p`, so the changes made through it land in the reply; `p` must not be resized
  // after this.
  auto icmp = std::span(p).subspan(info->transport_offset, info->transport_len);
  if (info->version == 4) {
    // The protocol test has to stay first: other IPv4 protocols may have no transport bytes, while
    // ICMP is known to have at least 8.
    if (info->protocol != raw::kProtoICMP || icmp[0] != raw::ICMPPacket::kEchoRequest || icmp[1] != 0) {
      return std::nullopt;
    }
    // Summed over a message that includes its own checksum field, an intact one comes to zero.
    if (raw::Checksum(0, icmp) != std::array<uint8_t, 2>{0, 0}) return std::nullopt;
    raw::IPv4Packet ip(p);
    std::array<uint8_t, 4> s, d;
    // Both addresses are copied out before either is written, or the second write would put back a
    // value already overwritten.
    std::copy_n(&p[12], 4, s.begin());
    std::copy_n(&p[16], 4, d.begin());
    ip.SetSourceIP(d);
    ip.SetDestinationIP(s);
    ip.SetTimeToLive(ttl);
    ip.ResetChecksum();
    raw::ICMPPacket reply(icmp);
    reply.SetType(raw::ICMPPacket::kEchoReply);
    reply.ResetChecksum();
    return p;
  }
  if (info->protocol != raw::kProtoICMPv6 || icmp[0] != raw::ICMPv6Packet::kEchoRequest || icmp[1] != 0) {
    return std::nullopt;
  }
  raw::IPv6Packet ip(p);
  // Unlike ICMP over IPv4, this checksum covers the addresses too, so the pseudo-header sum goes
  // into both the check and the recomputation below.
  if (raw::Checksum(ip.PseudoSum(), icmp) != std::array<uint8_t, 2>{0, 0}) return std::nullopt;
  std::array<uint8_t, 16> s, d;
  std::copy_n(&p[8], 16, s.begin());
  std::copy_n(&p[24], 16, d.begin());
  ip.SetSourceIP(d);
  ip.SetDestinationIP(s);
  // IPv6 has no header checksum, so nothing needs recomputing for the new hop limit.
  p[7] = ttl;
  raw::ICMPv6Packet reply(icmp);
  reply.SetType(raw::ICMPv6Packet::kEchoReply);
  reply.ResetChecksum(ip.PseudoSum());
  return p;
}

// A negative count marks a bucket not used yet; later it never falls below 0, as a token is taken
// only when a whole one is there. Fractions are kept between calls: at 1000 per second, 0.5 ms
// adds half a token. With a burst of 0 every call is refused.
bool TokenBucket::Allow(::common::TimePoint now) {
  if (tokens_ < 0) {
    tokens_ = burst_;
    last_ = now;
  } else if (now > last_) {
    double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + secs * rate_);
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace tunstack::core::nat
