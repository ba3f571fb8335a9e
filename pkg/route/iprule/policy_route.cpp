/*
 * Gives IPv4 addresses of managed interfaces a routing table each and a source rule that leads to
 * it, and follows link and address changes. A monitor thread turns netlink datagrams into queued
 * events, the loop thread handles them, and one task per interface retries until its addresses are
 * set up. Table ids are saved in a state file, so a later run can remove what an earlier one left.
 * Setup has to succeed before enabling. switch_mu_ and event_mu_ are taken before table_mu_, and
 * the loop thread is joined without table_mu_ held.
 */
#include "pkg/route/iprule/policy_route.h"

#include <fcntl.h>
#include <linux/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "common/net/link_events.h"
#include "pkg/model/json_codec.h"
#include "pkg/route/business/route_config.h"
#include "pkg/utils/utils.h"

namespace pkg::route::iprule {

namespace {

// PushEvent blocks while this many events are waiting, which slows the monitor and loses nothing
// already read.
constexpr size_t kEventQueue = 16;
// The kernel prefers the lower metric, so the unreachable route takes effect only when the gateway
// route is gone.
constexpr uint32_t kUnreachableMetric = 50000;

std::string TablesText(const std::map<std::string, uint32_t>& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [ip, t] : m) {
    if (!first) s += ' ';
    first = false;
    s += ip + ":" + std::to_string(t);
  }
  return s + "]";
}

std::string StateText(const PolicyRouteState& s) {
  std::string ids;
  for (int64_t t : s.TableIds) ids += (ids.empty() ? "" : " ") + std::to_string(t);
  return "{InitTableId:" + std::to_string(s.InitTableId) + " TableIds:[" + ids +
         "] Enable:" + (s.Enable ? "true" : "false") +
         " PolicyRoutePrio:" + std::to_string(s.PolicyRoutePrio) + "}";
}

std::string HostOf(const std::string& prefix) { return prefix.substr(0, prefix.find('/')); }

// Forwards to the real system. The iprule:: prefix is needed, as an unqualified name would call
// the member itself again.
class SystemPolicyKernel final : public PolicyKernel {
 public:
  common::Result<std::vector<Rule>> ListRules() override { return iprule::ListRules(); }
  common::Result<void> AddRule(const Rule& r) override { return iprule::AddRule(r); }
  common::Result<void> DelRule(const Rule& r) override { return iprule::DelRule(r); }
  common::Result<std::vector<Route>> ListRoutes() override { return iprule::ListRoutes(); }
  common::Result<void> AddRoute(const Route& r) override { return iprule::AddRoute(r); }
  common::Result<void> FlushTable(uint32_t table) override {
    // Succeeds only if the command could be run and also ended with status 0.
    auto r = utils::RunCommand({"ip", "route", "flush", "table", std::to_string(table)});
    if (!r) return std::unexpected(r.error());
    if (r->status != 0) return common::Fail("ip route flush table " + std::to_string(table) + ": " + r->err);
    return {};
  }
  const common::net::NetSystem& Net() override { return common::net::SystemNet(); }
  bool LinkUp(const std::string& ifname) override { return CheckIfStatus(ifname); }
};

}  // namespace

std::unique_ptr<PolicyKernel> MakeSystemPolicyKernel() { return std::make_unique<SystemPolicyKernel>(); }

// Zero, false and empty fields are left out, so a disabled state has no enable key at all.
std::string EncodePolicyRouteState(const PolicyRouteState& s) {
  model::OrderedJson j = model::OrderedJson::object();
  if (s.InitTableId != 0) j["initTableId"] = s.InitTableId;
  if (!s.TableIds.empty()) j["tableIds"] = s.TableIds;
  if (s.Enable) j["enable"] = true;
  if (s.PolicyRoutePrio != 0) j["policyRoutePrio"] = s.PolicyRoutePrio;
  return model::Marshal(j) + "\n";
}

