// The acceleration-event pump of the callback component: rule changes queued by the endpoints
// and the control link (10 slots; producers wait while it is full) are applied to the core's
// metric service one at a time. A mode stays on while any rule that asks for it exists; "del_all"
// turns every mode of the core's rules and the client mode off. A failed event is tried again
// (`tries` times, `retry` apart). Every "del_all" gives exactly one completion, also after its
// last failed try, and the pump never waits for a receiver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "pkg/model/models.h"

namespace pkg::callback {

struct AccPumpDeps {
  // Sends {mode, status} to the core.
  std::function<common::Result<void>(const std::string& mode, bool status)> set_mode;
  // The core's rules (for "del_all").
  std::function<common::Result<std::vector<model::SpeedModeRule>>()> core_rules;
  // The configured client mode's name.
  std::function<std::string()> client_mode;
  int tries = 61;
  std::chrono::milliseconds retry{2000};
};

class AccPump {
 public:
  explicit AccPump(AccPumpDeps deps);
  ~AccPump();
  AccPump(const AccPump&) = delete;
  AccPump& operator=(const AccPump&) = delete;

  void Start();
  // Ends the pump; queued events are dropped.
  void Stop();
  // Queues an event; waits while 10 are queued (returns at once after Stop).
  void Push(const model::MetricAccEvent& e);
  // Completions of "del_all" events go to `sink` instead of the pump's own count.
  void SetFinishSink(std::function<void()> sink);
  // Takes one completion of a "del_all"; false when none came within `limit`.
  bool WaitFinished(std::chrono::milliseconds limit);
  // The hashes that keep `mode` on.
  std::set<uint32_t> Hashes(const std::string& mode);

 private:
  void Run();
  common::Result<void> Apply(const model::MetricAccEvent& e);

  AccPumpDeps d_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::deque<model::MetricAccEvent> queue_;
  size_t completions_ = 0;
  std::function<void()> sink_;
  std::map<std::string, std::set<uint32_t>> modes_;
  std::thread thread_;
};

}  // namespace pkg::callback
