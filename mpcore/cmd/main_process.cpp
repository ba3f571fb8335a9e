#include "mpcore/cmd/main_process.h"

#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <net/if.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/async/channel.h"
#include "common/build_info.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/text.h"
#include "mpcore/accstart/userspace_stack.h"
#include "mpcore/cmd/child_process.h"
#include "mpcore/cmd/client_config.h"
#include "mpcore/cmd/process_debug.h"
#include "mpcore/cmd/options.h"
#include "mpcore/utils/pprof.h"

namespace mpcore::cmd {
namespace {

std::optional<std::string> Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Registration when the public mode has no token. Returns false after a fatal log line.
bool Register(ClientConfig& c, const MainProcessDeps& deps) {
  LogRegisterEnv(c.RegEnv);
  if (!deps.registrar) {
    LOG_FATAL("[MainProcess] register failed: {}", "no registration client in this build");
    return false;
  }
  deps.registrar->SelectEnvironment(c.RegEnv);
  if (!c.Vendor.empty() && !c.SN.empty()) {
    auto key = deps.registrar->ActivateDevice(c.Vendor, c.SN);
    if (!key) {
      LOG_FATAL("[MainProcess] activate device failed: {}", key.error().message());
      return false;
    }
    c.DataKey = *key;
    LOG_DEBUG("[MainProcess] activate device success");
  }
  const bool multi = deps.registrar->MultiOperatorEnabled(c.DataKey);
  auto access = deps.registrar->Register(c, c.RegisterRecommend);
  if (!access) {
    if (deps.report) (void)deps.report("", "", "Failed to Register: " + access.error().message());
    LOG_FATAL("[MainProcess] register failed: {}", access.error().message());
    return false;
  }
  c.Token = access->Token;
  c.QOLTAuthCode = access->AuthCode;
  c.AuthCode = access->AuthCode;
  c.RealAddr = access->RealAddr;
  if (c.Server.empty()) {
    if (access->PublicAddrs.empty()) {
      LOG_FATAL("[MainProcess] register failed: no availiable server");
      return false;
    }
    if (multi) {
      LOG_INFO("[MainProcess] Multi operator enabled, use all public addrs");
      for (const auto& a : access->PublicAddrs)
        if (!a.empty()) c.Server += a + ",";
    } else if (!access->PublicAddrs.front().empty()) {
      c.Server = access->PublicAddrs.front();
    }
  }
  c.ProbeAddrs.clear();
  for (const auto& p : access->ProbeAddrs)
    if (!p.empty()) c.ProbeAddrs += p + ";";
  LOG_INFO("[MainProcess] ProbeAddr: {}", c.ProbeAddrs);
  return true;
}

// How long shutdown waits for the children before it kills those still running (each child
// ends within 4 s of its signal by itself).
constexpr std::chrono::seconds kChildStopBound{8};

// A signal waiting in the signal descriptor, or 0.
int TakeSignal(int sfd) {
  signalfd_siginfo info{};
  if (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
  return 0;
}

// Registration on a thread of its own while the main thread watches the signal descriptor:
// 0 registered, -1 failed (after its fatal line), or the signal that came first.
int RegisterUnlessSignalled(ClientConfig& c, const MainProcessDeps& deps, int sfd) {
  struct Shared {
    std::mutex mu;
    bool done = false;
    bool ok = false;
    ClientConfig config;
  };
  auto shared = std::make_shared<Shared>();
  shared->config = c;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return Register(c, deps) ? 0 : -1;
  std::thread([shared, &deps, w = wake[1]] {
    // A copy is registered: the main thread may leave while this one still waits.
    ClientConfig copy;
    {
      std::lock_guard lock(shared->mu);
      copy = shared->config;
    }
    const bool ok = Register(copy, deps);
    {
      std::lock_guard lock(shared->mu);
      shared->config = std::move(copy);
      shared->ok = ok;
      shared->done = true;
    }
    const char b = 1;
    (void)!::write(w, &b, 1);
    ::close(w);
  }).detach();
  pollfd fds[2] = {{sfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
  for (;;) {
    if (const int sig = TakeSignal(sfd); sig > 0) return sig;
    {
      std::lock_guard lock(shared->mu);
      if (shared->done) {
        ::close(wake[0]);
        if (!shared->ok) return -1;
        c = std::move(shared->config);
        return 0;
      }
    }
    (void)::poll(fds, 2, -1);
  }
}

// Waits for SIGINT/SIGTERM from the system or a SIGTERM offered by a watcher.
int WaitForSignal(int sfd, common::async::BoundedChannel<int>& queue) {
  asio::io_context io;
  int got = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, ::dup(sfd));
        constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);
        for (;;) {
          if (auto s = queue.TryTake()) {
            got = *s;
            co_return;
          }
          signalfd_siginfo info{};
          const ssize_t n = ::read(sfd, &info, sizeof info);
          if (n == static_cast<ssize_t>(sizeof info)) {
            got = static_cast<int>(info.ssi_signo);
            co_return;
          }
          co_await (queue.AsyncWaitReady(kTok) ||
                    sd.async_wait(asio::posix::descriptor_base::wait_read, kTok));
        }
      },
      asio::detached);
  io.run();
  return got;
}

}  // namespace

