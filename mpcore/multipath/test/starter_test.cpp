// The tunnel child's start seam: the start configuration reaches the client unchanged, the
// gateway chain is always verified, and a start without a reachable gateway ends when its token
// is cancelled.
#include "mpcore/multipath/starter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mpcore/multipath/test/loopback_gateway.h"

namespace mpcore::multipath {
namespace {

using namespace std::chrono_literals;

// A start configuration with nearly every string different, so that a value copied into the wrong
// field shows up in the comparison. The tests that need a refused or unreachable start change a
// copy of it.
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
  // Given as a plain number here and expected as SchPolicy::kFastSwitching after the conversion.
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
  // The flat start configuration is regrouped into the PaaS, Riruze, Proxy and Transport parts, so
  // each check pairs one field of Full() with its new place.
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
  // Must be an ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(c.Transport.QuicConfig.has_value());
  const auto& q = *c.Transport.QuicConfig;
  EXPECT_EQ(q.AggregatedIfaces.at("wlan0").Priority, 2);
  EXPECT_EQ(q.SchMode, rodudo::SchPolicy::kFastSwitching);
  EXPECT_EQ(q.CongestionControl, "olia");
  EXPECT_EQ(q.FastSwitchingConfig.MinSwitchRTT, 40ms);
  // Full() sets neither the handshake nor the idle time-out, so these two values have to come from
  // the client's defaults rather than from the start configuration.
  EXPECT_EQ(q.HandshakeTimeout, 5s) << "an unset handshake time-out keeps the client's default";
  EXPECT_EQ(q.IdleTimeout, 30s);
  const auto tls = MakeTlsConfig(c.Transport.Tls);
  EXPECT_FALSE(tls.insecure_skip_verify);
  EXPECT_EQ(tls.root_ca_file, "/etc/gw-ca.pem");
  EXPECT_EQ(tls.server_name, "gw.example");
  const auto text = ConfigText(c);
  // Looks for each value as it would be printed after a field's colon, such as ":tok ". A bare
  // search for "ct" would also hit ordinary text such as "Direct".
  for (const char* secret : {"tok", "kid", "ct", "sig", "ac", "esign"}) {
    EXPECT_EQ(text.find(std::string(":") + secret + " "), std::string::npos) << secret;
  }
}

TEST(StarterTest, RefusedSettingsAndACancelledStart) {
  rule::RuleTables rules;
  ClientInstanceStarter starter(rules);
  auto bad = Full();
  bad.SessionNum = 0;
  // The token is fresh and never cancelled, so the refusal can only come from the session number.
  // The message is the same one that SessionPool::New gives for zero.
  auto r = starter.StartInstance(bad, nullptr, common::async::CancelToken());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "SessionNum must be at least 1");

  // No gateway answers on 127.0.0.1:9; attempts go on until the token is cancelled.
  auto c = Full();
  c.Mode = 0;
  c.MultipathServer = {"127.0.0.1:9"};
  c.MaxRetryTimes = 0;
  // A handshake may take 200ms and the cancel comes after 300ms, so a first attempt can run out
  // before the token is cancelled.
  c.Session.HandshakeTimeout = 200ms;
  common::async::CancelToken cancel;
  // StartInstance blocks this thread, so the cancel has to come from another one. The lambda holds
  // a copy of the token, and cancelling that copy must reach the one given to StartInstance.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel.Cancel();
  });
  auto started = starter.StartInstance(c, nullptr, cancel);
  // Joined before the ASSERT, which returns on failure: destroying a thread that is still joinable
  // ends the whole process.
  canceller.join();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "instance stopped");
}

