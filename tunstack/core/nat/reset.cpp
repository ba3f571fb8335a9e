/*
 * Builds a bare 20-byte TCP reset from the segment it answers. MakeReset first checks every length
 * it will index by and gives up on anything malformed, then swaps ports and addresses and derives
 * the sequence fields from the segment's flags. The checksums are filled in at the end, once the
 * fields they cover are final.
 */
#include "tunstack/core/nat/reset.h"

#include <cstring>

#include "mpcore/common/rawtcpip/packet.h"

namespace tunstack::core::nat {

namespace raw = mpcore::rawtcpip;

namespace {

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

}  // namespace

std::optional<std::vector<uint8_t>> MakeReset(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  // The input is const, so the packet views work on a private copy and the caller's bytes stay as
  // they were.
  std::vector<uint8_t> in(packet.begin(), packet.end());
  const bool v6 = (in[0] >> 4) == 6;
  std::span<uint8_t> seg;
  if ((in[0] >> 4) == 4) {
    if (in.size() < 20) return std::nullopt;
    raw::IPv4Packet ip(in);
    size_t hl = ip.HeaderLen();
    if (hl < 20 || ip.TotalLen() < hl || ip.TotalLen() > in.size() || ip.Protocol() != 6 || ip.IsFragment()) {
      return std::nullopt;
    }
    seg = ip.Payload();
  } else if (v6) {
    if (in.size() < 40) return std::nullopt;
    raw::IPv6Packet ip(in);
    if (ip.NextHeader() != 6 || ip.PayloadLength() > in.size() - 40) return std::nullopt;
    seg = ip.Payload();
  } else {
    return std::nullopt;
  }
  if (seg.size() < 20) return std::nullopt;
  size_t off = static_cast<size_t>(seg[12] >> 4) * 4;
  if (off < 20 || off > seg.size()) return std::nullopt;
  const uint8_t flags = seg[13];
  if ((flags & kRst) != 0) return std::nullopt;

  const size_t hl = v6 ? 40 : 20;
  // Starts zeroed, so fields not set below, such as the window and the unused sequence or
  // acknowledgment number, are zero. The IPv4 header is a plain 20 bytes even if the segment came
  // with options.
  std::vector<uint8_t> out(hl + 20, 0);
  uint8_t* t = out.data() + hl;
  std::memcpy(t, seg.data() + 2, 2);  // source port = their destination port
  std::memcpy(t + 2, seg.data(), 2);
  t[12] = 5 << 4;
  if ((flags & kAck) != 0) {
    Put32(t + 4, Get32(seg.data() + 8));
    t[13] = kRst;
  } else {
    // Payload length plus one each for SYN and FIN: a bare SYN with seq 1000 is acknowledged as
    // 1001, and 100 data bytes with FIN add 101. The 32-bit addition wraps as TCP sequence numbers
    // do.
    uint32_t len = static_cast<uint32_t>(seg.size() - off) + ((flags & kSyn) ? 1 : 0) + ((flags & kFin) ? 1 : 0);
    Put32(t + 8, Get32(seg.data() + 4) + len);
    t[13] = kRst | kAck;
  }
  if (v6) {
    out[0] = 0x60;
    out[5] = 20;
    out[6] = 6;
    out[7] = 64;
    raw::IPv6Packet oip(out);
    raw::IPv6Packet iip(in);
    oip.SetSourceIP(iip.DestinationIP());
    oip.SetDestinationIP(iip.SourceIP());
    // The TCP checksum includes the addresses through the pudo-header sum, so both must be set
    // first.
    raw::TCPPacket(oip.Payload()).ResetChecksum(oip.PseudoSum());
    return out;
  }
  out[0] = 0x45;
  out[8] = 64;
  out[9] = 6;
  raw::IPv4Packet oip(out);
  raw::IPv4Packet iip(in);
  oip.SetTotalLength(40);
  oip.SetSourceIP(iip.DestinationIP());
  oip.SetDestinationIP(iip.SourceIP());
  oip.ResetChecksum();
  raw::TCPPacket(oip.Payload()).ResetChecksum(oip.PseudoSum());
  return out;
}

}  // namespace tunstack::core::nat
