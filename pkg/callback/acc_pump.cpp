/*
 * Applies queued acceleration events to the core's metric service and remembers, per mode, the
 * hashes of the rules that asked for it. EventPump's thread calls Apply and repeats it on failure,
 * so the hashes change only after the core has accepted.
 */
#include "pkg/callback/acc_pump.h"

#include "common/log.h"

namespace pkg::callback {

// The base is initialized first, so tries and retry are read before deps is moved into d_.
AccPump::AccPump(AccPumpDeps deps)
    : EventPump(deps.tries, deps.retry,
                {"callback doMetricAccEvent success", "doMetricAccEvent fail:", "MetricAccEvent failed after",
                 "MetricAccEvent queue full, dropped after"}),
      d_(std::move(deps)) {}

// The thread must end while Apply and the members it uses still exist.
AccPump::~AccPump() { (void)Stop(); }

std::string AccPump::Describe(const model::MetricAccEvent& e) const { return e.Mode + " " + e.Action; }

std::set<uint32_t> AccPump::Hashes(const std::string& mode) {
  std::lock_guard l(mu_);
  auto it = modes_.find(mode);
  return it == modes_.end() ? std::set<uint32_t>{} : it->second;
}

// Takes mu_ only around modes_, so producers are not held up while the core is called.
common::Result<void> AccPump::Apply(const model::MetricAccEvent& e) {
  LOG_INFO("<<<< callback doMetricAccEvent: {{Mode:{} Action:{} Status:{} ModeHash:{}}}", e.Mode, e.Action,
           e.Status, e.ModeHash);
  if (e.Action == "add") {
    if (auto r = d_.set_mode(e.Mode, e.Status); !r)
      return common::Fail("set metric acc event fail: " + r.error().message());
    std::lock_guard l(mu_);
    modes_[e.Mode].insert(e.ModeHash);
    return {};
  }
  if (e.Action == "delete") {
    bool off;
    {
      std::lock_guard l(mu_);
      auto it = modes_.find(e.Mode);
      // With hashes {7, 9}, deleting 7 leaves the mode on; deleting 9 next turns it off.
      off = it == modes_.end() || (it->second.size() == 1 && it->second.contains(e.ModeHash));
    }
    if (off) {
      if (auto r = d_.set_mode(e.Mode, e.Status); !r) {
        return common::Fail("set metric acc event fail: " + r.error().message());
      }
    }
    std::lock_guard l(mu_);
    modes_[e.Mode].erase(e.ModeHash);
    return {};
  }
  if (e.Action == "del_all") {
    auto rules = d_.core_rules();
    if (!rules) return common::Fail("get speed mode rules fail: " + rules.error().message());
    // A failure midway leaves modes_ untouched, and the next try starts over from freshly read
    // rules.
    for (const auto& r : *rules) {
      if (auto s = d_.set_mode(std::string(model::SpeedModeName(r.SpeedMode)), false); !s) {
        return common::Fail("set metric acc event fail: " + s.error().message());
      }
    }
    // client_mode may be unset, and an empty name means there is no client mode to turn off.
    std::string client = d_.client_mode ? d_.client_mode() : std::string();
    if (!client.empty()) {
      if (auto s = d_.set_mode(client, false); !s) {
        return common::Fail("set metric client mod acc event fail: " + s.error().message());
      }
    }
    std::lock_guard l(mu_);
    modes_.clear();
    return {};
  }
  return common::Fail("unkown action:" + e.Action);
}

}  // namespace pkg::callback