common::Result<PolicyRouteState> ReadPolicyRouteConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // No file yet is a normal first start and gives the default state; other open errors are
    // reported.
    if (errno == ENOENT) return PolicyRouteState{};
    LOG_ERROR("fail to open config :{}", std::strerror(errno));
    return common::Fail("open " + path + ": " + std::strerror(errno));
  }
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts the buffer to the bytes really read, so the parser does not meet the padding. Anything
  // past 64 KiB is not read.
  text.resize(static_cast<size_t>(in.gcount()));
  auto j = model::ParseJson(text, true);
  PolicyRouteState s;
  const model::FieldSpec fields[] = {
      {"initTableId", model::I64(s.InitTableId)},
      {"tableIds",
       [&s](const model::Json& v, std::string_view where) -> common::Result<void> {
         // A null list counts as empty; a single entry that is no integer fails the whole file.
         if (v.is_null()) return {};
         if (!v.is_array() || v.size() > 4096)
           return common::Fail(std::string(where) + ": not a list of tables");
         for (const auto& e : v) {
           int64_t t = 0;
           if (auto r = model::ReadInt64(e, where, t); !r) return r;
           s.TableIds.push_back(t);
         }
         return {};
       }},
      {"enable", model::Bool(s.Enable)},
      {"policyRoutePrio", model::I64(s.PolicyRoutePrio)},
  };
  auto decoded =
      j ? model::DecodeObject(*j, "PolicyRoute", fields) : common::Result<void>(std::unexpected(j.error()));
  if (!decoded) {
    LOG_ERROR("decode err :{}", decoded.error().message());
    return std::unexpected(decoded.error());
  }
  // FlushIpRule narrows these ids to 32 bits. Without this check 4294967296 would turn into table
  // 0 there.
  for (int64_t t : s.TableIds) {
    if (t <= 0 || t > 0xffffffffLL) return common::Fail("decode err: table id out of range");
  }
  return s;
}

common::Result<void> UpdatePolicyRouteConfig(const std::string& path, const PolicyRouteState& s) {
  return utils::WriteFileAtomic(path, EncodePolicyRouteState(s), 0644);
}

// Only an operational state of DOWN, or one that can't be read, counts as down. An unknown state
// counts as up, because some drivers never report more than that.
bool CheckIfStatus(const std::string& ifname, const std::string& /*sys_class_net*/) {
  auto st = LinkOperState(ifname);
  if (!st || *st == IF_OPER_DOWN) {
    LOG_INFO("interface [{}] is down", ifname);
    return false;
  }
  LOG_INFO("interface [{}] status is up or unknown", ifname);
  return true;
}

// Builds one event for each message about a managed interface. The message supplies just the index
// and type; name and addresses are looked up now, so an event shows the present state and not that
// of the moment it was sent.
std::vector<LinuxNetworkEvent> EventsOf(const std::vector<uint8_t>& datagram,
                                        const common::net::NetSystem& net,
                                        const std::function<bool(const std::string&)>& managed,
                                        const std::function<bool(const std::string&)>& link_up) {
  std::vector<LinuxNetworkEvent> out;
  common::net::LinkParseCounts counts;
  for (const auto& m : common::net::ParseLinkMessages(datagram, counts)) {
    auto iface = net.InterfaceByIndex(m.index);
    // An interface can disappear between the message and this lookup, so a failure skips the
    // message and goes on with the next.
    if (!iface) {
      LOG_DEBUG("get interface by index {} err: {}", m.index, iface.error().message());
      continue;
    }
    if (!managed(iface->name)) continue;
    auto addrs = net.Addrs(*iface);
    if (!addrs) {
      LOG_ERROR("get interface addrs by index {} err: {}", m.index, addrs.error().message());
      continue;
    }
    const char* kind = m.type == common::net::kNewLink   ? "RTM_NEWLINK"
                       : m.type == common::net::kNewAddr ? "RTM_NEWADDR"
                                                         : "RTM_DELADDR";
    LOG_INFO("get network event:{} for {}", kind, iface->name);
    LinuxNetworkEvent e{.ifName = iface->name, .eventType = m.type, .linkUp = link_up(iface->name)};
    for (const auto& a : *addrs) e.ifAddrs.push_back(common::net::IpText(a.ip));
    out.push_back(std::move(e));
  }
  return out;
}

IpRuleManager::IpRuleManager(PolicyRouteOptions options, std::unique_ptr<PolicyKernel> kernel)
    : o_(std::move(options)), k_(std::move(kernel)) {}

// The threads use this object's members, so they have to be joined before those go away.
IpRuleManager::~IpRuleManager() { StopLoop(); }

