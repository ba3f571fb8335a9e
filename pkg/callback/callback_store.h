// The callback component's store: the customer callback registration (data/mp_callback.json),
// the master interface (in memory only) and the hand-over of probe addresses to the core.
// Acceleration and interface events are handed to the attached pumps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "pkg/callback/acc_pump.h"
#include "pkg/callback/phy_pump.h"
#include "pkg/client/seams.h"
#include "pkg/model/models.h"

namespace pkg::callback {

struct CallbackStoreOptions {
  std::string file;  // data/mp_callback.json
  // Hands probe addresses to the core (the control link); tried `probe_tries` times,
  // `probe_retry` apart.
  std::function<common::Result<void>(const std::vector<std::string>&)> set_probe_addrs;
  int probe_tries = 6;
  std::chrono::milliseconds probe_retry{2000};
  // Whether events are queued before the supervisor says whether the core has its metric
  // service.
  bool metric_service_running = true;
};

class CallbackStore final : public client::CallbackInterface {
 public:
  explicit CallbackStore(CallbackStoreOptions options)
      : opt_(std::move(options)), metric_running_(opt_.metric_service_running) {}

  // The registration; a zero record when no file exists.
  common::Result<model::Callback> GetCallback() override;
  // nullopt when no file exists.
  [[nodiscard]] common::Result<std::optional<model::Callback>> Registration();
  // Writes the registration file whole.
  [[nodiscard]] common::Result<void> UpdateCallback(const model::Callback& c);
  // Removes the registration file: no callback URL from now on.
  [[nodiscard]] common::Result<void> ClearCallback();

  // Events go to the attached pumps; without a pump, or while the core has no metric service,
  // they are not queued and there is nothing to wait for. Attach before events flow.
  void AttachAccPump(AccPump* pump) { pump_.store(pump); }
  void AttachPhyPump(PhyPump* pump) { phy_.store(pump); }
  client::QueuedEvent SetAccEvent(const model::MetricAccEvent& e, std::chrono::milliseconds wait) override;
  client::QueuedEvent SetPhyEvent(const model::MetricPhyEvent& e, std::chrono::milliseconds wait) override;
  // Fails with "set metric probe addrs fail" after the last try.
  common::Result<void> SetMetricProbeAddrs(const std::vector<std::string>& addrs) override;
  bool WaitFinished(const client::QueuedEvent& e, std::chrono::milliseconds limit) override;
  void SetMetricServiceRunning(bool running) override;

  // Stores the name; while interface events are active they are sent again with it as master.
  // Errors: "interface name cannot be empty", "failed to restart physical metric: <reason>".
  [[nodiscard]] common::Result<void> SetMasterInterface(const std::string& name);
  std::string GetMasterInterface();

 private:
  CallbackStoreOptions opt_;
  std::mutex mu_;
  std::string master_;
  std::atomic<AccPump*> pump_{nullptr};
  std::atomic<PhyPump*> phy_{nullptr};
  std::atomic<bool> metric_running_;
};

}  // namespace pkg::callback
