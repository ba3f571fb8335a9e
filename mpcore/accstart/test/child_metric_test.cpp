// The child's metric service pieces: the record's metric configuration, the probe sockets'
// system rules in the rule tables, and the default probe socket factory.
#include "mpcore/accstart/child_metric.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "mpcore/testing/fake_instance.h"
#include "mpcore/testing/socks_proxy.h"
#include "tools/udpreflector/udpreflector.h"

namespace mpcore::accstart {
namespace {

namespace config = speedtest::config;
using std::chrono::milliseconds;

// Keeps the notices in arrival order, so the configuration test can count how many refusals a set
// of entries caused.
class RecordingStatus final : public config::StatusSink {
 public:
  void Notify(int code, const std::string& msg) override { statuses.emplace_back(code, msg); }
  std::vector<std::pair<int, std::string>> statuses;
};

// A complete, valid entry in file units.
nlohmann::json ValidEntry(int) {
  // The int argument is ignored, so each call returns the same object. Callers vary it by
  // overwriting a field afterwards.
  return nlohmann::json::parse(
      R"({"ProbeCfg":{"FastProbeInterval":1,"NormalProbeInterval":1000,"MinTimeForSelectProbePoint":3000},
          "CheckCfg":{"QuicDetectTime":5000,"PrimaryDetectTime":10000,"SecondaryDetectTime":30000,"IQRAlpha":1.5,
                      "MaxDetectRTT":1000,"DetectTimeout":1000},
          "EnableAcc":{"LossRate":10,"QuicRTT":100,"AvgRTT":100,"JitterRTT":50},
          "DisableAcc":{"LossCount":4,"MaxRTTCount":4,"AvgRTT":100,"ToleranceRate":1.2,"MinAvgRTT":20}})");
}

// Runs each set of entries through ApplyMetricConfig and checks three results together: the number
// stored, the Bonding interval left in the store, and the number of notices.
TEST(ApplyMetricConfig, OnlyExactKeysWithValidEntriesAreStored) {
  struct Case {
    const char* name;
    cmd::MetricConfigMap entries;
    int stored;
    int bonding_fast_ms;  // the stored Bonding fast interval afterwards
    size_t refused;       // status -1 notices
  };
  // Read from an untouched store rather than written as a number, so the cases that store nothing
  // compare against whatever default the store holds.
  const int builtin = static_cast<int>(
      std::chrono::duration_cast<milliseconds>(config::MetricConfigStore().GetMsgProbeConfig("Bonding").FastProbeInterval)
          .count());
  // Only the fast interval differs from a valid entry, so it alone decides the outcome: 120 is
  // stored and reads back as 120 ms, while 0 fails the check.
  auto entry = [](int fast) {
    nlohmann::json j = ValidEntry(0);
    j["ProbeCfg"]["FastProbeInterval"] = fast;
    return j;
  };
  // A value that parses but fails its check raises one notice, while a value of the wrong JSON
  // type is dropped without one. In the last case the string under "direct" is dropped, yet the
  // entries on both sides of it count, giving 2 stored and a Bonding interval of 150.
  const std::vector<Case> cases = {
      {"lower-case bonding is applied", {{"bonding", entry(120)}}, 1, 120, 0},
      {"capital Bonding is skipped", {{"Bonding", entry(130)}}, 0, builtin, 0},
      {"unknown keys are skipped", {{"t2acc", entry(140)}, {"global", entry(140)}}, 0, builtin, 0},
      {"a failed check leaves the mode", {{"bonding", entry(0)}}, 0, builtin, 1},
      {"a value of the wrong type leaves the mode", {{"bonding", nlohmann::json(3)}}, 0, builtin, 0},
      {"each entry on its own", {{"bonding", entry(150)}, {"direct", nlohmann::json("x")}, {"redundant", entry(160)}},
       2, 150, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and sink for each case, so an interval or notice from one case cannot satisfy
    // the next.
    config::MetricConfigStore store;
    RecordingStatus status;
    EXPECT_EQ(ApplyMetricConfig(c.entries, true, store, &status), c.stored);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(store.GetMsgProbeConfig("Bonding").FastProbeInterval).count(),
              c.bonding_fast_ms);
    EXPECT_EQ(status.statuses.size(), c.refused);
    // Checked only when something was stored; the cases that store nothing make no claim about the
    // flag.
    if (c.stored > 0) {
      EXPECT_TRUE(store.GetIsEnhancedVersion());
    }
  }
}

TEST(RuleTableSystemRules, PortsBecomeUdpSystemRulesAndGoAgain) {
  testing::MemoryRuleTables tables;
  RuleTableSystemRules rules(tables);
  ASSERT_TRUE(rules.AddSystemRule("1011", 2));
  ASSERT_TRUE(rules.AddSystemRule("1011", 2));  // already there: counts as added
  ASSERT_TRUE(rules.AddSystemRule("40000", 0));
  // Three adds but two distinct ports, so the repeated 1011 must not take a second row. Both rows
  // belong in table 1, and table 0 stays empty.
  EXPECT_EQ(tables.Size(1), 2u);
  EXPECT_EQ(tables.Size(0), 0u);
  auto got = tables.GetRules({});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  // Index 0 relies on the listing giving 1011 before 40000. The action is the second argument of
  // AddSystemRule, here 2.
  EXPECT_EQ((*got)[0].Type, 1);
  EXPECT_EQ((*got)[0].Key.SrcPortRange, "1011");
  EXPECT_EQ((*got)[0].Key.Proto, "UDP");
  EXPECT_EQ((*got)[0].Action, 2);
  ASSERT_TRUE(rules.DeleteSystemRule("1011"));
  EXPECT_EQ(tables.Size(1), 1u);
  // Deleting is stricter than adding: a repeated add succeeds, but a repeated delete reports
  // failure.
  EXPECT_FALSE(rules.DeleteSystemRule("1011"));  // gone already
}

TEST(DefaultListenUdp, BindsTheGivenAddressAndRefusesOthers) {
  // Port 0 lets the kernel pick a free port, so the number must be read back with getsockname
  // before the second bind can ask for the same one.
  auto fd = DefaultListenUdp("127.0.0.1", 0, true, 2);
  ASSERT_TRUE(fd) << fd.error().message();
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  EXPECT_NE(ntohs(sa.sin_port), 0);
  char ip[INET_ADDRSTRLEN];
  EXPECT_STREQ(::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip), "127.0.0.1");
  // The same port again is taken.
  auto again = DefaultListenUdp("127.0.0.1", ntohs(sa.sin_port), false, -1);
  // The first descriptor has to stay open until this attempt is over, since it is what keeps the
  // port taken.
  EXPECT_FALSE(again);
  ::close(*fd);
  // An empty text, an interface name, an octet above 255 and an address with a port attached must
  // each be refused.
  for (const char* bad : {"", "eth0", "300.1.1.1", "127.0.0.1:80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DefaultListenUdp(bad, 0, false, -1));
  }
}

// A mode event that asks for the proxy gets its probe socket from the SOCKS5 client by default:
// the probes reach the reflector through the proxy with the event's credentials.
TEST(ChildMetric, ProxiedModeProbesGoThroughTheEventsSocksServer) {
  testing::SocksProxy proxy(socks5::Auth{"user", "secret"});
  auto refl = tools::udpreflector::StartUdpReflector({.bind_ip = "127.0.0.2"});
  ASSERT_TRUE(refl) << refl.error().message();
  cmd::ClientConfig cfg;
  cfg.EnableMetric = true;
  ChildMetric metric(cfg, {});
  metric.server().Start();
  metric.server().SetProbeAddrs({(*refl)->Address()});
  // Taken before the event is sent, so the wait below counts only later packets: from 0 it needs
  // 3.
  const uint64_t before = (*refl)->Received();
  metric.server().SentMetricAccEvent({.Mode = 3,
                                      .Status = true,
                                      .EnableSocksProxy = true,
                                      .SocksProxyServer = proxy.Address(),
                                      .SocksUser = "user",
                                      .SocksPass = "secret"});
  EXPECT_TRUE((*refl)->WaitReceived(before + 3, milliseconds(10000)));
  // Arrival at the reflector alone would also fit probes sent directly; a recorded dial shows that
  // the proxy was used.
  EXPECT_FALSE(proxy.Dials().empty());
  EXPECT_EQ(metric.server().service().ConnectionCount(), 1u);
  metric.server().Stop();
}

}  // namespace
}  // namespace mpcore::accstart
