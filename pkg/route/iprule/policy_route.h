// Source policy routing of the managed uplinks: for every IPv4 address of a managed interface a
// table of its own (default route through the interface's gateway, an unreachable fallback of
// metric 50000 and copies of the interface's connected routes) and a rule "from <address>
// lookup <table>". `IpRuleManager` builds them, keeps them in step with link and address events
// and removes them; the tables it made are kept in a state file so a later run can remove them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/net/net_system.h"
#include "pkg/route/iprule/iprule.h"
#include "pkg/route/iprule/routes.h"

namespace pkg::route::iprule {

// The persistent state ("mp_policy_route.conf"): one JSON line, keys whose value is 0, empty or
// false left out.
struct PolicyRouteState {
  int64_t InitTableId = 0;
  std::vector<int64_t> TableIds;
  bool Enable = false;
  int64_t PolicyRoutePrio = 0;
  bool operator==(const PolicyRouteState&) const = default;
};
std::string EncodePolicyRouteState(const PolicyRouteState& s);
// Reads the first JSON value of the file. A missing file is an empty state (the next save
// creates it); unreadable or malformed content is an error.
[[nodiscard]] common::Result<PolicyRouteState> ReadPolicyRouteConfig(const std::string& path);
// Replaces the file whole (0644) through a temporary file and a rename.
[[nodiscard]] common::Result<void> UpdatePolicyRouteConfig(const std::string& path,
                                                           const PolicyRouteState& s);

// False when the interface is missing or its operational state is "down"; true otherwise
// (up, unknown, dormant, ...). Names that cannot be a single path element count as missing.
bool CheckIfStatus(const std::string& ifname, const std::string& sys_class_net = "/sys/class/net");

// The kernel as the manager uses it.
class PolicyKernel {
 public:
  virtual ~PolicyKernel() = default;
  [[nodiscard]] virtual common::Result<std::vector<Rule>> ListRules() = 0;
  [[nodiscard]] virtual common::Result<void> AddRule(const Rule& r) = 0;
  [[nodiscard]] virtual common::Result<void> DelRule(const Rule& r) = 0;
  [[nodiscard]] virtual common::Result<std::vector<Route>> ListRoutes() = 0;
  [[nodiscard]] virtual common::Result<void> AddRoute(const Route& r) = 0;
  // Removes every route of the table.
  [[nodiscard]] virtual common::Result<void> FlushTable(uint32_t table) = 0;
  virtual const common::net::NetSystem& Net() = 0;
  virtual bool LinkUp(const std::string& ifname) = 0;
};
// rtnetlink for rules, routes and interfaces; `ip route flush table N` by argument vector.
std::unique_ptr<PolicyKernel> MakeSystemPolicyKernel();

// One link or address notification about a managed interface.
struct LinuxNetworkEvent {
  std::string ifName;
  uint16_t eventType = 0;  // 16 new link, 20 new address, 21 removed address
  bool linkUp = false;
  std::vector<std::string> ifAddrs;
};

struct PolicyRouteOptions {
  std::string state_file = "/usr/local/etc/mp-strandway/data/mp_policy_route.conf";
  std::string route_config_file = "/usr/local/etc/mp-strandway/mp_route.json";
  // The managed interface list (names without priorities).
  std::function<std::vector<std::string>()> managed;
  // Pause between two tries of an interface whose rules could not be made.
  std::chrono::milliseconds retry{std::chrono::seconds(5)};
};

class IpRuleManager {
 public:
  IpRuleManager(PolicyRouteOptions options, std::unique_ptr<PolicyKernel> kernel);
  ~IpRuleManager();
  IpRuleManager(const IpRuleManager&) = delete;
  IpRuleManager& operator=(const IpRuleManager&) = delete;

  // Reads the state and the route configuration ("bizRoutePrio" and "bizRouteTable", both
  // required) and saves the state with the derived table base and priority. On failure the
  // manager stays unconfigured: it makes no table or rule and Enable fails with the reason.
  [[nodiscard]] common::Result<void> Setup();
  // Starts the manager loop when the state asks for it. Call after Setup.
  void StartIfEnabled();

