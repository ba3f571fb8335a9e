// The metric service behind its event queues: bounded offers, events kept across a stopped
// service, the loop draining them while it runs, and the two debug dumps.
#include "mpcore/speedtest/mp_metric_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "common/testing/log_capture.h"
#include "tools/udpreflector/udpreflector.h"

namespace mpcore::speedtest {
namespace {

using std::chrono::milliseconds;

class RecordingStatus final : public config::StatusSink {
 public:
  void Notify(int code, const std::string& msg) override {
    std::lock_guard lock(mu_);
    statuses.emplace_back(code, msg);
    cv_.notify_all();
  }
  size_t Count(int code, const std::string& msg) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& s : statuses) n += s == std::pair<int, std::string>{code, msg};
    return n;
  }
  bool WaitCount(int code, const std::string& msg, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t k = 0;
      for (const auto& s : statuses) k += s == std::pair<int, std::string>{code, msg};
      return k >= n;
    });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int, std::string>> statuses;
};

common::Result<int> LoopbackSocket(const std::string&, uint16_t, bool, int) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    if (fd >= 0) ::close(fd);
    return common::Fail("bind failed");
  }
  return fd;
}

void FastTuning(config::MetricConfigStore& store) {
  for (int mode : {config::kModeDirect, config::kModeBonding}) {
    config::MetricUserConfig u = store.GetUserConfig(config::ModeName(mode));
    u.ProbeCfg = {milliseconds(20), milliseconds(50), milliseconds(200)};
    u.CheckCfg.QuicDetectTime = std::chrono::hours(1);
    u.CheckCfg.PrimaryDetectTime = std::chrono::hours(1);
    u.CheckCfg.SecondaryDetectTime = std::chrono::hours(1);
    u.CheckCfg.DetectTimeout = milliseconds(400);
    ASSERT_TRUE(store.SetMetricCfg(mode, u, false));
  }
}

