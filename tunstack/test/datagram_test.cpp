/*
 * Checks the packet helpers and the TCP address translation at byte level: packets are built or
 * patched as raw vectors, passed to the code under test and read back with ReadPacket. Checksums
 * are tested by summing a range that includes its stored checksum, which must come to zero. TcpNat
 * is driven through a whole exchange, where a SYN opens a flow, the answer is rewritten back and
 * Accept looks the flow up by its port. That order matters, as the later steps rely on the port
 * the SYN was given.
 */
#include "tunstack/core/nat/datagram.h"

#include <gtest/gtest.h>

#include <functional>

#include "mpcore/common/rawtcpip/checksum.h"
#include "mpcore/common/rawtcpip/packet.h"
#include "tunstack/core/nat/reset.h"
#include "tunstack/core/nat/tcp_nat.h"

namespace tunstack::core::nat {
namespace {

using namespace std::chrono_literals;
using ::common::conn::Endpoint;
namespace raw = mpcore::rawtcpip;

Endpoint Ep(const char* ip, uint16_t port) { return Endpoint(asio::ip::make_address(ip), port); }
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(DatagramTest, BuildAndReadUdp) {
  struct Case {
    const char* name;
    Endpoint src, dst;
    // IP header plus the 8 bytes of UDP header: 20 + 8 = 28 for IPv4 and 40 + 8 = 48 for IPv6. The
    // mapped address must give 28, which shows it was not sent as IPv6.
    size_t header;
  };
  for (const auto& c : {Case{"ipv4", Ep("192.0.2.1", 53), Ep("10.0.0.5", 5353), 28},
                        Case{"ipv6", Ep("2001:db8::1", 53), Ep("fd00::5", 5353), 48},
                        Case{"mapped ipv4 is ipv4", Ep("::ffff:192.0.2.1", 53), Ep("10.0.0.5", 5353), 28}}) {
    SCOPED_TRACE(c.name);
    auto p = BuildUdp(c.src, c.dst, Bytes("answer"), 61, 7);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), c.header + 6);
    auto info = ReadPacket(*p);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->protocol, 17);
    EXPECT_EQ(info->source.port, 53);
    EXPECT_EQ(info->destination, c.dst);
    auto body = UdpPayload(*p, *info);
    EXPECT_EQ(std::string(body.begin(), body.end()), "answer");
    // The UDP checksum also covers a pseudo header with the addresses, so the sum starts from the
    // one of the packet's own IP version.
    uint32_t pseudo = info->version == 6 ? raw::IPv6Packet(*p).PseudoSum() : raw::IPv4Packet(*p).PseudoSum();
    EXPECT_EQ(raw::Checksum(pseudo, std::span(*p).subspan(info->transport_offset)), (std::array<uint8_t, 2>{0, 0}));
    // Only IPv4 has a header checksum; its 20 bytes are summed separately from the UDP part.
    if (info->version == 4) {
      EXPECT_EQ(raw::Checksum(0, std::span(*p).first(20)), (std::array<uint8_t, 2>{0, 0}));
    }
  }
  EXPECT_FALSE(BuildUdp(Ep("192.0.2.1", 53), Ep("fd00::5", 1), Bytes("x"), 64, 0)) << "families differ";
  std::vector<uint8_t> big(kMaxUdpPayload4 + 1);
  EXPECT_FALSE(BuildUdp(Ep("192.0.2.1", 53), Ep("10.0.0.5", 1), big, 64, 0)) << "beyond one packet";
  // Exactly the limit must still be built, so the two checks together pin the boundary to one
  // byte.
  big.resize(kMaxUdpPayload4);
  EXPECT_TRUE(BuildUdp(Ep("192.0.2.1", 53), Ep("10.0.0.5", 1), big, 64, 0));
}

