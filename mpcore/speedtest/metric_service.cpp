/*
 * Turns interface and mode events into probe connections and feeds their samples to one checker
 * thread per registered mode. Start registers the modes, and each new one gets an observer and a
 * task. HandlePhyEvent and HandleAccEvent then open or close connections in the caller's thread
 * under mu_. Samples pass from a connection's handler to the observers attached to it, and each
 * task drains its own observer into its checker. Tasks learn the master and the mode states from
 * copies taken under state_mu_, and events reach them as one-slot flags. Stop empties the
 * registries under the locks, but stops connections and joins threads outside them.
 */
#include "mpcore/speedtest/metric_service.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "common/json_text.h"
#include "common/log.h"
#include "common/text.h"
#include "mpcore/speedtest/mp_metric_service.h"
#include "mpcore/speedtest/probe_addrs.h"

namespace mpcore::speedtest {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Puts steady clock time into the checkers' TimePoint type, so ages computed from it do not jump
// when the wall clock is set.
TimePoint MonoNow() { return TimePoint(std::chrono::duration_cast<Duration>(SteadyClock::now().time_since_epoch())); }

// The names that may be registered. "Global" is not among them, so it is refused like an unknown
// name.
bool IsServiceMode(const std::string& m) {
  return m == "Direct" || m == "Bonding" || m == "Redundant" || m == "FastSwitching" || m == "T2ACC";
}
// The modes that run an AccModeChecker and whose connections carry the mode's own name; "Direct"
// and "T2ACC" have checkers of other types.
bool IsAccMode(const std::string& m) { return m == "Bonding" || m == "Redundant" || m == "FastSwitching"; }

}  // namespace

// One checker task: a thread that drains its mode's observer and runs the window ticks.
struct MetricService::Task {
  std::string mode;
  std::shared_ptr<ConcreteObserver> obs;
  // Set before the observer is woken, so a task that wakes up finds it already true.
  std::atomic<bool> stop{false};
  // One-slot signal queues, taken by the task at its next sample or tick. The mode checkers'
  // reset queue, or the Direct checker's queue that empties the master's windows:
  std::atomic<bool> reset_window{false};
  std::atomic<bool> reset_timers{false};  // Direct: restart both timers
  std::thread thread;
};

namespace {

// Offers one signal to a one-slot queue: false when a signal is still waiting there (dropped).
bool Offer(std::atomic<bool>& slot) { return !slot.exchange(true); }

// The name of a checker's reset queue as the log lines give it.
std::string ResetQueueName(const std::string& mode) {
  // For "Redundant" this gives "resetRedundantWindowChan"; the text serves the log lines alone.
  return mode == "Direct" ? "resetPhyWindowChan" : "reset" + mode + "WindowChan";
}

}  // namespace

// The store is kept by reference and the options hold raw pointers, so the caller owns these
// objects and must keep them alive until the service is gone.
MetricService::MetricService(const config::MetricConfigStore& store, ServiceOptions options)
    : store_(store), opt_(std::move(options)) {}

// The task threads use this object's members, so they have to be joined before the members are
// destroyed. After an earlier Stop the call returns at once.
MetricService::~MetricService() { Stop(); }

void MetricService::Status(int code, const std::string& msg) {
  if (opt_.status) opt_.status->Notify(code, msg);
}

common::Result<void> MetricService::Start() {
  // Checked before the lock and before any change, so a refused default leaves the service as it
  // was. "Direct" and "T2ACC" are refused here too, although both are registered below.
  if (!IsAccMode(opt_.default_mode)) {
    LOG_ERROR("[Metric] invalid default acc mode: {}", opt_.default_mode);
    return common::Fail(fmt::format("invalid default acc mode: {}", opt_.default_mode));
  }
  std::lock_guard lock(mu_);
  if (started_) {
    LOG_WARN("[Metric] Service is running already!");
    return common::Fail("service is running already");
  }
  // Has to be true before the first registration, because AddAccModeLocked turns modes away while
  // the service is not started.
  started_ = true;
  LOG_INFO("[Metric] Obj {} Start Service", static_cast<const void*>(this));
  LOG_INFO("[Metric] Init Config {}", store_.GetMetricConfig());
  // Names that come up again in the rule tables' list do no harm: registration keeps the existing
  // state, observer and task.
  for (const std::string& m : std::vector<std::string>{opt_.default_mode, "Direct", "T2ACC"}) AddAccModeLocked(m);
  if (opt_.rules)
    for (const auto& m : opt_.rules->GetSupportedModes()) AddAccModeLocked(m);
  return {};
}