  // Sets and saves the wish, then starts the loop. Errors: "PolicyRoute is enable,do nothing",
  // the set-up failure, the save failure (nothing started then).
  [[nodiscard]] common::Result<void> EnablePolicyRoute();
  // Clears and saves the wish and stops the loop (which flushes every table). Errors:
  // "PolicyRoute is not enable,do nothing", "update policy route config fail err: <reason>".
  [[nodiscard]] common::Result<void> DisablePolicyRoute();
  // Stops the loop without touching the wish (shutdown), then flushes.
  void Shutdown();

  bool Enabled();
  // False when Setup failed (no usable route configuration): policy routing cannot be enabled.
  bool Configured();
  bool Running() const { return running_.load(); }
  PolicyRouteState State();
  std::map<std::string, uint32_t> Tables();

  // Removes every table and rule of the state. Stops at a rule deletion failing for another
  // reason than a missing rule, keeping the records.
  void FlushIpRule();
  // Starts one retry task for the interface unless one runs or it is not managed.
  void AddIfRuleWithRetry(const std::string& ifname);
  // Removes the tables of the interface's current addresses.
  [[nodiscard]] common::Result<void> DeletePolicyRouteForIfs(const std::string& ifname);
  // Removes the table and rule of one address (success when it has none).
  [[nodiscard]] common::Result<void> DeleteIpRule(const std::string& ip);
  // Makes (or refreshes) the table and rule of one IPv4 address of `ifname`.
  [[nodiscard]] common::Result<void> AddIpRule(const std::string& ip, const std::string& ifname);
  // One event from the monitor.
  [[nodiscard]] common::Result<void> UpdateIpRule(const LinuxNetworkEvent& e);
  // Queues an event for the loop (waits while 16 are queued; false once the loop stopped).
  bool PushEvent(LinuxNetworkEvent e);

 private:
  bool Managed(const std::string& ifname);
  common::Result<void> AddRuleForIf(const std::string& ifname);
  void RetryTask(std::string ifname, std::stop_token st);
  common::Result<void> AddGatewayRoute(const std::string& ifname, uint32_t table);
  void AddConnectedRoutes(const std::string& ifname, const std::string& ip, uint32_t table);
  common::Result<void> DelPolicyOfRedunIp();
  common::Result<void> SaveLocked();
  void StartLoop();
  void StopLoop();
  void Loop(std::stop_token st);
  void Monitor(std::stop_token st);
  bool SleepFor(std::stop_token st, std::chrono::milliseconds d);

  PolicyRouteOptions o_;
  std::unique_ptr<PolicyKernel> k_;

  std::mutex event_mu_;  // one event at a time; taken before table_mu_
  std::mutex table_mu_;  // tables_, state_, listening_, the state file
  PolicyRouteState state_;
  bool configured_ = false;
  std::string setup_error_ = "policy routing is not set up";
  std::map<std::string, uint32_t> tables_;
  std::set<std::string> listening_;

  std::mutex switch_mu_;  // Enable, Disable and Shutdown one at a time
  std::atomic<bool> running_{false};

  std::mutex loop_mu_;
  std::condition_variable_any loop_cv_;
  std::deque<LinuxNetworkEvent> events_;
  std::jthread loop_;
  std::jthread monitor_;
  std::map<std::string, std::jthread> retries_;  // one retry task per interface
};

// Reads one datagram of link and address notifications and turns those about managed
// interfaces into events (exposed for tests).
std::vector<LinuxNetworkEvent> EventsOf(const std::vector<uint8_t>& datagram,
                                        const common::net::NetSystem& net,
                                        const std::function<bool(const std::string&)>& managed,
                                        const std::function<bool(const std::string&)>& link_up);

}  // namespace pkg::route::iprule
