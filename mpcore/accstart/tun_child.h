// A tunnel child: the local control service, the main loop that starts and stops acceleration,
// and the orderly end on a signal.
#pragma once

// clang-format off
// A standard header first: the asio headers choose their allocator by what it defines.
#include <cstddef>
// clang-format on

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <type_traits>
#include <functional>
#include <optional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "common/async/cancel.h"
#include "common/async/channel.h"
#include "mpcore/accstart/child_metric.h"
#include "mpcore/accstart/instance.h"
#include "mpcore/accstart/registration.h"
#include "mpcore/accstart/sleeper.h"
#include "mpcore/accstart/tunstack.h"
#include "mpcore/cmd/client_config.h"
#include "mpcore/cmd/debug_socket.h"
#include "mpcore/localgrpc/control_service.h"
#include "mpcore/localgrpc/rule_tables.h"
#include "mpcore/socks5/server.h"
#include "mpcore/speedtest/metric_server.h"

namespace mpcore::accstart {

struct ChildDeps {
  InstanceStarter* instances = nullptr;    // required
  TunstackStarter* tunstacks = nullptr;    // required
  localgrpc::RuleTables* rules = nullptr;  // required
  Sleeper* sleeper = nullptr;              // required
  Registrar* registrar = nullptr;          // none: a registration again is a fatal failure
  ReportFn report;                         // monitoring reports; may be empty
  std::string listenHost = "127.0.0.1";    // the control service's address
  std::string gatewayCaFile;               // empty: the system roots
  // The path metric service (when the record switches it on): rule-table calls beyond the
  // control service's seam, and the probe socket factory (empty: DefaultListenUdp).
  speedtest::ServiceRules* metricRules = nullptr;
  speedtest::ListenUdp listenUdp;
  // The child's debug command socket, opened before the child exists: the child installs its
  // sources here while it runs.
  std::shared_ptr<cmd::ForwardingDebugSources> debugHook;
  // The capture stack's counters the debug command shows; empty or none: no counters.
  std::function<std::optional<std::string>()> stackStats;
};

class TunChild {
 public:
  TunChild(cmd::ClientConfig config, int index, ChildDeps deps);
  ~TunChild();

  // Runs start-up and the main loop on the calling thread until a signal (status 0) or a fatal
  // failure (status 1: the control service cannot listen, a registration again fails, or the
  // client reports "close session by controller"). `signalFd`, when not -1, is a signalfd read
  // for SIGINT and SIGTERM.
  int Run(int signalFd = -1);

  // Any thread: what a signal or the control service would deliver.
  void Signal(int sig) { (void)signals_.TryOffer(sig); }
  common::async::BoundedChannel<localgrpc::StartRequest>& StartQueue() { return start_; }
  common::async::BoundedChannel<bool>& StopQueue() { return stop_; }
  // The control service's port once Run has started it (0 before).
  int ControlPort() const { return controlPort_.load(); }
  // 1 from an accepted start request until the attempt fails or acceleration stops.
  uint32_t Running() const { return running_.load(); }
  std::string Name() const { return name_; }
  // What the debug command socket reads of this child; valid while the child object lives.
  std::shared_ptr<cmd::DebugSources> DebugSources();
  // Whether Run ended on a fatal failure (status 1, nothing cleaned up).
  bool EndedFatally() const { return fatalEnded_; }

  // How long a stop waits for a start attempt that is still running (in a lookup, a
  // registration or a dial); after that it goes on, and the attempt closes what it opens itself.
  static constexpr std::chrono::milliseconds kAttemptWait{500};

 private:
  enum class State { kStopped, kStarting, kRunning };
  // What one start attempt opened, handed to the child when the attempt is still its current one.
  struct Opened {
    std::shared_ptr<Instance> instance;
    std::unique_ptr<Tunstack> tunstack;
    std::unique_ptr<socks5::Handler> socks5Handler;
    std::unique_ptr<socks5::Server> socks5;
  };
  asio::awaitable<int> MainLoop();
  void HandleStart(localgrpc::StartRequest req);
  asio::awaitable<void> StopMultiPathCore();
  void StopSteps();
  asio::awaitable<void> StartMultiPathCore(cmd::ClientConfig copy);
  asio::awaitable<common::Result<void>> StartAttemptBody(cmd::ClientConfig& copy,
                                                         const common::async::CancelToken& cancel, Opened& opened);
  static asio::awaitable<void> CloseOpened(Opened& opened);
  common::Result<void> RegisterAgain(cmd::ClientConfig& copy);
  // Runs a call that may block (name lookups, registration) on the blocking pool, so the main
  // loop keeps answering signals and stop requests meanwhile.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&>> OffLoop(F f);
  asio::awaitable<void> ReadSignals(int fd);

  cmd::ClientConfig config_;
  const int index_;
  const std::string name_;
  ChildDeps deps_;

  asio::io_context io_;
  asio::thread_pool blocking_{1};  // StartInstance blocks
  common::async::CancelToken childCtx_;
  common::async::BoundedChannel<localgrpc::StartRequest> start_{1};
  common::async::BoundedChannel<bool> stop_{1};
  common::async::BoundedChannel<int> signals_{1};
  common::async::BoundedChannel<std::string> fatal_{1};
  std::atomic<uint32_t> running_{0};
  std::atomic<int> controlPort_{0};
  std::atomic<speedtest::MetricServer*> metric_{nullptr};
  std::unique_ptr<localgrpc::SampleStore> samples_;
  std::unique_ptr<localgrpc::ControlService> service_;
  std::unique_ptr<ChildMetric> metricSvc_;
  class Sources;
  std::shared_ptr<Sources> sources_;

  // The references the debug command socket reads from its own threads.
  mutable std::mutex refMu_;
  std::shared_ptr<Instance> debugInstance_;

  // Owned by the main loop's thread.
  State state_ = State::kStopped;
  uint64_t attemptGen_ = 0;  // the current attempt; a stop that stops waiting for it moves on
  bool fatalEnded_ = false;
  std::vector<localgrpc::StartRequest> waiters_;  // answered when the running attempt ends
  common::async::CancelToken attemptCancel_;
  common::async::CancelToken attemptDone_;
  std::shared_ptr<Instance> instance_;
  std::unique_ptr<Tunstack> tunstack_;
  std::unique_ptr<socks5::Server> socks5_;
  std::unique_ptr<socks5::Handler> socks5Handler_;
};

// The body of a process started as "tunstack <index>": reads the configuration from standard
// input (bounded), logs, and runs a TunChild with a signalfd. Returns the exit status: 1 without
// an index argument, 0 when the configuration does not decode.
int RunTunStackProcess(const std::vector<std::string>& args, ChildDeps deps);

}  // namespace mpcore::accstart