bool MetricService::IsRunning() const {
  std::lock_guard lock(mu_);
  return started_;
}

void MetricService::Stop() {
  std::map<std::string, std::unique_ptr<ProbeConnection>> conns;
  std::vector<std::unique_ptr<Task>> tasks;
  std::map<std::string, std::string> ports;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    LOG_INFO("[Metric] Obj {} Run Stop Service", static_cast<const void*>(this));
    started_ = false;
    // Connections and tasks are moved to locals so that they can be stopped without mu_. The
    // Direct task takes mu_ in MarshalMetricPhyEvents, so joining it with the lock held could
    // deadlock.
    conns.swap(conns_);
    tasks.swap(tasks_);
    ports.swap(conn_ports_);
    observers_.clear();
    phy_events_.clear();
    slaves_.clear();
  }
  {
    std::lock_guard lock(state_mu_);
    master_if_.clear();
    modes_.clear();
  }
  for (auto& [name, c] : conns) {
    // Connections stop before the tasks, so the sources of samples are quiet by the time their
    // consumers are joined.
    c->Stop();
    // Interface connections have no entry in the port map, so the rule is deleted for mode
    // connections only.
    if (auto p = ports.find(name); p != ports.end() && opt_.system_rules)
      config::DeleteAccSystemRule(*opt_.system_rules, name, p->second);
  }
  StopTasks(std::move(tasks));
}

void MetricService::StopTasks(std::vector<std::unique_ptr<Task>> tasks) {
  // All tasks are flagged and woken before the first join. They wind down side by side, and the
  // wait is about that of the slowest task rather than the sum.
  for (auto& t : tasks) {
    t->stop = true;
    t->obs->Wake();
  }
  for (auto& t : tasks)
    if (t->thread.joinable()) t->thread.join();
}

void MetricService::AddAccMode(const std::string& mode) {
  std::lock_guard lock(mu_);
  AddAccModeLocked(mode);
}

// Takes state_mu_ itself, so callers may hold mu_ but not state_mu_, which is not recursive.
std::string MetricService::ModesText() const {
  std::vector<std::pair<std::string, std::string>> modes;
  std::lock_guard s(state_mu_);
  for (const auto& [name, st] : modes_)
    modes.emplace_back(name, common::RecordText()
                                 .Field("isEnabled", common::FormatBool(st.enabled))
                                 .Field("timestamp", Rfc3339Nano(st.changed_wall))
                                 .PlusV());
  return common::FormatMapEntries(modes);
}

std::vector<std::string> MetricService::RegisteredModes() const {
  std::lock_guard lock(state_mu_);
  std::vector<std::string> out;
  for (const auto& [name, state] : modes_) out.push_back(name);
  return out;
}

void MetricService::UpdateAccMode(const std::string& mode) {
  std::lock_guard lock(mu_);
  if (!mode.empty()) {
    AddAccModeLocked(mode);
  } else if (opt_.rules) {
    // An empty name without rule tables registers nothing and goes straight to the log line.
    for (const auto& m : opt_.rules->GetSupportedModes()) AddAccModeLocked(m);
  }
  LOG_INFO("[Metric] Current acc modes: {}", ModesText());
}

