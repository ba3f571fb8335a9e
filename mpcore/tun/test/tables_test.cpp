// The TCP NAT table, the fragment cache and the UDP reply packets.
#include <gtest/gtest.h>

#include "mpcore/common/rawtcpip/packet.h"
#include "mpcore/tun/fragment_cache.h"
#include "mpcore/tun/tcp_nat.h"
#include "mpcore/tun/test/pcap_reader.h"
#include "mpcore/tun/udp_reply.h"

namespace mpcore::tun {
namespace {

using namespace std::chrono_literals;
// Far enough from zero that a test can also go back in time, as with kT0 - 60s below.
const common::TimePoint kT0{100s};

Endpoint Ep(const char* ip, uint16_t port) { return Endpoint(asio::ip::make_address(ip), port); }

TEST(TCPNatTest, PortsAreHandedOutInTurnAndWrap) {
  TCPNat nat(30s);
  EXPECT_EQ(nat.Lookup(Ep("10.0.0.5", 1), Ep("192.0.2.1", 80), kT0), 10000);
  EXPECT_EQ(nat.Lookup(Ep("10.0.0.5", 2), Ep("192.0.2.1", 80), kT0), 10001);
  // Fill to 65535, then the next flow wraps to the first free port: 10000 and 10001 are held.
  for (uint32_t i = 10002; i <= 65535; ++i) {
    // The source ports run from 2 to 55535, so every pass is a new flow and must receive exactly
    // port i.
    ASSERT_EQ(nat.Lookup(Ep("10.0.0.6", static_cast<uint16_t>(i - 10000)), Ep("192.0.2.1", 80), kT0), i);
  }
  EXPECT_EQ(nat.Lookup(Ep("10.0.0.7", 1), Ep("192.0.2.1", 80), kT0), std::nullopt) << "every port held";
  // Every entry was last used at kT0, and 31 s is more than the 30 s timeout, so one sweep empties
  // the table.
  nat.CheckTimeout(kT0 + 31s);
  EXPECT_EQ(nat.Size(), 0u);
  // Handing out 65535 set the next port back to 10000, and the refused lookup returned before it
  // could move it.
  EXPECT_EQ(nat.Lookup(Ep("10.0.0.7", 1), Ep("192.0.2.1", 80), kT0 + 31s), 10000);
}

TEST(TCPNatTest, HandoutSkipsPortsOfLiveFlows) {
  TCPNat nat(30s);
  ASSERT_EQ(nat.Lookup(Ep("10.0.0.5", 1), Ep("192.0.2.1", 80), kT0), 10000);
  for (uint32_t i = 10001; i <= 65535; ++i) nat.Lookup(Ep("10.0.0.6", static_cast<uint16_t>(i)), Ep("192.0.2.1", 80), kT0);
  // Free everything but 10000 (held by an open connection) and 10001.
  ASSERT_TRUE(nat.Hold(10000, kT0));
  // LookupBack stores whatever time it is given, so an earlier one ages an entry. These end up 100
  // s idle at the sweep. Port 10001 is refreshed to the time of the sweep itself, while 10000 is
  // 40 s idle and survives only because it is held.
  for (uint32_t i = 10002; i <= 65535; ++i) nat.LookupBack(static_cast<uint16_t>(i), kT0 - 60s);
  nat.LookupBack(10001, kT0 + 40s);
  nat.CheckTimeout(kT0 + 40s);
  EXPECT_EQ(nat.Size(), 2u);
  // After a full round the search starts at 10000 again, steps over the two held ports and stops
  // at 10002.
  EXPECT_EQ(nat.Lookup(Ep("10.0.0.8", 1), Ep("192.0.2.1", 80), kT0 + 40s), 10002);
}

TEST(TCPNatTest, KeyedBySourceAndDestination) {
  TCPNat nat(30s);
  const auto a = nat.Lookup(Ep("10.0.0.5", 40000), Ep("192.0.2.1", 443), kT0);
  const auto b = nat.Lookup(Ep("10.0.0.5", 40000), Ep("192.0.2.1", 443), kT0);
  const auto c = nat.Lookup(Ep("10.0.0.5", 40000), Ep("192.0.2.2", 443), kT0);
  EXPECT_EQ(a, b);
  ASSERT_NE(a, c) << "a reused client port to a new host is a new flow";
  EXPECT_EQ(nat.LookupBack(*c, kT0)->Destination.ToString(), "192.0.2.2:443");
  EXPECT_EQ(nat.LookupBack(*a, kT0)->Destination.ToString(), "192.0.2.1:443");
}

TEST(TCPNatTest, EntryLivesWhileConnectionOpenAndOneTimeoutAfter) {
  TCPNat nat(30s);
  const auto p = *nat.Lookup(Ep("10.0.0.5", 1), Ep("192.0.2.1", 80), kT0);
  ASSERT_TRUE(nat.Hold(p, kT0));
  EXPECT_EQ(nat.CheckTimeout(kT0 + 1h), 0u) << "an idle open connection keeps its entry";
  nat.Release(p, kT0 + 1h);
  // An idle time of exactly 30 s does not count as expired, since the comparison is strict; one
  // second later the entry goes.
  EXPECT_EQ(nat.CheckTimeout(kT0 + 1h + 30s), 0u);
  EXPECT_EQ(nat.CheckTimeout(kT0 + 1h + 31s), 1u);
  EXPECT_EQ(nat.LookupBack(p, kT0 + 2h), nullptr);
  EXPECT_FALSE(nat.Hold(p, kT0));
}

// Each step is a byte offset, the more-fragments flag and a length; only the status after the last
// step is checked. In "overlap from below", bytes 8 to 15 are held when 0 to 15 arrive. In "beyond
// the last", the final piece fixes the end at 16, so one starting there is refused. {65528, false,
// 16} would end at 65,544, above the limit of 65,535.
TEST(FragmentCacheTest, OverlapsAndDuplicatesDropTheDatagram) {
  const FragmentKey k{{10, 0, 0, 5}, {198, 51, 100, 9}, 17, 7};
  const std::vector<uint8_t> d8(8, 1), d16(16, 2);
  struct Step {
    uint32_t off;
    bool more;
    size_t len;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    FragmentStatus last;
  } cases[] = {
      {"duplicate", {{0, true, 8}, {0, true, 8}}, FragmentStatus::kDropped},
      {"overlap from below", {{8, false, 8}, {0, true, 16}}, FragmentStatus::kDropped},
      {"overlap from above", {{0, true, 16}, {8, false, 8}}, FragmentStatus::kDropped},
      {"beyond the last", {{8, false, 8}, {16, false, 8}}, FragmentStatus::kDropped},
      {"last before a later piece", {{16, true, 8}, {0, false, 8}}, FragmentStatus::kDropped},
      {"past 65535 bytes", {{65528, false, 16}}, FragmentStatus::kDropped},
      {"empty", {{0, true, 0}}, FragmentStatus::kDropped},
      {"two halves", {{8, false, 8}, {0, true, 8}}, FragmentStatus::kComplete},
      {"gap", {{0, true, 8}, {16, false, 8}}, FragmentStatus::kPending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentCache cache;
    FragmentResult r;
    for (const auto& s : c.steps) {
      std::vector<uint8_t> data(s.len, 3);
      r = cache.AddFragment(k, s.off, s.more, data, kT0);
    }
    EXPECT_EQ(r.status, c.last);
    // Dropped and completed datagrams must both give back their list and bytes; only a pending one
    // may keep them.
    if (c.last != FragmentStatus::kPending) {
      EXPECT_EQ(cache.Lists(), 0u);
      EXPECT_EQ(cache.Bytes(), 0u);
    }
  }
}

TEST(FragmentCacheTest, KeyedBySourceDestinationProtocolAndId) {
  FragmentCache cache;
  const std::vector<uint8_t> d(8, 1);
  const FragmentKey a{{10, 0, 0, 5}, {198, 51, 100, 9}, 17, 7};
  FragmentKey b = a;
  b.src = {10, 0, 0, 6};
  // Bytes 0 to 7 and a final piece of 8 to 15 would make up a whole datagram if the source were
  // not part of the key.
  ASSERT_EQ(cache.AddFragment(a, 0, true, d, kT0).status, FragmentStatus::kPending);
  ASSERT_EQ(cache.AddFragment(b, 8, false, d, kT0).status, FragmentStatus::kPending)
      << "same ID from another source must not complete the first datagram";
  EXPECT_EQ(cache.Lists(), 2u);
}

TEST(FragmentCacheTest, BoundedByListsAndBytes) {
  FragmentLimits lim;
  lim.max_lists = 2;
  lim.max_bytes = 64;
  FragmentCache cache(lim);
  const std::vector<uint8_t> d(24, 1);
  // Three IDs of 24 bytes each arrive a second apart. The third goes over max_lists = 2, so one
  // list is evicted and 2 * 24 = 48 bytes remain.
  for (uint16_t id = 0; id < 3; ++id) {
    (void)cache.AddFragment({{1, 1, 1, 1}, {2, 2, 2, 2}, 17, id}, 0, true, d, kT0 + std::chrono::seconds(id));
  }
  EXPECT_EQ(cache.Lists(), 2u);
  EXPECT_EQ(cache.counters().evicted, 1u);
  // 48 bytes held; 24 more exceed 64: the oldest other list makes room.
  (void)cache.AddFragment({{1, 1, 1, 1}, {2, 2, 2, 2}, 17, 2}, 24, true, d, kT0 + 5s);
  EXPECT_LE(cache.Bytes(), 64u);
  // 48 + 24 = 72 is over the limit, and giving up the other list leaves 48 bytes, all under ID 2.
  EXPECT_EQ(cache.Lists(), 1u);
}

TEST(UdpReplyTest, Ipv4ReplyOf100Bytes) {
  auto want = testing::ReadPcap("udp_reply4.pcap");
  ASSERT_EQ(want.size(), 1u);
  std::vector<uint8_t> buf(65535);
  // The caller places the payload at offset 28, leaving room in front for the 20 + 8 header bytes
  // that the builder fills in.
  for (int i = 0; i < 100; ++i) buf[28 + i] = static_cast<uint8_t>(i);
  auto n = BuildIPv4UdpReply(buf, Ep("192.0.2.53", 53), Ep("10.0.0.5", 5353), 100);
  ASSERT_EQ(n, 128u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 128), want[0]);
  // An IPv4-mapped sender is an IPv4 sender; a true IPv6 sender cannot answer an IPv4 client.
  EXPECT_EQ(BuildIPv4UdpReply(buf, Ep("::ffff:192.0.2.53", 53), Ep("10.0.0.5", 5353), 100), 128u);
  EXPECT_EQ(BuildIPv4UdpReply(buf, Ep("2001:db8::1", 53), Ep("10.0.0.5", 5353), 100), std::nullopt);
}

TEST(UdpReplyTest, Ipv6ReplyCarriesItsSender) {
  auto want = testing::ReadPcap("udp_reply6.pcap");
  ASSERT_EQ(want.size(), 1u);
  std::vector<uint8_t> buf(65535);
  // Here the payload starts at 40 + 8 = 48, behind the longer IPv6 header.
  for (int i = 0; i < 100; ++i) buf[48 + i] = static_cast<uint8_t>(i);
  // The start of an IPv6 header as a template: version 6, a payload length still zero, next header
  // 17 (UDP) and hop limit 64.
  const std::array<uint8_t, 8> first8{0x60, 0, 0, 0, 0, 0, 17, 64};
  auto n = BuildIPv6UdpReply(buf, first8, Ep("2001:db8::53", 53), Ep("fd00::5", 5353), 100);
  ASSERT_EQ(n, 148u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 148), want[0]);
}

}  // namespace
}  // namespace mpcore::tun
