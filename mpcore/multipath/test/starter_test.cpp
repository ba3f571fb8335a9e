// The tunnel child's start seam: the start configuration reaches the client unchanged, the
// gateway chain is always verified, and a start without a reachable gateway ends when its token
// is cancelled.
#include "mpcore/multipath/starter.h"

#include <gtest/gtest.h>

#include <thread>

namespace mpcore::multipath {
namespace {

using namespace std::chrono_literals;

accstart::InstanceConfig Full() {
  accstart::InstanceConfig c;
  c.Mode = 2;
  c.Token = "tok";
  c.KeyID = "kid";
  c.CipherText = "ct";
  c.Signature = "sig";
  c.TcpDirect = true;
  c.DNSDirect = true;
  c.UdpTimeout = 3s;
  c.BindIfName = "eth1";
  c.T2Acc = true;
  c.T2AccIPPrefixWhitelist = {"198.51.100.0/24"};
  c.AuthCode = "ac";
  c.QOLTPort = 8443;
  c.SessionNum = 3;
  c.MultipathServer = {"192.0.2.1:443"};
  c.MaxRetryTimes = 4;
  c.EnablePriority = true;
  c.Tls.caFile = "/etc/gw-ca.pem";
  c.Tls.serverName = "gw.example";
  c.Session.AggregatedIfaces = {{"eth0", 1}, {"wlan0", 2}};
  c.Session.SchMode = 6;
  c.Session.CongestionControl = "olia";
  c.Session.MinSwitchRTT = 40ms;
  c.Mpm = true;
  c.MaxReconnectTimeout = 90s;
  c.EnableObfuscated = true;
  c.EncryptSign = "esign";
  return c;
}

TEST(StarterTest, TheStartConfigurationReachesTheClient) {
  const Config c = FromInstanceConfig(Full());
  EXPECT_EQ(c.Mode, 2);
  EXPECT_EQ(c.PaaS.Token, "tok");
  EXPECT_EQ(c.Riruze.KeyID, "kid");
  EXPECT_EQ(c.Riruze.Signature, "sig");
  EXPECT_TRUE(c.Proxy.Tcp.Direct);
  EXPECT_TRUE(c.Proxy.Udp.DNSDirect);
  EXPECT_EQ(c.Proxy.Udp.Timeout, 3s);
  EXPECT_EQ(c.Proxy.BindIfName, "eth1");
  EXPECT_TRUE(c.Proxy.T2.T2Acc);
  EXPECT_EQ(c.Proxy.T2.T2AccIPPrefixWhitelist, std::vector<std::string>{"198.51.100.0/24"});
  EXPECT_EQ(c.Proxy.AuthCode, "ac");
  EXPECT_EQ(c.Proxy.QOLTPort, 8443);
  EXPECT_TRUE(c.Proxy.Mpm);
  EXPECT_EQ(c.Proxy.MaxReconnectTimeout, 90s);
  EXPECT_TRUE(c.Proxy.EnableObfuscated);
  EXPECT_EQ(c.Proxy.EncryptSign, "esign");
  EXPECT_EQ(c.Transport.SessionNum, 3);
  EXPECT_EQ(c.Transport.MaxRetryTimes, 4);
  EXPECT_TRUE(c.Transport.EnablePriority);
  EXPECT_EQ(c.Transport.Tls.CaFile, "/etc/gw-ca.pem");
  EXPECT_EQ(c.Transport.Tls.ServerName, "gw.example");
  ASSERT_TRUE(c.Transport.QuicConfig.has_value());
  const auto& q = *c.Transport.QuicConfig;
  EXPECT_EQ(q.AggregatedIfaces.at("wlan0").Priority, 2);
  EXPECT_EQ(q.SchMode, rodudo::SchPolicy::kFastSwitching);
  EXPECT_EQ(q.CongestionControl, "olia");
  EXPECT_EQ(q.FastSwitchingConfig.MinSwitchRTT, 40ms);
  EXPECT_EQ(q.HandshakeTimeout, 5s) << "an unset handshake time-out keeps the client's default";
  EXPECT_EQ(q.IdleTimeout, 30s);
  const auto tls = MakeTlsConfig(c.Transport.Tls);
  EXPECT_FALSE(tls.insecure_skip_verify);
  EXPECT_EQ(tls.root_ca_file, "/etc/gw-ca.pem");
  EXPECT_EQ(tls.server_name, "gw.example");
  const auto text = ConfigText(c);
  for (const char* secret : {"tok", "kid", "ct", "sig", "ac", "esign"}) {
    EXPECT_EQ(text.find(std::string(":") + secret + " "), std::string::npos) << secret;
  }
}

TEST(StarterTest, RefusedSettingsAndACancelledStart) {
  rule::RuleTables rules;
  ClientInstanceStarter starter(rules);
  auto bad = Full();
  bad.SessionNum = 0;
  auto r = starter.StartInstance(bad, nullptr, common::async::CancelToken());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "SessionNum must be at least 1");

  // No gateway answers on 127.0.0.1:9; attempts go on until the token is cancelled.
  auto c = Full();
  c.Mode = 0;
  c.MultipathServer = {"127.0.0.1:9"};
  c.MaxRetryTimes = 0;
  c.Session.HandshakeTimeout = 200ms;
  common::async::CancelToken cancel;
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel.Cancel();
  });
  auto started = starter.StartInstance(c, nullptr, cancel);
  canceller.join();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "instance stopped");
}

}  // namespace
}  // namespace mpcore::multipath