// Needs mu_ held. Repeating a call is harmless: a known mode keeps its on/off state and
// timestamps, and an existing observer ends the call before a second task could start. Refusals go
// out as status -1 for an unsupported name and -2 while stopped.
void MetricService::AddAccModeLocked(const std::string& mode) {
  if (!IsServiceMode(mode)) {
    LOG_ERROR("[Metric] Add unsupported acc mode: {}", mode);
    Status(-1, fmt::format("add acc mode {} is invalid", mode));
    return;
  }
  if (!started_) {
    LOG_ERROR("[Metric] Add acc mode: {} failed: service is not running yet!", mode);
    Status(-2, fmt::format("add acc mode {} failed: service is not running yet", mode));
    return;
  }
  {
    std::lock_guard lock(state_mu_);
    if (!modes_.count(mode)) {
      modes_[mode] = {false, MonoNow(), std::chrono::system_clock::now()};
      LOG_INFO("[Metric] Add acc mode: {} status: false", mode);
    }
  }
  if (observers_.count(mode)) return;
  LOG_INFO("[Metric] Create observer for acc mode: {}", mode);
  observers_[mode] = std::make_shared<ConcreteObserver>(mode, 8);
  // The observer must already be in the map, because StartTaskLocked fetches it from there.
  StartTaskLocked(mode);
  // Connections that were opened before this mode was registered need its observer too. A
  // connection named after an acc mode is matched by that name, while an interface name such as
  // eth0 counts as direct.
  for (auto& [name, c] : conns_) AttachLocked(*c, !IsAccMode(name), IsAccMode(name) ? name : "Direct");
}

// Decides which checkers see a connection's samples. With observers for Direct, Bonding, Redundant
// and T2ACC, a direct connection feeds the first three, while the Bonding connection feeds only
// Bonding; T2ACC is attached to both through its own call. Each mode checker can thus compare its
// own path with the interfaces.
void MetricService::AttachLocked(ProbeConnection& conn, bool direct, const std::string& mode) {
  for (const auto& [name, obs] : observers_) {
    if (name == "T2ACC") conn.handler().AttachT2AccObserver(obs);
    else if (direct || name == mode) conn.handler().AttachObserver(obs);
  }
}

