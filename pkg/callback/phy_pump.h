// The interface-event pump of the callback component: "start" events (queued by the supervisor
// and the control link; 10 slots, producers wait a bounded time for room) turn the interface
// events last sent to the core off and send one event per configured interface with an IPv4
// address, by ascending priority, the master interface first; "stop" events only turn them off.
// A failed event is tried again (`tries` times, `retry` apart); a producer may wait until its
// event has been handled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/net/net_system.h"
#include "pkg/callback/event_pump.h"
#include "pkg/model/models.h"

namespace pkg::callback {

struct PhyPumpDeps {
  // Sends one interface event to the core's metric service.
  std::function<common::Result<void>(const model::MetricPhyEvent& e)> send;
  // The acceleration configuration's interface entries ("name" or "name:prio").
  std::function<common::Result<std::vector<std::string>>()> interfaces;
  // The interface's first IPv4 address.
  std::function<common::Result<std::string>(const std::string& ifname)> ip_of;
  // The interface's link state (false only when it is shown down).
  std::function<bool(const std::string& ifname)> link_up;
  // The configured master interface (empty: none).
  std::function<std::string()> master;
  int tries = 61;
  std::chrono::milliseconds retry{2000};
};

// The first IPv4 address (or IPv4-mapped IPv6 address) of the interface, in dotted form. Errors:
// "get ifname <n> err: ...", "get ifname <n> addrs err: ...", "empty addr of interface", "empty
// ip of interface".
[[nodiscard]] common::Result<std::string> IpOfInterface(const common::net::NetSystem& net,
                                                        const std::string& ifname);

class PhyPump final : public EventPump<model::MetricPhyEvent> {
 public:
  explicit PhyPump(PhyPumpDeps deps);
  ~PhyPump() override;

  // Start, Stop, Push and WaitHandled come from EventPump.

  // The interfaces the core currently has events for, by name.
  std::map<std::string, model::MetricPhyEvent> Active();
  // A new master interface while events are active: turn them off and send fresh ones. Error:
  // "failed to restart physical metric: <reason>".
  [[nodiscard]] common::Result<void> RestartForMaster();

 private:
  common::Result<void> Apply(const model::MetricPhyEvent& e) override;
  std::string Describe(const model::MetricPhyEvent& e) const override;
  void StopOld();
  common::Result<void> SendFresh(bool skip_known);

  PhyPumpDeps d_;

  std::mutex state_mu_;  // held across the control calls that change `active_`
  std::map<std::string, model::MetricPhyEvent> active_;
};

}  // namespace pkg::callback