common::Result<void> CheckStartValues(int enhancedMode, const ClientConfig& c) {
  if (c.Stack != accstart::kSystemStackName && c.Stack != accstart::kUserspaceStackName)
    return common::Fail("unsupported stack " + c.Stack + " (-stack takes " +
                        std::string(accstart::kSystemStackName) + " or " +
                        std::string(accstart::kUserspaceStackName) + ")");
  // Interfaces may come and go (a modem plugged in later), so one that is missing now is only
  // told; when none of them exists there is nothing to carry traffic over.
  std::vector<std::string> missing;
  std::string missingList;
  size_t named = 0;
  std::string_view rest = c.AggregatedIfNames;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const std::string name(item.substr(0, item.find(':')));
    if (name.empty()) continue;
    ++named;
    if (::if_nametoindex(name.c_str()) != 0) continue;
    missingList += (missing.empty() ? "" : ", ") + name;
    missing.push_back(name);
  }
  if (named > 0 && missing.size() == named) return common::Fail("no interface of -I exists: " + missingList);
  for (const auto& name : missing) {
    LOG_WARN("[MainProcess] interface {} of -I does not exist (yet)", name);
    std::cerr << "mp-strandway: interface " << name << " of -I does not exist (yet)\n";
  }
  if (enhancedMode < 0 || enhancedMode > 6) {
    LOG_WARN("[MainProcess] enhancedMode {} is not a mode (1-6): the default schedule is used", enhancedMode);
    std::cerr << "mp-strandway: enhancedMode " << enhancedMode
              << " is not a mode (1-6): the default schedule is used\n";
  }
  return {};
}

void InitProcessLog() {
  const char* dir = std::getenv("LOG_DIR");
  std::string path = (dir && *dir) ? dir : "/var/log";
  path += "/mp-strandway.log";
  common::log::Options o;
  o.file_path = path;
  o.to_stdout = true;
  o.level = common::log::Level::kDebug;
  if (!common::log::Init(o)) {
    o.file_path.clear();
    (void)common::log::Init(o);
  }
}

void FormatCustomerLogger(const std::string& level) {
  if (level == "info")
    common::log::SetLevel(common::log::Level::kInfo);
  else if (level == "warn")
    common::log::SetLevel(common::log::Level::kWarning);
  else if (level == "debug")
    common::log::SetLevel(common::log::Level::kDebug);
  else if (level == "fatal")
    common::log::SetLevel(common::log::Level::kFatal);
  else if (level == "trace")
    common::log::SetLevel(common::log::Level::kTrace);
}

