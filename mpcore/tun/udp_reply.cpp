/*
 * Writes IP and UDP headers in front of a payload that already lies in the caller's buffer, so the
 * data is never moved. Both builders check the address families and sizes before touching the
 * buffer, so a refused packet leaves it unchanged. Addresses and lengths go in before the
 * checksums that cover them.
 */
#include "mpcore/tun/udp_reply.h"

#include <cstring>

#include "mpcore/common/rawtcpip/packet.h"

namespace mpcore::tun {

namespace rt = mpcore::rawtcpip;

std::optional<size_t> BuildIPv4UdpReply(std::span<uint8_t> buf, const Endpoint& from, const Endpoint& client,
                                        size_t n) {
  asio::ip::address_v4 src;
  if (from.address.is_v4()) {
    src = from.address.to_v4();
  } else if (from.address.to_v6().is_v4_mapped()) {
    // The conversion throws for an address that is not IPv4-mapped, so the branch condition must
    // stay in front of it.
    src = asio::ip::make_address_v4(asio::ip::v4_mapped, from.address.to_v6());
  } else {
    return std::nullopt;
  }
  // The total length field has 16 bits and counts both headers, so the largest payload is 65535 -
  // 28 = 65507 bytes.
  if (!client.address.is_v4() || n + kIPv4UdpHeaders > 65535 || n + kIPv4UdpHeaders > buf.size())
    return std::nullopt;
  std::memset(buf.data(), 0, kIPv4UdpHeaders);
  buf[0] = 0x45;
  buf[8] = 64;
  buf[9] = rt::kProtoUDP;
  rt::IPv4Packet ip(buf.first(kIPv4UdpHeaders + n));
  ip.SetTotalLength(static_cast<uint16_t>(n + kIPv4UdpHeaders));
  ip.SetSourceIP(src.to_bytes());
  ip.SetDestinationIP(client.address.to_v4().to_bytes());
  rt::UDPPacket u(buf.subspan(20, 8 + n));
  u.SetSourcePort(from.port);
  u.SetDestinationPort(client.port);
  u.SetLength(static_cast<uint16_t>(n + 8));
  u.OffloadChecksum();
  ip.ResetChecksum();
  return n + kIPv4UdpHeaders;
}

std::optional<size_t> BuildIPv6UdpReply(std::span<uint8_t> buf, std::span<const uint8_t, 8> first8,
                                        const Endpoint& from, const Endpoint& client, size_t n) {
  // The payload length field leaves out the 40-byte IPv6 header, so up to 65527 data bytes fit.
  if (!client.address.is_v6() || n + 8 > 65535 || n + kIPv6UdpHeaders > buf.size()) return std::nullopt;
  const auto src = from.address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, from.address.to_v4())
                                        : from.address.to_v6();
  std::memcpy(buf.data(), first8.data(), 8);
  // Overwrites the next header byte copied from the client's packet; the copied payload length is
  // replaced below as well.
  buf[6] = rt::kProtoUDP;
  rt::IPv6Packet ip(buf.first(kIPv6UdpHeaders + n));
  ip.SetPayloadLength(static_cast<uint16_t>(n + 8));
  ip.SetSourceIP(src.to_bytes());
  ip.SetDestinationIP(client.address.to_v6().to_bytes());
  rt::UDPPacket u(buf.subspan(40, 8 + n));
  u.SetSourcePort(from.port);
  u.SetDestinationPort(client.port);
  u.SetLength(static_cast<uint16_t>(n + 8));
  u.ResetChecksum(ip.PseudoSum());
  return n + kIPv6UdpHeaders;
}

}  // namespace mpcore::tun
