/*
 * Pins down the ChaCha20 keystream, the reversible masking of IPv4 addresses and the ranges
 * refused as relay addresses. The range test flips the process-wide block-private switch, which
 * other tests in the same binary also read, so it leaves the switch on when it ends.
 */
#include "mpcore/proxy/address.h"

#include <gtest/gtest.h>

#include "mpcore/common/ipcidr/prefix.h"
#include "mpcore/proxy/settings.h"

namespace mpcore::proxy {
namespace {

std::vector<uint8_t> A(std::string_view text) {
  auto ip = ipcidr::ParseIP(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return std::vector<uint8_t>(ip->span().begin(), ip->span().end());
}

// The span borrows the text's bytes, so the text must outlive it.
std::span<const uint8_t> S(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(ChaCha20Test, KeystreamOfTheAllZeroKeyAndNonce) {
  const std::array<uint8_t, 32> key{};
  const std::array<uint8_t, 12> nonce{};
  // The data is zero bytes, so the XOR leaves the bare keystream in it to compare.
  std::array<uint8_t, 16> data{};
  ASSERT_TRUE(ChaCha20Xor(key, nonce, 0, data).has_value());
  const std::array<uint8_t, 16> want = {0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90,
                                        0x40, 0x5d, 0x6a, 0xe5, 0x53, 0x86, 0xbd, 0x28};
  EXPECT_EQ(data, want);
  EXPECT_EQ(kObfuscationNonce, nonce);
}

TEST(EncryptIPv4Test, UndoesItselfAndTreatsMappedAsIPv4) {
  struct Case {
    const char* name;
    std::string sign;
  };
  const Case cases[] = {{"a sign", "shared-secret"}, {"the empty sign", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto addr = A("192.0.2.77");
    auto once = EncryptIPv4(addr, S(c.sign));
    ASSERT_TRUE(once.has_value());
    // Without this check a function that returns its input unchanged would pass the round trip
    // below.
    EXPECT_NE(std::vector<uint8_t>(once->begin(), once->end()), addr);
    // The same sign gives the same mask m, and a ^ m ^ m is a again, so one function both hides
    // and restores.
    auto twice = EncryptIPv4(*once, S(c.sign));
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(std::vector<uint8_t>(twice->begin(), twice->end()), addr);
    auto mapped = EncryptIPv4(A("::ffff:192.0.2.77"), S(c.sign));
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(*mapped, *once);
  }
  EXPECT_NE(*EncryptIPv4(A("192.0.2.77"), S("x")), *EncryptIPv4(A("192.0.2.77"), S("y")));
  auto v6 = EncryptIPv4(A("2001:db8::1"), S("x"));
  ASSERT_FALSE(v6.has_value());
  EXPECT_EQ(v6.error().message(), "invalid ipv4 address");
  EXPECT_EQ(EncryptHook, &EncryptIPv4);
}

TEST(IsBlockedIPTest, Ranges) {
  struct Case {
    const char* addr;
    bool blocked;
  };
  // The entries sit in pairs around the range edges. In 100.x the second octets 64 and 65 are
  // blocked while 63 and 66 pass. febf::1 is still inside fe80::/10, since 0xfebf & 0xffc0 is
  // 0xfe80, and fec0::1 is just outside.
  const Case cases[] = {
      {"10.0.0.1", true},        {"100.64.0.1", true},      {"100.65.255.255", true}, {"100.66.0.1", false},
      {"100.63.255.255", false}, {"172.16.0.1", true},      {"172.31.0.1", true},     {"172.32.0.1", false},
      {"172.15.255.255", false}, {"192.168.3.4", true},     {"192.169.0.1", false},   {"169.254.1.1", true},
      {"9.1.1.1", true},         {"11.1.1.1", true},        {"21.0.0.1", true},       {"22.0.0.1", true},
      {"26.0.0.1", true},        {"28.0.0.1", true},        {"29.0.0.1", true},       {"30.0.0.1", true},
      {"27.0.0.1", false},       {"8.8.8.8", false},        {"127.0.0.1", true},      {"0.0.0.0", true},
      {"224.0.0.1", false},      {"::ffff:10.1.2.3", true}, {"::ffff:127.0.0.1", true}, {"::ffff:8.8.8.8", false},
      {"fd00::1", true},         {"fc00::1", true},         {"fe80::1", true},        {"febf::1", true},
      {"fec0::1", false},        {"::", true},              {"::1", true},            {"::2", false},
      {"2001:db8::1", false},
  };
  SetBlockPrivate(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(IsBlockedIP(A(c.addr)), c.blocked);
  }
  // Three bytes form no address of either family and count as not blocked, even with the switch
  // on.
  EXPECT_FALSE(IsBlockedIP(std::vector<uint8_t>{10, 0, 0}));
  // With the switch off the whole table must pass, loopback and unspecified addresses included.
  SetBlockPrivate(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_FALSE(IsBlockedIP(A(c.addr)));
  }
  SetBlockPrivate(true);
  EXPECT_EQ(BytesList(A("10.0.0.1")), "[10 0 0 1]");
}

}  // namespace
}  // namespace mpcore::proxy
