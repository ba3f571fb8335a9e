/*
 * Checks when one bare TCP acknowledgement makes an earlier one redundant. Build turns an Ack
 * description into raw packet bytes, and each test passes two such packets to Supersedes, the
 * later one first. The table changes a field or two from the defaults per case; the second test
 * damages whole packets instead, so that lengths and headers no longer agree.
 */
#include "tunstack/core/nat/ack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tunstack::core::nat {
namespace {

struct Ack {
  int version = 4;
  uint8_t src = 1, dst = 2;  // last address byte
  uint16_t sport = 1000, dport = 80;
  uint32_t ack = 5000;
  uint16_t window = 1024;
  uint8_t flags = 0x10;
  size_t data = 0;
  uint8_t protocol = 6;
};

// An IPv4 or IPv6 TCP segment (checksums are not looked at).
std::vector<uint8_t> Build(const Ack& a) {
  const size_t hl = a.version == 6 ? 40 : 20;
  std::vector<uint8_t> p(hl + 20 + a.data, 0);
  if (a.version == 6) {
    p[0] = 0x60;
    // The IPv6 length field leaves out the 40-byte header, so a bare segment says 20; the IPv4
    // field below counts its header and says 40.
    p[4] = static_cast<uint8_t>((20 + a.data) >> 8);
    p[5] = static_cast<uint8_t>(20 + a.data);
    p[6] = a.protocol;
    p[8] = 0xfd;
    p[23] = a.src;
    p[24] = 0xfd;
    p[39] = a.dst;
  } else {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[9] = a.protocol;
    p[12] = 10;
    p[15] = a.src;
    p[16] = 10;
    p[19] = a.dst;
  }
  uint8_t* t = &p[hl];
  t[0] = static_cast<uint8_t>(a.sport >> 8);
  t[1] = static_cast<uint8_t>(a.sport);
  t[2] = static_cast<uint8_t>(a.dport >> 8);
  t[3] = static_cast<uint8_t>(a.dport);
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(a.ack >> (24 - 8 * i));
  // The upper four bits give the TCP header length in 32-bit words: 5 means 20 bytes, no options.
  t[12] = 5 << 4;
  t[13] = a.flags;
  t[14] = static_cast<uint8_t>(a.window >> 8);
  t[15] = static_cast<uint8_t>(a.window);
  return p;
}

TEST(AckTest, OnlyALaterAcknowledgementOfTheSameFlowSupersedes) {
  auto with = [](auto f) {
    Ack a;
    f(a);
    return a;
  };
  // Sequence numbers compare modulo 2^32: in the wrap case 0x10 - 0xFFFFFF00 is 0x110, so the
  // later packet is 272 bytes ahead although its number is smaller.
  struct Case {
    const char* name;
    Ack earlier, later;
    bool supersedes;
  } cases[] = {
      {"ipv4, acknowledges more", {}, with([](Ack& a) { a.ack = 6460; }), true},
      {"ipv6, acknowledges more", with([](Ack& a) { a.version = 6; }),
       with([](Ack& a) { a.version = 6, a.ack = 6460; }), true},
      {"duplicate: same number, same window", {}, {}, false},
      {"window update: same number, other window", {}, with([](Ack& a) { a.window = 4096; }), true},
      {"acknowledges less", with([](Ack& a) { a.ack = 7000; }), {}, false},
      {"across the sequence wrap", with([](Ack& a) { a.ack = 0xFFFFFF00; }), with([](Ack& a) { a.ack = 0x10; }), true},
      {"another flow's port", {}, with([](Ack& a) { a.ack = 6000, a.sport = 1001; }), false},
      {"another flow's address", {}, with([](Ack& a) { a.ack = 6000, a.dst = 3; }), false},
      {"the other direction", {}, with([](Ack& a) { a.ack = 6000, a.src = 2, a.dst = 1; }), false},
      {"other family", {}, with([](Ack& a) { a.ack = 6000, a.version = 6; }), false},
      {"later carries data", {}, with([](Ack& a) { a.ack = 6000, a.data = 10; }), false},
      {"earlier carries data", with([](Ack& a) { a.data = 10; }), with([](Ack& a) { a.ack = 6000; }), false},
      {"later ends the flow", {}, with([](Ack& a) { a.ack = 6000, a.flags = 0x11; }), false},
      {"earlier is a reset", with([](Ack& a) { a.flags = 0x14; }), with([](Ack& a) { a.ack = 6000; }), false},
      {"not TCP", with([](Ack& a) { a.protocol = 17; }), with([](Ack& a) { a.ack = 6000, a.protocol = 17; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Supersedes(Build(c.later), Build(c.earlier)), c.supersedes);
  }
}

TEST(AckTest, MalformedPacketsNeverSupersede) {
  const auto good = Build({});
  const auto later = Build(Ack{.ack = 6000});
  // One byte short: the IPv4 header still announces 40 bytes while 39 are there.
  auto cut = later;
  cut.pop_back();
  auto options = later;  // header length 24 in a 40-byte packet
  // Byte 32 is the TCP header length field, 12 bytes past the 20-byte IPv4 header.
  options[32] = 6 << 4;
  auto fragment = later;
  fragment[6] = 0x20;  // more fragments
  auto lying_length = later;
  lying_length[3] = 60;
  auto six_short = Build(Ack{.version = 6, .ack = 6000});
  // Leaves 10 of the 20 TCP header bytes after the IPv6 header.
  six_short.resize(50);
  std::vector<uint8_t> empty;
  for (const auto* p : {&cut, &options, &fragment, &lying_length, &six_short, &empty}) {
    EXPECT_FALSE(Supersedes(*p, good));
    EXPECT_FALSE(Supersedes(good, *p));
  }
  // The undamaged packet does supersede, so the refusals of its altered copies come from the
  // damage.
  EXPECT_TRUE(Supersedes(later, good));
}

}  // namespace
}  // namespace tunstack::core::nat
