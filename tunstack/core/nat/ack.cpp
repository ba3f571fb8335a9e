/*
 * Reads two raw packets into views over their own bytes and compares what it read. Both go through
 * the same strict parse, so a packet of any other shape gives no match and the answer is false.
 * Checksums are not examined.
 */
#include "tunstack/core/nat/ack.h"

#include <cstring>
#include <optional>

namespace tunstack::core::nat {

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The spans point into the parsed packet, so a PureAck must not outlive those bytes.
struct PureAck {
  std::span<const uint8_t> addresses;  // source and destination
  std::span<const uint8_t> ports;
  uint32_t ack = 0;
  uint16_t window = 0;
};

constexpr uint8_t kAckOnly = 0x10;
constexpr size_t kTcpHeader = 20;

std::optional<PureAck> Read(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  size_t ip_len;
  std::span<const uint8_t> addresses;
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20) return std::nullopt;
      // The mask 0x3FFF covers the more-fragments bit and the offset but leaves out don't-fragment
      // (0x4000), so a packet with that bit set still qualifies.
      ip_len = static_cast<size_t>(p[0] & 0x0F) * 4;
      // TCP, unfragmented, the IP length the whole packet.
      if (ip_len < 20 || p[9] != 6 || (Get16(&p[6]) & 0x3FFF) != 0 || Get16(&p[2]) != p.size()) return std::nullopt;
      addresses = p.subspan(12, 8);
      break;
    }
    case 6:
      if (p.size() < 40 || p[6] != 6 || Get16(&p[4]) + 40u != p.size()) return std::nullopt;
      ip_len = 40;
      addresses = p.subspan(8, 32);
      break;
    default:
      return std::nullopt;
  }
  if (p.size() != ip_len + kTcpHeader) return std::nullopt;  // no options, no data
  const uint8_t* t = p.data() + ip_len;
  if ((t[12] >> 4) * 4 != kTcpHeader || t[13] != kAckOnly) return std::nullopt;
  return PureAck{addresses, p.subspan(ip_len, 4), Get32(t + 8), Get16(t + 14)};
}

bool Same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool Supersedes(std::span<const uint8_t> later, std::span<const uint8_t> earlier) {
  auto l = Read(later), e = Read(earlier);
  if (!l || !e || !Same(l->addresses, e->addresses) || !Same(l->ports, e->ports)) return false;
  // The signed difference keeps the order right when sequence numbers wrap: 0x00000010 after
  // 0xFFFFFFF0 gives 32, an advance, while the reverse gives -32.
  const auto advance = static_cast<int32_t>(l->ack - e->ack);
  return advance > 0 || (advance == 0 && l->window != e->window);
}

}  // namespace tunstack::core::nat