// Loads the saved state, derives the priority and first table id from the route configuration, and
// writes the result back. Holding event_mu_ keeps UpdateIpRule from running meanwhile.
common::Result<void> IpRuleManager::Setup() {
  std::lock_guard ev(event_mu_);
  // Locks table_mu_ itself, so it may be called only before the lock further down is taken. The
  // reason is kept for later calls that need a configuration.
  auto fail = [this](const std::string& why) -> common::Result<void> {
    LOG_ERROR("init PolicyRouteControl failed :{}", why);
    std::lock_guard l(table_mu_);
    configured_ = false;
    setup_error_ = why;
    state_ = {};
    tables_.clear();
    return common::Fail(why);
  };
  auto st = ReadPolicyRouteConfig(o_.state_file);
  if (!st) return fail("read policyRouteConfig fail: " + st.error().message());
  auto rc = business::ParseRouteInternalConfig(o_.route_config_file);
  if (!rc) return fail(rc.error().message() + "; it must hold bizRoutePrio and bizRouteTable");
  // The upper bound leaves room for the additions below: 0x7ffffff0 + 5 is 0x7ffffff5, still a
  // positive 32-bit number.
  if (rc->BizRoutePrio <= 0 || rc->BizRouteTable <= 0 || rc->BizRoutePrio > 0x7ffffff0 ||
      rc->BizRouteTable > 0x7ffffff0) {
    return fail("bizRoutePrio and bizRouteTable must be set in " + o_.route_config_file);
  }
  // BizRoutePrio 100 and BizRouteTable 200 give priority 105 and first table 205, which stays
  // clear of priorities 100 and 101 of the business rules.
  st->PolicyRoutePrio = rc->BizRoutePrio + 5;
  st->InitTableId = rc->BizRouteTable + 5;
  if (auto r = UpdatePolicyRouteConfig(o_.state_file, *st); !r) {
    return fail("update policyrouteConfig fail err:" + r.error().message());
  }
  std::lock_guard l(table_mu_);
  // Adopted only after the file was written. TableIds still holds the ids of the previous run,
  // which FlushIpRule needs.
  state_ = *st;
  tables_.clear();
  configured_ = true;
  return {};
}

void IpRuleManager::StartIfEnabled() {
  std::lock_guard sw(switch_mu_);
  bool enable = false;
  {
    // The lock ends with this block because StartLoop may join an old loop thread, and that thread
    // takes table_mu_ on its way out.
    std::lock_guard l(table_mu_);
    enable = configured_ && state_.Enable;
  }
  if (!enable) {
    LOG_INFO("PolicyRoute is disable ");
    return;
  }
  StartLoop();
}

bool IpRuleManager::Enabled() {
  std::lock_guard l(table_mu_);
  return state_.Enable;
}

PolicyRouteState IpRuleManager::State() {
  std::lock_guard l(table_mu_);
  return state_;
}

std::map<std::string, uint32_t> IpRuleManager::Tables() {
  std::lock_guard l(table_mu_);
  return tables_;
}

// The caller holds table_mu_, as state_ is read here without a lock.
common::Result<void> IpRuleManager::SaveLocked() { return UpdatePolicyRouteConfig(o_.state_file, state_); }

// Asks for the list anew on every call, so changes to it count at once. Without a callback no
// interface is managed.
bool IpRuleManager::Managed(const std::string& ifname) {
  if (!o_.managed) return false;
  const auto list = o_.managed();
  return std::find(list.begin(), list.end(), ifname) != list.end();
}

bool IpRuleManager::Configured() {
  std::lock_guard l(table_mu_);
  return configured_;
}

// Saves the switch first and starts the loop second, so the choice survives a restart. Fails if
// the loop is already running or Setup did not succeed.
common::Result<void> IpRuleManager::EnablePolicyRoute() {
  std::lock_guard sw(switch_mu_);
  LOG_INFO("start to enable policy route and network monitor");
  if (running_.load()) {
    LOG_INFO("PolicyRoute is enable,do nothing");
    return common::Fail("PolicyRoute is enable,do nothing");
  }
  {
    std::lock_guard l(table_mu_);
    if (!configured_) return common::Fail(setup_error_);
    if (!state_.Enable) {
      state_.Enable = true;
      LOG_INFO("start to update policy route config,PolicyRoute:{}", StateText(state_));
      if (auto r = SaveLocked(); !r) {
        // Undone so that memory agrees with the file, which was not updated.
        state_.Enable = false;
        LOG_ERROR("update policy route config fail err:{}", r.error().message());
        return common::Fail("update policy route config fail err:" + r.error().message());
      }
      LOG_INFO("to update policy route config successfully");
    }
  }
  StartLoop();
  return {};
}

