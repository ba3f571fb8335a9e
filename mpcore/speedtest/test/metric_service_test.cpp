/*
 * Runs the whole service over loopback sockets against UDP reflectors that answer late or not at
 * all, and records what it reports to a fake daemon. Probe addresses say where to probe, interface
 * events open interface connections and mode events open mode connections; the replies or their
 * absence lead to enable, disable and best-address events. Those events arrive asynchronously, so
 * the tests wait on a condition variable with a generous limit instead of sleeping. Start has to
 * come before the events that open connections.
 */
#include "mpcore/speedtest/metric_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include "tools/udpreflector/udpreflector.h"

namespace mpcore::speedtest {
namespace {

using std::chrono::milliseconds;

// The daemon's side, recorded: notifier, status, rule tables.
class FakeDaemon final : public AccNotifySink, public config::StatusSink, public ServiceRules,
                         public config::SystemRuleTable {
 public:
  // The three event methods wake WaitFor after recording, under the same lock that its predicate
  // runs with.
  void NotifyEnableAcc(const EnableAccEvent& e) override {
    std::lock_guard lock(mu_);
    enables.push_back(e);
    cv_.notify_all();
  }
  void NotifyDisableAcc(const DisableAccEvent& e) override {
    std::lock_guard lock(mu_);
    disables.push_back(e);
    cv_.notify_all();
  }
  void NotifyBestProbeAddr(const BestProbeAddrEvent& e) override {
    std::lock_guard lock(mu_);
    best_events.push_back(e);
    cv_.notify_all();
  }
  // Does not wake waiters, and neither do the rule calls below, so a WaitFor predicate should rest
  // on the recorded events instead.
  void Notify(int code, const std::string& msg) override {
    std::lock_guard lock(mu_);
    statuses.emplace_back(code, msg);
  }
  void SetBypassRules(const std::string& mode, bool bypass) override {
    std::lock_guard lock(mu_);
    bypass_calls.emplace_back(mode, bypass);
  }
  void SetProbeDestinations(const std::vector<std::string>& addrs) override {
    std::lock_guard lock(mu_);
    destinations = addrs;
  }
  // The service is expected to refuse "Global" with a status, so listing it here exercises that
  // path whenever the service starts.
  std::vector<std::string> GetSupportedModes() override { return {"Bonding", "Global"}; }
  common::Result<void> AddSystemRule(const std::string& port, int action) override {
    std::lock_guard lock(mu_);
    system_rules.emplace_back(port, action);
    return {};
  }
  common::Result<void> DeleteSystemRule(const std::string&) override { return {}; }

  // The predicate runs with mu_ held: it can read the vectors directly but must not lock mu_
  // again. The limit is a ceiling, not a delay; false means that the predicate still did not hold
  // when it ran out.
  template <typename Pred>
  bool WaitFor(Pred pred, milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(*this); });
  }

  // Tests lock this themselves to read the vectors. While holding it they must not call a service
  // method that reports back here, because the mutex is not recursive.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EnableAccEvent> enables;
  std::vector<DisableAccEvent> disables;
  std::vector<BestProbeAddrEvent> best_events;
  std::vector<std::pair<int, std::string>> statuses;
  std::vector<std::pair<std::string, bool>> bypass_calls;
  std::vector<std::string> destinations;
  std::vector<std::pair<std::string, int>> system_rules;
};

// Sockets on 127.0.0.1; the ports of mode sockets are recorded.
struct Sockets {
  std::mutex mu;
  std::vector<uint16_t> mode_ports;
  // The returned function keeps a pointer to this object, which therefore has to outlive the
  // service that uses it.
  ListenUdp Factory() {
    // The requested address and port are ignored, so names such as "eth0" need no real interface.
    // The port stays 0 in the bind, which lets the kernel pick a free one, and getsockname then
    // tells which.
    return [this](const std::string&, uint16_t, bool iface, int) -> common::Result<int> {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
      socklen_t len = sizeof(sa);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return common::Fail("bind failed");
      // Interface sockets are left out, so a test can pick out the mode's source port.
      if (!iface) {
        std::lock_guard lock(mu);
        mode_ports.push_back(ntohs(sa.sin_port));
      }
      return fd;
    };
  }
};

