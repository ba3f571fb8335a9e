/*
 * Checks how a Metadata value is turned into address text, JSON and network endpoints, how
 * networks and proxy protocols are named, and what the default dialer answers. The first four
 * tests are plain synchronous calls on values built in place, mostly driven by case tables whose
 * name or expected text goes into the failure trace. The last one runs two dial coroutines on a
 * local io_context, and it depends on the process-wide dialer still being the default one.
 */
#include "tunstack/metadata/metadata.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tunstack/proxy/proto/proto.h"
#include "tunstack/proxy/proxy.h"

namespace tunstack {
namespace {

using metadata::Metadata;
using metadata::Network;

TEST(MetadataTest, AddressTexts) {
  auto v4 = asio::ip::make_address("192.0.2.1");
  auto mapped = asio::ip::make_address("::ffff:192.0.2.1");
  auto v6 = asio::ip::make_address("2001:db8::1");
  struct Case {
    const char* name;
    std::optional<asio::ip::address> ip;
    uint16_t port;
    std::string want;
  } cases[] = {
      {.name = "ipv6 in brackets", .ip = v6, .port = 443, .want = "[2001:db8::1]:443"},
      {.name = "ipv4 dotted", .ip = v4, .port = 53, .want = "192.0.2.1:53"},
      {.name = "mapped ipv4 dotted", .ip = mapped, .port = 53, .want = "192.0.2.1:53"},
      {.name = "no address", .ip = std::nullopt, .port = 53, .want = ":53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m;
    m.dst_ip = c.ip;
    m.dst_port = c.port;
    m.src_ip = c.ip;
    m.src_port = c.port;
    EXPECT_EQ(m.DestinationAddress(), c.want);
    EXPECT_EQ(m.SourceAddress(), c.want);
  }
}

// The comparison is on the dumped string, so key order and spacing count as well as values: the
// network, then three addresses, then three ports. Unset addresses become empty strings and unset
// ports 0, so a reader finds all seven keys in every case here.
TEST(MetadataTest, JsonFormHasEveryFieldInOrder) {
  Metadata udp;
  udp.network = Network::kUDP;
  udp.src_ip = asio::ip::make_address("2001:db8::5");
  udp.src_port = 5353;
  udp.mid_ip = asio::ip::make_address("::ffff:10.20.1.1");
  udp.mid_port = 40000;
  udp.dst_ip = asio::ip::make_address("2001:db8::1");
  udp.dst_port = 53;
  struct Case {
    const char* name;
    Metadata m;
    std::string want;
  } cases[] = {
      {"udp, a mapped dialer address written dotted", udp,
       R"j({"network":"udp","sourceIP":"2001:db8::5","dialerIP":"10.20.1.1","destinationIP":"2001:db8::1",)j"
       R"j("sourcePort":5353,"dialerPort":40000,"destinationPort":53})j"},
      {"tcp, not yet dialled", Metadata{.network = Network::kTCP, .src_ip = asio::ip::make_address("10.0.0.5"),
                                        .dst_ip = asio::ip::make_address("192.0.2.1"), .src_port = 40001,
                                        .dst_port = 443},
       R"j({"network":"tcp","sourceIP":"10.0.0.5","dialerIP":"","destinationIP":"192.0.2.1",)j"
       R"j("sourcePort":40001,"dialerPort":0,"destinationPort":443})j"},
      {"an unknown network by its number", Metadata{.network = static_cast<Network>(7)},
       R"j({"network":"network(7)","sourceIP":"","dialerIP":"","destinationIP":"",)j"
       R"j("sourcePort":0,"dialerPort":0,"destinationPort":0})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(metadata::ToJson(c.m).dump(), c.want);
  }
}

// The network is not set at first, so this also pins TCP as the default. An endpoint exists only
// for the protocol the metadata names, and only while a destination address is present.
TEST(MetadataTest, EndpointsFollowTheNetwork) {
  Metadata m;
  m.dst_ip = asio::ip::make_address("192.0.2.1");
  m.dst_port = 80;
  ASSERT_TRUE(m.TCPAddr().has_value());
  EXPECT_EQ(m.TCPAddr()->ToString(), "192.0.2.1:80");
  EXPECT_FALSE(m.UDPAddr().has_value());
  m.network = Network::kUDP;
  EXPECT_FALSE(m.TCPAddr().has_value());
  EXPECT_TRUE(m.UDPAddr().has_value());
  EXPECT_EQ(m.AsAddr().network, "udp");
  EXPECT_EQ(m.AsAddr().address, "192.0.2.1:80");
  // The network is still UDP here, so the missing address alone must empty the result.
  m.dst_ip.reset();
  EXPECT_FALSE(m.UDPAddr().has_value());
}

TEST(MetadataTest, NamesOfNetworksAndProtos) {
  EXPECT_EQ(metadata::NetworkText(Network::kTCP), "tcp");
  EXPECT_EQ(metadata::NetworkText(Network::kUDP), "udp");
  EXPECT_EQ(metadata::NetworkText(static_cast<Network>(7)), "network(7)");
  using proxy::proto::Proto;
  // Values 0 to 5 pin the number behind each name, so reordering the enum would fail here; 9 shows
  // the numeric fallback.
  struct Case {
    uint8_t value;
    const char* want;
  } cases[] = {{0, "direct"}, {1, "reject"}, {2, "http"},    {3, "socks4"},
               {4, "socks5"}, {5, "ss"},     {9, "proto(9)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(proxy::proto::ProtoText(static_cast<Proto>(c.value)), c.want);
  }
}

TEST(ProxyTest, DefaultDialerIsTheStub) {
  asio::io_context io;
  Metadata m;
  // Both coroutines are only queued here and make progress inside io.run(); calling get() before
  // it would block forever.
  auto tcp = asio::co_spawn(io, proxy::Dial(m), asio::use_future);
  auto udp = asio::co_spawn(io, proxy::DialUDP(m), asio::use_future);
  io.run();
  auto t = tcp.get();
  // The refusal arrives as an error value in the result, since a thrown exception would come out
  // of get() instead.
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "not supported");
  auto u = udp.get();
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "not supported");
  proxy::Base b;
  EXPECT_EQ(b.Addr(), "");
  EXPECT_EQ(b.Proto(), proxy::proto::Proto::kDirect);
}

}  // namespace
}  // namespace tunstack
