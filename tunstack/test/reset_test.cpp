/*
 * Checks the TCP reset built in answer to a refused IPv4 segment, and the packets that must get no
 * answer. Segment builds a well-formed client packet; the first test feeds it to MakeReset and
 * reads the reply back field by field, while the second damages or alters such packets first.
 * Replies must have addresses and ports swapped and carry sequence numbers the client will accept.
 */
#include "tunstack/core/nat/reset.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "mpcore/common/rawtcpip/packet.h"

namespace tunstack::core::nat {
namespace {

namespace raw = mpcore::rawtcpip;
using Ip = std::array<uint8_t, 4>;

constexpr Ip kClient{10, 0, 0, 2}, kDest{192, 0, 2, 1};
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

// Reads a big-endian value. The casts come before the shifts because a byte would otherwise
// promote to signed int, where a top bit shifted by 24 does not fit.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A client segment with seq 1000, ack 5000 and `payload` bytes.
std::vector<uint8_t> Segment(uint8_t flags, size_t payload) {
  // 20 bytes of IPv4 header and 20 of TCP header, both without options, then a zeroed payload.
  std::vector<uint8_t> p(40 + payload, 0);
  p[0] = 0x45;
  p[8] = 64;
  p[9] = 6;
  raw::IPv4Packet ip(p);
  ip.SetTotalLength(static_cast<uint16_t>(p.size()));
  ip.SetSourceIP(kClient);
  ip.SetDestinationIP(kDest);
  auto seg = ip.Payload();
  raw::TCPPacket tcp(seg);
  tcp.SetSourcePort(40000);
  tcp.SetDestinationPort(80);
  seg[4] = 0, seg[5] = 0, seg[6] = 0x03, seg[7] = 0xE8;     // seq 1000
  seg[8] = 0, seg[9] = 0, seg[10] = 0x13, seg[11] = 0x88;   // ack 5000
  seg[12] = 5 << 4;
  seg[13] = flags;
  // Checksums come last because they cover the fields set above; the TCP one also takes in the
  // addresses through the pseudo-header sum.
  ip.ResetChecksum();
  tcp.ResetChecksum(ip.PseudoSum());
  return p;
}

// If the segment carries ACK, the reset takes that number as its own sequence and acknowledges
// nothing. Otherwise it uses sequence 0 and acknowledges all the segment occupied, with SYN and
// FIN counting one each: 1000 + 10 data bytes + 1 for FIN gives 1011.
TEST(MakeResetTest, AnswersRefusedSegments) {
  struct Case {
    std::string name;
    uint8_t flags;
    size_t payload;
    uint8_t want_flags;
    uint32_t want_seq, want_ack;
  };
  for (const auto& c : std::vector<Case>{
           {"SYN: RST+ACK of seq+1", kSyn, 0, kRst | kAck, 0, 1001},
           {"data with ACK: RST at their ack", kAck, 10, kRst, 5000, 0},
           {"FIN without ACK: RST+ACK past data and FIN", kFin, 10, kRst | kAck, 0, 1011},
       }) {
    SCOPED_TRACE(c.name);
    auto in = Segment(c.flags, c.payload);
    auto out = MakeReset(in);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 40u);
    raw::IPv4Packet ip(*out);
    EXPECT_TRUE(std::ranges::equal(ip.SourceIP(), kDest));
    EXPECT_TRUE(std::ranges::equal(ip.DestinationIP(), kClient));
    auto seg = ip.Payload();
    raw::TCPPacket tcp(seg);
    EXPECT_EQ(tcp.SourcePort(), 80);
    EXPECT_EQ(tcp.DestinationPort(), 40000);
    EXPECT_EQ(seg[13], c.want_flags);
    EXPECT_EQ(Get32(seg.data() + 4), c.want_seq);
    EXPECT_EQ(Get32(seg.data() + 8), c.want_ack);
    // Checksums already right: recomputing changes nothing.
    auto copy = *out;
    raw::IPv4Packet cip(copy);
    cip.ResetChecksum();
    raw::TCPPacket(cip.Payload()).ResetChecksum(cip.PseudoSum());
    EXPECT_EQ(copy, *out);
  }
}

// A reset must never be answered with another, or two ends could keep resetting each other.
TEST(MakeResetTest, NoAnswer) {
  auto udp = Segment(kSyn, 0);
  udp[9] = 17;
  auto frag = Segment(kSyn, 0);
  frag[6] = 0x20;  // more fragments
  auto short_hdr = Segment(kSyn, 0);
  // The length is in 32-bit words, so 4 means 16 bytes.
  short_hdr[20 + 12] = 4 << 4;
  auto truncated = Segment(kSyn, 0);
  // Cuts the packet 10 bytes into the TCP header while the IP total length still says 40.
  truncated.resize(30);
  struct Case {
    std::string name;
    std::vector<uint8_t> packet;
  };
  for (const auto& c : std::vector<Case>{
           {"a reset", Segment(kRst | kAck, 0)},
           {"UDP", udp},
           {"fragment", frag},
           {"TCP header shorter than 20", short_hdr},
           {"truncated", truncated},
           {"empty", {}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(MakeReset(c.packet));
  }
}

}  // namespace
}  // namespace tunstack::core::nat
