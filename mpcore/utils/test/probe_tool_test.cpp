#include "mpcore/utils/probe_tool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include "mpcore/utils/test/fake_net.h"

namespace mpcore::utils {
namespace {

using fake::FakeNet;
using fake::Mapped;
using fake::V4;
using fake::V6;

// The probe tools take a named interface as it is: down, loopback-scoped or address-less ones are
// accepted, and only lookup or read failures refuse it.
TEST(ChooseProbeInterfaceTest, NamedAndAutomaticChoices) {
  struct Case {
    const char* name;
    std::string iface;  // "" = automatic choice
    uint32_t flags;
    std::vector<InterfaceAddr> addrs;
    const char* addr_error;
    std::vector<RouteInfo> routes;
    const char* want_error;  // nullptr: success
    const char* want_name;
    std::optional<Ipv4Bytes> want_addr;
  };
  const Case cases[] = {
      {.name = "named, IPv6 first",
       .iface = "eth0",
       .flags = IFF_UP,
       .addrs = {V6(0x20), V4(10, 1, 2, 3), V4(10, 9, 9, 9)},
       .want_name = "eth0",
       .want_addr = Ipv4Bytes{10, 1, 2, 3}},
      {.name = "named and down",
       .iface = "eth0",
       .flags = 0,
       .addrs = {V4(10, 1, 2, 3)},
       .want_name = "eth0",
       .want_addr = Ipv4Bytes{10, 1, 2, 3}},
      {.name = "named, loopback and link-local addresses kept",
       .iface = "eth0",
       .flags = IFF_UP,
       .addrs = {V4(169, 254, 0, 9), V4(127, 0, 0, 5)},
       .want_name = "eth0",
       .want_addr = Ipv4Bytes{169, 254, 0, 9}},
      {.name = "named, invalid entry skipped, mapped IPv4",
       .iface = "eth0",
       .flags = IFF_UP,
       .addrs = {{{1, 2, 3}, 8}, Mapped(192, 168, 1, 7)},
       .want_name = "eth0",
       .want_addr = Ipv4Bytes{192, 168, 1, 7}},
      {.name = "named without addresses", .iface = "eth0", .flags = IFF_UP, .want_name = "eth0"},
      {.name = "named, unknown",
       .iface = "nosuch0",
       .flags = IFF_UP,
       .want_error = "bind nosuch0 invalid, err: no such network interface"},
      {.name = "named, address read fails",
       .iface = "eth0",
       .flags = IFF_UP,
       .addr_error = "netlink: boom",
       .want_error = "bind eth0 invalid, err: netlink: boom"},
      {.name = "automatic, by route",
       .flags = IFF_UP,
       .addrs = {V4(10, 1, 2, 3)},
       .routes = {{.oif_index = 2}},
       .want_name = "eth0",
       .want_addr = Ipv4Bytes{10, 1, 2, 3}},
      {.name = "automatic, nothing usable",
       .flags = 0,
       .addrs = {V4(10, 1, 2, 3)},
       .want_error = "no availabe interface to bind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet net = FakeNet::OneInterface(c.flags, c.addrs, c.addr_error);
    net.routes = c.routes;
    auto r = ChooseProbeInterface(c.iface, net);
    if (c.want_error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->name, c.want_name);
    EXPECT_EQ(r->addr, c.want_addr);
  }
}

TEST(GetProbeInterfaceAddrsTest, WithIpv6KeepsBothFamiliesInOrder) {
  FakeNet net = FakeNet::OneInterface(IFF_UP, {V6(0xfe), Mapped(10, 0, 0, 1), {{1, 2, 3}, 8}, V6(0x20)});
  auto both = GetProbeInterfaceAddrs("eth0", true, net);
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_EQ(*both, (std::vector<IpBytes>{V6(0xfe).ip, {10, 0, 0, 1}, V6(0x20).ip}));
  auto v4 = GetProbeInterfaceAddrs("eth0", false, net);
  ASSERT_TRUE(v4.has_value()) << v4.error().message();
  EXPECT_EQ(*v4, (std::vector<IpBytes>{{10, 0, 0, 1}}));
}

TEST(ResolveIpv4Test, LiteralsAndErrors) {
  auto tcp = ResolveIpv4("127.0.0.1:8080", SOCK_STREAM);
  ASSERT_TRUE(tcp.has_value()) << tcp.error().message();
  EXPECT_EQ(tcp->sin_family, AF_INET);
  EXPECT_EQ(ntohs(tcp->sin_port), 8080);
  EXPECT_EQ(tcp->sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  auto udp = ResolveIpv4("10.99.0.2:53", SOCK_DGRAM);
  ASSERT_TRUE(udp.has_value()) << udp.error().message();
  EXPECT_EQ(ntohs(udp->sin_port), 53);
  EXPECT_EQ(udp->sin_addr.s_addr, inet_addr("10.99.0.2"));

  EXPECT_FALSE(ResolveIpv4("127.0.0.1", SOCK_STREAM).has_value());  // no port
  auto bad_port = ResolveIpv4("127.0.0.1:noport", SOCK_DGRAM);
  ASSERT_FALSE(bad_port.has_value());
  EXPECT_TRUE(bad_port.error().message().starts_with("lookup 127.0.0.1:noport: "))
      << bad_port.error().message();
}

}  // namespace
}  // namespace mpcore::utils
