// Gateway and interface lists, and the acceleration client's settings.
#include "mpcore/accstart/start_config.h"

#include <gtest/gtest.h>

namespace mpcore::accstart {
namespace {

TEST(GatewayList, Entries) {
  struct Case {
    const char* name;
    const char* server;
    const char* error;  // empty: success
    std::vector<std::string> addrs;
    // Keyed by the same "host:port" text as in addrs; an address given without a weight has no
    // entry here.
    std::map<std::string, float> weights;
  } cases[] = {
      {"empty", "", "", {}, {}},
      {"empty entries", ",,", "", {}, {}},
      {"two", "1.2.3.4:443,5.6.7.8:8443", "", {"1.2.3.4:443", "5.6.7.8:8443"}, {}},
      {"weight", "1.2.3.4:443:2.5", "", {"1.2.3.4:443"}, {{"1.2.3.4:443", 2.5f}}},
      {"four parts use two", "1.2.3.4:443:1:9", "", {"1.2.3.4:443"}, {}},
      {"no port", "1.2.3.4", "server address 1.2.3.4 is invalid", {}, {}},
      {"bad weight", "1.2.3.4:443:abc", "strconv.ParseFloat: parsing \"abc\": invalid syntax", {}, {}},
      {"bad port", "1.2.3.4:http0x", "lookup 1.2.3.4:", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GetQuicServerAddrs(c.server);
    if (std::string(c.error).empty()) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run; it also keeps the
      // lines below from reading a result that holds an error.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->addrs, c.addrs);
      EXPECT_EQ(r->weights, c.weights);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    }
  }
}

// Out-of-range priorities fail at two stages: 300 parses as a number and is then refused for
// exceeding 255, while 70000 already fails in the parse. Unlike a gateway entry, an interface
// entry with too many parts is dropped whole.
TEST(InterfaceList, Entries) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
    // A missing or empty priority, "eth0" or "eth1:", becomes 64; an explicit 0 stays 0.
    std::map<std::string, uint8_t> want;
  } cases[] = {
      {"empty", "", "", {}},
      {"defaults", "eth0,eth1:", "", {{"eth0", 64}, {"eth1", 64}}},
      {"priorities", "eth0:0,eth1:255", "", {{"eth0", 0}, {"eth1", 255}}},
      {"three parts ignored", "eth0:1:2,eth1:3", "", {{"eth1", 3}}},
      {"above 255", "eth0:300", "ifName eth0 priority 300 is invalid", {}},
      {"negative", "eth0:-1", "ifName eth0 priority -1 is invalid", {}},
      {"not a number", "eth0:x", "strconv.ParseInt: parsing \"x\": invalid syntax", {}},
      {"beyond 16 bits", "eth0:70000", "strconv.ParseInt: parsing \"70000\": value out of range", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseAggregatedPathAttrs(c.text);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      // The whole message must match here, not just its start.
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(InstanceSettings, FromTheConfiguration) {
  cmd::ClientConfig c;
  c.ServiceMode = 2;
  c.KeyID = "k";
  c.UDPTimeOut = 10;
  // Wider than 16 bits on purpose: only the low 16 bits, 0x2345, are expected back.
  c.ProbePort = 0x12345;
  c.GatewayDomain = "gw.example";
  c.DelayFactor = 0.05;
  c.T2AccDomainBlacklist = "a,,b";
  c.Version = "V";
  c.EnableMp = true;
  c.EnableObfuscated = true;
  c.EncryptSign = "sign";
  GatewayList g{{"1.2.3.4:443"}, {{"1.2.3.4:443", 2.0f}}};
  auto i = BuildInstanceConfig(c, g, {{"eth0", 64}}, nullptr, "/tmp/ca.pem");
  EXPECT_EQ(i.Mode, 2);
  EXPECT_EQ(i.KeyID, "k");
  EXPECT_EQ(i.UdpTimeout, std::chrono::milliseconds(10));
  EXPECT_EQ(i.ProbePort, 0x2345);
  EXPECT_TRUE(i.Tls.verifyChain);
  EXPECT_EQ(i.Tls.serverName, "gw.example");
  EXPECT_EQ(i.Tls.caFile, "/tmp/ca.pem");
  // Unlike the gateway list, this split keeps the empty entry between two commas.
  EXPECT_EQ(i.T2AccDomainBlacklist, (std::vector<std::string>{"a", "", "b"}));
  // An unset list gives no entries, not one empty string.
  EXPECT_TRUE(i.T2AccDomainWhitelist.empty());
  EXPECT_EQ(i.MultipathServer, g.addrs);
  EXPECT_EQ(i.Session.RemoteAddrsWeight, g.weights);
  // Neither timeout is assigned above, so these are the values a start gets by default.
  EXPECT_EQ(i.Session.HandshakeTimeout, std::chrono::seconds(5));
  EXPECT_EQ(i.Session.IdleTimeout, std::chrono::seconds(30));
  EXPECT_TRUE(i.Session.KeepAlive);
  EXPECT_TRUE(i.Session.CreatePaths);
  // 0.05 has no exact binary form and rounds differently as float and double, so the literal's f
  // suffix matters.
  EXPECT_EQ(i.Session.DelayFactor, 0.05f);
  EXPECT_EQ(i.Session.ClientVersion, "V");
  EXPECT_TRUE(i.EnableObfuscated);
  EXPECT_EQ(i.EncryptSign, "sign");
  EXPECT_FALSE(i.Mpm) << "the record has no such setting: the client's default";
  EXPECT_EQ(i.MaxReconnectTimeout, common::Duration::zero());
}

}  // namespace
}  // namespace mpcore::accstart
