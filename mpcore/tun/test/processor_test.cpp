/*
 * Feeds packets to PacketProcessor::Process and checks both the verdict and the bytes left in the
 * same buffer. Several fixtures store an input next to its expected output, so those tests copy
 * the input, process it and compare it with its neighbour. NAT sessions, fragments and counters
 * persist between calls, so independent cases each get a fresh Fixture. The time is passed in by
 * hand, so timeouts are tested without waiting.
 */
#include "mpcore/tun/processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "mpcore/common/rawtcpip/packet.h"
#include "mpcore/tun/test/pcap_reader.h"

namespace mpcore::tun {
namespace {

using testing::ReadPcap;
namespace rt = mpcore::rawtcpip;
using namespace std::chrono_literals;

constexpr uint16_t kListener = 40001;  // as in the fixtures

StackAddrs Addrs() {
  StackAddrs a;
  a.has4 = true;
  a.inet4_server = asio::ip::make_address_v4("198.18.0.1");
  a.inet4_address = asio::ip::make_address_v4("198.18.0.2");
  a.broadcast = asio::ip::make_address_v4("198.18.0.3");
  a.has6 = true;
  a.inet6_server = asio::ip::make_address_v6("fd00:18::1");
  a.inet6_address = asio::ip::make_address_v6("fd00:18::2");
  a.tcp_port = kListener;
  a.tcp_port6 = kListener;
  return a;
}

// proc is built from nat and frags, so both must stay declared before it. Tests look into the same
// two tables to see what Process did.
struct Fixture {
  TCPNat nat{30s};
  FragmentCache frags;
  PacketProcessor proc{Addrs(), nat, frags};
  common::TimePoint now{std::chrono::seconds(100)};
};

// An Internet checksum taken over data that includes its own checksum field comes out as zero, so
// the header alone, and the segment together with its pseudo-header sum, must both give {0, 0}.
// Works only for a 20-byte header without options.
bool ValidIPv4(const std::vector<uint8_t>& p) {
  rt::IPv4Packet ip(std::span<uint8_t>(const_cast<uint8_t*>(p.data()), p.size()));
  return rt::Checksum(0, std::span<const uint8_t>(p).first(20)) == std::array<uint8_t, 2>{0, 0} &&
         rt::Checksum(ip.PseudoSum(), ip.Payload()) == std::array<uint8_t, 2>{0, 0};
}

TEST(PacketProcessorTest, SynIsRewrittenToListenerAndBack) {
  auto pk = ReadPcap("tcp_syn.pcap");
  ASSERT_EQ(pk.size(), 4u);
  Fixture f;
  auto syn = pk[0];
  EXPECT_EQ(f.proc.Process(syn, f.now, nullptr), Verdict::kWriteBack);
  EXPECT_EQ(syn, pk[1]);
  EXPECT_TRUE(ValidIPv4(syn));
  // The answer can be mapped back only on the fixture that has already seen the SYN, because the
  // SYN created the session.
  auto synack = pk[2];
  EXPECT_EQ(f.proc.Process(synack, f.now, nullptr), Verdict::kWriteBack);
  EXPECT_EQ(synack, pk[3]);
  EXPECT_TRUE(ValidIPv4(synack));
  // 10000 is the first port a fresh table hands out.
  const TCPSession* s = f.nat.LookupBack(10000, f.now);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Source.ToString(), "10.0.0.5:40000");
  EXPECT_EQ(s->Destination.ToString(), "203.0.113.10:443");
}

// With checksum offload the TCP checksum field holds the folded pseudo-header sum; a rewritten
// segment gets the one of its new addresses, which completing over the segment makes valid.
TEST(PacketProcessorTest, PartialChecksumGetsNewPseudoHeaderSum) {
  auto pk = ReadPcap("tcp_syn.pcap");
  Fixture f;
  auto syn = pk[0];
  EXPECT_EQ(f.proc.Process(syn, f.now, nullptr, /*tcp_csum_partial=*/true), Verdict::kWriteBack);
  rt::IPv4Packet ip(syn);
  const uint32_t pseudo = ip.PseudoSum();
  // One fold can itself carry out of 16 bits, hence the second: 0x1FFFF becomes 0x10000, and then
  // 1.
  uint32_t folded = (pseudo & 0xFFFF) + (pseudo >> 16);
  folded = (folded & 0xFFFF) + (folded >> 16);
  auto seg = ip.Payload();
  // Bytes 16 and 17 of a TCP header are its checksum field, high byte first.
  EXPECT_EQ((seg[16] << 8) | seg[17], static_cast<int>(folded));
  EXPECT_EQ(rt::Checksum(0, std::span<const uint8_t>(syn).first(20)), (std::array<uint8_t, 2>{0, 0}));
  // Completing it as the device would: the checksum of the segment from 0 with the field as is.
  const auto done = rt::Checksum(0, seg);
  // With the completed checksum stored, the packet must equal the one expected when Process
  // computes full checksums itself.
  seg[16] = done[0];
  seg[17] = done[1];
  EXPECT_EQ(syn, pk[1]);
}

TEST(PacketProcessorTest, Ipv6SynIsRewritten) {
  auto pk = ReadPcap("tcp_syn6.pcap");
  ASSERT_EQ(pk.size(), 2u);
  Fixture f;
  auto syn = pk[0];
  EXPECT_EQ(f.proc.Process(syn, f.now, nullptr), Verdict::kWriteBack);
  EXPECT_EQ(syn, pk[1]);
}

TEST(PacketProcessorTest, ReturnSegmentWithoutSessionIsDropped) {
  auto pk = ReadPcap("tcp_syn.pcap");
  Fixture f;
  auto synack = pk[2];
  EXPECT_EQ(f.proc.Process(synack, f.now, nullptr), Verdict::kDrop);
  EXPECT_EQ(f.proc.counters().tcp_no_session, 1u);
  // A swept session behaves the same.
  auto syn = pk[0];
  ASSERT_EQ(f.proc.Process(syn, f.now, nullptr), Verdict::kWriteBack);
  // 31 s is more than the fixture's idle timeout of 30 s and no connection holds the entry, so the
  // sweep removes it.
  f.nat.CheckTimeout(f.now + 31s);
  synack = pk[2];
  EXPECT_EQ(f.proc.Process(synack, f.now + 31s, nullptr), Verdict::kDrop);
}

TEST(PacketProcessorTest, EchoRequestsAreAnswered) {
  auto pk = ReadPcap("echo.pcap");
  ASSERT_EQ(pk.size(), 4u);
  // Packets come as request and reply pairs: 0 with 1, 2 with 3.
  for (size_t i = 0; i < pk.size(); i += 2) {
    SCOPED_TRACE(i);
    Fixture f;
    auto p = pk[i];
    EXPECT_EQ(f.proc.Process(p, f.now, nullptr), Verdict::kWriteBack);
    EXPECT_EQ(p, pk[i + 1]);
  }
}

// The verdict is the same as for a rewritten packet, so only the byte comparison shows that these
// were left alone.
TEST(PacketProcessorTest, WrittenBackUnchanged) {
  auto pk = ReadPcap("written_back.pcap");
  ASSERT_EQ(pk.size(), 8u);
  for (size_t i = 0; i < pk.size(); ++i) {
    SCOPED_TRACE(i);
    Fixture f;
    auto p = pk[i];
    EXPECT_EQ(f.proc.Process(p, f.now, nullptr), Verdict::kWriteBack);
    EXPECT_EQ(p, pk[i]);
  }
}

// The cases damage valid packets in one respect each. For example, p[0] = 0x4F claims a header of
// 15 words, or 60 bytes, against a total length of 40, and p[5] = 21 claims 40 + 21 = 61 bytes of
// IPv6 in a buffer of 60. Bytes 6 and 7 carry the fragment flags and offset: 0x20 in byte 6 means
// more fragments follow, and 0x10 in byte 7 is an offset of 16 units of 8 bytes.
TEST(PacketProcessorTest, MalformedAndForeignPacketsAreDropped) {
  auto syn = ReadPcap("tcp_syn.pcap")[0];
  auto echo = ReadPcap("echo.pcap")[0];
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
  } cases[] = {
      {"under 20 bytes", std::vector<uint8_t>(syn.begin(), syn.begin() + 19)},
      {"version 5", [&] { auto p = syn; p[0] = 0x55; return p; }()},
      {"header length under 20", [&] { auto p = syn; p[0] = 0x44; return p; }()},
      {"total length above bytes read", [&] { auto p = syn; p[3] = static_cast<uint8_t>(p.size() + 1); return p; }()},
      {"header longer than total", [&] { auto p = syn; p[0] = 0x4F; p[2] = 0; p[3] = 40; return p; }()},
      {"tcp segment under 20", [&] { auto p = syn; p.resize(35); p[3] = 35; return p; }()},
      {"echo under 4 bytes", [&] { auto p = echo; p.resize(23); p[3] = 23; return p; }()},
      {"tcp fragment", [&] { auto p = syn; p[6] = 0x20; return p; }()},
      {"icmp fragment", [&] { auto p = echo; p[7] = 0x10; return p; }()},
      {"ipv6 short", std::vector<uint8_t>(39, 0x60)},
      {"ipv6 payload above bytes", [] { std::vector<uint8_t> p(60, 0); p[0] = 0x60; p[5] = 21; return p; }()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto before = c.pkt;
    EXPECT_EQ(f.proc.Process(c.pkt, f.now, nullptr), Verdict::kDrop);
    // A dropped packet must leave no session behind, or bad input would use up NAT ports.
    EXPECT_EQ(f.nat.Size(), 0u);
  }
  Fixture f;
  auto frag = syn;
  frag[6] = 0x20;
  ASSERT_EQ(f.proc.Process(frag, f.now, nullptr), Verdict::kDrop);
  EXPECT_EQ(f.proc.counters().tcp_fragment_dropped, 1u);
  EXPECT_EQ(frag, [&] { auto p = syn; p[6] = 0x20; return p; }());  // not rewritten
}

TEST(PacketProcessorTest, UdpGoesToNatNeverBack) {
  auto pk = ReadPcap("fragments.pcap");
  Fixture f;
  UdpDatagram d;
  // A whole datagram: the UDP bytes after an IPv4 header.
  auto whole = pk[3];
  // Puts the IPv4 header of the first fragment in front of the complete UDP bytes. That header
  // still describes a fragment, so its total length is replaced and its flags and offset are
  // cleared.
  std::vector<uint8_t> pkt(20 + whole.size());
  std::copy(pk[0].begin(), pk[0].begin() + 20, pkt.begin());
  pkt[2] = static_cast<uint8_t>(pkt.size() >> 8);
  pkt[3] = static_cast<uint8_t>(pkt.size());
  pkt[6] = pkt[7] = 0;
  std::copy(whole.begin(), whole.end(), pkt.begin() + 20);
  ASSERT_EQ(f.proc.Process(pkt, f.now, &d), Verdict::kUdp);
  EXPECT_EQ(d.source.ToString(), "10.0.0.5:4000");
  EXPECT_EQ(d.destination.ToString(), "198.51.100.9:9000");
  EXPECT_EQ(d.payload.size(), 3000u);
  // A UDP length above the bytes present is invalid.
  pkt[24] = 0xFF;
  // Offset 24 is the high byte of the UDP length (20 + 4), so the field now claims at least 0xFF00
  // = 65,280 bytes while 3,008 are present.
  EXPECT_EQ(f.proc.Process(pkt, f.now, &d), Verdict::kDrop);
  EXPECT_EQ(f.proc.counters().udp_invalid, 1u);
}

TEST(PacketProcessorTest, FragmentsInEveryOrderReassemble) {
  auto pk = ReadPcap("fragments.pcap");
  ASSERT_EQ(pk.size(), 4u);
  // next_permutation visits all six orders only when it starts from the sorted one; it returns
  // false after the last, which ends the loop.
  std::array<int, 3> order{0, 1, 2};
  do {
    SCOPED_TRACE(::testing::Message() << order[0] << order[1] << order[2]);
    Fixture f;
    UdpDatagram d;
    for (int k = 0; k < 3; ++k) {
      auto p = pk[order[k]];
      const auto v = f.proc.Process(p, f.now, &d);
      // Whatever the order, the first two pieces are kept in the cache and reported as kDrop, and
      // the third releases the datagram.
      if (k < 2) {
        EXPECT_EQ(v, Verdict::kDrop);
      } else {
        ASSERT_EQ(v, Verdict::kUdp);
        // pk[3] begins with the 8-byte UDP header, which the payload leaves out.
        EXPECT_EQ(std::vector<uint8_t>(d.payload.begin(), d.payload.end()),
                  std::vector<uint8_t>(pk[3].begin() + 8, pk[3].end()));
        EXPECT_EQ(d.destination.ToString(), "198.51.100.9:9000");
      }
    }
    EXPECT_EQ(f.frags.Lists(), 0u);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(PacketProcessorTest, MissingMiddleFragmentIsSwept) {
  auto pk = ReadPcap("fragments.pcap");
  Fixture f;
  UdpDatagram d;
  auto a = pk[0], c = pk[2];
  EXPECT_EQ(f.proc.Process(a, f.now, &d), Verdict::kDrop);
  EXPECT_EQ(f.proc.Process(c, f.now, &d), Verdict::kDrop);
  EXPECT_EQ(f.frags.Lists(), 1u);
  // The two sweeps bracket the cache's default age: nothing goes after 119 s, and after 121 s the
  // list does. The result counts lists, so two stored pieces of one datagram give 1.
  EXPECT_EQ(f.frags.Cleanup(f.now + 119s), 0u);
  EXPECT_EQ(f.frags.Cleanup(f.now + 121s), 1u);
  EXPECT_EQ(f.frags.Lists(), 0u);
  EXPECT_EQ(f.frags.Bytes(), 0u);
}

}  // namespace
}  // namespace mpcore::tun
