/*
 * Builds TCP segments by hand, passes them through a TcpNat in both directions and checks the
 * result. A client's SYN is given a port from a small range and is rewritten in place to run from
 * the fake peer at that port to the listener on the interface. The listener's replies find their
 * flow by that port and get the original addresses back. Accept turns a pending flow into an
 * accepted one and returns its identity, and Release frees the port for another flow.
 */
#include "tunstack/core/nat/tcp_nat.h"

#include <gtest/gtest.h>

#include "mpcore/common/rawtcpip/checksum.h"
#include "mpcore/common/rawtcpip/packet.h"

namespace tunstack::core::nat {
namespace {

namespace raw = mpcore::rawtcpip;
using Ip = std::array<uint8_t, 4>;

// kClient and kDest are the real ends of a flow; kIface and kPeer are the pair the rewritten
// segments run between.
constexpr Ip kClient{10, 0, 0, 2}, kDest{192, 0, 2, 1}, kIface{198, 18, 0, 1}, kPeer{198, 18, 0, 2};
constexpr uint16_t kListener = 7000;
constexpr uint8_t kSyn = 0x02, kAck = 0x10;

// An IPv4 TCP segment with valid checksums and 4 payload bytes.
std::vector<uint8_t> Segment(Ip src, uint16_t sport, Ip dst, uint16_t dport, uint8_t flags) {
  std::vector<uint8_t> p(20 + 20 + 4, 0);
  // Version 4 and a header of 5 words, 20 bytes.
  p[0] = 0x45;
  p[2] = 0;
  // The total of 44 fits in the low byte; callers that grow the packet must set the length again.
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 6;
  raw::IPv4Packet ip(p);
  ip.SetSourceIP(src);
  ip.SetDestinationIP(dst);
  auto seg = ip.Payload();
  raw::TCPPacket tcp(seg);
  tcp.SetSourcePort(sport);
  tcp.SetDestinationPort(dport);
  seg[12] = 5 << 4;
  seg[13] = flags;
  seg[20] = 'd';
  ip.ResetChecksum();
  // Comes last because this sum covers the ports, flags and payload, and through the pseudo-header
  // the addresses as well.
  tcp.ResetChecksum(ip.PseudoSum());
  return p;
}

struct Seen {
  Ip src;
  uint16_t sport;
  Ip dst;
  uint16_t dport;
  bool checksums_ok;
};

// Reads a packet back without changing it, so it can be used before and after a rewrite.
Seen Look(std::span<uint8_t> p) {
  raw::IPv4Packet ip(p);
  raw::TCPPacket tcp(ip.Payload());
  auto s = ip.SourceIP();
  auto d = ip.DestinationIP();
  // Summing data together with its own stored checksum gives zero when the two agree, so no
  // expected value is needed.
  bool ok = raw::Checksum(0, p.first(20)) == std::array<uint8_t, 2>{0, 0} &&
            raw::Checksum(ip.PseudoSum(), ip.Payload()) == std::array<uint8_t, 2>{0, 0};
  return {{s[0], s[1], s[2], s[3]}, tcp.SourcePort(), {d[0], d[1], d[2], d[3]}, tcp.DestinationPort(), ok};
}

// Three ports, 10000 to 10002, are few enough for a test to use up the range.
NatConfig Config(size_t max_pending = 2048) {
  return NatConfig{.interface_ip = kIface,
                   .fake_peer_ip = kPeer,
                   .listener_port = kListener,
                   .first_port = 10000,
                   .last_port = 10002,
                   .max_pending = max_pending};
}

// The rewrite moves the checksum by the rewritten words only: valid segments of any size stay
// valid, and a segment that arrived corrupt stays corrupt for the core to drop.
TEST(TcpNatTest, ChecksumFollowsTheRewrite) {
  // An extra of 1001 makes the TCP part 1025 bytes, so its last byte is summed with padding. An
  // extra of 65535 - 44 fills the packet to the largest total length IPv4 can state.
  struct Case {
    const char* name;
    size_t extra;      // payload bytes beyond the segment's 4
    bool corrupt;      // a payload byte flipped after the checksum was made
  } cases[] = {
      {"small", 0, false},
      {"odd length", 1001, false},
      {"64 KiB", 65535 - 44, false},
      {"corrupt", 0, true},
      {"corrupt, 64 KiB", 65535 - 44, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpNat nat(Config());
    auto p = Segment(kClient, 5000, kDest, 443, kSyn);
    // Growing the packet outdates its length and both checksums, so they are set again in that
    // order before the NAT sees it.
    p.resize(p.size() + c.extra, 0x5a);
    raw::IPv4Packet ip(p);
    ip.SetTotalLength(static_cast<uint16_t>(p.size()));
    ip.ResetChecksum();
    raw::TCPPacket(ip.Payload()).ResetChecksum(ip.PseudoSum());
    // Flipped after the checksum is made, so the mismatch must survive the rewrite. A NAT that
    // summed the whole segment afresh would hide it.
    if (c.corrupt) p.back() ^= 0x01;
    ASSERT_EQ(nat.RewriteInbound(p), Verdict::kForward);
    EXPECT_EQ(Look(p).checksums_ok, !c.corrupt);
    EXPECT_EQ(Look(p).dst, kIface);
    // The NAT is new for each case, so its first flow holds port 10000. This reply is valid even
    // where the inbound segment was corrupt.
    auto back = Segment(kIface, kListener, kPeer, 10000, kAck);
    back.resize(back.size() + c.extra, 0xa5);
    raw::IPv4Packet bip(back);
    bip.SetTotalLength(static_cast<uint16_t>(back.size()));
    bip.ResetChecksum();
    raw::TCPPacket(bip.Payload()).ResetChecksum(bip.PseudoSum());
    ASSERT_EQ(nat.RewriteOutbound(back), Verdict::kForward);
    EXPECT_TRUE(Look(back).checksums_ok);
    EXPECT_EQ(Look(back).src, kDest);
  }
}

TEST(TcpNatTest, FlowRoundTrip) {
  TcpNat nat(Config());
  auto syn = Segment(kClient, 5000, kDest, 443, kSyn);
  ASSERT_EQ(nat.RewriteInbound(syn), Verdict::kForward);
  auto in = Look(syn);
  EXPECT_EQ(in.src, kPeer);
  EXPECT_EQ(in.sport, 10000);
  EXPECT_EQ(in.dst, kIface);
  EXPECT_EQ(in.dport, kListener);
  EXPECT_TRUE(in.checksums_ok);
  EXPECT_EQ(nat.Pending(), 1u);

  auto synack = Segment(kIface, kListener, kPeer, 10000, kSyn | kAck);
  ASSERT_EQ(nat.RewriteOutbound(synack), Verdict::kForward);
  auto out = Look(synack);
  EXPECT_EQ(out.src, kDest);
  EXPECT_EQ(out.sport, 443);
  EXPECT_EQ(out.dst, kClient);
  EXPECT_EQ(out.dport, 5000);
  EXPECT_TRUE(out.checksums_ok);

  // The client's next segment keeps its port; accepting maps the port back to the identity.
  auto ack = Segment(kClient, 5000, kDest, 443, kAck);
  ASSERT_EQ(nat.RewriteInbound(ack), Verdict::kForward);
  EXPECT_EQ(Look(ack).sport, 10000);
  auto id = nat.Accept(10000);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->client.ToString(), "10.0.0.2:5000");
  EXPECT_EQ(id->destination.ToString(), "192.0.2.1:443");
  EXPECT_EQ(nat.Pending(), 0u);
  // Port 10001 is in the range but was never handed to a flow.
  EXPECT_FALSE(nat.Accept(10001).has_value());

  nat.Release(10000);
  EXPECT_EQ(nat.Flows(), 0u);
  auto late = Segment(kIface, kListener, kPeer, 10000, kAck);
  // Once the port is released there is no destination to restore, so a late reply is dropped.
  EXPECT_EQ(nat.RewriteOutbound(late), Verdict::kDrop);
}

TEST(TcpNatTest, RefusalsAndLimits) {
  TcpNat nat(Config(/*max_pending=*/2));
  auto a = Segment(kClient, 1, kDest, 80, kSyn);
  auto b = Segment(kClient, 2, kDest, 80, kSyn);
  auto c = Segment(kClient, 3, kDest, 80, kSyn);
  EXPECT_EQ(nat.RewriteInbound(a), Verdict::kForward);
  EXPECT_EQ(nat.RewriteInbound(b), Verdict::kForward);
  EXPECT_EQ(nat.RewriteInbound(c), Verdict::kRefuse);  // beyond the pending limit: reset
  // Accepting brings the pending count from 2 down to 1, which makes room for the client refused
  // above.
  ASSERT_TRUE(nat.Accept(10000).has_value());
  auto c2 = Segment(kClient, 3, kDest, 80, kSyn);
  EXPECT_EQ(nat.RewriteInbound(c2), Verdict::kForward);
  // The first two flows hold 10000 and 10001. The refused attempt left no port taken, so 10002 is
  // still there.
  EXPECT_EQ(Look(c2).sport, 10002);
  // Every port of the range in use.
  ASSERT_TRUE(nat.Accept(10001).has_value());
  auto d = Segment(kClient, 4, kDest, 80, kSyn);
  // Only one flow is pending here, below the limit of 2, so this refusal comes from the port range
  // alone.
  EXPECT_EQ(nat.RewriteInbound(d), Verdict::kRefuse);
  // A freed port is handed out again.
  nat.Release(10001);
  auto d2 = Segment(kClient, 4, kDest, 80, kSyn);
  EXPECT_EQ(nat.RewriteInbound(d2), Verdict::kForward);
  EXPECT_EQ(Look(d2).sport, 10001);
  // A non-SYN segment of an unknown flow.
  auto stray = Segment(kClient, 9, kDest, 80, kAck);
  // Only a SYN opens a flow. The answer is kRefuse, whereas malformed packets get kDrop.
  EXPECT_EQ(nat.RewriteInbound(stray), Verdict::kRefuse);
}

TEST(TcpNatTest, MalformedPacketsAreDropped) {
  auto good = Segment(kClient, 5000, kDest, 443, kSyn);
  // Each change spoils one property of a good segment. Bytes 0, 3, 6 and 9 belong to the IPv4
  // header, and byte 32 is the TCP data offset, 12 bytes into the segment. There 0xF0 claims a
  // 60-byte header in a 24-byte segment, and 0x40 claims only 16 bytes.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
  } cases[] = {
      {"empty", [](auto& p) { p.clear(); }},
      {"ipv6 version", [](auto& p) { p[0] = 0x60; }},
      {"short header length", [](auto& p) { p[0] = 0x44; }},
      {"total length beyond the bytes", [](auto& p) { p[3] = 200; }},
      {"total length below the header", [](auto& p) { p[3] = 10; }},
      {"udp", [](auto& p) { p[9] = 17; }},
      {"fragment", [](auto& p) { p[6] = 0x20; }},
      {"tcp header cut", [](auto& p) { p.resize(30), p[3] = 30; }},
      {"tcp offset beyond the segment", [](auto& p) { p[32] = 0xF0; }},
      {"tcp offset below 20", [](auto& p) { p[32] = 0x40; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = good;
    c.mutate(p);
    TcpNat nat(Config());
    EXPECT_EQ(nat.RewriteInbound(p), Verdict::kDrop);
    EXPECT_EQ(nat.RewriteOutbound(p), Verdict::kDrop);
    // A dropped packet must not leave a flow behind, or junk could use up the ports.
    EXPECT_EQ(nat.Flows(), 0u);
  }
  // Outbound segments that do not come from the listener to the fake peer.
  TcpNat nat(Config());
  auto wrong = Segment(kIface, kListener + 1, kPeer, 10000, kAck);
  EXPECT_EQ(nat.RewriteOutbound(wrong), Verdict::kDrop);
}

}  // namespace
}  // namespace tunstack::core::nat
