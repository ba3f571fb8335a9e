/*
 * Checks the helpers that choose an interface and bind sockets to it, first against tables and
 * then against a real kernel. The FakeNet tests pass a made-up system to each helper, which allows
 * failed reads and malformed entries. The NetnsBindTest tests build veth links in fresh network
 * namespaces and call the helpers from inside one of them, where SystemNet() sees just those
 * links. BindSrcAddrTest uses ordinary sockets of the host. Error texts are compared letter for
 * letter, so a reworded message must be changed here too.
 */
#include "common/net/bind_interface.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/net/test/fake_net.h"
#include "tools/netns_fixture/netns.h"

namespace common::net {
namespace {

using common::Fail;
using common::Result;
using fake::FakeNet;
using fake::Mapped;
using fake::V4;
using fake::V6;
using tools::netns::Namespace;

TEST(CheckBindInterfaceTest, TableOfInterfaces) {
  struct Case {
    const char* name;
    uint32_t flags;
    std::vector<InterfaceAddr> addrs;
    const char* addr_error;
    const char* want_error;  // nullptr: success
    Ipv4Bytes want_addr;
  };
  const Case cases[] = {
      {.name = "down", .flags = 0, .addrs = {V4(10, 0, 0, 1)}, .want_error = "iface is link down"},
      {.name = "loopback",
       .flags = IFF_UP | IFF_LOOPBACK,
       .addrs = {V4(127, 0, 0, 1)},
       .want_error = "iface is lookback"},
      {.name = "down loopback reports down first", .flags = IFF_LOOPBACK, .want_error = "iface is link down"},
      {.name = "address read fails",
       .flags = IFF_UP,
       .addr_error = "netlink: boom",
       .want_error = "netlink: boom"},
      {.name = "invalid entry after IPv4",
       .flags = IFF_UP,
       .addrs = {V4(10, 0, 0, 1), {{1, 2, 3}, 8}},
       .want_error = "iface addr is invalid"},
      {.name = "only IPv6", .flags = IFF_UP, .addrs = {V6(0x20)}, .want_error = "iface no addrs"},
      {.name = "no addresses", .flags = IFF_UP, .want_error = "iface no addrs"},
      {.name = "IPv6 then IPv4",
       .flags = IFF_UP,
       .addrs = {V6(0x20), V4(10, 1, 2, 3), V4(10, 9, 9, 9)},
       .want_addr = {10, 1, 2, 3}},
      {.name = "mapped IPv4",
       .flags = IFF_UP,
       .addrs = {Mapped(192, 168, 1, 7)},
       .want_addr = {192, 168, 1, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The interface passed below comes from the same fake, so its index 2 leads Addrs() to this
    // case's addresses or error.
    FakeNet net = FakeNet::OneInterface(c.flags, c.addrs, c.addr_error);
    auto r = CheckBindInterface(net.ifaces[0], net);
    if (c.want_error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want_error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.want_addr);
    }
  }
}

// Unlike CheckBindInterface, this helper skips an invalid entry and keeps the rest. An interface
// with nothing suitable gives an empty list, not an error.
TEST(GetBindInterfaceAddrsTest, KeepsGlobalUnicastOfTheAskedFamily) {
  // These become ::1, ::, ff00:: and fe80::1, one for each special kind that must be left out.
  IpBytes v6_loop(16, 0), v6_any(16, 0), v6_mcast(16, 0), v6_link(16, 0);
  v6_loop[15] = 1;
  v6_mcast[0] = 0xff;
  v6_link[0] = 0xfe;
  v6_link[1] = 0x80;
  v6_link[15] = 1;
  struct Case {
    const char* name;
    std::vector<InterfaceAddr> addrs;
    bool with_ipv6;
    std::vector<IpBytes> want;
  };
  const Case cases[] = {
      {"link-local IPv4 skipped", {V4(10, 0, 0, 5), V4(169, 254, 1, 1, 16)}, false, {{10, 0, 0, 5}}},
      {"loopback, unspecified, broadcast skipped",
       {V4(127, 0, 0, 1, 8), V4(0, 0, 0, 0), V4(255, 255, 255, 255)},
       false,
       {}},
      {"multicast skipped, 240/4 and private kept",
       {V4(224, 0, 0, 1), V4(239, 1, 1, 1), V4(240, 0, 0, 1), V4(192, 168, 1, 1)},
       false,
       {{240, 0, 0, 1}, {192, 168, 1, 1}}},
      {"mapped IPv4 in 4-byte form", {Mapped(10, 1, 1, 1)}, false, {{10, 1, 1, 1}}},
      {"invalid entry skipped", {{{1, 2, 3}, 8}, V4(10, 0, 0, 7)}, false, {{10, 0, 0, 7}}},
      {"IPv6 asked: IPv4 left out, link-local and special ones skipped",
       {V4(10, 0, 0, 5), {v6_link, 64}, {v6_loop, 128}, {v6_any, 0}, {v6_mcast, 8}, V6(0xfe), V6(0x20)},
       true,
       {V6(0xfe).ip, V6(0x20).ip}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet net = FakeNet::OneInterface(IFF_UP, c.addrs);
    auto got = GetBindInterfaceAddrs("eth0", c.with_ipv6, net);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // A failed address read comes through with its text unchanged. The unknown name fails in the
  // lookup, before the broken read can matter.
  FakeNet broken = FakeNet::OneInterface(IFF_UP, {}, "netlink: boom");
  EXPECT_EQ(GetBindInterfaceAddrs("eth0", false, broken).error().message(), "netlink: boom");
  EXPECT_EQ(GetBindInterfaceAddrs("nosuch0", false, broken).error().message(), "no such network interface");
}

// One fake is reused throughout, and the steps change its route answer or its interface list, so
// their order matters.
TEST(SelectBindInterfaceTest, RouteThenNamesThenSystemOrder) {
  FakeNet net;
  net.ifaces = {{"lo", 1, IFF_UP | IFF_LOOPBACK}, {"eth0", 2, IFF_UP}, {"wlan0", 3, IFF_UP}, {"down0", 4, 0}};
  net.addrs[1] = {V4(127, 0, 0, 1, 8)};
  net.addrs[2] = {V4(10, 0, 0, 2)};
  net.addrs[3] = {V4(10, 0, 1, 3)};
  net.addrs[4] = {V4(10, 0, 2, 4)};

  // Index 3 is wlan0. By system order eth0 would come first, so this result can only come from the
  // route.
  net.routes = std::vector<RouteInfo>{{3}};
  auto c = SelectBindInterface({}, net);
  EXPECT_EQ(c.name, "wlan0");
  EXPECT_EQ(c.addr, (Ipv4Bytes{10, 0, 1, 3}));

  // The route leaves through a down interface: fall back to the names, then the system's order.
  net.routes = std::vector<RouteInfo>{{4}, {99}};
  // Index 4 is down and 99 matches no interface, so both routes are passed over. Of the names, the
  // first is unknown and the second is down, which leaves wlan0; with no names, eth0 is the first
  // usable one.
  const std::vector<std::string> names = {"nosuch", "down0", "wlan0"};
  EXPECT_EQ(SelectBindInterface(names, net).name, "wlan0");
  EXPECT_EQ(SelectBindInterface({}, net).name, "eth0");

  // The route leaves through the loopback interface: the system's order decides.
  net.routes = std::vector<RouteInfo>{{1}};
  EXPECT_EQ(SelectBindInterface({}, net).name, "eth0");

  // A failed route query is no failure.
  net.routes = Fail("network is unreachable");
  EXPECT_EQ(SelectBindInterface({}, net).name, "eth0");

  // Nothing usable: an empty choice.
  net.ifaces = {{"lo", 1, IFF_UP | IFF_LOOPBACK}, {"down0", 4, 0}};
  // The names still list wlan0, but it is gone from the system, so every stage comes up empty.
  auto none = SelectBindInterface(names, net);
  EXPECT_EQ(none.name, "");
  EXPECT_FALSE(none.addr.has_value());
}

TEST(BindSrcAddrTest, BindsIpv4AndFallsBackToAny) {
  struct Case {
    const char* name;
    IpBytes addr;
    const char* want_ip;
  };
  // Becomes 2000::, which an AF_INET socket cannot bind.
  IpBytes v6(16, 0);
  v6[0] = 0x20;
  const Case cases[] = {
      {"ipv4", {127, 0, 0, 1}, "127.0.0.1"},
      {"mapped", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, "127.0.0.1"},
      {"ipv6 binds any", v6, "0.0.0.0"},
      {"none binds any", {}, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(BindSrcAddr(fd, c.addr).has_value());
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    EXPECT_NE(sa.sin_port, 0);
    IpBytes got(4);
    // sin_addr is in network byte order, the same layout as IpBytes, so the bytes are copied
    // without swapping.
    std::memcpy(got.data(), &sa.sin_addr, 4);
    EXPECT_EQ(IpText(got), c.want_ip);
    ::close(fd);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto r = BindSrcAddr(fd, {192, 0, 2, 1});  // not an address of this host
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Cannot assign requested address");
  ::close(fd);
}

// The same helpers against a real kernel, inside a namespace made for the test.
class NetnsBindTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests may dereference a_ and
  // b_ unchecked.
  void SetUp() override {
    auto a = Namespace::Create("bind-a");
    ASSERT_TRUE(a.has_value()) << a.error().message();
    a_.emplace(std::move(*a));
    auto b = Namespace::Create("bind-b");
    ASSERT_TRUE(b.has_value()) << b.error().message();
    b_.emplace(std::move(*b));
    // up0: up with an IPv4 and a link-local IPv4; v6only: up with IPv6 only; down0: down.
    ASSERT_TRUE(
        tools::netns::AddVethPair(*a_, "up0", "10.0.0.5/24", *b_, "peer0", "10.0.0.6/24").has_value());
    ASSERT_TRUE(a_->Ip({"addr", "add", "169.254.1.1/16", "dev", "up0"}).has_value());
    ASSERT_TRUE(tools::netns::AddVethPair(*a_, "v6only", "", *b_, "peer1", "").has_value());
    // nodad skips duplicate address detection, so the address is usable at once instead of staying
    // tentative.
    ASSERT_TRUE(a_->Ip({"addr", "add", "2001:db8::5/64", "dev", "v6only", "nodad"}).has_value());
    ASSERT_TRUE(tools::netns::AddVethPair(*a_, "down0", "10.0.2.5/24", *b_, "peer2", "").has_value());
    // The IPv4 address stays on the interface, so a later refusal is due to its state and not to a
    // lack of addresses.
    ASSERT_TRUE(a_->Ip({"link", "set", "down0", "down"}).has_value());
  }
  std::optional<Namespace> a_, b_;
};

TEST_F(NetnsBindTest, KernelInterfaces) {
  // A fatal assertion inside the lambda leaves only the lambda; the check after the call covers a
  // failure of RunIn itself.
  auto r = tools::netns::RunIn(*a_, [] {
    const NetSystem& net = SystemNet();
    auto up = net.InterfaceByName("up0");
    ASSERT_TRUE(up.has_value());
    auto addr = CheckBindInterface(*up);
    ASSERT_TRUE(addr.has_value()) << addr.error().message();
    EXPECT_EQ(*addr, (Ipv4Bytes{10, 0, 0, 5}));

    auto v6 = net.InterfaceByName("v6only");
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(CheckBindInterface(*v6).error().message(), "iface no addrs");
    EXPECT_EQ(CheckBindInterface(*net.InterfaceByName("down0")).error().message(), "iface is link down");
    // Since down is checked before loopback, this text also shows that lo is up in the namespace.
    EXPECT_EQ(CheckBindInterface(*net.InterfaceByName("lo")).error().message(), "iface is lookback");

    auto addrs = GetBindInterfaceAddrs("up0", false);
    ASSERT_TRUE(addrs.has_value());
    ASSERT_EQ(addrs->size(), 1u);  // the link-local address is skipped
    EXPECT_EQ(IpText((*addrs)[0]), "10.0.0.5");
    auto v6addrs = GetBindInterfaceAddrs("v6only", true);
    ASSERT_TRUE(v6addrs.has_value());
    ASSERT_EQ(v6addrs->size(), 1u);
    EXPECT_EQ(IpText((*v6addrs)[0]), "2001:db8::5");
    EXPECT_TRUE(GetBindInterfaceAddrs("lo", false)->empty());
    EXPECT_EQ(GetBindInterfaceAddrs("nosuch0", false).error().message(), "no such network interface");

    // No default route in this namespace: the route query fails and the system order decides.
    auto choice = SelectBindInterface({});
    EXPECT_EQ(choice.name, "up0");
    EXPECT_EQ(choice.addr, (Ipv4Bytes{10, 0, 0, 5}));
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

TEST_F(NetnsBindTest, RouteQueryPicksTheRoutesInterface) {
  ASSERT_TRUE(a_->Ip({"addr", "add", "10.0.1.5/24", "dev", "v6only"}).has_value());
  ASSERT_TRUE(a_->Ip({"route", "add", "default", "via", "10.0.1.1", "dev", "v6only"}).has_value());
  auto r = tools::netns::RunIn(*a_, [] {
    auto routes = SystemNet().RoutesTo({8, 8, 8, 8});
    ASSERT_TRUE(routes.has_value()) << routes.error().message();
    // Without a route the system order gives up0, as KernelInterfaces shows, so v6only here proves
    // that the route decided.
    auto choice = SelectBindInterface({});
    EXPECT_EQ(choice.name, "v6only");
    EXPECT_EQ(choice.addr, (Ipv4Bytes{10, 0, 1, 5}));

    // Opened inside the lambda because a socket belongs to the namespace it is created in, and
    // "up0" exists only there.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_TRUE(BindToInterface(fd, "up0").has_value());
    EXPECT_FALSE(BindToInterface(fd, "nosuch0").has_value());
    ::close(fd);
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

}  // namespace
}  // namespace common::net