// Short windows and intervals for every mode (stored units).
void FastTuning(config::MetricConfigStore& store) {
  // Direct and Bonding are the modes tuned here; a test on another mode would run with its stored
  // settings.
  for (int mode : {config::kModeDirect, config::kModeBonding}) {
    config::MetricUserConfig u = store.GetUserConfig(config::ModeName(mode));
    u.ProbeCfg = {milliseconds(20), milliseconds(50), milliseconds(200)};
    u.CheckCfg.QuicDetectTime = milliseconds(400);
    // An hour keeps the primary and secondary windows from ending during a test, which leaves the
    // decisions to the quic window and to runs of lost probes.
    u.CheckCfg.PrimaryDetectTime = std::chrono::hours(1);
    u.CheckCfg.SecondaryDetectTime = std::chrono::hours(1);
    u.CheckCfg.DetectTimeout = milliseconds(400);
    // ASSERT_TRUE works just in functions that return void, so Tuned below, which returns the
    // store, calls this function instead of asserting itself.
    ASSERT_TRUE(store.SetMetricCfg(mode, u, false));
  }
}

// A service on fast tuning in the default mode "Bonding" (not started): its rules, events and
// statuses go to `daemon`, its sockets come from `sockets`.
struct TunedService {
  static const config::MetricConfigStore& Tuned(config::MetricConfigStore& store) {
    FastTuning(store);
    return store;
  }
  config::MetricConfigStore store;
  FakeDaemon daemon;
  Sockets sockets;
  // Declared last so that it is built after the store, daemon and sockets it points to and
  // destroyed before them. Calling Tuned in the initialiser means that the store is already tuned
  // when the service receives it.
  MetricService svc{Tuned(store), {.default_mode = "Bonding", .listen = sockets.Factory(), .rules = &daemon,
                                   .system_rules = &daemon, .notify = &daemon, .status = &daemon}};
};

TEST(MetricService, SlowMasterAsksToEnableTheModeThatIsOff) {
  auto refl = tools::udpreflector::StartUdpReflector({.bind_ip = "127.0.0.2", .behaviour = {.delay = milliseconds(150)}});
  ASSERT_TRUE(refl);
  TunedService tuned;
  auto& [store, daemon, sockets, svc] = tuned;
  ASSERT_TRUE(svc.Start());
  svc.SetProbeAddrs({(*refl)->Address(), "bad-entry"});
  // The malformed entry is dropped and the valid one still takes effect.
  EXPECT_EQ(daemon.destinations, std::vector<std::string>{(*refl)->Address()});
  svc.HandlePhyEvent({.IsMaster = true, .IfName = "eth0", .Status = true, .Ip = "127.0.0.1"});
  EXPECT_EQ(svc.MasterIf(), "eth0");
  ASSERT_TRUE(daemon.WaitFor([](FakeDaemon& d) { return !d.enables.empty(); }, milliseconds(10000)));
  std::lock_guard lock(daemon.mu_);
  EXPECT_EQ(daemon.enables[0].AccMode, 1);
  EXPECT_EQ(daemon.enables[0].Code, 1);
  // The reflector waits 150 ms and the trip adds a little, so just the first digit is fixed; rfind
  // at position 0 tests for a prefix.
  EXPECT_EQ(daemon.enables[0].Reason.rfind("RTT 1", 0), 0u) << daemon.enables[0].Reason;
  EXPECT_NE(daemon.enables[0].Reason.find("over 100ms in quic window"), std::string::npos);
  EXPECT_EQ(daemon.enables[0].MetricEvents,
            R"({"eth0":{"IsMaster":true,"IfName":"eth0","Status":true,"Ip":"127.0.0.1","NetworkType":0}})");
  // "Global" from the rule tables is refused with status -1.
  bool refused_global = false;
  for (const auto& [code, msg] : daemon.statuses) refused_global |= code == -1 && msg == "add acc mode Global is invalid";
  EXPECT_TRUE(refused_global);
}

TEST(MetricService, DroppedModeProbesAskToDisableIt) {
  auto refl = tools::udpreflector::StartUdpReflector({.bind_ip = "127.0.0.2"});
  ASSERT_TRUE(refl);
  TunedService tuned;
  auto& [store, daemon, sockets, svc] = tuned;
  ASSERT_TRUE(svc.Start());
  svc.SetProbeAddrs({(*refl)->Address()});
  svc.HandlePhyEvent({.IsMaster = true, .IfName = "eth0", .Status = true, .Ip = "127.0.0.1"});
  ASSERT_TRUE(svc.HandleAccEvent({.Mode = 1, .Status = true}));
  // One connection belongs to eth0 and one to the mode; just the mode's socket shows up in
  // mode_ports.
  EXPECT_EQ(svc.ConnectionCount(), 2u);
  uint16_t port = 0;
  {
    std::lock_guard lock(sockets.mu);
    ASSERT_EQ(sockets.mode_ports.size(), 1u);
    port = sockets.mode_ports[0];
  }
  {
    std::lock_guard lock(daemon.mu_);
    // The default mode's socket is steered with the Global action (0).
    ASSERT_EQ(daemon.system_rules.size(), 1u);
    EXPECT_EQ(daemon.system_rules[0], (std::pair<std::string, int>{std::to_string(port), 0}));
    EXPECT_EQ(daemon.bypass_calls.back(), (std::pair<std::string, bool>{"Bonding", false}));
  }
  (*refl)->Set({.silent_ports = {port}});
  // Silencing that one source port loses the mode's probes while eth0's are still answered, so the
  // master stays healthy and the fourth loss in a row asks to disable the mode.
  ASSERT_TRUE(daemon.WaitFor([](FakeDaemon& d) { return !d.disables.empty(); }, milliseconds(10000)));
  std::lock_guard lock(daemon.mu_);
  EXPECT_EQ(daemon.disables[0], (DisableAccEvent{1, true, -6, "Continuous Packet Loss 4"}));
}

