/*
 * Runs the core program as a child process and keeps it running until told to stop. A start builds
 * the command line from the stored configuration, spawns the core and hands its PID to a monitor
 * thread, which waits for the end and spawns the same command again after a growing delay. The
 * process map is what tells a wanted end from an unexpected one: a stop empties it before
 * signalling, and a monitor that no longer finds its PID there gives up. Starts and the killing
 * part of a stop take turns under the start lock, while the map lock covers spawning, reaping and
 * signalling. Status requests bypass all this and ask the core over a loopback TCP connection.
 */
#include "pkg/client/supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/log.h"
#include "pkg/utils/utils.h"

extern char** environ;

namespace pkg::client {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// DoCallBack searches the extend file for this text; a match anywhere in the file makes it set a
// metric probe address before the replay.
constexpr const char* kTestModeMarker = "plovida-mesk-gruni";

// Turns a raw wait status into log text: on Linux a status of 256 gives "exit status 1" and a
// status of 9 gives "signal: Killed".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return "unknown end";
}

// `exists` really reports whether the file could be opened, so an unreadable file also gives
// false. An empty file gives true and an empty string, which is why callers must test `exists` and
// not the text.
std::string ReadWholeFile(const std::string& path, bool& exists, std::string& err) {
  std::ifstream in(path, std::ios::binary);
  exists = static_cast<bool>(in);
  if (!in) {
    err = std::strerror(errno);
    return {};
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Connects to 127.0.0.1:port within `limit`; -1 and `err` on failure.
int ConnectLoopback(int port, milliseconds limit, std::string& err) {
  // Non-blocking, so that connect returns at once and the poll below can bound the wait. The
  // descriptor stays non-blocking after the return, so a reader has to poll before it calls recv.
  // The caller owns it and must close it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = std::strerror(errno);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      err = fmt::format("dial tcp 127.0.0.1:{}: connect: {}", port, std::strerror(errno));
      ::close(fd);
      return -1;
    }
    // EINPROGRESS means the handshake is still under way; the socket becomes writable when it
    // ends, whether it succeeded or failed.
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (rc <= 0) {
      err = fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", port);
      ::close(fd);
      return -1;
    }
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    // Writability alone does not prove a connection: a refused one also wakes the poll, and only
    // SO_ERROR tells them apart.
    if (soerr != 0) {
      err = fmt::format("dial tcp 127.0.0.1:{}: connect: {}", port, std::strerror(soerr));
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

// With a base of 5000 ms and a maximum of 60000 ms, a core that keeps dying quickly waits 5000,
// 10000, 20000, 40000 and then 60000 ms, since 80000 is cut to the maximum. One long run brings
// the wait back to 5000.
std::chrono::milliseconds NextRetryDelay(std::chrono::milliseconds previous, std::chrono::milliseconds base,
                                         std::chrono::milliseconds max, bool first_end, bool died_quickly) {
  if (first_end || !died_quickly) return base;
  // The cap is never below `base`, so a maximum configured smaller than the base cannot shorten
  // the wait.
  return std::min(std::max(previous, base) * 2, std::max(max, base));
}

// One supervised core across all its restarts. The command is a copy taken at Start, so automatic
// restarts reuse it and a changed configuration takes effect only with the next Start.
struct Supervisor::Chain {
  CoreCommand cmd;
};

Supervisor::Supervisor(SupervisorOptions options, ConfigStore& store, CallbackInterface& callback,
                       BizRouteService& routes, WireGuardService& wireguard, SpeedModeRuleSource& rules)
    : opt_(std::move(options)),
      store_(store),
      callback_(callback),
      routes_(routes),
      wireguard_(wireguard),
      rules_(rules) {}

// Shuts down in a fixed order: wake the waiting monitors, end the cores, then join the threads.
// Joining first would block for as long as a core keeps running.
Supervisor::~Supervisor() {
  {
    // Unlike the kill generation, this flag stays set, so a monitor that begins its restart wait
    // after the notification still leaves it at once. Setting it under the wait mutex keeps a
    // waiter from testing its condition just before the change and then missing the notification.
    std::lock_guard lock(wake_mu_);
    closing_ = true;
  }
  wake_cv_.notify_all();
  {
    // Waits for a Start in progress, so the core it spawns is among those killed here.
    std::lock_guard lock(start_mu_);
    WaitGone(KillProg());
  }
  std::vector<MonitorThread> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(monitors_);
  }
  // The joins can finish because KillProg emptied the process map: each monitor finds its PID gone
  // and returns. Destroying a thread object that is still joinable would terminate the program.
  for (auto& t : threads) t.thread.join();
}

// Called at each Start so that finished monitor threads do not pile up over many restarts. The
// flag is set as the last step of the thread, so the join here hardly waits.
void Supervisor::ReapMonitors() {
  std::lock_guard lock(threads_mu_);
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = monitors_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string Supervisor::ProcessName() const {
  auto slash = opt_.program.rfind('/');
  std::string base = slash == std::string::npos ? opt_.program : opt_.program.substr(slash + 1);
  return base;
}

// Finds cores recorded in the PID file that this object did not start. It reads `own_`, so the map
// lock must be held. Reading stops at the first entry that is not a number, and a missing file
// gives an empty list.
std::vector<pid_t> Supervisor::LeftoverCores() {
  std::vector<pid_t> out;
  std::ifstream in(store_.paths().CorePidFile());
  if (!in) return out;
  std::error_code ec;
  const auto program = std::filesystem::weakly_canonical(opt_.program, ec);
  if (ec) return out;
  const std::string& proc = store_.paths().proc_dir;
  for (long pid = 0; in >> pid;) {
    // PIDs are later negated to signal a group, and -1 would address every process the daemon may
    // signal, so 1 and below must never get through.
    if (pid <= 1 || pid > std::numeric_limits<pid_t>::max()) continue;
    auto p = static_cast<pid_t>(pid);
    if (own_.contains(p) || !utils::ProcRunning(proc, p)) continue;
    // A recorded PID may by now belong to some other program, so its executable has to be the
    // configured one. Both sides are resolved paths, so a symlink in the configured path does not
    // spoil the comparison.
    auto exe = std::filesystem::read_symlink(proc + "/" + std::to_string(p) + "/exe", ec);
    if (ec || exe != program) continue;
    out.push_back(p);
  }
  return out;
}

// No PID appears twice, because LeftoverCores skips those in `own_`.
std::vector<pid_t> Supervisor::OwnCorePidsLocked() {
  std::vector<pid_t> pids;
  for (pid_t p : own_) {
    if (utils::ProcRunning(store_.paths().proc_dir, p)) pids.push_back(p);
  }
  for (pid_t p : LeftoverCores()) pids.push_back(p);
  return pids;
}

// Rewrites the whole list from `own_`, so PIDs of an earlier run drop out at the first write. A
// failed write is only logged: the core keeps running, but a later run of the daemon may not find
// it.
void Supervisor::WritePidFileLocked() {
  const std::string path = store_.paths().CorePidFile();
  std::string text;
  for (pid_t p : own_) text += std::to_string(p) + "\n";
  if (auto r = utils::WriteFileAtomic(path, text, 0644); !r) {
    LOG_WARN("failed to record mp-strandway PIDs in {}: {}", path, r.error().message());
  }
}

std::vector<pid_t> Supervisor::CorePids() {
  std::shared_lock lock(map_mu_);
  return OwnCorePidsLocked();
}

CoreCommand Supervisor::LastCommand() {
  std::lock_guard lock(last_mu_);
  return last_;
}

// The process map is checked too because a dead core waiting for its restart has no running
// process, yet its entry is still there.
bool Supervisor::AnyRunningOrRetrying() {
  std::shared_lock lock(map_mu_);
  return !OwnCorePidsLocked().empty() || !procs_.empty();
}

// The Stop has work to do even though this object has started nothing yet, since it finds a
// leftover core through the PID file. It must come before Start, because spawning rewrites that
// file without the old PID. Failures are logged and not returned.
void Supervisor::InitClient(bool start) {
  if (auto r = Stop(); !r) LOG_ERROR("failed to stop mp-strandway {}", r.error().message());
  LOG_INFO("start the client from init");
  for (const auto& name : store_.ManagedInterfaces()) {
    if (auto r = utils::DisableRpFilter(store_.paths().proc_sys_dir, name); !r) {
      LOG_ERROR("failed to apply config net.ipv4.conf.{}.rp_filter: {}", name, r.error().message());
    }
  }
  if (!start) {
    LOG_INFO("accRunning is false,no start mp-strandway");
    return;
  }
  if (auto r = Start(true); r) {
    LOG_INFO("auto start mp-strandway successfully");
  } else {
    LOG_ERROR("start mp-strandway fail:{}", r.error().message());
  }
}

// Gathers the inputs for BuildCoreCommand. An unreadable configuration, or a missing UUID that
// cannot be read from its own store, is an error; problems with rp_filter, the extend file or the
// callback are logged and the build goes on. It also has a side effect: it clears rp_filter on the
// configured interfaces.
common::Result<CoreCommand> Supervisor::GetAccOptions() {
  auto c = store_.GetClientConfig();
  if (!c) return std::unexpected(c.error());
  CoreOptionInputs in;
  if (c->UUID.empty()) {
    auto uuid = store_.ReadClientUUID();
    if (!uuid) {
      LOG_ERROR("fail to read client uuid err:{}", uuid.error().message());
      return common::Fail("fail to read client uuid err:" + uuid.error().message());
    }
    in.uuid = *uuid;
  }
  for (const auto& entry : c->Interfaces) {
    std::string name = utils::ElimPrioOfOne(entry);
    if (auto r = utils::DisableRpFilter(store_.paths().proc_sys_dir, name); !r) {
      LOG_ERROR("failed to apply config net.ipv4.conf.{}.rp_filter: {}", name, r.error().message());
    }
  }
  in.biz_route_table = opt_.biz_route_table;
  in.log_level = opt_.log_level;
  const std::string extend = store_.paths().ExtendFile();
  LOG_INFO("start to read extend config in {}", extend);
  if (!utils::IsFileExists(extend)) {
    LOG_INFO("extend config {} not exist, use base config", extend);
  } else {
    bool exists = false;
    std::string err;
    in.extend_text = ReadWholeFile(extend, exists, err);
    if (!exists) LOG_WARN("get extend config failed:{}", err);
  }
  if (auto cb = callback_.GetCallback(); !cb) {
    LOG_WARN("get extend config callback failed:{}", cb.error().message());
  } else {
    in.callback_url_set = !cb->CallbackURL.empty();
  }
  in.metric_config_file = store_.paths().MetricConfigFile();
  return BuildCoreCommand(*c, in);
}

// Spawns the core and records its PID in `own_` and the PID file. The caller must hold the map
// lock exclusively until it has also entered the PID in the process map, or a stop could run in
// between.
common::Result<pid_t> Supervisor::StartExec(const CoreCommand& cmd) {
  LOG_INFO("start mp-strandway,params:{}", cmd.Text());
  const std::string log_path = opt_.log_dir + "/mp-strandway.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log_fd < 0) return common::Fail(fmt::format("open {}: {}", log_path, std::strerror(errno)));

  std::vector<std::string> args = cmd.Args();
  args.insert(args.begin(), opt_.program);
  // These pointers refer to the strings in `args`, so the vector must not change from here until
  // the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Inherited values of these variables are dropped, so the core sees only those set below. With
    // two entries of the same name, a lookup would usually return the first, which is the
    // inherited one.
    if (kv.starts_with("LOG_DIR=") || kv.starts_with("MPS_DATA_KEY=") || kv.starts_with("MPS_KEY_ID=") ||
        kv.starts_with("MPS_CIPHER_TEXT=") || kv.starts_with("MPS_SIGNATURE=")) {
      continue;
    }
    env_text.emplace_back(kv);
  }
  env_text.push_back("LOG_DIR=" + opt_.log_dir);
  for (const auto& [k, v] : cmd.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input and output go to /dev/null; only standard error reaches the log file.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new program inherits blocked and ignored signals. Without this reset, a daemon that blocks
  // SIGINT would pass that on, and the SIGINT sent by KillProg would have no effect.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own: its children are signalled with it
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opt_.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(log_fd);
  // The environment copy held credentials; clear it before it is freed.
  for (auto& e : env_text) std::fill(e.begin(), e.end(), '\0');
  // posix_spawn returns the error number itself, so the text comes from `rc` and not from errno.
  if (rc != 0) return common::Fail(fmt::format("fork/exec {}: {}", opt_.program, std::strerror(rc)));
  own_.insert(pid);  // callers hold the map lock
  WritePidFileLocked();
  return pid;
}

// Body of a monitor thread: follows one chain through all its restarts, with `pid` changing to the
// latest process. It returns only when its PID is no longer in the process map.
void Supervisor::Monitor(std::shared_ptr<Chain> chain, pid_t pid) {
  const milliseconds base = std::max(opt_.retry_interval, opt_.min_retry);
  milliseconds delay = base;
  bool first_end = true;
  auto started = Clock::now();
  for (;;) {
    int status = 0;
    // Wait for the end without reaping: until the PID is forgotten below it cannot be reused, so
    // a stop never signals a stranger.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      // Forgetting the PID, rewriting the file and reaping form one step under the map lock.
      // KillProg takes the same lock, so it sees either a PID that is still reserved or no PID at
      // all.
      std::unique_lock lock(map_mu_);
      own_.erase(pid);
      WritePidFileLocked();
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      // An absent entry means KillProg ended this core on purpose. Otherwise the entry stays under
      // the dead PID through the restart wait, which marks the restart as pending.
      if (!procs_.contains(pid)) {
        LOG_INFO("mp-strandway finished successfully,close prog monitor of {}", pid);
        return;
      }
    }
    bool quick = Clock::now() - started < opt_.quick_death;
    delay = NextRetryDelay(delay, base, opt_.max_retry, first_end, quick);
    first_end = false;
    LOG_WARN("mp-strandway finished with error:{},retry after {}s...", ExitText(status),
             std::chrono::duration_cast<std::chrono::duration<double>>(delay).count());
    for (;;) {
      {
        std::unique_lock lock(wake_mu_);
        // Remembering the current value lets the wait tell a new kill from earlier ones and ignore
        // spurious wakeups.
        uint64_t gen = kill_generation_;
        wake_cv_.wait_for(lock, delay, [&] { return kill_generation_ != gen || closing_; });
      }
      // The check and the spawn share one hold of the map lock, so a stop cannot slip between
      // them. If the spawn wins the race against a stop, KillProg then finds the new PID in `own_`
      // and signals it.
      std::unique_lock lock(map_mu_);
      if (!procs_.contains(pid)) {
        LOG_INFO("mp-strandway finished successfully,close prog monitor of {}", pid);
        return;
      }
      auto next = StartExec(chain->cmd);
      if (next) {
        procs_.erase(pid);
        procs_[*next] = chain;
        pid = *next;
        started = Clock::now();
        break;
      }
      LOG_WARN("try to start mp-strandway by auto monitor failed,error:{}", next.error().message());
      // A failed spawn doubles the wait without asking how long the last core ran: 5000 ms becomes
      // 10000, then 20000, up to the maximum.
      delay = std::min(delay * 2, opt_.max_retry);
    }
  }
}

// Works in three steps: cut restart waits short, empty the process map, then signal. It returns
// without waiting for the ends, so callers pass the result to WaitGone.
std::vector<pid_t> Supervisor::KillProg() {
  {
    std::lock_guard lock(wake_mu_);
    ++kill_generation_;
  }
  wake_cv_.notify_all();
  std::unique_lock lock(map_mu_);
  // Must come before the signals: a monitor that still found its entry after the core ended would
  // start it again.
  procs_.clear();
  std::vector<pid_t> pids = OwnCorePidsLocked();
  for (pid_t p : pids) {
    LOG_INFO("stop mp-strandway process:{}", p);
    // A core leads its own group (its children are in it); signal the group when it does.
    pid_t target = ::getpgid(p) == p ? -p : p;
    // A negative target reaches the whole group. If that fails, the process alone is tried, and
    // SIGKILL is the last resort.
    if (::kill(target, SIGINT) != 0 && ::kill(p, SIGINT) != 0) ::kill(p, SIGKILL);
  }
  return pids;
}

// Polls every 10 ms for up to `kill_grace`, then sends SIGKILL and polls for at most two more
// seconds. It returns even if a process is still there. Call it without the map lock, which the
// monitors need to reap.
void Supervisor::WaitGone(const std::vector<pid_t>& pids) {
  const std::string& proc = store_.paths().proc_dir;
  auto all_gone = [&] {
    return std::none_of(pids.begin(), pids.end(), [&](pid_t p) { return utils::ProcRunning(proc, p); });
  };
  auto deadline = Clock::now() + opt_.kill_grace;
  while (!all_gone() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  if (all_gone()) return;
  for (pid_t p : pids) {
    if (utils::ProcRunning(proc, p)) {
      LOG_WARN("mp-strandway process {} did not end in time, killing it", p);
      ::kill(p, SIGKILL);
    }
  }
  deadline = Clock::now() + milliseconds(2000);
  while (!all_gone() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
}

common::Result<void> Supervisor::Start(bool restart) {
  std::lock_guard start_lock(start_mu_);
  ReapMonitors();
  // Built before the old core is touched, so a configuration that cannot be read leaves that core
  // running.
  auto cmd = GetAccOptions();
  if (!cmd) return std::unexpected(cmd.error());
  if (AnyRunningOrRetrying()) {
    if (!restart) {
      LOG_INFO("mp-strandway is already running or retrying");
      return common::Fail("mp-strandway is already running or retrying");
    }
    LOG_INFO("restart mp-strandway");
    // This also cancels a pending restart, even when no process is running.
    WaitGone(KillProg());
    std::this_thread::sleep_for(opt_.restart_pause);
  }
  {
    std::unique_lock map_lock(map_mu_);
    auto pid = StartExec(*cmd);
    // A failed first spawn is returned to the caller and not retried, as no monitor exists yet.
    // After a restart the old core is already gone by then.
    if (!pid) return std::unexpected(pid.error());
    auto chain = std::make_shared<Chain>(Chain{*cmd});
    // Entered before the monitor starts, since a monitor that does not find its PID takes the end
    // for a wanted one.
    procs_[*pid] = chain;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard threads_lock(threads_mu_);
    monitors_.push_back({std::thread([this, chain, pid = *pid, done] {
                           Monitor(chain, pid);
                           done->store(true);
                         }),
                         done});
  }
  {
    std::lock_guard lock(last_mu_);
    last_ = *cmd;
  }
  const bool metric = std::any_of(cmd->options.begin(), cmd->options.end(),
                                  [](const CoreOption& o) { return o.name == "metric"; });
  callback_.SetMetricServiceRunning(metric);
  AddCallbackEventRule();
  // The core is already running here, so a route failure is logged and Start still succeeds.
  if (auto r = routes_.AddBizRoute(); !r) {
    LOG_ERROR("start client successfully but add biz route failed:{}", r.error().message());
  }
  DoCallBack();
  return {};
}

// Runs in two parts: while the core still lives, the callback events are drained; then, under the
// start lock, the core is ended and its interfaces and routes are removed. The drain does not hold
// the start lock.
common::Result<void> Supervisor::Stop() {
  // The deadline is taken before anything is queued: the drain as a whole ends within it however
  // many events fail.
  const auto deadline = Clock::now() + opt_.stop_drain;
  // Remaining time, never negative. With a 10000 ms drain, if the first event uses 7000 ms, the
  // second has at most 3000 ms for queueing and finishing together.
  auto left = [&] {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
  };
  if (AnyRunningOrRetrying()) {
    auto cb = callback_.GetCallback();
    if (!cb) {
      // Stopping matters more than draining: go on without the callback events.
      LOG_WARN("get callback failed:{}, stop without draining the callback events", cb.error().message());
    } else if (!cb->CallbackURL.empty()) {
      auto acc = callback_.SetAccEvent({.Mode = "", .Action = "del_all", .Status = false, .ModeHash = 0}, left());
      if (callback_.WaitFinished(acc, left())) {
        LOG_INFO("stop SetAccEvent successfully");
      } else {
        LOG_WARN("stop SetAccEvent not finished in time");
      }
      auto phy = callback_.SetPhyEvent({.Action = "stop"}, left());
      if (callback_.WaitFinished(phy, left())) {
        LOG_INFO("stop SetPhyEvent successfully");
      } else {
        LOG_WARN("stop SetPhyEvent not finished in time");
      }
    }
  }
  std::lock_guard start_lock(start_mu_);
  // Runs even when nothing was found running above, because a Start may have finished in the
  // meantime.
  WaitGone(KillProg());
  callback_.SetMetricServiceRunning(false);
  wireguard_.DeleteAllWireguardIntf();
  if (auto r = routes_.DelBizRouteAll(); !r) LOG_WARN("failed to del biz routes {}", r.error().message());
  return {};
}

void Supervisor::AddCallbackEventRule() {
  auto cb = callback_.GetCallback();
  if (!cb) {
    LOG_ERROR("get callback failed:{}", cb.error().message());
    return;
  }
  if (cb->CallbackURL.empty()) {
    LOG_INFO("callback url is empty, do nothing");
    return;
  }
  // The same rule is deleted before it is added, so repeated starts replace it. The result of the
  // delete is ignored, as there may be nothing to remove.
  std::vector<model::BusinessRoute> route = {{.Protocol = "udp", .SrcPorts = "1011-1013"}};
  (void)routes_.DelBizRouteConf(route);
  if (auto r = routes_.AddBizRouteConf(route); !r) {
    LOG_ERROR("add callback event rule failed:add callback event route failed:{}", r.error().message());
    return;
  }
  LOG_INFO("add callback event rule successfully");
}

// Replays the current state to the callback after a start: the current mode, then each speed mode
// rule, then the "start" event. Without a callback URL nothing is sent, and an extend file that
// exists but cannot be read ends the replay before it begins.
void Supervisor::DoCallBack() {
  auto cb = callback_.GetCallback();
  if (!cb) {
    LOG_ERROR("get callback failed:{}", cb.error().message());
    return;
  }
  if (cb->CallbackURL.empty()) {
    LOG_INFO("callback url is empty, do nothing");
    return;
  }
  LOG_INFO("<<<< start StrandwayService do callback");
  const std::string extend = store_.paths().ExtendFile();
  std::string text;
  if (utils::IsFileExists(extend)) {
    bool exists = false;
    std::string err;
    text = ReadWholeFile(extend, exists, err);
    if (!exists) {
      LOG_ERROR("get extend config failed:{}", err);
      return;
    }
  }
  if (text.find(kTestModeMarker) != std::string::npos) {
    const char* env = std::getenv("PROBE_ADDR");
    // An empty PROBE_ADDR counts as unset and falls back to the configured address.
    std::string addr = env && *env ? env : opt_.test_probe_addr;
    if (addr.empty()) {
      LOG_ERROR("<<<< callback set metric probe addrs failed:no test probe address configured");
      return;
    }
    if (auto r = callback_.SetMetricProbeAddrs({addr}); !r) {
      LOG_ERROR("<<<< callback set metric probe addrs failed:{}", r.error().message());
      return;
    }
  }
  // The replay waits for room at most `replay_wait` in all, so a core that does not take the
  // events cannot hold up the start; the control link replays the same state on every connect.
  const auto deadline = Clock::now() + opt_.replay_wait;
  auto left = [&] {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
  };
  auto [mode_name, mode] = store_.GetClientMode();
  // Only the mode is set; the other fields keep their defaults, so the hash of the current mode
  // depends on the mode alone.
  model::SpeedModeRule def{.SpeedMode = mode};
  callback_.SetAccEvent(
      {.Mode = mode_name, .Action = "add", .Status = true, .ModeHash = utils::GenerateHash(def.ToString())},
      left());
  for (const auto& rule : rules_.GetSpeedModeRuleList()) {
    callback_.SetAccEvent({.Mode = std::string(model::SpeedModeName(rule.SpeedMode)),
                           .Action = "add",
                           .Status = true,
                           .ModeHash = utils::GenerateHash(rule.ToString())},
                          left());
  }
  callback_.SetPhyEvent({.Action = "start"}, left());
}

// Combines the core's live answer with the stored configuration. A failed connection is not an
// error: the result then has Ready false and the configured gateway and interfaces. Once
// connected, a failed request or an undecodable reply makes the whole call fail.
common::Result<model::Status> Supervisor::GetClientStatus() {
  const std::string path = store_.paths().StatusPortFile();
  bool exists = false;
  std::string err;
  std::string text = ReadWholeFile(path, exists, err);
  int64_t port = opt_.default_status_port;
  // Only a file that is really absent selects the default port; one that exists but cannot be
  // opened is an error.
  if (!exists && !utils::IsFileExists(path)) {
    // A fresh install has no such file: the core's first tunnel child listens on its default.
    LOG_INFO("{} not exist, use the default status port {}", path, port);
  } else if (!exists) {
    LOG_ERROR("failed to open file err:open {}: {}", path, err);
    return common::Fail(fmt::format("failed to open file err:open {}: {}", path, err));
  } else {
    const model::FieldSpec fields[] = {{"port", model::I64(port)}};
    auto j = model::ParseJson(text, true);
    common::Result<void> r =
        j ? model::DecodeObject(*j, "quicClient", fields) : common::Result<void>(std::unexpected(j.error()));
    // The port is later narrowed to 16 bits, where 65536 would silently become 0, so the range is
    // checked first.
    if (r && (port < 1 || port > 65535)) r = common::Fail(fmt::format("port {} out of range", port));
    if (!r) {
      LOG_ERROR("decode err :{}", r.error().message());
      return common::Fail("decode err :" + r.error().message());
    }
  }
  LOG_INFO("start to connect quic client 127.0.0.1:{}", port);
  std::string conn_err;
  int fd = ConnectLoopback(static_cast<int>(port), opt_.status_timeout, conn_err);
  if (fd >= 0) {
    LOG_INFO("success connect quic client");
  } else {
    LOG_ERROR("connect quic client fail {}", conn_err);
  }
  // Closes the connection on every return path below; -1 from a failed connect is left alone.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  auto config = store_.GetClientConfig();
  if (!config) return std::unexpected(config.error());

  bool ready = false;
  std::string gateway = config->AccGateway;
  std::string gateway_list;
  std::vector<std::string> interfaces = config->Interfaces;
  if (fd >= 0) {
    static constexpr std::string_view kCommand = "showConfig\n";
    // MSG_NOSIGNAL turns a connection closed by the core into an error return instead of a
    // SIGPIPE, which by default would end the daemon.
    ssize_t n = ::send(fd, kCommand.data(), kCommand.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(kCommand.size())) {
      std::string e = n < 0 ? std::strerror(errno) : "short write";
      LOG_ERROR("failed to write showConfig\n {}", e);
      return common::Fail("failed to write showConfig\n " + e);
    }
    std::string reply;
    auto deadline = Clock::now() + opt_.status_timeout;
    char buf[4096];
    bool too_long = false;
    // The reply has no length or end mark that is checked here. Reading ends when the core closes
    // the connection, on an error, at the deadline or past the size limit, and whatever arrived by
    // then is parsed.
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      reply.append(buf, static_cast<size_t>(got));
      // Checked after each append, so with the default limit of 65536 bytes the buffer holds at
      // most 69632, one 4096-byte read more.
      if (reply.size() > opt_.status_max_bytes) {
        too_long = true;
        break;
      }
    }
    if (reply.empty()) {
      LOG_WARN("mpclient has not ready");
    } else {
      LOG_INFO("got resbuf len {}", reply.size());
    }
    common::Result<void> decoded;
    if (too_long) {
      decoded = common::Fail(fmt::format("reply longer than {} bytes", opt_.status_max_bytes));
    } else if (reply.empty()) {
      decoded = common::Fail("empty reply");
    } else {
      auto j = model::ParseJson(reply);
      const model::FieldSpec fields[] = {
          {"ready", model::Bool(ready)},
          {"Gateway", model::Str(gateway)},
          {"GatewayList", model::Str(gateway_list)},
          {"Interfaces", model::StrList(interfaces)},
      };
      // Both start out with configured values; they are cleared so that these do not pass for the
      // core's own answer.
      gateway.clear();
      interfaces.clear();
      decoded = j ? (j->is_object() ? model::DecodeObject(*j, "mpStatus", fields)
                                    : common::Result<void>(common::Fail("json: reply is not an object")))
                  : common::Result<void>(std::unexpected(j.error()));
    }
    if (!decoded) {
      LOG_ERROR("failed to unmarshal {}", decoded.error().message());
      return common::Fail("failed to unmarshal " + decoded.error().message());
    }
  }

  model::Status s;
  s.Ready = ready;
  // Splits at the first colon and drops anything after a second one: "gw:8443:x" gives gateway
  // "gw" and port "8443", while plain "gw" gets port "443".
  auto colon = gateway.find(':');
  if (colon == std::string::npos) {
    s.AccGateway = gateway;
    s.GatewayPort = "443";
  } else {
    s.AccGateway = gateway.substr(0, colon);
    std::string rest = gateway.substr(colon + 1);
    s.GatewayPort = rest.substr(0, rest.find(':'));
  }
  s.GatewayList = gateway_list;
  s.Interfaces = interfaces;
  s.UUID = config->UUID;
  s.AccGatewayDomain = config->AccGatewayDomain;
  s.ScheduleMode = config->ScheduleMode;
  s.RegisterEnv = config->RegisterEnv;
  s.Vendor = config->Vendor;
  s.Sn = config->Sn;
  s.DisableCrypto = config->DisableCrypto;
  // A configured interval of 0 is reported as 3; other values pass through unchanged.
  s.FlowStatisticsInterval = config->FlowStatisticsInterval == 0 ? 3 : config->FlowStatisticsInterval;
  s.MaxRttDisableAggregation = config->MaxRttDisableAggregation;
  s.MaxRttThreshold = config->MaxRttThreshold;
  s.MinSwitchRTT = config->MinSwitchRTT;
  s.MaxDelayUntilFailed = config->MaxDelayUntilFailed;
  s.Parameters = config->Parameters;
  s.CCAlgorithm = config->CCAlgorithm;
  s.EnableRecreatePathPconn = config->EnableRecreatePathPconn;
  s.SwVersion = opt_.sw_version;
  s.LogLevel = opt_.log_level;
  s.AutoUpload = opt_.auto_upload;
  s.UploadInterval = opt_.upload_interval;
  return s;
}

}  // namespace pkg::client
