/*
 * Tests the translation between the virtio header of a TUN device and whole IP packets: parsing
 * the header, completing a checksum left to offload, and preparing a large TCP packet for the
 * kernel to cut. Packets are built byte by byte. Complete stores the checksum a sender would, and
 * MakePartial puts back the pseudo-header sum alone, so the main tests are round trips that must
 * give the first packet again. The refusal tests compare with a copy taken before the call, since
 * a refused packet must stay as it was.
 */
#include "tunstack/core/device/tun/virtio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mpcore/common/rawtcpip/checksum.h"
#include "mpcore/common/rawtcpip/packet.h"

namespace tunstack::core::device::tun {
namespace {

namespace raw = mpcore::rawtcpip;

// An IPv4 (or IPv6) packet of `protocol` (6 or 17) with `data` bytes of payload after an
// 8-byte (UDP) or 20-byte (TCP) header, its transport checksum valid.
std::vector<uint8_t> Packet(int version, uint8_t protocol, size_t data) {
  const size_t hl = version == 6 ? 40 : 20, th = protocol == 6 ? 20 : 8;
  std::vector<uint8_t> p(hl + th + data);
  // i * 7 modulo 256 repeats only after 256 bytes, so the payload varies and a sum over the wrong
  // range is likely to show.
  for (size_t i = hl + th; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
  if (version == 6) {
    p[0] = 0x60;
    // The IPv6 length leaves out the 40-byte IP header, whereas the IPv4 total length set below
    // includes its 20 bytes.
    p[4] = static_cast<uint8_t>((th + data) >> 8);
    p[5] = static_cast<uint8_t>(th + data);
    p[6] = protocol;
    p[8] = 0xfd;
    p[23] = 5;
    p[24] = 0x20;
    p[39] = 1;
  } else {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[9] = protocol;
    p[12] = 10;
    p[15] = 5;
    p[16] = 192;
    p[19] = 1;
  }
  uint8_t* t = &p[hl];
  // Low bytes of the big-endian ports: source 80, destination 53.
  t[1] = 80;
  t[3] = 53;
  if (protocol == 6) {
    // The header length in 32-bit words sits in the upper four bits: 5 words are 20 bytes.
    t[12] = 5 << 4;
  } else {
    t[4] = static_cast<uint8_t>((th + data) >> 8);
    t[5] = static_cast<uint8_t>(th + data);
  }
  // The checksum field is still 0 here; Complete or MakePartial fills it.
  return p;
}

struct Layout {
  size_t start, offset;  // where the transport header and its checksum field are
};
Layout Where(const std::vector<uint8_t>& p) {
  const size_t hl = (p[0] >> 4) == 6 ? 40 : 20;
  const uint8_t protocol = (p[0] >> 4) == 6 ? p[6] : p[9];
  // TCP has its checksum 16 bytes into its header and UDP 6, which puts them at bytes 36 and 26 of
  // these IPv4 packets.
  return {hl, protocol == 6 ? 16u : 6u};
}
uint32_t Pseudo(std::vector<uint8_t>& p) {
  return (p[0] >> 4) == 6 ? raw::IPv6Packet(p).PseudoSum() : raw::IPv4Packet(p).PseudoSum();
}
// Stores the complete checksum (as a sender would).
void Complete(std::vector<uint8_t>& p) {
  auto [start, offset] = Where(p);
  // The field lies within the summed range, so it must be 0 while the sum is taken.
  p[start + offset] = p[start + offset + 1] = 0;
  auto c = raw::Checksum(Pseudo(p), std::span(p).subspan(start));
  p[start + offset] = c[0];
  p[start + offset + 1] = c[1];
}
// Leaves only the folded pseudo-header sum in the field, as the kernel hands a packet over with
// the checksum offload; returns the header that says so.
VirtioHeader MakePartial(std::vector<uint8_t>& p) {
  auto [start, offset] = Where(p);
  uint32_t s = Pseudo(p);
  // Adds the carries back into the low 16 bits. One pass can carry again: 0x1FFFF gives 0x10000,
  // and only the second pass gives 1.
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  // Stored without the final complement, so that a sum from csum_start to the end takes in the
  // pseudo-header through this field.
  p[start + offset] = static_cast<uint8_t>(s >> 8);
  p[start + offset + 1] = static_cast<uint8_t>(s);
  return VirtioHeader{.flags = kVirtioNeedsChecksum,
                      .csum_start = static_cast<uint16_t>(start),
                      .csum_offset = static_cast<uint16_t>(offset)};
}

TEST(VirtioTest, ParsesTheHeaderInHostOrder) {
  // Four different values, so that two swapped fields would be noticed.
  const uint16_t v[4] = {54, 1448, 20, 16};
  uint8_t b[kVirtioHeaderBytes] = {kVirtioNeedsChecksum, 1};
  std::memcpy(b + 2, v, sizeof v);
  auto h = ParseVirtioHeader(std::span<const uint8_t, kVirtioHeaderBytes>(b, kVirtioHeaderBytes));
  EXPECT_EQ(h.flags, kVirtioNeedsChecksum);
  EXPECT_EQ(h.gso_type, 1);
  EXPECT_EQ(h.header_len, 54);
  EXPECT_EQ(h.gso_size, 1448);
  EXPECT_EQ(h.csum_start, 20);
  EXPECT_EQ(h.csum_offset, 16);
}

TEST(VirtioTest, FinishPacketCompletesPartialChecksums) {
  struct Case {
    const char* name;
    int version;
    uint8_t protocol;
    size_t data;
  } cases[] = {
      {"ipv4 tcp", 4, 6, 1000},
      {"ipv6 tcp", 6, 6, 1000},
      {"ipv4 udp, odd length", 4, 17, 333},
      {"ipv6 udp", 6, 17, 64},
      // A segmentation-offload packet: 44 packets of the MTU in one.
      {"ipv4 tcp of 64 KiB", 4, 6, 65535 - 40},
      {"ipv6 tcp of 64 KiB", 6, 6, 65535 - 60},
      {"no payload", 4, 6, 0},
  };
  // The two 64 KiB cases give packets of exactly 65535 bytes: 20 + 20 + 65495 and 40 + 20 + 65475.
  // The 333-byte payload leaves a last byte without a partner in the 16-bit sum.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = Packet(c.version, c.protocol, c.data);
    Complete(want);
    auto got = want;
    auto header = MakePartial(got);
    // If the partial value equalled the final checksum, a FinishPacket that did nothing would
    // pass.
    ASSERT_NE(got, want);
    ASSERT_TRUE(FinishPacket(header, got));
    EXPECT_EQ(got, want);
  }
}

TEST(VirtioTest, FinishPacketLeavesCompletePacketsAndRefusesBadOffsets) {
  auto p = Packet(4, 6, 100);
  Complete(p);
  const auto before = p;
  EXPECT_TRUE(FinishPacket(VirtioHeader{}, p)) << "no checksum asked for";
  EXPECT_EQ(p, before);
  // The packet has 140 bytes, so a field at 138 just fits and one at 139 does not. The large
  // offsets need arithmetic wider than 16 bits: 20 + 0xFFFF is 65555, but would wrap to 19 and
  // look valid.
  struct Case {
    const char* name;
    uint16_t start, offset;
    bool ok;
  } cases[] = {
      {"field is the last two bytes", static_cast<uint16_t>(p.size() - 2), 0, true},
      {"field one byte past the end", static_cast<uint16_t>(p.size() - 1), 0, false},
      {"start past the end", static_cast<uint16_t>(p.size() + 10), 0, false},
      {"offset past the end", 20, 0xFFFF, false},
      {"both at their largest", 0xFFFF, 0xFFFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = before;
    EXPECT_EQ(FinishPacket({.flags = kVirtioNeedsChecksum, .csum_start = c.start, .csum_offset = c.offset}, q), c.ok);
    if (!c.ok) {
      EXPECT_EQ(q, before) << "a refused packet is not touched";
    }
  }
}

TEST(VirtioTest, AZeroUdpChecksumIsSentAsAllOnes) {
  // Payload chosen so that the checksum comes out 0, which in UDP would mean "none".
  auto p = Packet(4, 17, 10);
  // Bytes 28 and 29 are the first payload word. With that word at 0 the checksum is some c, the
  // complement of the sum. Putting c there makes the sum c + ~c = 0xffff, whose complement is 0.
  p[28] = p[29] = 0;
  Complete(p);
  p[28] = p[26];  // the checksum's value as a data word: the sum becomes 0xffff
  p[29] = p[27];
  p[26] = p[27] = 0;
  auto header = MakePartial(p);
  ASSERT_TRUE(FinishPacket(header, p));
  EXPECT_EQ(p[26], 0xff);
  EXPECT_EQ(p[27], 0xff);
  // 0xffff acts as zero in one's-complement addition, so summing over the stored field still
  // verifies.
  EXPECT_EQ(raw::Checksum(Pseudo(p), std::span(p).subspan(20)), (std::array<uint8_t, 2>{0, 0}));
}

TEST(VirtioTest, PrepareSegmentationAsksTheKernelToCutTcp) {
  struct Case {
    const char* name;
    int version;
    size_t data;
    uint16_t segment;
    uint8_t gso_type;
    uint16_t header_len;
  } cases[] = {
      {"ipv4", 4, 64240, 1460, kVirtioGsoTcp4, 40},
      {"ipv6", 6, 30000, 1440, kVirtioGsoTcp6, 60},
      {"odd length", 4, 3001, 536, kVirtioGsoTcp4, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = Packet(c.version, 6, c.data);
    Complete(want);
    auto p = want;
    // Changes p in place: its checksum field is left partial, which FinishPacket below turns back
    // into the full value.
    auto h = PrepareSegmentation(p, c.segment);
    ASSERT_TRUE(h);
    auto header = ParseVirtioHeader(*h);
    EXPECT_EQ(header.flags, kVirtioNeedsChecksum);
    EXPECT_EQ(header.gso_type, c.gso_type);
    EXPECT_EQ(header.header_len, c.header_len);
    EXPECT_EQ(header.gso_size, c.segment);
    // Without the 20-byte TCP header this is the IP header's length: 20 for IPv4, 40 for IPv6.
    EXPECT_EQ(header.csum_start, c.header_len - 20);
    EXPECT_EQ(header.csum_offset, 16);
    // What the kernel completes is the checksum the packet had.
    ASSERT_TRUE(FinishPacket(header, p));
    EXPECT_EQ(p, want);
  }
}

TEST(VirtioTest, PrepareSegmentationLeavesOtherPacketsAlone) {
  auto tcp = Packet(4, 6, 100);
  Complete(tcp);
  auto udp = Packet(4, 17, 100);
  auto fragment = tcp;
  // Sets the more-fragments flag.
  fragment[6] = 0x20;
  auto long_length = tcp;
  // The length field now claims 141 bytes for a packet of 140.
  long_length[3] = static_cast<uint8_t>(long_length[3] + 1);
  auto cut = tcp;
  // The length field is set to match, so what rules this packet out is that only 10 bytes of TCP
  // header remain.
  cut.resize(30);
  cut[2] = 0;
  cut[3] = 30;
  auto bad_offset = Packet(4, 6, 20);
  bad_offset[32] = 0xF0;  // a 60-byte TCP header in 40 bytes
  auto six_udp = Packet(6, 17, 10);
  std::vector<uint8_t> empty;
  // The tcp packet itself is valid; its case fails only because of the segment size 0.
  struct Case {
    const char* name;
    std::vector<uint8_t>* packet;
    uint16_t segment;
  } cases[] = {
      {"udp", &udp, 1460},         {"fragment", &fragment, 1460},   {"length beyond", &long_length, 1460},
      {"no tcp header", &cut, 1460}, {"header too long", &bad_offset, 1460}, {"ipv6 udp", &six_udp, 1460},
      {"empty", &empty, 1460},     {"no segment size", &tcp, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = *c.packet;
    EXPECT_FALSE(PrepareSegmentation(*c.packet, c.segment));
    EXPECT_EQ(*c.packet, before);
  }
}

}  // namespace
}  // namespace tunstack::core::device::tun
