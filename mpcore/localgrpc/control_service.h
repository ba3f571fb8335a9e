// The local control service MPCoreService of a tunnel child: rules, start and stop of
// acceleration, metric events and probe addresses, path statistics, and the two event streams
// that carry the metric service's enable and disable requests to pathwarden.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/async/cancel.h"
#include "common/async/channel.h"
#include "common/error.h"
#include "mpcore/localgrpc/rule_tables.h"
#include "mpcore/localgrpc/sample_store.h"
#include "mpcore/speedtest/metric_server.h"

namespace grpc {
class Server;
}

namespace mpcore::localgrpc {

// The answer to one start request: set once by the child's main loop, waited for by the
// service's start handler.
class StartReply {
 public:
  void Set(common::Result<void> result);
  // Waits up to `limit`; true with `out` set once answered.
  bool WaitFor(std::chrono::milliseconds limit, common::Result<void>& out);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<common::Result<void>> result_;
};
using StartRequest = std::shared_ptr<StartReply>;

// Acceleration mode names of the contract: 0 "Global", 1 "Bonding", 2 "Redundant",
// 3 "FastSwitching", 100 "Direct", 101 "T2ACC"; any other number "Unspec", any other name -1.
std::string AccModeName(int mode);
int AccModeNumber(const std::string& name);

// The queues of the two event streams, each of capacity 8.
struct EventQueues {
  common::async::BoundedChannel<speedtest::EnableAccEvent> enable{8};
  common::async::BoundedChannel<speedtest::DisableAccEvent> disable{8};
};

// Offer an event to its stream's queue without waiting. Before the service object exists the
// event is dropped without a word; a full queue drops it with a warning.
void NotifyEnableAccEvent2GrpcServer(int accMode, bool mandatory, int code, const std::string& reason,
                                     const std::string& metricEvents);
void NotifyDisableAccEvent2GrpcServer(int accMode, bool mandatory, int code, const std::string& reason);

struct ServiceDeps {
  RuleTables* rules = nullptr;                                   // required
  std::atomic<speedtest::MetricServer*>* metric = nullptr;       // the process-wide reference; may hold null
  common::async::BoundedChannel<StartRequest>* start = nullptr;  // one slot
  common::async::BoundedChannel<bool>* stop = nullptr;           // one slot
  SampleStore* samples = nullptr;                                // null: statistics switched off
  size_t maxRulesPerRequest = 10000;
};

// A running service on a TCP address of the loopback interface.
class ControlService {
 public:
  // Listens on `address` ("127.0.0.1:9199"), creates the event queues (publishing them for the
  // notify calls) and serves on gRPC's own threads. Fails when the address cannot be bound.
  [[nodiscard]] static common::Result<std::unique_ptr<ControlService>> Start(const std::string& address,
                                                                             ServiceDeps deps);
  ~ControlService();  // Shutdown()
  // Ends every open call at once (streams return) and stops serving. Idempotent.
  void Shutdown();
  int port() const { return port_; }

 private:
  struct Impl;
  ControlService() = default;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace mpcore::localgrpc
