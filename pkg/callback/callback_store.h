// The callback component's store: the customer callback registration (data/mp_callback.json),
// the master interface (in memory only) and the hand-over of probe addresses to the core.
// Events are dropped here: the metric event pump that carries them to the core plugs in later.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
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

  void SetAccEvent(const model::MetricAccEvent&) override {}
  void SetPhyEvent(const model::MetricPhyEvent&) override {}
  // Fails with "set metric probe addrs fail" after the last try.
  common::Result<void> SetMetricProbeAddrs(const std::vector<std::string>& addrs) override;
  bool WaitFinished(std::chrono::milliseconds) override { return true; }

  [[nodiscard]] common::Result<void> SetMasterInterface(const std::string& name);
  std::string GetMasterInterface();

 private:
  CallbackStoreOptions opt_;
  std::mutex mu_;
  std::string master_;
};

}  // namespace pkg::callback