TEST(MetricService, EventsStatusesAndRestart) {
  auto refl = tools::udpreflector::StartUdpReflector({.bind_ip = "127.0.0.2"});
  ASSERT_TRUE(refl);
  TunedService tuned;
  auto& [store, daemon, sockets, svc] = tuned;
  svc.AddAccMode("Bonding");  // before Start
  ASSERT_TRUE(svc.Start());
  EXPECT_FALSE(svc.Start());
  auto bad = svc.HandleAccEvent({.Mode = 0, .Status = true});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid mode Global");
  {
    std::lock_guard lock(daemon.mu_);
    EXPECT_EQ(daemon.statuses.front(), (std::pair<int, std::string>{-2, "add acc mode Bonding failed: service is not running yet"}));
  }
  svc.SetProbeAddrs({(*refl)->Address()});
  svc.SetT2AccProbeAddr("127.0.0.9:1");
  EXPECT_EQ(daemon.destinations, (std::vector<std::string>{(*refl)->Address(), "127.0.0.9:1"}));
  svc.HandlePhyEvent({.IfName = "wlan0", .Status = true});
  svc.HandlePhyEvent({.IfName = "wlan0", .Status = true});
  // The repeated event for wlan0 must not open a second connection.
  EXPECT_EQ(svc.ConnectionCount(), 1u);
  svc.Stop();
  EXPECT_EQ(svc.ConnectionCount(), 0u);
  // A new run opens connections again and they probe.
  ASSERT_TRUE(svc.Start());
  svc.HandlePhyEvent({.IsMaster = true, .IfName = "eth0", .Status = true, .Ip = "127.0.0.1"});
  // The count of one shows that wlan0 from the earlier run was not reopened. The probe addresses
  // were not set again either, so the probes awaited below show that they outlive a stop.
  EXPECT_EQ(svc.ConnectionCount(), 1u);
  const uint64_t before = (*refl)->Received();
  EXPECT_TRUE((*refl)->WaitReceived(before + 3, milliseconds(10000)));
  // Losing the master interface closes its connection and also clears the master name.
  svc.HandlePhyEvent({.IsMaster = true, .IfName = "eth0", .Status = false});
  EXPECT_EQ(svc.ConnectionCount(), 0u);
  EXPECT_EQ(svc.MasterIf(), "");
}

