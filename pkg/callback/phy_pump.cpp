/*
 * Turns queued interface events into calls to the core and remembers in `active_` what the core
 * was last told. Each event first switches off whatever is recorded there; unless it is a "stop",
 * a fresh list is then built, ordered and sent entry by entry. A master change takes the same two
 * steps directly, without the queue or its retries. `state_mu_` guards the record, which gains an
 * entry only after its send has succeeded.
 */
#include "pkg/callback/phy_pump.h"

#include <algorithm>

#include "common/log.h"
#include "pkg/utils/utils.h"

namespace pkg::callback {

namespace {

std::string DescribeEvent(const model::MetricPhyEvent& e) {
  return "{Action:" + e.Action + " IsMaster:" + (e.IsMaster ? "true" : "false") + " IfName:" + e.IfName +
         " Status:" + (e.Status ? "true" : "false") + " Ip:" + e.IP +
         " NetworkType:" + std::to_string(e.NetworkType) + "}";
}

struct IfNamePri {
  std::string name;
  int64_t prio = 0;
  std::string ip;
};

}  // namespace

common::Result<std::string> IpOfInterface(const common::net::NetSystem& net, const std::string& ifname) {
  auto iface = net.InterfaceByName(ifname);
  if (!iface) return common::Fail("get ifname " + ifname + " err: " + iface.error().message());
  auto addrs = net.Addrs(*iface);
  if (!addrs) return common::Fail("get ifname " + ifname + " addrs err: " + addrs.error().message());
  if (addrs->empty()) return common::Fail("empty addr of interface");
  // Addresses are tried in order, so a plain IPv6 entry ahead of an IPv4 one is passed over. An
  // entry that is neither convertible to IPv4 nor 16 bytes long ends the search with an error,
  // even if a usable address follows it.
  for (const auto& a : *addrs) {
    common::net::Ipv4Bytes v4{};
    if (common::net::ToIpv4(a.ip, &v4)) {
      LOG_INFO("<<<< callback get ip with IPAddr:{}", a.Text());
      return common::net::IpText(common::net::IpBytes(v4.begin(), v4.end()));
    }
    if (a.ip.size() != 16) return common::Fail("unkown addr type:" + common::net::IpText(a.ip));
  }
  return common::Fail("empty ip of interface");
}

// The base is initialised before `d_`, so `tries` and `retry` are read before `deps` is moved
// from.
PhyPump::PhyPump(PhyPumpDeps deps)
    : EventPump(deps.tries, deps.retry,
                {"<<<< callback doMetricPhyEvent success", "<<<< doMetricPhyEvent fail:", "MetricPhyEvent failed after",
                 "MetricPhyEvent queue full, dropped after"}),
      d_(std::move(deps)) {}

// Stops here and not in the base destructor, while `d_`, `active_` and the `Apply` override still
// exist. A destructor cannot return the result, so it is dropped.
PhyPump::~PhyPump() { (void)Stop(); }

std::string PhyPump::Describe(const model::MetricPhyEvent& e) const { return DescribeEvent(e); }

std::map<std::string, model::MetricPhyEvent> PhyPump::Active() {
  std::lock_guard l(state_mu_);
  return active_;
}

// Takes `state_mu_` for the whole loop, so callers must not hold it, and `Active` waits until the
// sends are done. A failed send is logged and the entry forgotten all the same.
void PhyPump::StopOld() {
  std::lock_guard l(state_mu_);
  for (const auto& [name, old] : active_) {
    model::MetricPhyEvent off{.IsMaster = old.IsMaster,
                              .IfName = name,
                              .Status = false,
                              .IP = old.IP,
                              .NetworkType = old.NetworkType};
    LOG_INFO("<<<< callback mpcore setMetricPhyEvent: {}", Describe(off));
    if (auto r = d_.send(off); !r) LOG_ERROR("callback stop old phy event fail: {}", r.error().message());
  }
  active_.clear();
}

common::Result<void> PhyPump::SendFresh(bool skip_known) {
  auto entries =
      d_.interfaces ? d_.interfaces() : common::Result<std::vector<std::string>>(std::vector<std::string>{});
  if (!entries) return common::Fail("get client config fail: " + entries.error().message());
  auto sorted = utils::GetIfNamesBySortPrio(*entries);
  if (!sorted) return common::Fail("get ifNamePrios fail: " + sorted.error().message());
  std::vector<IfNamePri> list;
  for (const auto& e : *sorted) {
    // An interface without a usable address is left out and does not fail the whole event.
    auto ip = d_.ip_of(e.IfName);
    if (!ip) {
      LOG_ERROR("callback get ip by ifname {} fail: {}", e.IfName, ip.error().message());
      continue;
    }
    list.push_back({e.IfName, e.Prio, *ip});
  }
  const std::string master = d_.master ? d_.master() : std::string();
  if (!master.empty()) {
    if (skip_known) LOG_INFO("doMetricPhyEvent: using configured master interface: {}", master);
    // With wan1 (1), wan0 (2) and master wan0 the list becomes wan0, wan1; the others keep their
    // order. An unknown master changes nothing, so the lowest priority number leads.
    auto it = std::find_if(list.begin(), list.end(), [&](const IfNamePri& p) { return p.name == master; });
    if (it == list.end()) {
      LOG_WARN("adjustMasterInterface: configured master interface {} not found in interface list", master);
    } else {
      IfNamePri first = *it;
      std::vector<IfNamePri> adjusted{first};
      for (const auto& p : list) {
        if (p.name != master) adjusted.push_back(p);
      }
      list = std::move(adjusted);
      LOG_INFO("adjustMasterInterface: adjusted master interface to {}", master);
    }
  }
  for (size_t i = 0; i < list.size(); ++i) {
    {
      // The lock covers just this lookup and is released before the link check and the send.
      std::lock_guard l(state_mu_);
      if (skip_known && active_.count(list[i].name) != 0) {
        LOG_INFO("callback ifName {} exist", list[i].name);
        continue;
      }
    }
    // Position alone decides the master: if entry 0 is skipped as known, no later entry takes its
    // place.
    model::MetricPhyEvent ev{.IsMaster = i == 0,
                             .IfName = list[i].name,
                             .Status = d_.link_up ? d_.link_up(list[i].name) : true,
                             .IP = list[i].ip};
    LOG_INFO("<<<< callback mpcore setMetricPhyEvent: {}", Describe(ev));
    // The first failure ends the round. Entries already sent stay in `active_`, so the next
    // `StopOld` switches them off.
    if (auto r = d_.send(ev); !r) return common::Fail("set metric phy event fail: " + r.error().message());
    std::lock_guard l(state_mu_);
    active_[ev.IfName] = ev;
  }
  return {};
}

// Any action other than "stop" counts as a start. Since `StopOld` runs first, a repeated try
// begins by switching off what a failed one had sent.
common::Result<void> PhyPump::Apply(const model::MetricPhyEvent& e) {
  LOG_INFO("<<<< callback doMetricPhyEvent: {}", Describe(e));
  StopOld();
  LOG_INFO("callback stop old phy event finished");
  if (e.Action == "stop") return {};
  return SendFresh(true);
}

common::Result<void> PhyPump::RestartForMaster() {
  LOG_INFO("SetMasterInterface: metric is running, will restart physical metric events");
  StopOld();
  LOG_INFO("SetMasterInterface: stopped old physical metric events");
  // On failure the old events are already off, and the caller gets the error at once.
  if (auto r = SendFresh(false); !r) {
    LOG_ERROR("SetMasterInterface: failed to restart physical metric: {}", r.error().message());
    return common::Fail("failed to restart physical metric: " + r.error().message());
  }
  LOG_INFO("SetMasterInterface: successfully restarted physical metric with new master interface");
  return {};
}

}  // namespace pkg::callback
