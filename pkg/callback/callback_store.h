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
};

class CallbackStore final : public client::CallbackInterface {
 public:
  explicit CallbackStore(CallbackStoreOptions options) : opt_(std::move(options)) {}

  // The registration; a zero record when no file exists.
  common::Result<model::Callback> GetCallback() override;
  // nullopt when no file exists.
  [[nodiscard]] common::Result<std::optional<model::Callback>> Registration();
  // Writes the registration file whole.
  [[nodiscard]] common::Result<void> UpdateCallback(const model::Callback& c);

  // Events go to the attached pumps (dropped without one). Both pumps then give their
  // completions ("del_all", "stop") to this store. Attach before events flow.
  void AttachAccPump(AccPump* pump);
  void AttachPhyPump(PhyPump* pump);
  void SetAccEvent(const model::MetricAccEvent& e) override {
    if (AccPump* p = pump_.load()) p->Push(e);
  }
  // Without an interface pump a "stop" completes at once (there is nothing to turn off).
  void SetPhyEvent(const model::MetricPhyEvent& e) override;
  // Fails with "set metric probe addrs fail" after the last try.
  common::Result<void> SetMetricProbeAddrs(const std::vector<std::string>& addrs) override;
  // Takes one completion; true at once while no pump is attached and none waits.
  bool WaitFinished(std::chrono::milliseconds limit) override;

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
  std::mutex fin_mu_;
  std::condition_variable fin_cv_;
  size_t finished_ = 0;
  void Finished();
};

}  // namespace pkg::callback
