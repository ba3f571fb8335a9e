/*
 * Converts between packets and the 10-byte header in front of them, in both directions. For a
 * packet read from the device, the parsed header tells FinishPacket where to complete the checksum
 * in place; for one to be written, PrepareSegmentation does the reverse, leaving a partial
 * checksum and returning the header that describes it. No state is kept between calls.
 */
#include "tunstack/core/device/tun/virtio.h"

#include <cstring>

#include "mpcore/common/rawtcpip/checksum.h"

namespace tunstack::core::device::tun {

VirtioHeader ParseVirtioHeader(std::span<const uint8_t, kVirtioHeaderBytes> b) {
  VirtioHeader h;
  h.flags = b[0];
  h.gso_type = b[1];
  std::memcpy(&h.header_len, &b[2], 2);
  std::memcpy(&h.gso_size, &b[4], 2);
  std::memcpy(&h.csum_start, &b[6], 2);
  std::memcpy(&h.csum_offset, &b[8], 2);
  return h;
}

bool FinishPacket(const VirtioHeader& h, std::span<uint8_t> packet) {
  if ((h.flags & kVirtioNeedsChecksum) == 0) return true;
  const size_t start = h.csum_start;
  const size_t field = start + h.csum_offset;
  // Also proves start lies within the packet, which subspan below requires.
  if (field + 2 > packet.size()) return false;
  // The field holds the pseudo-header sum, so the sum from csum_start on covers everything.
  auto sum = mpcore::rawtcpip::Checksum(0, packet.subspan(start));
  // A zero result is sent as 0xffff (the same value in one's complement), which UDP requires.
  if (sum[0] == 0 && sum[1] == 0) sum = {0xff, 0xff};
  std::memcpy(&packet[field], sum.data(), 2);
  return true;
}

std::optional<std::array<uint8_t, kVirtioHeaderBytes>> PrepareSegmentation(std::span<uint8_t> p,
                                                                           uint16_t segment_size) {
  if (p.empty() || segment_size == 0) return std::nullopt;
  size_t ip_len;
  uint8_t gso;
  uint32_t pseudo;
  const auto get16 = [&](size_t at) { return static_cast<uint32_t>(p[at] << 8 | p[at + 1]); };
  if ((p[0] >> 4) == 4) {
    if (p.size() < 20) return std::nullopt;
    ip_len = static_cast<size_t>(p[0] & 0x0F) * 4;
    // The mask covers the more-fragments bit and the offset but not don't-fragment, so only
    // fragments are turned away.
    if (ip_len < 20 || p[9] != 6 || get16(2) != p.size() || (get16(6) & 0x3FFF) != 0) return std::nullopt;
    gso = kVirtioGsoTcp4;
    pseudo = mpcore::rawtcpip::Sum(p.subspan(12, 8)) + 6 + static_cast<uint32_t>(p.size() - ip_len);
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 40 || p[6] != 6 || get16(4) + 40 != p.size()) return std::nullopt;
    ip_len = 40;
    gso = kVirtioGsoTcp6;
    pseudo = mpcore::rawtcpip::Sum(p.subspan(8, 32)) + 6 + static_cast<uint32_t>(p.size() - ip_len);
  } else {
    return std::nullopt;
  }
  if (p.size() < ip_len + 20) return std::nullopt;
  const size_t tcp_len = static_cast<size_t>(p[ip_len + 12] >> 4) * 4;
  if (tcp_len < 20 || ip_len + tcp_len > p.size()) return std::nullopt;
  // The partial checksum: the pseudo-header's folded sum, not complemented.
  pseudo = (pseudo & 0xFFFF) + (pseudo >> 16);
  // The first fold can carry again: 0x1FFFF gives 0x10000, then 1.
  pseudo = (pseudo & 0xFFFF) + (pseudo >> 16);
  // First write to the packet: every rejection comes earlier, so a refused packet keeps its
  // checksum.
  p[ip_len + 16] = static_cast<uint8_t>(pseudo >> 8);
  p[ip_len + 17] = static_cast<uint8_t>(pseudo);
  // In VirtioHeader's order from header_len on, native-endian. With 20-byte IP and TCP headers and
  // 1460-byte segments: 40, 1460, 20, 16, the last being the checksum's offset within the TCP
  // header.
  const uint16_t fields[4] = {static_cast<uint16_t>(ip_len + tcp_len), segment_size, static_cast<uint16_t>(ip_len), 16};
  std::array<uint8_t, kVirtioHeaderBytes> h{kVirtioNeedsChecksum, gso};
  std::memcpy(&h[2], fields, sizeof fields);
  return h;
}

}  // namespace tunstack::core::device::tun