// Needs mu_ held. The checker is published in a member for the summaries and also captured as a
// shared pointer, so a later run can replace the member while older holders keep theirs. The
// thread uses the raw Task pointer, which stays valid because moving the unique_ptr into tasks_
// does not move the Task, and StopTasks joins before the Task is freed.
void MetricService::StartTaskLocked(const std::string& mode) {
  auto task = std::make_unique<Task>();
  task->mode = mode;
  task->obs = observers_[mode];
  Task* t = task.get();
  if (mode == "Direct") {
    physical_ = std::make_shared<PhysicalChecker>(store_, opt_.bounds);
    auto checker = physical_;
    // Copied once when the task starts, so the timer periods stay the same for the whole life of
    // the task.
    const config::MsgCheckConfig cfg = store_.GetMsgCheckConfig("Direct");
    t->thread = std::thread([this, t, checker, cfg] {
      auto next_q = SteadyClock::now() + cfg.QuicDetectTime;
      auto next_p = SteadyClock::now() + cfg.PrimaryDetectTime;
      while (!t->stop) {
        // Sleeps until a sample arrives, the nearer deadline passes or StopTasks wakes it. The
        // result may be empty, which is why the sample is tested before use.
        auto e = t->obs->WaitPop(std::min(next_q, next_p));
        if (t->stop) break;
        const std::string master = SnapMaster();
        // Decided once, ahead of the copies, so a tick below always has the events text and mode
        // list filled in. If neither deadline has passed at this point, ticks wait for the next
        // round.
        const bool due = SteadyClock::now() >= std::min(next_q, next_p);
        // MarshalMetricPhyEvents takes mu_, so it has to run before phys_mu_ is locked; the other
        // way round would break the lock order.
        const std::string events = due ? MarshalMetricPhyEvents() : std::string();
        const std::vector<AccModeState> modes = due ? SnapModes() : std::vector<AccModeState>{};
        std::lock_guard phys(phys_mu_);
        if (e) checker->HandleSample(*e, master, std::chrono::system_clock::now());
        // The exchange empties the slot, so the next event can signal again. The sample popped in
        // this round has been handled before the reset.
        if (t->reset_window.exchange(false)) checker->ResetCheckWindow();
        if (t->reset_timers.exchange(false)) {
          // Both deadlines start over from now and the round ends, so a tick that was already due
          // is dropped. After a mode is switched off, a full period passes before the next enable
          // check.
          next_q = SteadyClock::now() + cfg.QuicDetectTime;
          next_p = SteadyClock::now() + cfg.PrimaryDetectTime;
          continue;
        }
        for (int kind : {1, 2}) {
          auto& next = kind == 1 ? next_q : next_p;
          if (!due || SteadyClock::now() < next) continue;
          // Adds the period to the old deadline instead of to the current time, so delays do not
          // build up. With a 5 s period, a tick due at 10 s but run at 10.2 s is followed by one
          // at 15 s.
          next += kind == 1 ? cfg.QuicDetectTime : cfg.PrimaryDetectTime;
          checker->EnableAccPass(kind, modes, events, MonoNow(), opt_.notify);
        }
      }
    });
  } else if (mode == "T2ACC") {
    t2_ = std::make_shared<T2AccModeChecker>(store_, opt_.bounds);
    auto checker = t2_;
    t->thread = std::thread([this, t, checker] {
      while (!t->stop) {
        // This checker has no timed work, so the hour merely bounds the wait; a sample or the
        // wake-up at stop ends it earlier.
        auto e = t->obs->WaitPop(SteadyClock::now() + std::chrono::hours(1));
        if (t->stop) break;
        if (e) checker->HandleSample(*e, SnapMaster());
      }
    });
  } else {
    auto checker = std::make_shared<AccModeChecker>(mode, store_, opt_.notify, opt_.reports, opt_.bounds);
    acc_checkers_[mode] = checker;
    const config::MsgCheckConfig cfg = store_.GetUserConfig(mode).CheckCfg;
    t->thread = std::thread([this, t, checker, cfg, mode] {
      auto next_p = SteadyClock::now() + cfg.PrimaryDetectTime;
      auto next_s = SteadyClock::now() + cfg.SecondaryDetectTime;
      while (!t->stop) {
        auto e = t->obs->WaitPop(std::min(next_p, next_s));
        if (t->stop) break;
        if (e) checker->HandleSample(*e, SnapMaster(), std::chrono::system_clock::now());
        if (t->reset_window.exchange(false)) checker->OnReset();
        // When both deadlines have passed, the secondary tick runs before the primary one. Master
        // and enabled state are read afresh for each tick, so the second sees a change made during
        // the first.
        if (SteadyClock::now() >= next_s) {
          next_s += cfg.SecondaryDetectTime;
          checker->OnSecondaryTick(SnapMaster(), SnapEnabled(mode));
        }
        if (SteadyClock::now() >= next_p) {
          next_p += cfg.PrimaryDetectTime;
          checker->OnPrimaryTick(SnapMaster(), SnapEnabled(mode));
        }
      }
    });
  }
  tasks_.push_back(std::move(task));
}

std::string MetricService::SnapMaster() const {
  std::lock_guard lock(state_mu_);
  return master_if_;
}

// A mode that is not registered counts as off, which is also the answer once Stop has cleared the
// table.
bool MetricService::SnapEnabled(const std::string& mode) const {
  std::lock_guard lock(state_mu_);
  auto it = modes_.find(mode);
  return it != modes_.end() && it->second.enabled;
}

std::vector<AccModeState> MetricService::SnapModes() const {
  std::lock_guard lock(state_mu_);
  std::vector<AccModeState> out;
  for (const auto& [name, s] : modes_) out.push_back({name, s.enabled, s.changed_at});
  return out;
}

// Builds a connection without starting it; the caller does that. The name is the key in conns_ and
// the mode selects the configuration, so interface eth0 has name "eth0" and mode "Direct".
std::unique_ptr<ProbeConnection> MetricService::NewConnLocked(std::unique_ptr<ProbeSocket> sock, const std::string& name, const std::string& mode,
                                                              int if_type, bool master) {
  ProbeConnectionOptions o{.name = name,
                           .mode = mode,
                           .if_type = if_type,
                           .probe = store_.GetMsgProbeConfig(mode),
                           .check = store_.GetMsgCheckConfig(mode),
                           .probe_addrs = probe_addrs_,
                           .shared_best = &best_addr_,
                           .notify = opt_.notify};
  // The T2ACC address is given only to the master and to connections of network type 2, and it is
  // the one known when the connection is created.
  if (!t2_addr_.empty() && (if_type == 2 || master)) o.t2acc_addr = t2_addr_;
  auto conn = std::make_unique<ProbeConnection>(std::move(sock), std::move(o), opt_.outputs);
  // Observers are attached before the caller starts the connection, so they do not miss its first
  // samples.
  AttachLocked(*conn, mode == "Direct", mode);
  return conn;
}