// The daemon's debug commands ("ShowConfig", "dump", "dumpRules") reach the started client's own
// answers through the child's Instance, and end empty once it has stopped.
TEST(StarterTest, TheDebugCommandsReachTheStartedClient) {
  common::testing::TestPkiOptions o;
  o.dns_names = {"gateway.test"};
  auto pki = common::testing::MakeTestPki(o);
  ASSERT_TRUE(pki.has_value());
  // The process ID keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("starter_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is flushed and closed at the end of this statement, so the certificate is
  // complete on disk before the client is told its path.
  std::ofstream(dir / "ca.pem") << pki->root.cert_pem;

  asio::io_context gw_io;
  // Keeps run() on the gateway thread from returning whenever the gateway has nothing pending.
  auto work = asio::make_work_guard(gw_io);
  std::vector<rodudo::SessionPtr> held;
  testing::LoopbackGateway gateway(gw_io, *pki, held);
  // The gateway needs its own thread because StartInstance blocks this one until the client is up
  // or has failed.
  std::thread gw_thread([&] { gw_io.run(); });

  rule::RuleTables rules;
  rule::NativeRule bonding;
  bonding.Key.DstIPCIDR = "203.0.113.9";
  bonding.Action = rule::NativeRuleAction::kBonding;
  rules.AddRules(std::vector{bonding});
  {
    // The starter and the instance live in this inner scope, so they are gone before the gateway
    // is closed and its thread joined.
    ClientInstanceStarter starter(rules);
    accstart::InstanceConfig c;
    c.Mode = 0;
    c.Token = "device-token";
    c.SessionNum = 1;
    c.MultipathServer = {gateway.Address()};
    c.MaxRetryTimes = 2;
    c.Tls.caFile = (dir / "ca.pem").string();
    // The client dials a loopback address, so the name to check against the certificate is given
    // separately and matches the one the test certificate was made for.
    c.Tls.serverName = "gateway.test";
    auto inst = starter.StartInstance(c, nullptr, common::async::CancelToken());
    ASSERT_TRUE(inst.has_value()) << inst.error().message();
    auto& i = **inst;
    // The start's token was a temporary: letting it go leaves the client running.
    EXPECT_TRUE(i.IsRunning());

    // The control channel's Global session is the pool's only one.
    const std::string cids = i.Dump("CID", "");
    ASSERT_EQ(cids.rfind("Global", 0), 0u) << cids;
    // Takes the text between ": " and the line end. In "Global           : a0\n" the colon is at
    // 17 and the newline at 21, so two characters from 19 on are taken, "a0".
    const std::string cid = cids.substr(cids.find(": ") + 2, cids.find('\n') - cids.find(": ") - 2);
    // Comparing the whole dump with one rebuilt line also proves that no second session is listed.
    EXPECT_EQ(cids, fmt::format("{:<16} : {}\n", "Global", cid));
    const std::string shown = i.ShowConfig();
    EXPECT_NE(shown.find("\t\"CID\": \"" + cid + "\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("\t\"Gateway\": \"" + gateway.Address() + "\""), std::string::npos) << shown;
    EXPECT_EQ(shown.find("device-token"), std::string::npos) << "the token is shown";
    struct Case {
      const char* name;
      std::string kind, filter;
      std::string want;
    };
    // The last filter puts a digit before the real ID, so a comparison that accepted a partial
    // match would show.
    const Case cases[] = {
        {"CID kept to its own ID", "CID", cid, cids},
        {"an unreadable filter keeps nothing", "CID", "zz", ""},
        {"another session's ID keeps nothing", "CID", "1" + cid, ""},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      EXPECT_EQ(i.Dump(k.kind, k.filter), k.want);
    }
    // The session's own tables: a line per path and the session line; a line per stream (the
    // control channel's stream among them) and the summary.
    const std::string paths = i.Dump("path", cid);
    EXPECT_NE(paths.find("CID " + cid + " PathID 0 "), std::string::npos) << paths;
    EXPECT_NE(paths.find("CID " + cid + " Scheduler:"), std::string::npos) << paths;
    const std::string streams = i.Dump("stream", cid);
    EXPECT_NE(streams.find("CID " + cid + " StreamID "), std::string::npos) << streams;
    EXPECT_NE(streams.find("CID " + cid + " TotalStreams:"), std::string::npos) << streams;
    const std::string ruleDump = i.DumpRules();
    EXPECT_EQ(ruleDump, rules.DumpRules());
    EXPECT_NE(ruleDump.find("203.0.113.9"), std::string::npos) << ruleDump;

    ASSERT_TRUE(i.Stop().has_value());
    EXPECT_FALSE(i.IsRunning());
    // The rule table belongs to the test and still holds its rule, so the empty rule dump below
    // comes from the stopped instance and not from an emptied table.
    EXPECT_EQ(i.Dump("CID", ""), "");
    EXPECT_EQ(i.DumpRules(), "");
    EXPECT_NE(i.ShowConfig().find("\"ready\": false"), std::string::npos);
  }
  // The order matters. Close runs on the gateway thread and get() waits for it, so stopping gw_io
  // first could leave this wait without an end. The stop is then needed because the work guard
  // would keep run() going and the join would hang.
  asio::co_spawn(gw_io, gateway.Close(), asio::use_future).get();
  gw_io.stop();
  gw_thread.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mpcore::multipath