// A mode event that asks for the SOCKS5 proxy opens its probe socket through the proxy factory
// with the event's server and credentials; the plain factory is not asked.
TEST(MetricService, ProxyModeSockets) {
  struct Case {
    const char* name;
    bool factory;
    bool factory_fails;
    size_t want_conns;
    std::string want_status;  // empty: none
  } cases[] = {
      {"through the proxy", true, false, 1, ""},
      {"proxy refuses", true, true, 0, "create conn for Bonding err:127.0.0.1:1080 handshake error: auth failed"},
      {"no proxy factory", false, false, 0, "create conn for Bonding err:no proxy socket factory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::MetricConfigStore store;
    FakeDaemon daemon;
    Sockets sockets;
    std::vector<std::string> asked;
    // With "Redundant" as the default, Bonding gets its own system action 2; as the default mode
    // it would get 0, as in the dropped-probes test.
    ServiceOptions o{.default_mode = "Redundant", .listen = sockets.Factory(), .rules = &daemon,
                     .system_rules = &daemon, .notify = &daemon, .status = &daemon};
    if (c.factory)
      o.listen_proxy = [&](const std::string& server, const std::string& user,
                           const std::string& pass) -> common::Result<std::unique_ptr<ProbeSocket>> {
        // Joined with spaces, so the credentials read "u p", the text that the status check below
        // searches for.
        asked.push_back(server + " " + user + " " + pass);
        if (c.factory_fails) return common::Fail(server + " handshake error: auth failed");
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(0);
        ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        return PlainProbeSocket(fd);
      };
    MetricService svc(store, std::move(o));
    ASSERT_TRUE(svc.Start());
    // A proxy failure does not fail the event itself; it shows as a status of -3 and a connection
    // count of 0.
    ASSERT_TRUE(svc.HandleAccEvent({.Mode = 1, .Status = true, .EnableSocksProxy = true,
                                    .SocksProxyServer = "127.0.0.1:1080", .SocksUser = "u", .SocksPass = "p"}));
    EXPECT_EQ(svc.ConnectionCount(), c.want_conns);
    EXPECT_EQ(asked, c.factory ? std::vector<std::string>{"127.0.0.1:1080 u p"} : std::vector<std::string>{});
    std::lock_guard lock(daemon.mu_);
    {
      std::lock_guard s(sockets.mu);
      EXPECT_TRUE(sockets.mode_ports.empty()) << "the plain factory was asked";
    }
    // The mode is on either way; a socket's port gets the mode's system rule (Bonding: action 2).
    EXPECT_EQ(daemon.bypass_calls.back(), (std::pair<std::string, bool>{"Bonding", false}));
    EXPECT_EQ(daemon.system_rules.size(), c.want_conns);
    if (!daemon.system_rules.empty()) {
      EXPECT_EQ(daemon.system_rules[0].second, 2);
    }
    // With no status wanted this starts out true, and a status of -3 then fails the comparison
    // with the empty text inside the loop.
    bool found = c.want_status.empty();
    for (const auto& [code, msg] : daemon.statuses) {
      if (code == -3) {
        EXPECT_EQ(msg, c.want_status);
      }
      found |= code == -3 && msg == c.want_status;
      EXPECT_EQ(msg.find("u p"), std::string::npos) << "credentials in a status: " << msg;
    }
    EXPECT_TRUE(found);
  }
}

// The first connection that selects fixes the best probe address for every connection; new probe
// addresses clear it, a stop keeps it.
TEST(MetricService, BestProbeAddressIsServiceWide) {
  auto a = tools::udpreflector::StartUdpReflector({.bind_ip = "127.0.0.2", .behaviour = {.delay = milliseconds(5)}});
  ASSERT_TRUE(a);
  auto b = tools::udpreflector::StartUdpReflector({.bind_ip = "127.0.0.3", .behaviour = {.delay = milliseconds(150)}});
  ASSERT_TRUE(b);
  TunedService tuned;
  auto& [store, daemon, sockets, svc] = tuned;
  ASSERT_TRUE(svc.Start());
  // The slow address is listed first, so a service that just took the first entry would fail the
  // check for the fast one.
  svc.SetProbeAddrs({(*b)->Address(), (*a)->Address()});
  EXPECT_EQ(svc.GetBestProbeAddr(), "");
  svc.HandlePhyEvent({.IsMaster = true, .IfName = "eth0", .Status = true, .Ip = "127.0.0.1"});
  auto events_of = [](const std::string& name) {
    // The name is captured by value because the predicate runs after events_of has returned.
    return [name](FakeDaemon& d) {
      return std::any_of(d.best_events.begin(), d.best_events.end(), [&](auto& e) { return e.MetricObject == name; });
    };
  };
  ASSERT_TRUE(daemon.WaitFor(events_of("eth0"), milliseconds(10000)));
  const std::string best = svc.GetBestProbeAddr();
  EXPECT_EQ(best, (*a)->Address());
  EXPECT_EQ(svc.DumpProbeStats().rfind("BestProbeAddr: " + best + "\n", 0), 0u) << svc.DumpProbeStats();

  // A later connection takes the service's address.
  svc.HandlePhyEvent({.IfName = "wlan0", .Status = true, .Ip = "127.0.0.1"});
  ASSERT_TRUE(daemon.WaitFor(events_of("wlan0"), milliseconds(10000)));
  {
    // The block releases the lock before SetProbeAddrs below, which calls back into the daemon and
    // needs the same mutex.
    std::lock_guard lock(daemon.mu_);
    for (const auto& e : daemon.best_events) EXPECT_EQ(e.ProbeAddr, best) << e.MetricObject;
  }

  // New probe addresses clear it until a connection chooses again; a stop keeps it.
  svc.SetProbeAddrs({(*b)->Address()});
  EXPECT_EQ(svc.GetBestProbeAddr(), "");
  EXPECT_EQ(svc.DumpProbeStats().find("BestProbeAddr: "), std::string::npos);
  // The earlier waits guarantee at least one entry, so back() has something to return; its address
  // changes once a connection has chosen anew.
  ASSERT_TRUE(daemon.WaitFor([&](FakeDaemon& d) { return d.best_events.back().ProbeAddr == (*b)->Address(); },
                             milliseconds(10000)));
  EXPECT_EQ(svc.GetBestProbeAddr(), (*b)->Address());
  svc.Stop();
  EXPECT_EQ(svc.GetBestProbeAddr(), (*b)->Address());
}

}  // namespace
}  // namespace mpcore::speedtest