void MetricService::HandlePhyEvent(const MetricPhyEvent& ev) {
  std::lock_guard lock(mu_);
  LOG_INFO("[Metric] Obj {} Received phy event: {{IsMaster:{} IfName:{} Status:{} Ip:{} NetworkType:{}}}",
           static_cast<const void*>(this), ev.IsMaster, ev.IfName, ev.Status, ev.Ip, ev.NetworkType);
  // A down event removes what is stored under the interface name and closes its connection. The
  // master name is cleared only if the event itself is marked as master.
  if (!ev.Status) {
    phy_events_.erase(ev.IfName);
    slaves_.erase(ev.IfName);
    if (ev.IsMaster) {
      std::lock_guard s(state_mu_);
      master_if_.clear();
    }
    LOG_INFO("[Metric] Current MasterIf:{}, SlaveIfs:{}, PhyEvents:{} after delete", SnapMaster(), SlavesText(),
             PhyEventsText());
    if (auto it = conns_.find(ev.IfName); it != conns_.end()) {
      it->second->Stop();
      conns_.erase(it);
      LOG_INFO("[Metric] Delete conn for {} ok, total conns:{}", PhyEventText(ev), conns_.size());
    } else {
      LOG_ERROR("[Metric] Delete conn for {} err: connection not found, total conns:{}", ev.IfName, conns_.size());
    }
    return;
  }
  if (ev.IsMaster) {
    LOG_INFO("[Metric] PhyEvent:{} signal resetPhyWindowChan", PhyEventText(ev));
    // The Direct checker first, then the running mode checkers in this order.
    for (const std::string mode : {"Direct", "Bonding", "FastSwitching", "Redundant"}) {
      for (auto& t : tasks_) {
        // Only a matching task is signalled. A full slot is merely logged, because the reset
        // already waiting there will empty the same windows.
        if (t->mode != mode || Offer(t->reset_window)) continue;
        LOG_INFO("[Metric] PhyEvent:{} signal {} failed", PhyEventText(ev), ResetQueueName(mode));
      }
    }
  } else if (slaves_.count(ev.IfName)) {
    // A repeated up event for a known slave changes nothing: the stored event stays until a down
    // event removes the name.
    return;
  } else {
    slaves_.insert(ev.IfName);
  }
  phy_events_[ev.IfName] = ev;
  LOG_INFO("[Metric] Current MasterIf:{}, SlaveIfs:{}, PhyEvents:{} after add", SnapMaster(), SlavesText(),
           PhyEventsText());
  if (conns_.count(ev.IfName)) {
    LOG_WARN("[Metric] Alreay create conn for {}, total conns:{}", ev.IfName, conns_.size());
    return;
  }
  // Without an address the socket binds to any local one.
  const std::string ip = ev.Ip.empty() ? "0.0.0.0" : ev.Ip;
  auto fd = opt_.listen ? opt_.listen(ip, 0, true, ev.NetworkType) : common::Result<int>(common::Fail("no socket factory"));
  if (!fd) {
    const std::string text = fmt::format("create conn for {} err:{}", ev.IfName, fd.error().message());
    LOG_ERROR("[Metric] Create conn for {} err: {}, total conns:{}", ev.IfName, fd.error().message(), conns_.size());
    Status(-3, text);
    if (opt_.reports) opt_.reports->Offer(text);
    return;
  }
  // Set once the socket is open but before the connection starts, so tasks already know the master
  // when its first samples arrive.
  if (ev.IsMaster) {
    std::lock_guard s(state_mu_);
    master_if_ = ev.IfName;
  }
  auto conn = NewConnLocked(PlainProbeSocket(*fd), ev.IfName, "Direct", ev.NetworkType, ev.IsMaster);
  if (auto r = conn->Start(); !r) return;
  conns_[ev.IfName] = std::move(conn);
  LOG_INFO("[Metric] Add conn for {} ok, total conns:{}", PhyEventText(ev), conns_.size());
}

