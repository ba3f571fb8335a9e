// The link to the core's local control service (127.0.0.1 at the -c port, plain HTTP/2 without
// TLS). One connect thread dials until the service answers (1 s per attempt), opens the two
// event streams, replays the stored speed-mode rules, asks the core to start acceleration,
// queues the metric state on the callback component, then sends a heartbeat every second; when
// the heartbeat fails it cancels the streams, drops the channel and dials again 200 ms later.
// Two reader threads answer the enable and disable events of the streams.
//
// The connection is one snapshot (channel, stub, streams) swapped whole under a lock, so a
// caller always sees the parts of one connection. Every call carries a deadline. All periods are
// options so tests can shorten them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "pkg/client/seams.h"
#include "pkg/rule/core_client.h"
#include "pkg/rule/rule_store.h"

namespace pkg::rule {

struct ControlLinkOptions {
  std::string target;  // "127.0.0.1:<port>"
  std::chrono::milliseconds dial_timeout{1000};
  std::chrono::milliseconds heartbeat{1000};
  std::chrono::milliseconds redial_pause{200};
  std::chrono::milliseconds reader_pause{100};
  std::chrono::milliseconds call_timeout{5000};
  std::chrono::milliseconds start_timeout{60000};     // startAcc waits for the start attempt
  std::chrono::milliseconds callback_timeout{10000};  // the customer callback POST
};

struct ControlLinkDeps {
  RuleStore& rules;
  client::CallbackInterface& callback;
  std::function<bool()> acc_running;
  // The configured mode's name and number ("Bonding", 2).
  std::function<std::pair<std::string, int32_t>()> client_mode;
  // Stops the core (set by the start-up); empty: a mandatory disable event stops nothing.
  std::function<common::Result<void>()> stop_service;
  // Posts a JSON body to the customer URL; fails unless the reply status is 2xx.
  std::function<common::Result<void>(const std::string& url, const std::string& body)> post;
};

// A disable or enable event of the core.
struct AccEvent {
  std::string accMode;
  bool mandatory = false;
  int32_t code = 0;
  std::string reason;
};

class ControlLink {
 public:
  ControlLink(ControlLinkOptions options, ControlLinkDeps deps);
  ~ControlLink();
  ControlLink(const ControlLink&) = delete;
  ControlLink& operator=(const ControlLink&) = delete;

  // Starts the connect thread and the two readers.
  void Start();
  // Ends the threads (cancels the streams and wakes every wait) and drops the connection.
  void Stop();

  // The ready connection, or nullptr ("grpc is not ready yet" for the caller).
  std::shared_ptr<CoreClient> Client();

  // Metric state pushed into the core; every failure has a text.
  [[nodiscard]] common::Result<void> SetMetricPhyEvent(bool is_master, const std::string& ifname, bool status,
                                                       const std::string& ip, int32_t network_type);
  [[nodiscard]] common::Result<void> SetMetricAccEvent(const std::string& mode, bool status);
  [[nodiscard]] common::Result<void> SetMetricProbeAddrs(const std::vector<std::string>& addrs);

  // A disable event: a mandatory one switches the mode off in the core (and stops here when that
  // fails), stops the core and is posted to the callback URL.
  [[nodiscard]] common::Result<void> DisableAcc(const AccEvent& e);

 private:
  struct Conn;
  std::shared_ptr<Conn> Snapshot();
  void ConnectLoop();
  void EnableReader();
  void DisableReader();
  void ReplayMetricState();
  // Waits `d` or until Stop(); false when stopped.
  bool Sleep(std::chrono::milliseconds d);

  ControlLinkOptions opt_;
  ControlLinkDeps deps_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::shared_ptr<Conn> conn_;
  std::vector<std::thread> threads_;
};

}  // namespace pkg::rule
