// The supervisor of mp-strandway: starts the core with its command line, watches it and starts
// it again after every end it did not cause, stops it with signals, and asks it for its status
// over its debug command socket.
//
// Only the daemon's own cores are ever signalled: the processes it started (each leads a process
// group of its own, which its children share) and has not reaped, and a core left by an earlier
// run of the daemon, recorded in the PID file, whose program file is the configured one. Any
// other process of the same name is left alone.
//
// Restarts back off: the first wait is PROG_RETRY_INTERVAL seconds (at least `min_retry`), and
// it doubles up to `max_retry` while the core keeps dying within `quick_death` of its start; a
// restart that cannot start the program retries the same way. A restart or stop waits for the
// old processes to end and kills them after `kill_grace`.
//
// Thread-safety: every public method may be called from any thread. Lock order: start lock,
// then map lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "pkg/client/config_store.h"
#include "pkg/client/core_options.h"
#include "pkg/client/seams.h"
#include "pkg/settings/settings.h"

namespace pkg::client {

struct SupervisorOptions {
  std::string program;               // the core's program file; its base name is the process name
  std::string log_dir = "/var/log";  // LOG_DIR of the core and folder of "mp-strandway.log"
  std::string log_level = "info";
  bool auto_upload = false;      // reported by the status
  int32_t upload_interval = 10;  // reported by the status
  int64_t biz_route_table = 0;
  std::string sw_version;
  std::string test_probe_addr;  // used when PROBE_ADDR is unset
  std::chrono::milliseconds retry_interval{5000};
  std::chrono::milliseconds min_retry{1000};
  std::chrono::milliseconds max_retry{60000};
  std::chrono::milliseconds quick_death{10000};
  std::chrono::milliseconds kill_grace{5000};
  std::chrono::milliseconds restart_pause{1000};
  std::chrono::milliseconds stop_drain{10000};  // a stop's drain ends within this
  std::chrono::milliseconds replay_wait{1000};  // a start's replay waits for queue room this long in all
  std::chrono::milliseconds status_timeout{2000};
  // The status port without "quic_client.json": the core's first tunnel child with the core's
  // defaults.
  int default_status_port = 8189;
  size_t status_max_bytes = 64 * 1024;
};

// The wait before the next restart: `base` after the first end and after a core that ran at
// least `quick_death`; otherwise twice the previous wait, at most `max`.
std::chrono::milliseconds NextRetryDelay(std::chrono::milliseconds previous, std::chrono::milliseconds base,
                                         std::chrono::milliseconds max, bool first_end, bool died_quickly);

class Supervisor {
 public:
  Supervisor(SupervisorOptions options, ConfigStore& store, CallbackInterface& callback,
             BizRouteService& routes, WireGuardService& wireguard, SpeedModeRuleSource& rules);
  ~Supervisor();  // stops the core and joins the monitors
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Start-up: ends a core left from an earlier run, clears rp_filter of the managed interfaces,
  // and starts the core when `start` is set.
  void InitClient(bool start);
  // Starts the core. Without `restart` it fails with "mp-strandway is already running or
  // retrying" when a core runs or a restart is pending; with it the old core is stopped first.
  [[nodiscard]] common::Result<void> Start(bool restart);
  // Drains the callback state (within stop_drain from the call), stops the core, removes the
  // WireGuard interfaces and the business routes. An unreadable callback file is logged and
  // skipped.
  [[nodiscard]] common::Result<void> Stop();
  // The status record (never credentials). Fails when the status-port file is missing or
  // malformed, or the core's reply is empty, too long or not JSON.
  [[nodiscard]] common::Result<model::Status> GetClientStatus();

  bool AnyRunningOrRetrying();
  // The daemon's own core processes that are running now (see above).
  std::vector<pid_t> CorePids();
  // The command that the last successful Start used (for tests and logs).
  CoreCommand LastCommand();

  // The command line for the current configuration (the configuration and UUID must be readable).
  [[nodiscard]] common::Result<CoreCommand> GetAccOptions();

 private:
  struct Chain;
  [[nodiscard]] common::Result<pid_t> StartExec(const CoreCommand& cmd);
  void Monitor(std::shared_ptr<Chain> chain, pid_t pid);
  // Empties the map and signals the daemon's own cores; returns the PIDs signalled.
  std::vector<pid_t> KillProg();
  // CorePids with the map lock held (either way).
  std::vector<pid_t> OwnCorePidsLocked();
  // The recorded PID of an earlier run's core when it still runs the configured program.
  std::vector<pid_t> LeftoverCores();
  void WritePidFileLocked();
  void WaitGone(const std::vector<pid_t>& pids);
  void AddCallbackEventRule();
  void DoCallBack();
  std::string ProcessName() const;

  SupervisorOptions opt_;
  ConfigStore& store_;
  CallbackInterface& callback_;
  BizRouteService& routes_;
  WireGuardService& wireguard_;
  SpeedModeRuleSource& rules_;

  std::mutex start_mu_;
  std::shared_mutex map_mu_;
  std::map<pid_t, std::shared_ptr<Chain>> procs_;  // supervised processes (a dead one: restart pending)
  std::set<pid_t> own_;                            // started here and not reaped yet (map lock)
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  uint64_t kill_generation_ = 0;  // under wake_mu_; a change cuts restart waits short
  bool closing_ = false;          // under wake_mu_
  struct MonitorThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the monitors whose chain has ended.
  void ReapMonitors();
  std::mutex threads_mu_;
  std::vector<MonitorThread> monitors_;
  std::mutex last_mu_;
  CoreCommand last_;
};

}  // namespace pkg::client