common::Result<void> MetricService::HandleAccEvent(const MetricAccEvent& ev) {
  const std::string name = config::ModeName(ev.Mode);
  std::lock_guard lock(mu_);
  if (!IsServiceMode(name)) {
    const std::string err = fmt::format("invalid mode {}", name);
    Status(-1, fmt::format("receive acc event:{{Mode:{} Status:{} NetworkType:{}}} err:{}", ev.Mode, ev.Status,
                           ev.NetworkType, err));
    return common::Fail(err);
  }
  if (ev.Status) {
    LOG_INFO("[Metric] AccEvent:{} signal resetACCWindowChan", AccEventText(ev));
  } else {
    LOG_INFO("[Metric] AccEvent:{} signal resetPhyWindowChan and resetEnableCheckWndTimerChan", AccEventText(ev));
  }
  // Switching a mode on resets only that mode's checker; switching one off resets the Direct
  // checker and restarts its timers. Bonding on signals the Bonding task, Bonding off the Direct
  // task, and T2ACC on signals none. This runs before registration, so a task created by this very
  // event starts without a pending reset.
  for (auto& t : tasks_) {
    if (ev.Status && t->mode == name && IsAccMode(name) && !Offer(t->reset_window)) {
      LOG_INFO("[Metric] AccEvent:{} signal {} failed", AccEventText(ev), ResetQueueName(name));
    }
    if (!ev.Status && t->mode == "Direct") {
      if (!Offer(t->reset_window)) LOG_INFO("[Metric] AccEvent:{} signal resetPhyWindowChan failed", AccEventText(ev));
      if (!Offer(t->reset_timers))
        LOG_INFO("[Metric] AccEvent:{} signal resetEnableCheckWndTimerChan failed", AccEventText(ev));
    }
  }
  AddAccModeLocked(name);
  if (!ev.Status) {
    SetModeLocked(name, false);
    if (auto it = conns_.find(name); it != conns_.end()) {
      it->second->Stop();
      if (auto p = conn_ports_.find(name); p != conn_ports_.end() && opt_.system_rules) {
        config::DeleteAccSystemRule(*opt_.system_rules, name, p->second);
        conn_ports_.erase(p);
      }
      conns_.erase(it);
      LOG_INFO("[Metric] Delete acc conn for {} ok, total conns:{}", AccEventText(ev), conns_.size());
    } else {
      LOG_ERROR("[Metric] Delete acc conn for {} err: connection not found, total conns:{}", AccEventText(ev),
                conns_.size());
    }
    return {};
  }
  // A repeated on event ends before SetModeLocked, so the change time and the collected statistics
  // of the running mode are kept.
  if (conns_.count(name)) {
    LOG_WARN("[Metric] Alreay create acc conn for {}, total conns:{}", name, conns_.size());
    return {};
  }
  SetModeLocked(name, true);
  common::Result<std::unique_ptr<ProbeSocket>> sock = common::Fail("no socket factory");
  if (ev.EnableSocksProxy) {
    // Through the event's SOCKS5 proxy, on any local address and port.
    if (opt_.listen_proxy) sock = opt_.listen_proxy(ev.SocksProxyServer, ev.SocksUser, ev.SocksPass);
    else sock = common::Fail("no proxy socket factory");
    if (!sock)
      LOG_ERROR("[Metric] Create acc conn for {} through proxyServer err: {}", AccEventText(ev), sock.error().message());
  } else if (opt_.listen) {
    // The mode's configured port is tried first. If that fails, up to three attempts with port 0
    // let the system choose a free one, so there are at most four calls and the first success ends
    // them.
    common::Result<int> fd = opt_.listen("0.0.0.0", uint16_t(store_.GetSpeedModeBindPort(name)), false, -1);
    for (int i = 0; i < 3 && !fd; ++i) fd = opt_.listen("0.0.0.0", 0, false, -1);
    if (fd) sock = PlainProbeSocket(*fd);
    else sock = common::Fail(fd.error());
  }
  if (!sock) {
    const std::string text = fmt::format("create conn for {} err:{}", name, sock.error().message());
    Status(-3, text);
    if (opt_.reports) opt_.reports->Offer(text);
    return {};
  }
  auto conn = NewConnLocked(std::move(*sock), name, name, ev.NetworkType, false);
  const std::string local = conn->LocalAddr();
  const std::string port = local.substr(local.rfind(':') + 1);
  if (opt_.system_rules)
    config::AddAccSystemRule(*opt_.system_rules, name == opt_.default_mode ? "Global" : name, port);
  conn_ports_[name] = port;
  if (auto r = conn->Start(); !r) return r;
  conns_[name] = std::move(conn);
  LOG_INFO("[Metric] Add acc conn for {} ok, total conns:{}", AccEventText(ev), conns_.size());
  return {};
}

