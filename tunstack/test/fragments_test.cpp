/*
 * Feeds fragments of IPv4 UDP datagrams to the Reassembler and checks the verdict for each, the
 * joined packet and the counters. A known datagram is built, cut up by the Fragments helper and
 * added in a chosen order, so the result can be compared byte for byte with the original. Time is
 * passed to Add as an argument, which lets the ageing tests jump ahead without waiting. Each case
 * uses a fresh Reassembler, since lists and counters carry over between calls.
 */
#include "tunstack/core/nat/fragments.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "mpcore/common/rawtcpip/checksum.h"
#include "mpcore/common/rawtcpip/packet.h"
#include "tunstack/core/nat/datagram.h"
#include "tunstack/test/fragment_packets.h"

namespace tunstack::core::nat {
namespace {

using namespace std::chrono_literals;
using ::common::conn::Endpoint;
namespace raw = mpcore::rawtcpip;

Endpoint Ep(const char* ip, uint16_t port) { return Endpoint(asio::ip::make_address(ip), port); }

// An IPv4 UDP packet of `size` payload bytes (a counting pattern) with identification `id`.
std::vector<uint8_t> Udp4(size_t size, uint16_t id = 7, const char* src = "10.0.0.5") {
  std::vector<uint8_t> payload(size);
  // The pattern repeats every 256 bytes, while a cut at 1480 falls 200 bytes into a repeat.
  // Fragments joined at the wrong place therefore change the content and fail the comparison.
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 31 + 1);
  return *BuildUdp(Ep(src, 5000), Ep("192.0.2.1", 9), payload, 64, id);
}

using tunstack::testing::Fragments;

TEST(FragmentsTest, ClientDatagramsAreMadeWholeInAnyOrder) {
  // The joined packet reads as the datagram that was cut, with a valid header checksum and no
  // fragment bits, whatever the order of arrival.
  struct Case {
    const char* name;
    // UDP payload bytes; the 8-byte UDP header is cut up with them. 3000 + 8 = 3008 gives
    // fragments of 1480, 1480 and 48 bytes, and 1273 + 8 = 1281 leaves a single byte for the
    // second fragment.
    size_t size;
    size_t chunk;
    // Left empty for the largest datagram, which is then added from last to first.
    std::vector<size_t> order;  // indexes into the fragments
  };
  const Case cases[] = {
      {"three fragments in order", 3000, 1480, {0, 1, 2}},
      {"three fragments, last first", 3000, 1480, {2, 1, 0}},
      {"three fragments, middle last", 3000, 1480, {0, 2, 1}},
      {"a datagram just above one packet at MTU 1300", 1273, 1280, {1, 0}},
      {"the largest IPv4 datagram", kMaxUdpPayload4, 1480, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = Udp4(c.size);
    const auto frags = Fragments(whole, c.chunk);
    std::vector<size_t> order = c.order;
    if (order.empty()) {
      for (size_t i = frags.size(); i-- > 0;) order.push_back(i);
    }
    ASSERT_EQ(order.size(), frags.size());
    Reassembler r;
    const auto now = ::common::MonoTime::now();
    // Every fragment but the last must be held; the one that fills the final gap returns the whole
    // packet.
    for (size_t i = 0; i + 1 < order.size(); ++i) {
      EXPECT_EQ(r.Add(frags[order[i]], now).verdict, FragmentVerdict::kHeld) << i;
    }
    auto out = r.Add(frags[order.back()], now);
    ASSERT_EQ(out.verdict, FragmentVerdict::kReassembled);
    EXPECT_EQ(out.packet, whole);
    EXPECT_EQ(raw::Checksum(0, std::span(out.packet).first(20)), (std::array<uint8_t, 2>{0, 0}));
    EXPECT_TRUE(ReadPacket(out.packet));
    EXPECT_EQ(r.Lists(), 0u);
    // The completing fragment is not counted as held, only under reassembled. Three fragments give
    // 2 held and 1 reassembled.
    EXPECT_EQ(r.Stats().held, frags.size() - 1);
    EXPECT_EQ(r.Stats().reassembled, 1u);
  }
}

TEST(FragmentsTest, FragmentsThatCannotBeJoinedAreDroppedOrRefused) {
  const auto frags = Fragments(Udp4(3000), 1480);
  auto tcp = frags[0];
  tcp[9] = 6;
  auto icmp = frags[0];
  icmp[9] = 1;
  // An IPv6 UDP packet whose next header says a fragment header follows.
  auto v6 = *BuildUdp(Ep("fd00::5", 5000), Ep("2001:db8::1", 9), std::vector<uint8_t>(64, 1), 64, 0);
  // Next header 44 is the IPv6 fragment header.
  v6[6] = 44;
  auto cut = frags[1];
  cut[3] = static_cast<uint8_t>(cut[3] + 1);  // total length beyond the bytes
  // Starts at 1472, while frags[0] covers 0 to 1479, so the two share 8 bytes.
  auto overlapping = Fragments(Udp4(3000), 1472)[1];  // starts inside frags[0]
  auto beyond = frags[1];
  // The word 0x3FFF is the more-fragments bit 0x2000 with offset 0x1FFF, and 8191 * 8 = 65,528.
  // Adding 1,480 gives 67,008, more than an IPv4 packet can hold.
  beyond[6] = 0x3F;  // offset 65,528 + 1,480 bytes
  beyond[7] = 0xFF;
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;
    FragmentVerdict last;
    // Counters not named in a case are expected to be zero.
    FragmentStats stats;
  };
  // In the case where a duplicate drops its datagram, the duplicate discards the first fragment
  // too. The other two then start a new list that lacks its beginning, so the last verdict is held
  // and the count is 1 + 2 = 3.
  const Case cases[] = {
      {"not a fragment", {Udp4(100)}, FragmentVerdict::kNotFragment, {}},
      {"a duplicate", {frags[0], frags[0]}, FragmentVerdict::kDropped, {.held = 1, .dropped = 1}},
      {"an overlap", {frags[0], overlapping}, FragmentVerdict::kDropped, {.held = 1, .dropped = 1}},
      {"a duplicate drops its datagram", {frags[0], frags[0], frags[1], frags[2]}, FragmentVerdict::kHeld,
       {.held = 3, .dropped = 1}},
      {"beyond 65,535 bytes", {beyond}, FragmentVerdict::kDropped, {.dropped = 1}},
      {"total length beyond the bytes", {cut}, FragmentVerdict::kDropped, {.dropped = 1}},
      {"tcp", {tcp}, FragmentVerdict::kRefused, {.refused4 = 1}},
      {"icmp", {icmp}, FragmentVerdict::kRefused, {.refused4 = 1}},
      {"ipv6", {v6}, FragmentVerdict::kRefused, {.refused6 = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    const auto now = ::common::MonoTime::now();
    FragmentVerdict last{};
    for (const auto& p : c.packets) last = r.Add(p, now).verdict;
    EXPECT_EQ(last, c.last);
    const auto st = r.Stats();
    EXPECT_EQ(st.held, c.stats.held);
    EXPECT_EQ(st.reassembled, 0u);
    EXPECT_EQ(st.dropped, c.stats.dropped);
    EXPECT_EQ(st.refused4, c.stats.refused4);
    EXPECT_EQ(st.refused6, c.stats.refused6);
  }
}

TEST(FragmentsTest, AnIncompleteDatagramAgesOutAndTheCacheStaysBounded) {
  const auto frags = Fragments(Udp4(3000), 1480);
  const auto t0 = ::common::MonoTime::now();
  {
    Reassembler r;
    EXPECT_EQ(r.Add(frags[0], t0).verdict, FragmentVerdict::kHeld);
    // Arrives just inside the limit and does not extend it: the age runs from the first fragment,
    // so the list is lost at 121 s although this one is then only 2 s old.
    EXPECT_EQ(r.Add(frags[2], t0 + 119s).verdict, FragmentVerdict::kHeld);
    EXPECT_EQ(r.Lists(), 1u) << "not yet 120 s old";
    // The next fragment after the age sweeps the list: its middle arrives too late.
    EXPECT_EQ(r.Add(frags[1], t0 + 121s).verdict, FragmentVerdict::kHeld);
    EXPECT_EQ(r.Stats().lists_lost, 1u);
    EXPECT_EQ(r.Stats().reassembled, 0u);
  }
  {
    // With room for two datagrams, a third makes room by dropping the oldest.
    Reassembler r(mpcore::tun::FragmentLimits{.max_lists = 2});
    // The first fragments arrive one second apart, which makes the datagram with identification 1
    // the oldest.
    for (uint16_t id = 1; id <= 3; ++id) {
      const auto f = Fragments(Udp4(3000, id), 1480);
      EXPECT_EQ(r.Add(f[0], t0 + std::chrono::seconds(id)).verdict, FragmentVerdict::kHeld);
    }
    EXPECT_EQ(r.Lists(), 2u);
    EXPECT_EQ(r.Stats().lists_lost, 1u);
    // Udp4 gives the same bytes for the same arguments, so these fragments continue the datagram
    // begun in the loop. That it completes shows the newest list was kept.
    const auto newest = Fragments(Udp4(3000, 3), 1480);
    EXPECT_EQ(r.Add(newest[1], t0 + 4s).verdict, FragmentVerdict::kHeld);
    EXPECT_EQ(r.Add(newest[2], t0 + 4s).verdict, FragmentVerdict::kReassembled);
  }
  {
    // Fragments of two sources with the same identification stay apart.
    Reassembler r;
    // Its middle fragment covers the same range as frags[1]. If the source were not part of the
    // key, frags[1] would count as a duplicate and be dropped.
    const auto other = Fragments(Udp4(3000, 7, "10.0.0.6"), 1480);
    EXPECT_EQ(r.Add(frags[0], t0).verdict, FragmentVerdict::kHeld);
    EXPECT_EQ(r.Add(other[1], t0).verdict, FragmentVerdict::kHeld);
    EXPECT_EQ(r.Add(frags[1], t0).verdict, FragmentVerdict::kHeld);
    auto out = r.Add(frags[2], t0);
    ASSERT_EQ(out.verdict, FragmentVerdict::kReassembled);
    EXPECT_EQ(out.packet, Udp4(3000));
  }
}

}  // namespace
}  // namespace tunstack::core::nat
