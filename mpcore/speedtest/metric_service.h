// The path metric service of a tunnel child: the registry of acceleration modes with their
// on/off state, the interface events, one probe connection per interface that is up and per
// mode that is on, the probe addresses, and one checker task per registered mode. Decisions
// leave through AccNotifySink; report lines through the ReportQueue.
//
// Events are handled in the caller's thread, one at a time under the service lock (the daemon's
// control service and debug socket call in). Checker tasks are threads of their own; they read
// the master interface and the modes' state under a separate small lock, so the service lock is
// never held while a task is joined. Lock order: service, then connection, then handler.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "mpcore/speedtest/acc_mode_checker.h"
#include "mpcore/speedtest/acc_notify.h"
#include "mpcore/speedtest/config/metric_config.h"
#include "mpcore/speedtest/metric_server.h"
#include "mpcore/speedtest/physical_checker.h"
#include "mpcore/speedtest/probe_connection.h"
#include "mpcore/speedtest/report_queue.h"
#include "mpcore/speedtest/t2acc_checker.h"

namespace mpcore::speedtest {

// The rule tables as the service needs them.
class ServiceRules {
 public:
  virtual ~ServiceRules() = default;
  virtual void SetBypassRules(const std::string& mode, bool bypass) = 0;
  // Replaces the set of probe destinations.
  virtual void SetProbeDestinations(const std::vector<std::string>& addrs) = 0;
  virtual std::vector<std::string> GetSupportedModes() = 0;
};

// Opens a UDP socket on `ip`:`port` (interface sockets: `iface` true with the network type).
using ListenUdp = std::function<common::Result<int>(const std::string& ip, uint16_t port, bool iface, int net_type)>;

// Opens a probe socket through the SOCKS5 proxy `server` ("host:port") with the credentials.
using ListenProxyUdp = std::function<common::Result<std::unique_ptr<ProbeSocket>>(
    const std::string& server, const std::string& user, const std::string& pass)>;

struct ServiceOptions {
  std::string default_mode = "Bonding";
  ListenUdp listen;
  ListenProxyUdp listen_proxy;  // mode sockets of events that ask for the proxy; empty: they fail
  ServiceRules* rules = nullptr;
  config::SystemRuleTable* system_rules = nullptr;
  AccNotifySink* notify = nullptr;
  MetricOutputSink* outputs = nullptr;
  config::StatusSink* status = nullptr;
  ReportQueue* reports = nullptr;
  checker::Bounds bounds;
};

class MetricService {
 public:
  MetricService(const config::MetricConfigStore& store, ServiceOptions options);
  ~MetricService();

  // Registers the default mode, "Direct", "T2ACC" and the rule tables' modes. Fails on an invalid
  // default mode or when already started.
  [[nodiscard]] common::Result<void> Start();
  // Stops every connection and checker task; a later Start begins a fresh run.
  void Stop();
  bool IsRunning() const;

  void AddAccMode(const std::string& mode);
  void UpdateAccMode(const std::string& mode);
  void HandlePhyEvent(const MetricPhyEvent& ev);
  [[nodiscard]] common::Result<void> HandleAccEvent(const MetricAccEvent& ev);
  void SetProbeAddrs(const std::vector<std::string>& addrs);
  void SetT2AccProbeAddr(const std::string& addr);

  std::map<std::string, checker::ReportSummaryStats> GetMetricSummary(const std::string& mode) const;
  // {"<if>":{"IsMaster":..,"IfName":..,"Status":..,"Ip":..,"NetworkType":..},...}
  std::string MarshalMetricPhyEvents() const;
  size_t ConnectionCount() const;
  // The probe statistics of the best address of the master, the slaves and the mode sockets.
  std::string DumpProbeStats() const;
  // The service's state and each running checker's windows.
  std::string DumpCheckerStats() const;
  std::string MasterIf() const;
  // The names of the registered modes (none while stopped).
  std::vector<std::string> RegisteredModes() const;
  // The service-wide best probe address: set by the first connection that selects one, cleared
  // by SetProbeAddrs, kept across a stop.
  std::string GetBestProbeAddr() const { return best_addr_.Get(); }

 private:
  struct ModeState {
    bool enabled = false;
    TimePoint changed_at{};
    checker::WallTime changed_wall{};
  };
  struct Task;
  void AddAccModeLocked(const std::string& mode);
  void StartTaskLocked(const std::string& mode);
  void AttachLocked(ProbeConnection& conn, bool direct, const std::string& mode);
  std::unique_ptr<ProbeConnection> NewConnLocked(std::unique_ptr<ProbeSocket> sock, const std::string& name, const std::string& mode, int if_type,
                                                 bool master);
  void SetModeLocked(const std::string& mode, bool enabled);
  void StopTasks(std::vector<std::unique_ptr<Task>> tasks);
  void Status(int code, const std::string& msg);
  std::string MarshalLocked() const;
  // The slave interfaces ("map[wlan0:true]") and the stored interface events, as the log and
  // the dump show them; under mu_.
  std::string SlavesText() const;
  std::string PhyEventsText() const;

  // What checker tasks read.
  std::string SnapMaster() const;
  bool SnapEnabled(const std::string& mode) const;
  std::vector<AccModeState> SnapModes() const;
  // The registered modes with their state and when it changed, as the dumps and logs show them.
  std::string ModesText() const;

  const config::MetricConfigStore& store_;
  const ServiceOptions opt_;

  mutable std::mutex mu_;  // the service lock
  bool started_ = false;
  std::vector<std::string> probe_addrs_;
  std::string t2_addr_;
  std::map<std::string, MetricPhyEvent> phy_events_;
  std::set<std::string> slaves_;
  SharedBestProbeAddr best_addr_;  // before the connections, which point to it
  std::map<std::string, std::unique_ptr<ProbeConnection>> conns_;
  std::map<std::string, std::shared_ptr<ConcreteObserver>> observers_;
  std::vector<std::unique_ptr<Task>> tasks_;
  std::map<std::string, std::string> conn_ports_;  // mode connection -> its local port

  mutable std::mutex state_mu_;  // read by the checker tasks
  std::string master_if_;
  std::map<std::string, ModeState> modes_;

  // Checker records; they outlive a run for the summaries. The Direct checker has no lock of its
  // own: its task and the summaries share phys_mu_ (taken after the service lock, never before).
  mutable std::mutex phys_mu_;
  std::shared_ptr<PhysicalChecker> physical_;
  std::map<std::string, std::shared_ptr<AccModeChecker>> acc_checkers_;
  std::shared_ptr<T2AccModeChecker> t2_;
};

}  // namespace mpcore::speedtest