// Needs mu_ held and takes state_mu_ only for the table entry, so the checkers and rules are
// called without it. Both timestamps are renewed even if the state stays the same.
void MetricService::SetModeLocked(const std::string& mode, bool enabled) {
  {
    std::lock_guard lock(state_mu_);
    modes_[mode] = {enabled, MonoNow(), std::chrono::system_clock::now()};
  }
  LOG_INFO("[Metric] {} {}", enabled ? "EnableAccMode" : "DisableAccMode", mode);
  if (auto it = acc_checkers_.find(mode); it != acc_checkers_.end()) it->second->ClearStats();
  // Once a T2ACC address is set, its statistics start over whenever a mode is switched, whichever
  // mode that is.
  if (!t2_addr_.empty() && t2_) t2_->ClearStats();
  // Bypass is the opposite of enabled: switching a mode on passes false, switching it off passes
  // true.
  if (opt_.rules) opt_.rules->SetBypassRules(mode, !enabled);
}

void MetricService::SetProbeAddrs(const std::vector<std::string>& addrs) {
  LOG_INFO("[Metric] SetProbeAddrs [{}]", fmt::join(addrs, " "));
  std::lock_guard lock(mu_);
  probe_addrs_ = ValidProbeAddrs(addrs);
  // The call replaces the whole destination set, so the T2ACC address has to be passed along or it
  // would drop out.
  if (opt_.rules) opt_.rules->SetProbeDestinations(ProbeDestinations(probe_addrs_, t2_addr_));
  for (auto& [name, c] : conns_) c->SetProbeAddrs(probe_addrs_);
  // Cleared after the connections have the new list. Done earlier, a connection still on the old
  // list could fill the slot again with an address no longer in use.
  best_addr_.Clear();
}

void MetricService::SetT2AccProbeAddr(const std::string& addr) {
  std::lock_guard lock(mu_);
  // An empty or invalid address is ignored and the earlier one stays in force.
  if (addr.empty() || !IsValidProbeAddr(addr)) return;
  t2_addr_ = addr;
  if (opt_.rules) opt_.rules->SetProbeDestinations(ProbeDestinations(probe_addrs_, t2_addr_));
}

// The checkers are copied out under mu_ and read after it is released, so a long summary does not
// hold up events. They outlive Stop, so the last run's figures can still be read.
std::map<std::string, checker::ReportSummaryStats> MetricService::GetMetricSummary(const std::string& mode) const {
  std::shared_ptr<PhysicalChecker> phys;
  std::shared_ptr<AccModeChecker> acc;
  std::shared_ptr<T2AccModeChecker> t2;
  {
    std::lock_guard lock(mu_);
    phys = physical_;
    if (auto it = acc_checkers_.find(mode); it != acc_checkers_.end()) acc = it->second;
    t2 = t2_;
  }
  if (IsAccMode(mode)) return acc ? ToReportMap(acc->GetMetricSummary()) : std::map<std::string, checker::ReportSummaryStats>{};
  if (mode == "T2ACC") return t2 ? ToReportMap(t2->GetMetricSummary()) : std::map<std::string, checker::ReportSummaryStats>{};
  // Any name other than an acc mode or "T2ACC", the empty one included, gets the Direct summary.
  // The lock keeps the Direct task from changing the checker meanwhile.
  std::lock_guard lock(phys_mu_);
  return phys ? ToReportMap(phys->GetMetricSummary()) : std::map<std::string, checker::ReportSummaryStats>{};
}