TEST(MpMetricService, QueuesKeepEightEventsOfEachKindUntilTheServiceRuns) {
  config::MetricConfigStore store;
  RecordingStatus status;
  MpMetricService svc(store, {.default_mode = "Bonding", .listen = LoopbackSocket, .status = &status});
  // Global (0) is no service mode: each handled event gives one status -1.
  for (int i = 0; i < 9; ++i) svc.SentMetricAccEvent({.Mode = 0, .Status = true, .SocksPass = "secret"});
  for (int i = 0; i < 9; ++i) svc.SentMetricPhyEvent({.IfName = "wlan" + std::to_string(i), .Status = false});
  EXPECT_EQ(svc.PendingEvents(), 16u);
  EXPECT_FALSE(svc.IsRunning());
  svc.Start();
  EXPECT_TRUE(svc.IsRunning());
  const std::string refused =
      "receive acc event:{Mode:0 Status:true NetworkType:0} err:invalid mode Global";
  ASSERT_TRUE(status.WaitCount(-1, refused, 8));
  // Drained, and none of the statuses shows the SOCKS password.
  for (int i = 0; i < 1000 && svc.PendingEvents() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(svc.PendingEvents(), 0u);
  svc.Stop();
  EXPECT_FALSE(svc.IsRunning());
  EXPECT_EQ(status.Count(-1, refused), 8u);
  for (const auto& [code, msg] : status.statuses) EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  // Stopped again: new events wait for the next run, which handles them.
  svc.SentMetricAccEvent({.Mode = 7, .Status = false});
  EXPECT_EQ(svc.PendingEvents(), 1u);
  svc.Start();
  ASSERT_TRUE(status.WaitCount(-1, "receive acc event:{Mode:7 Status:false NetworkType:0} err:invalid mode Unspec", 1));
  svc.Stop();
  svc.Stop();  // a second stop only warns
}

// An up event for every registered mode (the default Bonding, Direct and T2ACC): each mode the
// service serves is switched on; nothing is queued while the service is stopped.
TEST(MpMetricService, StartAccProbeSwitchesOnEveryRegisteredMode) {
  config::MetricConfigStore store;
  RecordingStatus status;
  MpMetricService svc(store, {.default_mode = "Bonding", .listen = LoopbackSocket, .status = &status});
  svc.StartAccProbe();
  EXPECT_EQ(svc.PendingEvents(), 0u) << "a stopped service has no registered mode";
  svc.Start();
  auto modes = svc.service().RegisteredModes();
  std::sort(modes.begin(), modes.end());
  EXPECT_EQ(modes, (std::vector<std::string>{"Bonding", "Direct", "T2ACC"}));
  svc.StartAccProbe();
  std::string checker;
  for (int i = 0; i < 1000; ++i) {
    checker = svc.DumpCheckerStats();
    if (svc.PendingEvents() == 0 && checker.find("Bonding:{isEnabled:true") != std::string::npos &&
        checker.find("Direct:{isEnabled:true") != std::string::npos)
      break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_NE(checker.find("Bonding:{isEnabled:true"), std::string::npos) << checker;
  EXPECT_NE(checker.find("Direct:{isEnabled:true"), std::string::npos) << checker;
  EXPECT_NE(checker.find("T2ACC:{isEnabled:true"), std::string::npos) << checker;
  svc.Stop();
}

// The service's own log lines: its configuration at start, the probe addresses, the mode map,
// the connections added and deleted and the window resets of the events.
TEST(MpMetricService, LogsItsConfigurationConnectionsAndWindowResets) {
  common::testing::LogCapture log("metric-lines");
  ASSERT_TRUE(log.ok());
  {
    config::MetricConfigStore store;
    RecordingStatus status;
    MpMetricService svc(store, {.default_mode = "Bonding", .listen = LoopbackSocket, .status = &status});
    svc.Start();
    svc.SetProbeAddrs({"127.0.0.1:8888"});
    svc.UpdateAccMode("");
    svc.SentMetricPhyEvent({.IsMaster = true, .IfName = "eth0", .Status = true, .Ip = "127.0.0.1"});
    svc.SentMetricAccEvent({.Mode = 1, .Status = true});
    svc.SentMetricAccEvent({.Mode = 1, .Status = false});
    svc.SentMetricAccEvent({.Mode = 3, .Status = false});
    svc.SentMetricPhyEvent({.IsMaster = true, .IfName = "eth0", .Status = false});
    for (int i = 0; i < 1000 && svc.PendingEvents() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    std::this_thread::sleep_for(milliseconds(100));  // the last event in hand
    svc.Stop();
  }
  const std::string text = log.Text();
  const std::string acc_on = "{Mode:1 Status:true NetworkType:0 EnableSocksProxy:false SocksProxyServer:}";
  const std::string acc_off = "{Mode:1 Status:false NetworkType:0 EnableSocksProxy:false SocksProxyServer:}";
  const std::string fs_off = "{Mode:3 Status:false NetworkType:0 EnableSocksProxy:false SocksProxyServer:}";
  const std::string phy_on = "{IsMaster:true IfName:eth0 Status:true Ip:127.0.0.1 NetworkType:0}";
  const std::string phy_off = "{IsMaster:true IfName:eth0 Status:false Ip: NetworkType:0}";
  const std::vector<std::string> want = {
      "[info] metric_service.cpp:",
      "[Metric] Init Config ",
      "[Metric] SetProbeAddrs [127.0.0.1:8888]",
      "[Metric] Current acc modes: map[Bonding:{isEnabled:false timestamp:",
      "[Metric] PhyEvent:" + phy_on + " signal resetPhyWindowChan",
      "[Metric] Add conn for " + phy_on + " ok, total conns:",
      "[Metric] AccEvent:" + acc_on + " signal resetACCWindowChan",
      "[Metric] Add acc conn for " + acc_on + " ok, total conns:",
      "[Metric] AccEvent:" + acc_off + " signal resetPhyWindowChan and resetEnableCheckWndTimerChan",
      // The loop takes the two kinds of event in turn: the counts depend on the order.
      "[Metric] Delete acc conn for " + acc_off + " ok, total conns:",
      "[Metric] Delete acc conn for " + fs_off + " err: connection not found, total conns:",
      "[Metric] Delete conn for " + phy_off + " ok, total conns:",
  };
  for (const auto& w : want) EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each reset signal goes into a queue of one slot that the checker empties at its next sample or
// tick: a second signal before that finds the slot taken and is logged as failed. The interface
// events log the master, the slaves and the stored events after each change.
TEST(MpMetricService, ResetSignalsFindingTheirSlotTakenAndTheInterfaceStateAreLogged) {
  common::testing::LogCapture log("metric-signals");
  ASSERT_TRUE(log.ok());
  {
    config::MetricConfigStore store;
    FastTuning(store);  // no tick takes a signal while the test runs
    RecordingStatus status;
    MpMetricService svc(store, {.default_mode = "Bonding", .listen = LoopbackSocket, .status = &status});
    svc.Start();
    for (int i = 0; i < 2; ++i) svc.SentMetricPhyEvent({.IsMaster = true, .IfName = "eth0", .Status = true, .Ip = "127.0.0.1"});
    svc.SentMetricPhyEvent({.IfName = "wlan0", .Status = true, .Ip = "127.0.0.1"});
    // The loop takes the two kinds of event in turn: the interface events first, wholly.
    for (int i = 0; i < 1000 && svc.DumpCheckerStats().find("SlaveIf: map[wlan0:true]") == std::string::npos; ++i)
      std::this_thread::sleep_for(milliseconds(10));
    for (int i = 0; i < 2; ++i) svc.SentMetricAccEvent({.Mode = 1, .Status = true});
    for (int i = 0; i < 2; ++i) svc.SentMetricAccEvent({.Mode = 1, .Status = false});
    for (int i = 0; i < 1000 && svc.PendingEvents() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    svc.SentMetricPhyEvent({.IsMaster = true, .IfName = "eth0", .Status = false});
    for (int i = 0; i < 1000 && svc.PendingEvents() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    std::this_thread::sleep_for(milliseconds(100));  // the last event in hand
    svc.Stop();
  }
  const std::string text = log.Text();
  const std::string eth0 = "{IsMaster:true IfName:eth0 Status:true Ip:127.0.0.1 NetworkType:0}";
  const std::string wlan0 = "{IsMaster:false IfName:wlan0 Status:true Ip:127.0.0.1 NetworkType:0}";
  const std::string eth0_off = "{IsMaster:true IfName:eth0 Status:false Ip: NetworkType:0}";
  const std::string on = "{Mode:1 Status:true NetworkType:0 EnableSocksProxy:false SocksProxyServer:}";
  const std::string off = "{Mode:1 Status:false NetworkType:0 EnableSocksProxy:false SocksProxyServer:}";
  struct Case {
    std::string line;
    size_t times;
  };
  const std::vector<Case> cases = {
      // The first master event fills the slots of the Direct and the Bonding checker, the second
      // finds them taken.
      {"[Metric] PhyEvent:" + eth0 + " signal resetPhyWindowChan failed", 1},
      {"[Metric] PhyEvent:" + eth0 + " signal resetBondingWindowChan failed", 1},
      // Neither is taken before the acceleration events: both of these find the slot taken.
      {"[Metric] AccEvent:" + on + " signal resetBondingWindowChan failed", 2},
      {"[Metric] AccEvent:" + off + " signal resetPhyWindowChan failed", 2},
      // The timer slot is filled by the first down event only.
      {"[Metric] AccEvent:" + off + " signal resetEnableCheckWndTimerChan failed", 1},
      // No checker runs for these modes.
      {"signal resetFastSwitchingWindowChan failed", 0},
      {"signal resetRedundantWindowChan failed", 0},
      // The master is known once its socket is open, after the first event was stored.
      {"[Metric] Current MasterIf:, SlaveIfs:map[], PhyEvents:map[eth0:" + eth0 + "] after add", 1},
      {"[Metric] Current MasterIf:eth0, SlaveIfs:map[], PhyEvents:map[eth0:" + eth0 + "] after add", 1},
      {"[Metric] Current MasterIf:eth0, SlaveIfs:map[wlan0:true], PhyEvents:map[eth0:" + eth0 + " wlan0:" + wlan0 +
           "] after add",
       1},
      {"[Metric] Current MasterIf:, SlaveIfs:map[wlan0:true], PhyEvents:map[wlan0:" + wlan0 + "] after delete", 1},
      {"[Metric] Delete conn for " + eth0_off + " ok", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Occurrences(text, c.line), c.times) << c.line << "\n" << text;
}

TEST(MpMetricService, DumpsShowStateWindowsAndTheBestAddressStatistics) {
  auto refl = tools::udpreflector::StartUdpReflector({.bind_ip = "127.0.0.2"});
  ASSERT_TRUE(refl);
  config::MetricConfigStore store;
  FastTuning(store);
  RecordingStatus status;
  MpMetricService svc(store, {.default_mode = "Bonding", .listen = LoopbackSocket, .status = &status});
  EXPECT_EQ(svc.DumpProbeStats(), "");
  svc.Start();
  svc.SetProbeAddrs({(*refl)->Address()});
  svc.SentMetricPhyEvent({.IsMaster = true, .IfName = "eth0", .Status = true, .Ip = "127.0.0.1"});
  svc.SentMetricPhyEvent({.IfName = "wlan0", .Status = true, .Ip = "127.0.0.1"});
  svc.SentMetricAccEvent({.Mode = 1, .Status = true});
  // The best address is chosen after its selection time; its statistics then appear three times
  // (master, slave, the Bonding socket).
  std::string probes;
  for (int i = 0; i < 1000; ++i) {
    probes = svc.DumpProbeStats();
    size_t n = 0;
    for (size_t at = probes.find("Summary: {Tx:"); at != std::string::npos; at = probes.find("Summary: {Tx:", at + 1)) ++n;
    if (n == 3) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_NE(probes.find("Summary: {Tx:"), std::string::npos) << probes;
  EXPECT_NE(probes.find("\nMedian: count "), std::string::npos) << probes;
  EXPECT_NE(probes.find(" maxHeap "), std::string::npos) << probes;

  const std::string checker = svc.DumpCheckerStats();
  const std::string head = "Serving: true\nDefaultAccMode: Bonding\nProbeAddrs: [" + (*refl)->Address() +
                           "]\nMasterIf: eth0, SlaveIf: map[wlan0:true]\nAccModes: map[Bonding:{isEnabled:true timestamp:";
  EXPECT_EQ(checker.rfind(head, 0), 0u) << checker;
  EXPECT_NE(checker.find("Direct:{isEnabled:false timestamp:"), std::string::npos) << checker;
  EXPECT_NE(checker.find("\n\nDirect:\n\tMaster:{QuicWindow:{LossRate:0 AvgRTT:0s JitterRTT:0s SRTT:0s MdevRTT:0s} "
                         "PrimaryWindow:{LossRate:0 AvgRTT:0s JitterRTT:0s SRTT:0s MdevRTT:0s}}\n"),
            std::string::npos)
      << checker;
  EXPECT_NE(checker.find("\nBonding:\n\tAcc:{PrimaryRTT:0s}\n"), std::string::npos) << checker;
  EXPECT_EQ(checker.find("Redundant:\n"), std::string::npos) << checker;  // its checker does not run

  svc.Stop();
  EXPECT_EQ(svc.DumpCheckerStats().rfind("Serving: false\nDefaultAccMode: Bonding\n", 0), 0u);
}

TEST(MpMetricService, ProxiedModeEventEnablesTheModeWithoutProbingPastTheProxy) {
  config::MetricConfigStore store;
  RecordingStatus status;
  MpMetricService svc(store, {.default_mode = "Bonding", .listen = LoopbackSocket, .status = &status});
  svc.Start();
  svc.SentMetricAccEvent({.Mode = 3,
                          .Status = true,
                          .EnableSocksProxy = true,
                          .SocksProxyServer = "127.0.0.1:1080",
                          .SocksUser = "user",
                          .SocksPass = "pass-not-shown"});
  // Without a proxy socket factory the mode is on without a probe socket; it never probes past
  // the proxy on a plain socket.
  ASSERT_TRUE(status.WaitCount(-3, "create conn for FastSwitching err:no proxy socket factory", 1));
  EXPECT_EQ(svc.service().ConnectionCount(), 0u);
  EXPECT_NE(svc.DumpCheckerStats().find("FastSwitching:{isEnabled:true"), std::string::npos);
  svc.Stop();
}

}  // namespace
}  // namespace mpcore::speedtest