// Saves the switch as off, then stops the loop, whose last step removes the rules. If saving
// fails, the loop keeps running and the switch stays on.
common::Result<void> IpRuleManager::DisablePolicyRoute() {
  std::lock_guard sw(switch_mu_);
  LOG_INFO("start to disable policy route and network monitor");
  if (!running_.load()) {
    LOG_INFO("PolicyRoute is not enable,do nothing");
    return common::Fail("PolicyRoute is not enable,do nothing");
  }
  {
    std::lock_guard l(table_mu_);
    if (state_.Enable) {
      state_.Enable = false;
      if (auto r = SaveLocked(); !r) {
        state_.Enable = true;
        return common::Fail("update policy route config fail err: " + r.error().message());
      }
    }
  }
  // Called with table_mu_ free: the ending loop needs it, and joining while holding it would
  // deadlock.
  StopLoop();
  return {};
}

// Unlike DisablePolicyRoute this leaves Enable as it is, so StartIfEnabled can start the loop
// again next time. The flush also covers the case where no loop ever ran.
void IpRuleManager::Shutdown() {
  std::lock_guard sw(switch_mu_);
  StopLoop();
  FlushIpRule();
}

void IpRuleManager::StartLoop() {
  StopLoop();  // joins a loop that ended on its own
  // Set before the thread starts, because AddIfRuleWithRetry and PushEvent do nothing while it is
  // false.
  running_.store(true);
  {
    std::lock_guard l(loop_mu_);
    // Drops events left from the previous run; the new loop looks at all managed interfaces
    // anyway.
    events_.clear();
  }
  loop_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

// Returns after the loop thread has ended, which includes its monitor, its retry tasks and the
// final flush. Does no joining if no loop was started.
void IpRuleManager::StopLoop() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_cv_.notify_all();
    loop_.join();
  }
  running_.store(false);
}

bool IpRuleManager::SleepFor(std::stop_token st, std::chrono::milliseconds d) {
  std::unique_lock l(loop_mu_);
  // The predicate is constantly false, so notifications about events do not shorten the sleep; a
  // stop request does.
  return !loop_cv_.wait_for(l, st, d, [] { return false; });
}

// Waits for room in the queue and returns false, dropping the event, once the loop has ended.
bool IpRuleManager::PushEvent(LinuxNetworkEvent e) {
  std::unique_lock l(loop_mu_);
  loop_cv_.wait(l, [&] { return events_.size() < kEventQueue || !running_.load(); });
  if (!running_.load()) return false;
  events_.push_back(std::move(e));
  loop_cv_.notify_all();
  return true;
}

// Removes leftovers, starts a task for each managed interface, then handles events until stopped.
// The teardown order matters: monitor first, then retry tasks, then the flush, so nothing adds a
// rule after it.
void IpRuleManager::Loop(std::stop_token st) {
  FlushIpRule();
  if (o_.managed) {
    for (const auto& ifname : o_.managed()) AddIfRuleWithRetry(ifname);
  }
  LOG_INFO("listening netlink event...");
  monitor_ = std::jthread([this](std::stop_token mst) { Monitor(mst); });
  while (true) {
    LinuxNetworkEvent e;
    {
      std::unique_lock l(loop_mu_);
      // On a stop request wait returns whether the queue is non-empty, so events already queued
      // are handled before the loop ends.
      if (!loop_cv_.wait(l, st, [&] { return !events_.empty(); })) break;
      e = std::move(events_.front());
      events_.pop_front();
      // Wakes a monitor that waits in PushEvent for room.
      loop_cv_.notify_all();
    }
    // The interface may have left the managed list while its event was queued.
    if (!Managed(e.ifName)) continue;
    LOG_INFO("client received network event: {{ifName:{} eventType:{} linkUp:{}}}", e.ifName, e.eventType,
             e.linkUp);
    if (auto r = UpdateIpRule(e); !r) {
      LOG_ERROR("client updateIpRule for event: {} failed: {}", e.ifName, r.error().message());
    }
  }
  LOG_INFO("stop ip rule monitor");
  {
    // Changed under loop_mu_ so that PushEvent can't check the old value and then miss the
    // notification. Its wait does not watch the stop token, so joining the monitor first could
    // hang.
    std::lock_guard l(loop_mu_);
    running_.store(false);
  }
  loop_cv_.notify_all();  // releases a monitor waiting for room
  monitor_ = {};          // stops and joins
  // The tasks lock table_mu_ before they return, so they are moved out under the lock and joined
  // without it.
  std::map<std::string, std::jthread> retries;
  {
    std::lock_guard l(table_mu_);
    retries.swap(retries_);
  }
  retries.clear();  // stops and joins every retry task
  FlushIpRule();
}