// Needs mu_ held. Starting from an explicit object makes an empty table come out as {} rather than
// null.
std::string MetricService::MarshalLocked() const {
  common::OrderedJson o = common::OrderedJson::object();
  for (const auto& [name, e] : phy_events_) {
    common::OrderedJson v;
    v["IsMaster"] = e.IsMaster;
    v["IfName"] = e.IfName;
    v["Status"] = e.Status;
    v["Ip"] = e.Ip;
    v["NetworkType"] = e.NetworkType;
    o[name] = std::move(v);
  }
  return common::DumpCompact(o, false);
}

std::string MetricService::SlavesText() const {
  std::vector<std::pair<std::string, std::string>> slaves;
  for (const auto& s : slaves_) slaves.emplace_back(s, "true");
  return common::FormatMapEntries(slaves);
}

std::string MetricService::PhyEventsText() const {
  std::vector<std::pair<std::string, std::string>> events;
  for (const auto& [name, ev] : phy_events_) events.emplace_back(name, PhyEventText(ev));
  return common::FormatMapEntries(events);
}

// Locks mu_ itself, so code that already holds it has to use MarshalLocked.
std::string MetricService::MarshalMetricPhyEvents() const {
  std::lock_guard lock(mu_);
  return MarshalLocked();
}

size_t MetricService::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

std::string MetricService::MasterIf() const { return SnapMaster(); }

// Lists the master first, then the slaves, then the modes. Names without a connection, a chosen
// address or both kinds of statistics are left out. mu_ is held throughout, so no connection can
// be removed while its handler is read.
std::string MetricService::DumpProbeStats() const {
  std::lock_guard lock(mu_);
  const std::string master = SnapMaster();
  std::vector<std::string> names;
  if (!master.empty()) names.push_back(master);
  for (const auto& s : slaves_) names.push_back(s);
  {
    std::lock_guard s(state_mu_);
    for (const auto& [mode, st] : modes_) names.push_back(mode);
  }
  std::string out;
  if (std::string best = best_addr_.Get(); !best.empty()) out += fmt::format("BestProbeAddr: {}\n", best);
  for (const auto& name : names) {
    auto it = conns_.find(name);
    if (it == conns_.end()) continue;
    const std::string best = it->second->GetBestRemoteAddr();
    if (best.empty()) continue;
    auto stats = it->second->handler().GetStats(best);
    auto median = it->second->handler().MedianDump(best);
    if (!stats || !median) continue;
    out += fmt::format("Summary: {}\n", stats->PlusV());
    out += fmt::format("Median: {}\n\n", *median);
  }
  return out;
}

// Service state is written under mu_, so those lines agree with one another; the windows are
// dumped after its release from shared copies of the checkers.
std::string MetricService::DumpCheckerStats() const {
  std::shared_ptr<PhysicalChecker> phys;
  std::map<std::string, std::shared_ptr<AccModeChecker>> acc;
  std::string out;
  {
    std::lock_guard lock(mu_);
    phys = physical_;
    acc = acc_checkers_;
    const std::string modes = ModesText();
    out += fmt::format("Serving: {}\n", common::FormatBool(started_));
    out += fmt::format("DefaultAccMode: {}\n", opt_.default_mode);
    out += fmt::format("ProbeAddrs: [{}]\n", fmt::join(probe_addrs_, " "));
    out += fmt::format("MasterIf: {}, SlaveIf: {}\n", SnapMaster(), SlavesText());
    out += fmt::format("AccModes: {}\n\n", modes);
  }
  if (phys) {
    std::lock_guard lock(phys_mu_);
    out += "Direct:\n" + phys->DumpWindows() + "\n";
  }
  // A fixed order instead of the map's alphabetical one; modes that never had a checker are
  // skipped.
  for (const char* mode : {"Redundant", "FastSwitching", "Bonding"})
    if (auto it = acc.find(mode); it != acc.end()) out += it->second->DumpWindows();
  return out;
}

}  // namespace mpcore::speedtest