TEST(DatagramTest, MalformedPacketsAreNotRead) {
  // Both bases are valid, so each case fails only through its own change. With the 5 payload bytes
  // the IPv4 packet is 33 bytes long and the IPv6 packet 53.
  const auto v4 = *BuildUdp(Ep("10.0.0.5", 5353), Ep("192.0.2.1", 53), Bytes("query"), 64, 0);
  const auto v6 = *BuildUdp(Ep("fd00::5", 5353), Ep("2001:db8::1", 53), Bytes("query"), 64, 0);
  struct Case {
    const char* name;
    const std::vector<uint8_t>* base;
    // Edits the packet in place by fixed offset. In the IPv4 base, byte 25 is the low byte of the
    // UDP length (20 + 5), 13 before the change; in the IPv6 base, byte 5 is the low byte of the
    // payload length.
    std::function<void(std::vector<uint8_t>&)> mutate;
  } cases[] = {
      {"empty", &v4, [](auto& p) { p.clear(); }},
      {"version 5", &v4, [](auto& p) { p[0] = 0x55; }},
      {"ipv4 cut below its header", &v4, [](auto& p) { p.resize(19); }},
      {"ipv4 header length below 20", &v4, [](auto& p) { p[0] = 0x44; }},
      {"ipv4 total length beyond the bytes", &v4, [](auto& p) { p[3] = 200; }},
      {"ipv4 fragment", &v4, [](auto& p) { p[6] = 0x20; }},
      {"ipv4 later fragment", &v4, [](auto& p) { p[7] = 0x01; }},
      {"udp length beyond the packet", &v4, [](auto& p) { p[25] = 200; }},
      {"udp length below its header", &v4, [](auto& p) { p[25] = 7; }},
      {"ipv6 cut below its header", &v6, [](auto& p) { p.resize(39); }},
      {"ipv6 payload beyond the bytes", &v6, [](auto& p) { p[5] = 200; }},
      {"ipv6 extension header", &v6, [](auto& p) { p[6] = 0; }},
      {"ipv6 udp header cut", &v6, [](auto& p) { p[5] = 4; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the cases share the two bases.
    auto p = *c.base;
    c.mutate(p);
    EXPECT_FALSE(ReadPacket(p));
    EXPECT_FALSE(MakeEchoReply(p, 64));
  }
}

TEST(DatagramTest, TokenBucketRefillsWithTime) {
  TokenBucket b(2, 10);  // two at once, then one every 100 ms
  const ::common::TimePoint t0 = ::common::TimePoint{} + 1s;
  EXPECT_TRUE(b.Allow(t0));
  EXPECT_TRUE(b.Allow(t0));
  EXPECT_FALSE(b.Allow(t0));
  // Half a token has come back after 50 ms, which is not enough. This refused call must not cost
  // the progress made: the next one at 100 ms passes.
  EXPECT_FALSE(b.Allow(t0 + 50ms));
  EXPECT_TRUE(b.Allow(t0 + 100ms));
  EXPECT_FALSE(b.Allow(t0 + 100ms));
  // A long pause refills no more than the burst.
  EXPECT_TRUE(b.Allow(t0 + 10s));
  // Ten seconds at 10 per second would be 100 tokens, but only the burst of 2 is there, so the
  // third call fails.
  EXPECT_TRUE(b.Allow(t0 + 10s));
  EXPECT_FALSE(b.Allow(t0 + 10s));
  // With a burst of 0 the bucket can never hold a token, however high the rate.
  TokenBucket none(0, 1000);
  EXPECT_FALSE(none.Allow(t0));
}

// An IPv6 TCP segment with valid checksums.
std::vector<uint8_t> Segment6(const Endpoint& src, const Endpoint& dst, uint8_t flags) {
  // 40 bytes of IPv6 header and a 20-byte TCP header without options or data. The ip and tcp
  // objects below are views that write into this vector.
  std::vector<uint8_t> p(60, 0);
  p[0] = 0x60;
  p[5] = 20;
  p[6] = 6;
  p[7] = 64;
  raw::IPv6Packet ip(p);
  auto s = src.address.to_v6().to_bytes();
  auto d = dst.address.to_v6().to_bytes();
  ip.SetSourceIP(s);
  ip.SetDestinationIP(d);
  raw::TCPPacket tcp(ip.Payload());
  tcp.SetSourcePort(src.port);
  tcp.SetDestinationPort(dst.port);
  p[40 + 4] = 0x11;  // sequence number 0x11000000
  p[40 + 12] = 5 << 4;
  p[40 + 13] = flags;
  // Has to come last: the checksum covers the ports, sequence number and flags set above, and the
  // pseudo sum covers the addresses.
  tcp.ResetChecksum(ip.PseudoSum());
  return p;
}

TEST(DatagramTest, TcpShimAndResetOverIpv6) {
  const std::array<uint8_t, 16> iface{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::array<uint8_t, 16> peer{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  // The port range starts at 10000, so the first flow gets that port and the checks below can name
  // it.
  TcpNat nat(NatConfig{.interface_ip = {198, 18, 0, 1},
                       .fake_peer_ip = {198, 18, 0, 2},
                       .interface_ip6 = iface,
                       .fake_peer_ip6 = peer,
                       .listener_port = 7000,
                       .first_port = 10000,
                       .last_port = 10001});
  const Endpoint client = Ep("2001:db8:1::5", 5000), dest = Ep("2001:db8::1", 443);
  auto syn = Segment6(client, dest, 0x02);
  // The SYN is turned round towards the local listener: it now seems to come from the fake peer,
  // and its source port, 10000, stands for the flow.
  ASSERT_EQ(nat.RewriteInbound(syn), Verdict::kForward);
  auto in = ReadPacket(syn);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->source, Endpoint(asio::ip::address_v6(peer), 10000));
  EXPECT_EQ(in->destination, Endpoint(asio::ip::address_v6(iface), 7000));
  EXPECT_EQ(raw::Checksum(raw::IPv6Packet(syn).PseudoSum(), std::span(syn).subspan(40)),
            (std::array<uint8_t, 2>{0, 0}));

  auto synack = Segment6(Endpoint(asio::ip::address_v6(iface), 7000), Endpoint(asio::ip::address_v6(peer), 10000),
                         0x12);
  // The listener's SYN-ACK goes to the fake peer at the flow's port. The rewrite must restore both
  // real ends, so the client sees an answer from the address it dialled.
  ASSERT_EQ(nat.RewriteOutbound(synack), Verdict::kForward);
  auto out = ReadPacket(synack);
  EXPECT_EQ(out->source, dest);
  EXPECT_EQ(out->destination, client);
  EXPECT_EQ(raw::Checksum(raw::IPv6Packet(synack).PseudoSum(), std::span(synack).subspan(40)),
            (std::array<uint8_t, 2>{0, 0}));
  auto id = nat.Accept(10000);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->client, client);
  EXPECT_EQ(id->destination, dest);

  // An IPv4 segment to the IPv6 flow's NAT port is not that flow's.
  std::vector<uint8_t> v4(40, 0);
  v4[0] = 0x45;
  v4[3] = 40;
  v4[9] = 6;
  v4[12] = 198, v4[13] = 18, v4[15] = 1;
  v4[16] = 198, v4[17] = 18, v4[19] = 2;
  v4[20] = 0x1B, v4[21] = 0x58;  // 7000
  v4[22] = 0x27, v4[23] = 0x10;  // 10000
  v4[32] = 5 << 4;
  EXPECT_EQ(nat.RewriteOutbound(v4), Verdict::kDrop);

  // A stray IPv6 ACK is refused; its reset goes back over IPv6 with seq = its ack.
  auto stray = Segment6(client, Ep("2001:db8::1", 444), 0x10);
  stray[40 + 8] = 0xAB;  // ack 0xAB000000
  // The acknowledgement number was patched after Segment6 had summed the segment, so the checksum
  // is computed again.
  raw::TCPPacket(std::span(stray).subspan(40)).ResetChecksum(raw::IPv6Packet(stray).PseudoSum());
  EXPECT_EQ(nat.RewriteInbound(stray), Verdict::kRefuse);
  auto rst = MakeReset(stray);
  ASSERT_TRUE(rst);
  ASSERT_EQ(rst->size(), 60u);
  auto r = ReadPacket(*rst);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, Ep("2001:db8::1", 444));
  EXPECT_EQ(r->destination, client);
  // The flags byte must be RST alone, without ACK.
  EXPECT_EQ((*rst)[40 + 13], 0x04);
  EXPECT_EQ((*rst)[40 + 4], 0xAB);
  EXPECT_EQ(raw::Checksum(raw::IPv6Packet(*rst).PseudoSum(), std::span(*rst).subspan(40)),
            (std::array<uint8_t, 2>{0, 0}));
}

}  // namespace
}  // namespace tunstack::core::nat