// Sleeps in poll on two descriptors, the link event socket and an eventfd that a stop request
// makes readable, then reads the socket until it would block.
void IpRuleManager::Monitor(std::stop_token st) {
  auto fd = common::net::OpenLinkEventSocket();
  if (!fd) {
    LOG_INFO("client start network monitor err: {}", fd.error().message());
    return;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    LOG_INFO("client start network monitor err: eventfd: {}", std::strerror(errno));
    ::close(*fd);
    return;
  }
  {
    // Wakes the endless poll below. The enclosing block destroys the callback before wake is
    // closed, so it can't write to a closed descriptor.
    std::stop_callback on_stop(st, [wake] {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    std::vector<uint8_t> buf;
    auto managed = [this](const std::string& n) { return Managed(n); };
    auto link_up = [this](const std::string& n) { return k_->LinkUp(n); };
    while (!st.stop_requested() && running_.load()) {
      pollfd fds[2] = {{*fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        // A signal interrupted the wait, which is no reason to stop.
        if (errno == EINTR) continue;
        LOG_INFO("client read network monitor msg err: poll: {}", std::strerror(errno));
        break;
      }
      if (fds[1].revents != 0) break;
      // Drains the datagrams that are already there before going back to poll.
      while (!st.stop_requested()) {
        common::Error err;
        auto status = common::net::ReadLinkDatagram(*fd, buf, &err);
        if (status == common::net::LinkReadStatus::kWouldBlock) break;
        if (status == common::net::LinkReadStatus::kError) {
          LOG_INFO("client read network monitor msg err: {}", err.message());
          break;
        }
        std::vector<LinuxNetworkEvent> events;
        if (status == common::net::LinkReadStatus::kOverrun) {
          // Notifications were lost: look at every managed interface again.
          if (o_.managed) {
            for (const auto& n : o_.managed())
              events.push_back({.ifName = n, .eventType = common::net::kNewLink});
          }
        } else {
          events = EventsOf(buf, k_->Net(), managed, link_up);
        }
        for (auto& e : events) {
          LOG_DEBUG("Notify network event {}", e.ifName);
          if (!PushEvent(std::move(e))) break;
        }
      }
    }
  }
  ::close(wake);
  ::close(*fd);
  LOG_INFO("client stop network monitor");
}

// Handles one event at a time under event_mu_. A removed address leads to a sweep over all rules;
// a new link or address starts the interface's task, which does its work after this call has
// returned.
common::Result<void> IpRuleManager::UpdateIpRule(const LinuxNetworkEvent& e) {
  std::lock_guard ev(event_mu_);
  if (e.eventType == common::net::kDelAddr) {
    if (auto r = DelPolicyOfRedunIp(); !r) return r;
  } else if (e.eventType == common::net::kNewLink || e.eventType == common::net::kNewAddr) {
    LOG_INFO("event.linkUp[{}]: recive event up for[{}] should add ip rule", e.linkUp, e.ifName);
    AddIfRuleWithRetry(e.ifName);
  }
  LOG_INFO("policy updated,current irm.ipTable:{}", TablesText(Tables()));
  return {};
}

void IpRuleManager::AddIfRuleWithRetry(const std::string& ifname) {
  if (!Managed(ifname)) return;
  std::lock_guard l(table_mu_);
  // At most one task runs per interface. A second event during its run is dropped, as that task
  // already retries.
  if (listening_.count(ifname) != 0 || !running_.load()) return;
  listening_.insert(ifname);
  // The interface's previous task has cleared its flag and only returns now: replacing it joins it.
  retries_[ifname] = std::jthread([this, ifname](std::stop_token st) { RetryTask(ifname, st); });
}

// Repeats AddRuleForIf until it succeeds, the link goes down, the interface is no longer managed
// or a stop is requested. After a link-down end, the next link or address event starts a new task.
void IpRuleManager::RetryTask(std::string ifname, std::stop_token st) {
  LOG_INFO("start trying to add ip rule for {} until successful", ifname);
  while (!st.stop_requested() && running_.load() && Managed(ifname)) {
    if (!k_->LinkUp(ifname)) {
      LOG_INFO("interface {} status change to down, stop trying add ip rule", ifname);
      break;
    }
    if (AddRuleForIf(ifname)) break;
    LOG_WARN("add rule for if {} failed,retry after {}ms...", ifname, o_.retry.count());
    if (!SleepFor(st, o_.retry)) break;
  }
  std::lock_guard l(table_mu_);
  // From here on AddIfRuleWithRetry may start a new task for this interface.
  listening_.erase(ifname);
}

// Sets up every IPv4 address of the interface and stops at the first failure. The retry starts
// over, and addresses done before then go through the refresh branch of AddIpRule.
common::Result<void> IpRuleManager::AddRuleForIf(const std::string& ifname) {
  auto iface = k_->Net().InterfaceByName(ifname);
  if (!iface) {
    LOG_WARN("get ifname {} err: {}", ifname, iface.error().message());
    return std::unexpected(iface.error());
  }
  auto addrs = k_->Net().Addrs(*iface);
  if (!addrs) {
    LOG_WARN("get ifname {} addrs err: {}", ifname, addrs.error().message());
    return std::unexpected(addrs.error());
  }
  // Reported as a failure so that the task tries again until an address is assigned.
  if (addrs->empty()) {
    LOG_WARN("empty addr of interface");
    return common::Fail("empty addr of interface");
  }
  for (const auto& a : *addrs) {
    common::net::Ipv4Bytes v4{};
    if (a.ip.size() == 4 && common::net::ToIpv4(a.ip, &v4)) {
      LOG_INFO("add ip rule with IPNet:{}", a.Text());
      if (auto r = AddIpRule(common::net::IpText(a.ip), ifname); !r) return r;
    } else if (a.ip.size() != 16) {
      LOG_WARN("unkown addr type:{}", common::net::IpText(a.ip));
    }
  }
  return {};
}

// Copies the interface's gateway into the given table as its default route. The gateway is taken
// from the first listed route that leaves by this interface and names one.
common::Result<void> IpRuleManager::AddGatewayRoute(const std::string& ifname, uint32_t table) {
  LOG_INFO("try to add gateway for {}", ifname);
  auto iface = k_->Net().InterfaceByName(ifname);
  if (!iface) return common::Fail("not found Interface for [" + ifname + "]");
  auto routes = k_->ListRoutes();
  if (!routes) return std::unexpected(routes.error());
  std::string gw;
  for (const auto& r : *routes) {
    if (r.oif == iface->index && !r.gateway.empty()) {
      gw = r.gateway;
      break;
    }
  }
  if (gw.empty()) return common::Fail("not found gateway for [" + ifname + "]");
  LOG_INFO("get gateway {} for {}", gw, ifname);
  auto added = k_->AddRoute(Route{.table = table, .dst = "0.0.0.0/0", .gateway = gw, .oif = iface->index});
  if (!added) {
    // An existing default route serves as well, which lets a retry pass over work already done.
    if (added.error().code() == EEXIST) {
      LOG_INFO("the route already exists");
      return {};
    }
    return added;
  }
  return {};
}

// Copies the directly connected routes of this address from the main table. Without them, traffic
// from the address to its own subnet would take the table's default route through the gateway.
// Failures are ignored, as the default route still works.
void IpRuleManager::AddConnectedRoutes(const std::string& ifname, const std::string& ip, uint32_t table) {
  auto iface = k_->Net().InterfaceByName(ifname);
  if (!iface) return;
  auto routes = k_->ListRoutes();
  if (!routes) return;
  for (Route r : *routes) {
    if (r.table != kMainTable || r.oif != iface->index || r.prefsrc != ip || !r.gateway.empty()) continue;
    r.table = table;
    (void)k_->AddRoute(r);
  }
}

// Ensures that traffic from ip uses its own table. A known address keeps its table and has the
// routes rebuilt; a new one gets a free table, a gateway route and then the rule. table_mu_ is
// held throughout, so two tasks can't pick the same id.
common::Result<void> IpRuleManager::AddIpRule(const std::string& ip, const std::string& ifname) {
  std::lock_guard l(table_mu_);
  LOG_INFO("ip:[{}],ifName:[{}]", ip, ifname);
  LOG_INFO("ipTable map:{}", TablesText(tables_));
  if (ip.empty() || ifname.empty()) {
    LOG_INFO("ip or ifName is nil");
    return common::Fail("ip or ifName is nil");
  }
  if (!configured_) return common::Fail(setup_error_);
  uint32_t table = 0;
  if (auto it = tables_.find(ip); it != tables_.end()) {
    table = it->second;
    LOG_INFO("ip rule for [{}] is exist ,flush table [{}] and add route for [{}]", ip, table, ifname);
    // Clears old routes so that a changed gateway is not left beside the new one.
    if (auto r = k_->FlushTable(table); !r)
      LOG_ERROR("flush table {} failed: {}", table, r.error().message());
    if (auto r = AddGatewayRoute(ifname, table); !r) {
      LOG_ERROR("fail to add gateway route for {} err: {} ", ifname, r.error().message());
      return r;
    }
  } else {
    auto rules = k_->ListRules();
    // Without the list there is no telling which ids are in use, so none is chosen.
    if (!rules) {
      LOG_WARN("list ip rules failed, no table id can be chosen: {}", rules.error().message());
      return std::unexpected(rules.error());
    }
    // Ids count as taken if they belong to an address here or any rule looks them up. With
    // InitTableId 205 and rules on 205 and 206, the choice is 207.
    std::set<uint32_t> taken;
    for (const auto& [_, t] : tables_) taken.insert(t);
    for (const auto& r : *rules) taken.insert(r.table);
    uint64_t candidate = static_cast<uint64_t>(state_.InitTableId);
    while (taken.count(static_cast<uint32_t>(candidate)) != 0) ++candidate;
    if (candidate > 0xfffffffeULL) return common::Fail("no free routing table id");
    table = static_cast<uint32_t>(candidate);
    // The gateway route comes before the rule, so no traffic is sent to a table that could not be
    // given one.
    if (auto r = AddGatewayRoute(ifname, table); !r) {
      LOG_ERROR("fail to add gateway route for {} err: {} ", ifname, r.error().message());
      return r;
    }
    LOG_INFO("ip rule add for [{}:{}]", ifname, ip);
    Rule rule{.priority = static_cast<uint32_t>(state_.PolicyRoutePrio), .table = table, .src = ip + "/32"};
    // If the rule is refused, the table is flushed again, as its id has not been recorded for a
    // later cleanup.
    if (auto r = k_->AddRule(rule); !r) {
      LOG_ERROR("ip rule add for [{}:{}] fail err:{}", ifname, ip, r.error().message());
      (void)k_->FlushTable(table);
      return r;
    }
    tables_[ip] = table;
    LOG_INFO("ipTable map:{}", TablesText(tables_));
    // Saved so that FlushIpRule can find this table after a restart, when tables_ is empty.
    state_.TableIds.push_back(table);
    if (auto r = SaveLocked(); !r) {
      LOG_ERROR("update policy route fail {}", r.error().message());
      return r;
    }
  }
  (void)k_->AddRoute(
      Route{.table = table, .dst = "0.0.0.0/0", .metric = kUnreachableMetric, .type = kRouteUnreachable});
  AddConnectedRoutes(ifname, ip, table);
  LOG_INFO("add ip rule successfully.");
  return {};
}

// Removes the table, rule and saved id of one address. An empty or unknown address is no error, so
// callers may pass addresses that never had a rule.
common::Result<void> IpRuleManager::DeleteIpRule(const std::string& ip) {
  std::lock_guard l(table_mu_);
  if (ip.empty()) {
    LOG_WARN("ip is nil do nothing");
    return {};
  }
  auto it = tables_.find(ip);
  if (it == tables_.end()) {
    LOG_WARN("there is no ip rule for [{}]", ip);
    return {};
  }
  const uint32_t table = it->second;
  LOG_INFO("try to del ip rule for [{}]", ip);
  LOG_INFO("delete route in ip table [{}]", table);
  if (auto r = k_->FlushTable(table); !r)
    LOG_ERROR("flush table [{}] failed: {}", table, r.error().message());
  // Only the table is given, so no priority is sent and the kernel matches by table alone. That
  // suffices because each table was chosen for one address.
  if (auto r = k_->DelRule(Rule{.table = table}); !r) {
    LOG_ERROR("del ip rule for table [{}] failed: {}", table, r.error().message());
  }
  tables_.erase(it);
  LOG_INFO("ipTable map:{}", TablesText(tables_));
  std::erase(state_.TableIds, static_cast<int64_t>(table));
  if (auto r = SaveLocked(); !r) {
    LOG_ERROR("update policy route fail {}", r.error().message());
    return r;
  }
  return {};
}

// Works from the saved ids and not from tables_, so it also removes what an earlier run left
// behind.
void IpRuleManager::FlushIpRule() {
  std::lock_guard l(table_mu_);
  for (int64_t id : state_.TableIds) {
    const auto table = static_cast<uint32_t>(id);
    LOG_INFO("try to del ip rule in table[{}]", table);
    if (auto r = k_->FlushTable(table); !r)
      LOG_ERROR("flush table [{}] failed: {}", table, r.error().message());
    LOG_INFO("try to del ip rule for table[{}]", table);
    if (auto r = k_->DelRule(Rule{.table = table}); !r) {
      // No rule for this table means the work is already done, so the next id follows.
      if (r.error().code() == ENOENT) {
        LOG_WARN("del ip rule for table[{}] err:{}", table, r.error().message());
        continue;
      }
      LOG_ERROR("del ip rule for table[{}] failed, flush stops: {}", table, r.error().message());
      // Returns before the ids are cleared, so a later flush tries them all again.
      return;
    }
  }
  tables_.clear();
  state_.TableIds.clear();
  if (auto r = SaveLocked(); !r) LOG_ERROR("fail to flush tableIds :{}", r.error().message());
}

// Compares the source addresses of rules at our priority with the addresses now present, and
// deletes the rules of those that are gone. Must be called without table_mu_, which State and
// DeleteIpRule lock themselves.
common::Result<void> IpRuleManager::DelPolicyOfRedunIp() {
  auto ifaces = k_->Net().Interfaces();
  if (!ifaces) return std::unexpected(ifaces.error());
  std::set<std::string> current;
  for (const auto& i : *ifaces) {
    auto addrs = k_->Net().Addrs(i);
    if (!addrs) continue;
    for (const auto& a : *addrs) current.insert(common::net::IpText(a.ip));
  }
  auto rules = k_->ListRules();
  if (!rules) return std::unexpected(rules.error());
  const auto prio = static_cast<uint32_t>(State().PolicyRoutePrio);
  for (const auto& r : *rules) {
    // Rules at other priorities or without a source are not of the kind AddIpRule creates.
    if (r.priority != prio || r.src.empty()) continue;
    const std::string ip = HostOf(r.src);
    if (current.count(ip) != 0) continue;
    LOG_INFO("redundancy ip found:{},and the policy of it need to be deleted", ip);
    (void)DeleteIpRule(ip);
  }
  return {};
}

// Deletes the rules of the addresses the interface has now. A failure for one address is logged
// and the rest are still tried.
common::Result<void> IpRuleManager::DeletePolicyRouteForIfs(const std::string& ifname) {
  auto iface = k_->Net().InterfaceByName(ifname);
  if (!iface) return std::unexpected(iface.error());
  auto addrs = k_->Net().Addrs(*iface);
  if (!addrs) return std::unexpected(addrs.error());
  for (const auto& a : *addrs) {
    // An address that is not IPv4 becomes empty text, which DeleteIpRule passes over.
    const std::string ip = a.ip.size() == 4 ? common::net::IpText(a.ip) : std::string();
    if (auto r = DeleteIpRule(ip); !r) {
      LOG_WARN("delete policy route for {}/{} failed:{}", ifname, ip, r.error().message());
    } else {
      LOG_WARN("delete policy route for {}/{} successfully", ifname, ip);
    }
  }
  return {};
}

}  // namespace pkg::route::iprule
