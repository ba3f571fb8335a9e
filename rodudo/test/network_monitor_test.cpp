/*
 * Checks the path from link and address messages to interface events. A name filter decides which
 * interfaces take part, and each event is built from the interface's state at that moment, with an
 * index table supplying the name of one that is gone. The monitor splits datagrams into messages,
 * posts events to a bounded channel and counts what it does not post. A fake network supplies the
 * interfaces and a socket pair stands in for the kernel's socket, so no test depends on the
 * machine's own network.
 */
#include "rodudo/network_monitor.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>

#include "common/net/test/fake_net.h"
#include "common/net/test/link_message_builder.h"

namespace rodudo {
namespace {

using common::net::InterfaceAddr;
using common::net::kDelAddr;
using common::net::kNewAddr;
using common::net::kNewLink;
using common::net::LinkMessage;
using common::net::fake::FakeNet;
using common::net::fake::Mapped;
using common::net::fake::V4;
using common::net::fake::V6;
using common::net::testing::AppendLinkMessage;

asio::ip::address_v4 A(const char* s) { return asio::ip::make_address_v4(s); }

TEST(JoinAggregationTest, NamesThatTakePart) {
  struct Case {
    const char* name;
    std::vector<std::string> configured;
    bool want;
  };
  // An empty list leaves the choice to the built-in name rules, which are case-sensitive. A list
  // that is given replaces them in both directions: eth0 is out when only eth1 is listed, and tun0
  // is in when listed.
  const Case cases[] = {
      {"eth0", {}, true},   {"wlan0", {}, true},  {"rmnet_data0", {}, true}, {"ccmni1", {}, true},
      {"usb0", {}, true},   {"wwan0", {}, true},  {"lte0", {}, true},        {"brwan", {}, true},
      {"veth1", {}, true},  {"lo", {}, false},    {"br-lan", {}, false},     {"tun0", {}, false},
      {"ETH0", {}, false},  {"eth1", {"eth1"}, true}, {"eth0", {"eth1"}, false}, {"tun0", {"tun0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.configured.empty() ? "" : " configured"));
    EXPECT_EQ(JoinAggregation(c.name, c.configured), c.want);
  }
}

TEST(GetNetworkEventTest, EventTuplesDescribeTheInterfaceNow) {
  struct Case {
    const char* name;
    uint32_t flags;
    std::vector<InterfaceAddr> addrs;
    uint16_t type;
    LinuxNetworkEvent want;
  };
  const Case cases[] = {
      {.name = "down keeping its address", .flags = 0, .addrs = {V4(10, 0, 0, 1)}, .type = kNewLink,
       .want = {"eth0", 2, false, A("10.0.0.1")}},
      {.name = "down without address", .flags = 0, .addrs = {}, .type = kNewLink, .want = {"eth0", 0, false, {}}},
      {.name = "address added: the last IPv4 wins", .flags = IFF_UP,
       .addrs = {V4(10, 0, 0, 1), V6(0x20), V4(10, 0, 0, 9)}, .type = kNewAddr,
       .want = {"eth0", 2, true, A("10.0.0.9")}},
      {.name = "IPv6 change carries only the IPv4 state", .flags = IFF_UP, .addrs = {V6(0x20), V4(192, 168, 1, 2)},
       .type = kDelAddr, .want = {"eth0", 2, true, A("192.168.1.2")}},
      {.name = "IPv6 only", .flags = IFF_UP, .addrs = {V6(0x20)}, .type = kNewAddr, .want = {"eth0", 0, true, {}}},
      {.name = "IPv4-mapped entry counts", .flags = IFF_UP, .addrs = {Mapped(10, 1, 1, 1)}, .type = kNewLink,
       .want = {"eth0", 2, true, A("10.1.1.1")}},
      {.name = "link-local is not checked", .flags = IFF_UP, .addrs = {V4(169, 254, 3, 4)}, .type = kNewLink,
       .want = {"eth0", 2, true, A("169.254.3.4")}},
      {.name = "other types give an empty event", .flags = IFF_UP, .addrs = {V4(10, 0, 0, 1)}, .type = 24,
       .want = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet net = FakeNet::OneInterface(c.flags, c.addrs);
    InterfaceIndexTable table;
    // The message gives only a type and the index 2; flags and addresses come from the fake
    // network. The table is new for each row, so no name is left over from an earlier one.
    auto ev = GetNetworkEvent(LinkMessage{c.type, 2}, net, table);
    ASSERT_TRUE(ev) << ev.error().message();
    EXPECT_EQ(*ev, c.want) << ev->Text();
  }
}

TEST(GetNetworkEventTest, VanishedInterfaces) {
  FakeNet net = FakeNet::OneInterface(IFF_UP, {V4(10, 0, 0, 1)});
  InterfaceIndexTable table;
  // The table must learn the name while eth0 still exists, because afterwards it is the only place
  // that links index 2 to it.
  table.Fill(net);
  net.ifaces.clear();  // eth0 is gone
  auto ev = GetNetworkEvent(LinkMessage{kNewLink, 2}, net, table);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (LinuxNetworkEvent{"eth0", 0, false, {}}));
  // Reporting the loss also removes the entry, so a vanished interface is reported once.
  EXPECT_FALSE(table.Get(2));
  EXPECT_FALSE(GetNetworkEvent(LinkMessage{kNewLink, 2}, net, table)) << "a second message for the index: nothing";

  FakeNet failing = FakeNet::OneInterface(IFF_UP, {}, "address read failed");
  EXPECT_FALSE(GetNetworkEvent(LinkMessage{kNewAddr, 2}, failing, table));
}

TEST(GetIPInterfaceTest, FindsTheHolderOrUnknown) {
  FakeNet net;
  net.ifaces = {{"eth0", 2, IFF_UP}, {"wlan0", 3, IFF_UP}};
  net.addrs[2] = {V4(10, 0, 0, 1)};
  net.addrs[3] = {V4(10, 0, 1, 1), V6(0x20)};
  net.addr_errors[2] = "broken";  // skipped with a warning
  EXPECT_EQ(GetIPInterface(asio::ip::make_address("10.0.1.1"), net), "wlan0");
  EXPECT_EQ(GetIPInterface(asio::ip::make_address("10.0.0.1"), net), "unknown");
  EXPECT_EQ(GetIPInterface(asio::ip::make_address("192.0.2.1"), net), "unknown");
}

class MonitorTest : public ::testing::Test {
 protected:
  // Datagram sockets keep message boundaries, so one send arrives as one datagram.
  struct Pair {
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0); }
    int fd[2] = {-1, -1};
  };
  MonitorTest() {
    for (int i = 0; i < 20; ++i) {
      net_.ifaces.push_back({"eth" + std::to_string(i), 10 + i, IFF_UP});
      net_.addrs[10 + i] = {V4(10, 0, static_cast<uint8_t>(i), 1)};
    }
    net_.ifaces.push_back({"tun0", 40, IFF_UP});
    net_.ifaces.push_back({"lo", 1, IFF_UP});
  }
  // Closes the test's end only; the other end was handed to monitor_.
  ~MonitorTest() override { ::close(sv_[0]); }

  // Members are built in this order, and monitor_ needs the open socket pair, the channel, the
  // network and the table, so it must stay last.
  Pair pair_;
  int* sv_ = pair_.fd;
  FakeNet net_;
  InterfaceIndexTable table_;
  asio::io_context io_;
  common::async::BoundedChannel<LinuxNetworkEvent> events_{16};
  NetworkMonitor monitor_{io_.get_executor(), sv_[1], 0xabc, {}, events_, net_, table_};
};

TEST_F(MonitorTest, SeventeenthEventIsDroppedAndCounted) {
  std::vector<uint8_t> d;
  // All 17 messages name the same interface and are not merged: each makes an event, and the one
  // that finds the channel full is counted instead of waiting for room.
  for (int i = 0; i < 17; ++i) AppendLinkMessage(d, kNewLink, 10);
  monitor_.HandleDatagram(d);
  EXPECT_EQ(events_.Size(), 16u);
  EXPECT_EQ(monitor_.Counts().posted, 16u);
  EXPECT_EQ(monitor_.Counts().queue_full, 1u);
}

TEST_F(MonitorTest, IneligibleAndBadMessagesPostNothing) {
  std::vector<uint8_t> d;
  AppendLinkMessage(d, kNewLink, 40);       // tun0
  AppendLinkMessage(d, kNewAddr, 1);        // lo
  AppendLinkMessage(d, kNewLink, 99);       // unknown index, never in the table
  AppendLinkMessage(d, 24, 10, 0, 12);      // a route message
  AppendLinkMessage(d, kNewAddr, 10, 0, 3); // head too short
  monitor_.HandleDatagram(d);
  // The first byte announces 200 bytes but only six are there. The datagram still counts as
  // received, which makes two in all.
  std::vector<uint8_t> cut = {200, 0, 0, 0, 16, 0};  // a broken header
  monitor_.HandleDatagram(cut);
  EXPECT_EQ(events_.Size(), 0u);
  const auto& c = monitor_.Counts();
  EXPECT_EQ(c.not_eligible, 2u);
  EXPECT_EQ(c.event_errors, 1u);
  EXPECT_EQ(c.skipped_types, 1u);
  EXPECT_EQ(c.short_heads, 1u);
  EXPECT_EQ(c.datagrams, 2u);
}

// A datagram over 2048 bytes holding several messages: every one gives its event.
TEST_F(MonitorTest, LongDatagramGivesEveryEvent) {
  std::vector<uint8_t> d;
  for (int i = 0; i < 12; ++i) AppendLinkMessage(d, kNewLink, 10 + i, 400);
  ASSERT_GT(d.size(), 4096u);
  // Sent before Run starts; the datagram waits in the socket until the monitor reads it.
  ASSERT_EQ(::send(sv_[0], d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  asio::co_spawn(io_, monitor_.Run(), asio::detached);
  // Stops as soon as all twelve events are there, and after about 5 s at the latest if they never
  // come.
  for (int i = 0; i < 100 && events_.Size() < 12; ++i) io_.run_one_for(std::chrono::milliseconds(50));
  ASSERT_EQ(events_.Size(), 12u);
  for (int i = 0; i < 12; ++i) {
    auto ev = events_.TryTake();
    EXPECT_EQ(ev->if_name, "eth" + std::to_string(i));
    EXPECT_EQ(ev->ip_addr, A(("10.0." + std::to_string(i) + ".1").c_str()));
  }
  monitor_.Stop();
  // Lets the Run coroutine finish before the fixture it uses is destroyed.
  io_.run_for(std::chrono::milliseconds(100));
}

TEST_F(MonitorTest, OverrunPostsEveryEligibleInterface) {
  common::async::BoundedChannel<LinuxNetworkEvent> big(64);
  // The duplicate gives this second monitor a descriptor of its own, apart from the one the
  // fixture closes.
  NetworkMonitor m(io_.get_executor(), ::dup(sv_[0]), 1, {"eth3", "eth4", "tun0"}, big, net_, table_);
  m.HandleOverrun();
  // After an overrun nobody knows which messages were lost, so each eligible interface is reported
  // again. Of the 22 interfaces only the three configured ones are, tun0 among them.
  EXPECT_EQ(big.Size(), 3u);
  EXPECT_EQ(m.Counts().overruns, 1u);
}

}  // namespace
}  // namespace rodudo
