// The callback component's store: the customer callback registration (data/mp_callback.json),
// the master interface (in memory only) and the hand-over of probe addresses to the core.
// Acceleration events are handed to the attached pump; interface events are not carried yet.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "pkg/callback/acc_pump.h"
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

  // Acceleration events go to the attached pump (dropped without one); interface events are
  // dropped.
  void AttachAccPump(AccPump* pump) { pump_.store(pump); }
  void SetAccEvent(const model::MetricAccEvent& e) override {
    if (AccPump* p = pump_.load()) p->Push(e);
  }
  // A "stop" completes at once (nothing to turn off while interface events are not carried).
  void SetPhyEvent(const model::MetricPhyEvent& e) override {
    if (e.Action == "stop") ++phy_done_;
  }
  // Fails with "set metric probe addrs fail" after the last try.
  common::Result<void> SetMetricProbeAddrs(const std::vector<std::string>& addrs) override;
  bool WaitFinished(std::chrono::milliseconds limit) override {
    for (int n = phy_done_.load(); n > 0; n = phy_done_.load()) {
      if (phy_done_.compare_exchange_weak(n, n - 1)) return true;
    }
    AccPump* p = pump_.load();
    return p ? p->WaitFinished(limit) : true;
  }

  [[nodiscard]] common::Result<void> SetMasterInterface(const std::string& name);
  std::string GetMasterInterface();

 private:
  CallbackStoreOptions opt_;
  std::mutex mu_;
  std::string master_;
  std::atomic<AccPump*> pump_{nullptr};
  std::atomic<int> phy_done_{0};
};

}  // namespace pkg::callback
