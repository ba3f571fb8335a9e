/*
 * Tests the checksum routines and the packet views that read and rewrite headers in place. The
 * first tests fix the sums and checksums by worked values and compare SumFast with SumCompat. The
 * later ones lay views over byte vectors, then check the fields read through the view or the bytes
 * changed in the vector. The last test joins both halves: it takes a pseudo-header sum from an IP
 * view, resets a transport checksum with it, and verifies the result.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "mpcore/common/rawtcpip/checksum.h"
#include "mpcore/common/rawtcpip/packet.h"

namespace mpcore::rawtcpip {
namespace {

// A 20-byte IPv4 header carrying a correct checksum (the RFC 1071 worked example packet).
std::vector<uint8_t> ValidIPv4Header() {
  // Bytes 10 and 11, 0xb8 and 0x61, hold the checksum; 0x45 gives a header length of 5 * 4 = 20.
  return {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
          0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
}

TEST(ChecksumTest, SumAndChecksumVectors) {
  // sum is for the bytes alone, while checksum also takes in initial. For 01 02 03 the sum is
  // 0x0102 + 0x0300 = 0x0402, whose complement is 0xFBFD. 0x1FFFE folds to 0xFFFF, so its checksum
  // is 0.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t initial;
    uint32_t sum;
    std::array<uint8_t, 2> checksum;
  } cases[] = {
      {.name = "odd length: last byte is a high byte", .bytes = {0x01, 0x02, 0x03}, .initial = 0, .sum = 0x0402,
       .checksum = {0xFB, 0xFD}},
      {.name = "empty", .bytes = {}, .initial = 0, .sum = 0, .checksum = {0xFF, 0xFF}},
      {.name = "carry folds twice", .bytes = {0xFF, 0xFF, 0xFF, 0xFF}, .initial = 0, .sum = 0x1FFFE,
       .checksum = {0x00, 0x00}},
      {.name = "valid IPv4 header sums to zero", .bytes = ValidIPv4Header(), .initial = 0, .sum = 0x2FFFD,
       .checksum = {0x00, 0x00}},
      {.name = "initial sum is added", .bytes = {0x00, 0x01}, .initial = 0xFFFE, .sum = 1, .checksum = {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SumCompat(c.bytes), c.sum);
    // Checksum calls through the Sum pointer, which starts as SumFast, so each case exercises both
    // routines.
    EXPECT_EQ(Checksum(c.initial, c.bytes), c.checksum);
  }
}

TEST(ChecksumTest, FastSumEqualsPortableSum) {
  uint32_t seed = 12345;  // a fixed sequence; every length up to 64 and some long ones
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  std::vector<size_t> lengths;
  // Lengths 0 to 64 cover each remainder modulo 8, so the eight-byte loop, the pair loop and the
  // odd last byte of SumFast are all reached.
  for (size_t n = 0; n <= 64; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {1299, 1300, 1500, 65535});
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> b(n);
    // Takes bits from the upper half, since the low bits of such a generator repeat after short
    // periods.
    for (auto& x : b) x = static_cast<uint8_t>(next() >> 16);
    EXPECT_EQ(SumFast(b), SumCompat(b));
    // All 0xFF gives the largest sum for a length. At 65,535 bytes it is 32,767 * 0xFFFF + 0xFF00,
    // which still fits in 32 bits.
    std::fill(b.begin(), b.end(), 0xFF);
    EXPECT_EQ(SumFast(b), SumCompat(b));
  }
}

TEST(ChecksumTest, ResetOfCorrectHeaderKeepsValue) {
  auto h = ValidIPv4Header();
  IPv4Packet p(h);
  // The reset must zero the old checksum before summing; left in, it would make this header yield
  // 0 instead of 0xb861.
  p.ResetChecksum();
  EXPECT_EQ(h[10], 0xb8);
  EXPECT_EQ(h[11], 0x61);
}

TEST(IPv4PacketTest, FragmentFields) {
  // b6 and b7 replace header bytes 6 and 7: three flag bits, then a 13-bit offset in units of 8
  // bytes. 0x20B9 has the more-fragments bit and offset 0xB9 = 185, and 185 * 8 = 1480.
  struct Case {
    const char* name;
    uint8_t b6, b7;
    uint32_t offset;
    bool more;
    bool fragment;
  } cases[] = {
      {"more fragments, offset 0", 0x20, 0x00, 0, true, true},
      {"largest offset", 0x1F, 0xFF, 65528, false, true},
      {"don't fragment only", 0x40, 0x00, 0, false, false},
      {"offset 1480, more", 0x20, 0xB9, 1480, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ValidIPv4Header();
    h[6] = c.b6;
    h[7] = c.b7;
    IPv4Packet p(h);
    EXPECT_EQ(p.FragmentOffset(), c.offset);
    EXPECT_EQ(p.MoreFragments(), c.more);
    EXPECT_EQ(p.IsFragment(), c.fragment);
  }
}

TEST(IPv4PacketTest, PseudoSumCountsDataLength) {
  std::vector<uint8_t> pkt(60, 0);
  pkt[0] = 0x45;
  // Total length 60 less the 20-byte header leaves the 40 data bytes expected below.
  pkt[3] = 60;
  pkt[9] = kProtoTCP;
  IPv4Packet p(pkt);
  EXPECT_EQ(p.DataLen(), 40u);
  EXPECT_EQ(p.PseudoSum(), 40u + kProtoTCP);  // zero addresses
}

TEST(IPv4PacketTest, AddressSettersTakeOnlyOwnFamily) {
  auto h = ValidIPv4Header();
  IPv4Packet p(h);
  const std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  const std::array<uint8_t, 4> v4{10, 0, 0, 5};
  // Sixteen bytes do not fit the IPv4 field, so the source must stay 192.168.0.1.
  p.SetSourceIP(v6);
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + 12, h.begin() + 16), (std::vector<uint8_t>{0xc0, 0xa8, 0x00, 0x01}));
  p.SetDestinationIP(v4);
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + 16, h.begin() + 20), (std::vector<uint8_t>{10, 0, 0, 5}));

  std::vector<uint8_t> pkt6(40, 0);
  IPv6Packet q(pkt6);
  q.SetSourceIP(v4);
  EXPECT_EQ(std::vector<uint8_t>(pkt6.begin() + 8, pkt6.begin() + 24), std::vector<uint8_t>(16, 0));
  q.SetSourceIP(v6);
  EXPECT_EQ(pkt6[8], 0x20);
}

TEST(UDPPacketTest, ValidityAndPayload) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool valid;
  } cases[] = {
      {"header only", {0, 1, 0, 2, 0, 8, 0, 0}, true},
      {"short", {0, 1, 0, 2, 0, 8, 0}, false},
      {"length above bytes", {0, 1, 0, 2, 0, 10, 0, 0, 1}, false},
      {"length below bytes", {0, 1, 0, 2, 0, 9, 0, 0, 7, 7}, true},
  };
  // Iterates by copy to give the view writable bytes; a const vector would not convert to its
  // mutable span.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    UDPPacket u(c.bytes);
    EXPECT_EQ(u.Valid(), c.valid);
  }
  std::vector<uint8_t> d{0, 1, 0, 2, 0, 9, 0, 0, 7, 7};
  UDPPacket u(d);
  // Length 9 less the 8-byte header leaves one byte; the tenth byte lies past the length field and
  // is excluded.
  EXPECT_EQ(u.Payload().size(), 1u);
  EXPECT_EQ(u.SourcePort(), 1);
  EXPECT_EQ(u.DestinationPort(), 2);
}

// A transport checksum recomputed in place verifies: summing the segment with its pseudo-header
// again gives 0.
TEST(TransportChecksumTest, RecomputedChecksumsVerify) {
  struct Case {
    const char* name;
    bool v6;
    uint8_t proto;
    size_t len;
  } cases[] = {
      {"IPv4 TCP", false, kProtoTCP, 20}, {"IPv4 UDP odd", false, kProtoUDP, 13},
      {"IPv6 TCP", true, kProtoTCP, 33},  {"IPv6 UDP", true, kProtoUDP, 8},
      {"ICMPv6", true, kProtoICMPv6, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t hl = c.v6 ? 40 : 20;
    std::vector<uint8_t> pkt(hl + c.len);
    // The pattern has no zero byte at these sizes, so the checksum field starts out stale and the
    // reset has to clear it.
    for (size_t i = 0; i < pkt.size(); ++i) pkt[i] = static_cast<uint8_t>(i * 7 + 3);
    uint32_t pseudo = 0;
    if (c.v6) {
      pkt[0] = 0x60;
      // PseudoSum reads the length and protocol fields, so they must be set before it is called.
      pkt[4] = 0;
      pkt[5] = static_cast<uint8_t>(c.len);
      pkt[6] = c.proto;
      pseudo = IPv6Packet(pkt).PseudoSum();
    } else {
      pkt[0] = 0x45;
      pkt[2] = 0;
      pkt[3] = static_cast<uint8_t>(pkt.size());
      pkt[9] = c.proto;
      pseudo = IPv4Packet(pkt).PseudoSum();
    }
    // seg shares storage with pkt, so the resets below write into the packet itself.
    auto seg = std::span<uint8_t>(pkt).subspan(hl);
    if (c.proto == kProtoTCP) TCPPacket(seg).ResetChecksum(pseudo);
    if (c.proto == kProtoUDP) {
      // The UDP length is part of the summed bytes and must be final before the reset.
      seg[4] = 0;
      seg[5] = static_cast<uint8_t>(c.len);
      UDPPacket(seg).ResetChecksum(pseudo);
    }
    if (c.proto == kProtoICMPv6) ICMPv6Packet(seg).ResetChecksum(pseudo);
    // With the checksum stored, the total folds to 0xFFFF, whose complement is 0. This also holds
    // when UDP stores 0xFFFF in place of 0, as adding 0xFFFF leaves the folded sum unchanged.
    EXPECT_EQ(Checksum(pseudo, seg), (std::array<uint8_t, 2>{0, 0}));
  }
}

}  // namespace
}  // namespace mpcore::rawtcpip