int RunMainProcess(const std::vector<std::string>& args, const MainProcessDeps& deps) {
  const auto profiling = Getenv("PROFILING");
  common::FlagSet flags("mp-strandway");
  CliParser parser(flags, profiling && !profiling->empty());
  if (auto r = flags.Parse(args); !r) {
    if (r.error().message() == common::FlagSet::kHelpRequested) {
      std::cerr << flags.UsageText();
      return 0;
    }
    std::cerr << r.error().message() << "\n" << flags.UsageText();
    return 2;
  }
  auto collected = parser.Collect(Getenv);
  if (!collected) {
    std::cerr << collected.error().message() << "\n" << flags.UsageText();
    return 2;
  }
  // The credentials are in the record now; no child or later reader of the environment sees them.
  for (const auto& cred : CredentialOptions()) ::unsetenv(std::string(cred.env).c_str());

  CliOptions& opts = *collected;
  ClientConfig& c = opts.config;
  // Help and version end the program without a log file; everything else logs from here on.
  if (!opts.printVersion && deps.openLog) deps.openLog();
  const common::Result<void> extended = ParseExtendedConfig(opts.extConfig, c);
  ParseMetricConfig(opts.metricConfig, c);

  const std::string version = common::DaemonVersionLine();
  if (opts.printVersion) {
    std::printf("Version - %s\n", version.c_str());
    std::fflush(stdout);
    return 0;
  }
  c.Version = version;
  c.IsAssignServer = !c.Server.empty();
  FormatCustomerLogger(c.LogLevel);

  // Before the registration, which may take a minute: a value that cannot work ends it at once.
  if (auto r = extended ? CheckStartValues(opts.enhancedMode, c) : extended; !r) {
    LOG_FATAL("[MainProcess] {}", r.error().message());
    std::cerr << "mp-strandway: " << r.error().message() << "\n";
    return 1;
  }
  // Signals are read from a descriptor (they are blocked in every thread since the program's
  // start), from here on: a signal during registration ends the process at once.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) {
    LOG_FATAL("[MainProcess] signalfd: {}", std::strerror(errno));
    return 1;
  }
  // Ends the main process for a signal that came before any child was started.
  auto stopBeforeChildren = [](int sig) {
    LOG_INFO("[MainProcess] Stop due to {}", sig == SIGINT ? "interrupt" : "terminated");
    LOG_WARN("[MainProcess] Exit");
    common::log::Flush();
    // Registration may still wait for its servers on its own thread: the process ends without
    // running destructors under it.
    ::_exit(0);
  };

  if (c.ServiceMode == 0 && c.Token.empty()) {
    const int sig = RegisterUnlessSignalled(c, deps, sfd);
    if (sig > 0) stopBeforeChildren(sig);
    if (sig < 0) return 1;
  }
  c.EnableMp = true;
  if (auto r = ParseEnhancedMode(opts.enhancedMode, c); !r) {
    LOG_ERROR("[MainProcess] Parse schedule mode err: {}", r.error().message());
    return 0;
  }
  if (!IsValidCongestionControl(c.CongestionControl)) {
    LOG_ERROR("[MainProcess] Congestion control algorithm {} is invalid\n", c.CongestionControl);
    return 0;
  }
  if (c.TunNum > kMaxTunNum) {
    LOG_ERROR("[MainProcess] Max support TUN num is 4");
    return 0;
  }
  auto text = EncodeClientConfig(c);
  if (!text) {
    LOG_FATAL("{}", text.error().message());
    return 1;
  }
  if (c.EnablePprof) std::thread([port = c.PprofBasePort] { mpcore::utils::StartPProf(port); }).detach();
  StartProcessCliSock(c, c.CLIBaseListenPort);
  LOG_INFO("[MainProcess] Start client instance with config {}", FormatForLog(c));
  LOG_INFO("[MainProcess] Version: {} [{}; {}]", common::kProductVersion, common::kRepoVersion,
           common::kBuildTime);

  // A signal that arrived meanwhile stops the start before any child is started.
  if (const int sig = TakeSignal(sfd); sig > 0) stopBeforeChildren(sig);
  common::async::BoundedChannel<int> signals(1);

  std::vector<std::unique_ptr<TunStackProcess>> children;
  for (int i = 0; i < c.TunNum; ++i) {
    const std::string name = c.TunBasename + std::to_string(i);
    auto child = StartTunStack(name, i, *text, deps.exe);
    if (!child) {
      LOG_ERROR("[MpCore] Start tunstack for {} err: {}", name, child.error().message());
      continue;
    }
    children.push_back(std::move(*child));
  }
  std::vector<std::thread> watchers;
  for (auto& child : children) {
    LOG_INFO("[MainProcess] Waiting tunstack for {}", child->Name);
    watchers.emplace_back([&signals, ch = child.get()] {
      std::string err;
      if (WaitTunStack(*ch, err)) {
        LOG_ERROR("[MpCore] Run tunstack for {} err: {}", ch->Name, err);
        (void)signals.TryOffer(SIGTERM);
      }
    });
  }
  LOG_INFO("[MainProcess] Waiting for exit...");
  const int sig = WaitForSignal(sfd, signals);
  LOG_INFO("[MainProcess] Stop due to {}", sig == SIGINT ? "interrupt" : "terminated");
  for (auto& child : children) {
    const int code = child->exitCode.load();
    LOG_INFO("[MainProcess] Signal tunstack for {} {} with ExitCode {}", child->Name, "terminated", code);
    if (code != 0 && !child->ended.load()) {
      if (::kill(child->pid, SIGTERM) != 0)
        LOG_ERROR("[MainProcess] Signal tunstack for {} err: {}", child->Name, std::strerror(errno));
    }
  }
  // A child ends within its own stop bound; one that still runs well after it (hung, or not
  // reading its signals) is killed, so the daemon always ends and can be started again.
  const auto killAt = std::chrono::steady_clock::now() + kChildStopBound;
  auto allEnded = [&] {
    for (const auto& child : children)
      if (!child->ended.load()) return false;
    return true;
  };
  while (!allEnded() && std::chrono::steady_clock::now() < killAt)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto& child : children) {
    if (child->ended.load()) continue;
    LOG_ERROR("[MainProcess] tunstack for {} still runs {} after the signal; killed", child->Name,
              common::FormatDuration(kChildStopBound));
    (void)::kill(child->pid, SIGKILL);
  }
  for (auto& w : watchers) w.join();
  ::close(sfd);
  LOG_WARN("[MainProcess] Exit");
  common::log::Flush();
  return 0;
}

}  // namespace mpcore::cmd
