// The acceleration-event pump of the callback component: rule changes queued by the endpoints
// and the control link (10 slots; producers wait a bounded time for room) are applied to the
// core's metric service one at a time. A mode stays on while any rule that asks for it exists;
// "del_all" turns every mode of the core's rules and the client mode off. A failed event is tried
// again (`tries` times, `retry` apart); a producer may wait until its event has been handled.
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
#include "pkg/callback/event_pump.h"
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

class AccPump final : public EventPump<model::MetricAccEvent> {
 public:
  explicit AccPump(AccPumpDeps deps);
  ~AccPump() override;

  // Start, Stop, Push and WaitHandled come from EventPump.

  // The hashes that keep `mode` on.
  std::set<uint32_t> Hashes(const std::string& mode);

 private:
  common::Result<void> Apply(const model::MetricAccEvent& e) override;
  std::string Describe(const model::MetricAccEvent& e) const override;

  AccPumpDeps d_;
  std::map<std::string, std::set<uint32_t>> modes_;  // guarded by mu_
};

}  // namespace pkg::callback
