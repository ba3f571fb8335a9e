/*
 * Runs one tunnel child process, from decoding its configuration to its exit status. Run starts
 * the control service and optional metric service, then drives MainLoop on io_, which takes
 * signals, fatal failures, stop requests and start requests from one-slot queues. A start becomes
 * an attempt coroutine that opens the client, then the capture stack, then optional SOCKS5, and
 * hands them to the child's members when it ends; a stop cancels the attempt or closes those
 * members in reverse order. Calls that block go to a one-thread pool, so state_ and the other
 * loop-owned members need no lock. Debug readers use other threads and reach the child only
 * through Sources and its mutexes.
 */
#include "mpcore/accstart/tun_child.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "mpcore/accnotify/acc_notifier.h"
#include "mpcore/accstart/start_config.h"
#include "mpcore/multipath/adapters.h"
#include "mpcore/proxy/settings.h"
#include "mpcore/utils/pprof.h"

namespace mpcore::accstart {

using common::async::CancelToken;
using namespace asio::experimental::awaitable_operators;
// Awaits with this token yield the error code in a tuple instead of throwing. In an || of two
// waits, the first to finish therefore decides, even when it finishes with an error.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

// Returns true only if the timer finished first and no cancellation has arrived since. The second
// test covers a cancel that lands just as the timer fires, so a caller never takes another step
// after it.
asio::awaitable<bool> SteadySleeper::Sleep(common::Duration d, const CancelToken& cancel) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  auto r = co_await (timer.async_wait(kTok) || cancel.AsyncWait(kTok));
  co_return r.index() == 0 && !cancel.Cancelled();
}

// What the debug command socket reads: the current client, the metric service, the metric
// configuration. Detached (answers as missing) before the child's objects go.
class TunChild::Sources final : public cmd::DebugSources {
 public:
  explicit Sources(TunChild* child) : child_(child) {}
  // Takes the same mutex as the readers, so once this returns no reader is still inside a locked
  // section using the child. Later calls find a null child_ and answer as missing.
  void Detach() {
    std::lock_guard lock(mu_);
    child_ = nullptr;
  }
  std::optional<std::string> InstanceDump(const std::string& kind, const std::string& filter) override {
    auto inst = Instance();
    if (!inst) return std::nullopt;
    return inst->Dump(kind, filter);
  }
  std::optional<std::string> RuleDump() override {
    auto inst = Instance();
    if (!inst) return std::nullopt;
    return inst->DumpRules();
  }
  std::optional<std::string> InstanceStatus() override {
    auto inst = Instance();
    if (!inst) return std::nullopt;
    return inst->ShowConfig();
  }
  // Stops the client directly and not through the stop_ queue, so the child's state_ and running_
  // stay as they are and the stack is not closed here.
  std::optional<common::Result<void>> StopInstance() override {
    auto inst = Instance();
    if (!inst) return std::nullopt;
    return inst->Stop();
  }
  speedtest::MetricServer* Metric() override {
    std::lock_guard lock(mu_);
    return child_ ? child_->metric_.load() : nullptr;
  }
  // Reads the process-wide store and not the child, so it still answers after Detach.
  std::string MetricConfig() override { return speedtest::config::Store().GetMetricConfig(); }
  std::optional<std::string> StackStats() override {
    std::function<std::optional<std::string>()> stats;
    {
      std::lock_guard lock(mu_);
      if (!child_) return std::nullopt;
      // The function is copied under the lock and called after its release, so a slow counter
      // query cannot hold up Detach and with it the child's destructor.
      stats = child_->deps_.stackStats;
    }
    return stats ? stats() : std::nullopt;
  }
  common::Result<void> StartProfiling() override { return mpcore::utils::StartProfilingTask(6061); }

 private:
  // Locks mu_ first and the child's refMu_ second; code that needs both must keep this order. The
  // returned shared_ptr keeps the client alive while a dump runs without either lock, even if the
  // child drops its own reference meanwhile.
  std::shared_ptr<accstart::Instance> Instance() {
    std::lock_guard lock(mu_);
    if (!child_) return nullptr;
    std::lock_guard ref(child_->refMu_);
    return child_->debugInstance_;
  }
  std::mutex mu_;
  TunChild* child_;
};

// name_ is built from the member config_, since the parameter has been moved from by then. This
// relies on config_ being declared before name_. With a base name of "tun" and index 2 the device
// is "tun2".
TunChild::TunChild(cmd::ClientConfig config, int index, ChildDeps deps)
    : config_(std::move(config)),
      index_(index),
      name_(config_.TunBasename + std::to_string(index)),
      deps_(std::move(deps)),
      sources_(std::make_shared<Sources>(this)) {}

// The caller may keep this pointer longer than the child lives: the destructor detaches the
// object, and it then answers as missing.
std::shared_ptr<cmd::DebugSources> TunChild::DebugSources() { return sources_; }

// The order matters. Debug readers are cut off first, then the control service, which holds
// pointers to metric_, the queues and samples_. The metric pointer is cleared before its owner is
// destroyed. The join waits for a blocking call still running, and only then is the sample store
// withdrawn from the starter, before the member itself is freed.
TunChild::~TunChild() {
  if (deps_.debugHook) deps_.debugHook->SetTarget(nullptr);
  sources_->Detach();
  if (service_) service_->Shutdown();
  metric_ = nullptr;
  metricSvc_.reset();
  blocking_.join();
  if (samples_) deps_.instances->SetSampleStore(nullptr, 0);
}

int TunChild::Run(int signalFd) {
  LOG_INFO("[MpCore] Enter tunstack for {}", name_);
  if (config_.EnablePprof)
    std::thread([port = config_.PprofBasePort + index_ + 1] { mpcore::utils::StartPProf(port); }).detach();
  // This comes before the service dependencies are filled in, because they take samples_.get().
  // Without a positive interval the service receives a null store.
  if (config_.ReportSessionInterval > 0) {
    samples_ = std::make_unique<localgrpc::SampleStore>(config_.ReportSessionInterval);
    deps_.instances->SetSampleStore(samples_.get(), config_.ReportSessionInterval);
  }
  // These are pointers into this child, so the service has to be shut down before the members go.
  // metric is the address of the atomic, not its value: the metric server is created later, and
  // the service sees null until then.
  localgrpc::ServiceDeps sd;
  sd.rules = deps_.rules;
  sd.metric = &metric_;
  sd.start = &start_;
  sd.stop = &stop_;
  sd.samples = samples_.get();
  // Each child gets its own port from its index: a base of 7000 and index 2 give 7003.
  const int port = config_.MultiModeServicePort + index_ + 1;
  auto svc = localgrpc::ControlService::Start(deps_.listenHost + ":" + std::to_string(port), sd);
  if (!svc) {
    LOG_FATAL("[MpCoreService] failed to listen: {}", svc.error().message());
    return 1;
  }
  service_ = std::move(*svc);
  controlPort_ = service_->port();

  if (config_.EnableMetric || config_.EnableAdvancedMetric) {
    ChildMetricDeps md;
    md.rules = deps_.rules;
    md.serviceRules = deps_.metricRules;
    md.listen = deps_.listenUdp;
    md.report = deps_.report;
    metricSvc_ = std::make_unique<ChildMetric>(config_, std::move(md));
    metric_ = &metricSvc_->server();
    metricSvc_->server().Start();
    if (!config_.ProbeAddrs.empty()) {
      LOG_INFO("[MpCore] Auto add probeAddrs: {}", config_.ProbeAddrs);
      std::vector<std::string> addrs;
      std::size_t from = 0;
      // Splits at semicolons and keeps empty pieces. For "a;b" the first pass takes "a" and moves
      // from to 2; the second finds no semicolon, and substr cuts the oversized count at the end
      // of the text, giving "b".
      for (;;) {
        const auto semi = config_.ProbeAddrs.find(';', from);
        addrs.push_back(config_.ProbeAddrs.substr(from, semi - from));
        if (semi == std::string::npos) break;
        from = semi + 1;
      }
      metricSvc_->server().SetProbeAddrs(addrs);
    }
  }
  if (deps_.debugHook) deps_.debugHook->SetTarget(DebugSources());
  LOG_INFO("[MpCore] Start tunstack for {}", name_);
  // Goes through the same queue as requests from the control service, so HandleStart treats both
  // alike. Nothing starts until MainLoop runs below.
  if (config_.EnableAcc) {
    LOG_INFO("[MpCore] Auto startAcc for {} itself", name_);
    (void)start_.TryOffer(std::make_shared<localgrpc::StartReply>());
  }
  int status = 0;
  if (signalFd >= 0) asio::co_spawn(io_, ReadSignals(signalFd), asio::detached);
  // An exception from the main loop counts as status 1. Stopping io_ is needed because the signal
  // reader or an abandoned attempt may still be pending and would keep run() from returning. The
  // captured status outlives the handler, since run() blocks in this function.
  asio::co_spawn(io_, MainLoop(), [&](std::exception_ptr e, int s) {
    status = e ? 1 : s;
    io_.stop();
  });
  io_.run();
  return status;
}

// How long a process told to stop may take for its orderly stop before it just ends.
constexpr auto kStopBound = std::chrono::seconds(4);

asio::awaitable<void> TunChild::ReadSignals(int fd) {
  // The descriptor object closes what it owns, so it gets a duplicate and the caller's fd stays
  // open for the reads below.
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, ::dup(fd));
  bool bounded = false;
  for (;;) {
    auto [ec] = co_await sd.async_wait(asio::posix::descriptor_base::wait_read, kTok);
    if (ec) co_return;
    signalfd_siginfo info{};
    // A read that yields no full record goes back to waiting. With a non-blocking fd, a wake-up
    // without data therefore does not block the loop.
    if (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    Signal(static_cast<int>(info.ssi_signo));
    // Only the first signal starts the time limit. Later ones are still passed on but neither
    // extend it nor add a second thread.
    if (!bounded) {
      bounded = true;
      // The process ends within the bound whatever its stop steps wait for (a client that does
      // not stop, a call that does not return): the main process and pathwarden count on it.
      std::thread([name = name_] {
        // The thread works on its own copy of the name and touches nothing of the child, which may
        // be busy or gone by now. The log is flushed by hand because _exit runs no exit handlers.
        std::this_thread::sleep_for(kStopBound);
        LOG_ERROR("[MpCore] Stop tunstack for {} took longer than {}, exiting", name,
                  common::FormatDuration(kStopBound));
        common::log::Flush();
        ::_exit(0);
      }).detach();
    }
  }
}

// The order of the checks is the priority: signal, fatal failure, stop, start. After a stop or a
// start the loop begins again at the top, so a signal that came meanwhile goes first. With a stop
// and a start both queued, the stop runs first and the start then opens acceleration anew.
asio::awaitable<int> TunChild::MainLoop() {
  for (;;) {
    if (auto sig = signals_.TryTake()) {
      LOG_WARN("[MpCore] Stop tunstack for {} due to {}", name_, *sig == SIGINT ? "interrupt" : "terminated");
      // Cancelled before the stop steps, so work tied to the child's token, such as the SOCKS5
      // handler, is told to end before its client is closed.
      childCtx_.Cancel();
      if (auto* m = metric_.load()) m->Stop();
      co_await StopMultiPathCore();
      if (service_) service_->Shutdown();
      LOG_WARN("[MpCore] Stop tunstack for {} done", name_);
      co_return 0;
    }
    if (auto why = fatal_.TryTake()) {
      // A fatal failure ends the child at once with status 1: nothing is stopped or closed here
      // (the process's end closes the device and sockets), and nothing waits for the loop.
      LOG_FATAL("{}", *why);
      fatalEnded_ = true;
      childCtx_.Cancel();
      co_return 1;
    }
    if (stop_.TryTake()) {
      LOG_INFO("[MpCore] Received stopMpAcc, isRunning: {}", running_.load());
      co_await StopMultiPathCore();
      continue;
    }
    if (auto req = start_.TryTake()) {
      HandleStart(std::move(*req));
      continue;
    }
    // The result is dropped on purpose: the next pass asks the queues again in priority order, so
    // two that become ready together are both served.
    co_await (signals_.AsyncWaitReady(kTok) || fatal_.AsyncWaitReady(kTok) || stop_.AsyncWaitReady(kTok) ||
              start_.AsyncWaitReady(kTok));
  }
}

// Runs on the loop's thread and does not wait for the attempt, so the main loop stays free to take
// a stop or a signal while a start is in progress.
void TunChild::HandleStart(localgrpc::StartRequest req) {
  LOG_INFO("[MpCore] Received startMpAcc, isRunning: {}", running_.load());
  switch (state_) {
    case State::kRunning:
      req->Set({});  // running already: the answer is the running acceleration
      return;
    case State::kStarting:
      waiters_.push_back(std::move(req));  // joins the attempt in progress
      return;
    case State::kStopped:
      break;
  }
  // Set before the coroutine is spawned, so a second request arriving during the attempt joins
  // waiters_ instead of opening a second client.
  state_ = State::kStarting;
  running_ = 1;
  waiters_.push_back(std::move(req));
  // Each attempt gets fresh tokens, since those of an earlier one may already be cancelled. The
  // configuration is passed by value: servers found by a new registration stay in that attempt,
  // and the next start begins from config_ again.
  attemptCancel_ = childCtx_.Child();
  attemptDone_ = CancelToken();
  asio::co_spawn(io_, StartMultiPathCore(config_), asio::detached);
}

// f lives in this coroutine's frame, which stays suspended until the pool has finished, so
// capturing it by reference holds. The pool has a single thread: a call queues behind one still
// running, including one of an abandoned attempt.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> TunChild::OffLoop(F f) {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      blocking_, [&f]() -> asio::awaitable<R> { co_return f(); }, asio::use_awaitable);
}

// Closes users before what they use: the SOCKS5 server refers to its handler, and both the handler
// and the stack refer to the client, which therefore goes last. Null members are skipped, so an
// attempt that ended halfway can be passed in.
asio::awaitable<void> TunChild::CloseOpened(Opened& opened) {
  if (opened.socks5) co_await opened.socks5->Shutdown();
  opened.socks5.reset();
  opened.socks5Handler.reset();
  if (opened.tunstack) opened.tunstack->Close();
  opened.tunstack.reset();
  if (opened.instance) (void)opened.instance->Stop();
  opened.instance.reset();
}

asio::awaitable<void> TunChild::StartMultiPathCore(cmd::ClientConfig copy) {
  // Tokens and generation are copied at the start, because a later attempt may replace the members
  // while this one is still waiting.
  const CancelToken cancel = attemptCancel_;
  const CancelToken done = attemptDone_;
  const uint64_t gen = attemptGen_;
  Opened opened;
  auto r = co_await StartAttemptBody(copy, cancel, opened);
  // With generation 0 at the start, a stop that gave up has raised attemptGen_ to 1. The members
  // may then belong to a newer attempt and the waiters have been answered, so neither is touched
  // here.
  if (gen != attemptGen_) {
    // A stop gave up waiting for this attempt and went on: what it opened is its own to close.
    co_await CloseOpened(opened);
    done.Cancel();
    co_return;
  }
  // The hand-over happens on failure too, so that StopSteps can close whatever a half-finished
  // attempt had opened.
  instance_ = std::move(opened.instance);
  tunstack_ = std::move(opened.tunstack);
  socks5Handler_ = std::move(opened.socks5Handler);
  socks5_ = std::move(opened.socks5);
  {
    std::lock_guard lock(refMu_);
    debugInstance_ = instance_;
  }
  if (!r) {
    // A cancelled attempt was ended by a stop and is neither logged as an error nor reported.
    if (!cancel.Cancelled()) {
      LOG_ERROR("[MpCore] StartMultiPathCore err: {}", r.error().message());
      // The report may wait for its server (up to its own bound): it goes from the blocking pool.
      if (deps_.report)
        asio::post(blocking_, [report = deps_.report, line = "Failed to start multipath core: " + r.error().message()] {
          (void)report("", "", line);
        });
    }
    if (socks5_) co_await socks5_->Shutdown();
    StopSteps();
    state_ = State::kStopped;
  } else {
    state_ = State::kRunning;
  }
  // Every request that joined gets the same result. done fires last, so a stop waiting on it finds
  // state_ already changed and the members filled or closed.
  for (auto& w : waiters_) w->Set(r);
  waiters_.clear();
  done.Cancel();
}

// Stores each opened object in `opened` at once instead of returning it, so the caller can close a
// partial start whatever step ended it. The waits are followed by a cancellation check, as a stop
// may have come during them.
asio::awaitable<common::Result<void>> TunChild::StartAttemptBody(cmd::ClientConfig& copy,
                                                                 const CancelToken& cancel, Opened& opened) {
  auto cancelled = [] { return common::Fail("acceleration start cancelled", common::ErrorKind::kCanceled); };
  // The gateway list may name hosts: a lookup can wait for a silent name server.
  auto gateways = co_await OffLoop([&copy] { return GetQuicServerAddrs(copy.Server); });
  if (cancel.Cancelled()) co_return cancelled();
  if (!gateways) co_return common::Fail(gateways.error());
  auto ifaces = ParseAggregatedPathAttrs(copy.AggregatedIfNames);
  if (!ifaces) co_return common::Fail(ifaces.error());
  // Before the client exists: no flow is relayed under the previous setting.
  proxy::SetBlockPrivate(copy.BlockPrivateAddr);
  {
    std::string addrs, weights, names;
    for (const auto& a : gateways->addrs) addrs += (addrs.empty() ? "" : " ") + a;
    for (const auto& [k, w] : gateways->weights)
      weights += (weights.empty() ? "" : " ") + k + ":" + common::FormatFloat32(w);
    for (const auto& [k, p] : *ifaces)
      names += (names.empty() ? "" : " ") + k + ":{Priority:" + std::to_string(p) + "}";
    LOG_INFO("[MpCore] Quic servers: [{}], weight: map[{}], ifNames: map[{}], block private: {}", addrs,
             weights, names, copy.BlockPrivateAddr);
  }
  int retry = 0;
  for (;;) {
    if (cancel.Cancelled()) co_return cancelled();
    // Built anew in each round, because a registration further down may have replaced the
    // gateways.
    InstanceConfig ic = BuildInstanceConfig(copy, *gateways, *ifaces, deps_.report, deps_.gatewayCaFile);
    // Only this message text ends the child: it goes to fatal_, where MainLoop picks it up and
    // returns 1. Other client errors are ignored at this point.
    InstanceErrorHandler onError = [this](const common::Error& e) {
      if (e.message().find("close session by controller") != std::string::npos)
        (void)fatal_.TryOffer(std::string(e.message()));
    };
    auto started = co_await asio::co_spawn(
        blocking_,
        [&]() -> asio::awaitable<common::Result<std::unique_ptr<Instance>>> {
          co_return deps_.instances->StartInstance(ic, onError, cancel);
        },
        asio::use_awaitable);
    std::optional<common::Error> err;
    if (started) {
      opened.instance = std::move(*started);
    } else {
      opened.instance.reset();
      err = started.error();
    }
    {
      // Published before the stack starts, so the debug socket can look at the client during the
      // rest of the start. After a failed round this sets it to null.
      std::lock_guard lock(refMu_);
      debugInstance_ = opened.instance;
    }
    if (cancel.Cancelled()) co_return cancelled();
    // When the server list was not assigned by hand and the gateway is full, the child registers
    // again for new servers. A failed registration is fatal for the whole child. A successful one
    // leaves err set, so the next round still depends on KeepRetry and its wait.
    if (err && !copy.IsAssignServer && err->message().find("gateway max") != std::string::npos) {
      // Registration and the lookups of its gateways wait for servers: off the loop too.
      auto reg = co_await OffLoop([this, &copy] { return RegisterAgain(copy); });
      if (cancel.Cancelled()) co_return cancelled();
      if (!reg) {
        (void)fatal_.TryOffer(std::string(reg.error().message()));
        co_return common::Fail(reg.error());
      }
      auto again = co_await OffLoop([&copy] { return GetQuicServerAddrs(copy.Server); });
      if (cancel.Cancelled()) co_return cancelled();
      // A failed lookup leaves an empty list instead of ending the attempt; the code below then
      // decides about a retry.
      gateways = again ? std::move(*again) : GatewayList{};
    }
    if (err) {
      if (!copy.KeepRetry) {
        LOG_ERROR("[MpCore] Start client instance from {} error: {}, exit", name_, err->message());
        co_return common::Fail(*err);
      }
      // The wait grows by one second per failure and stops at ten: 1, 2, 3 and so on up to 10,
      // then 10 each time.
      if (retry < 10) ++retry;
      const common::Duration wait = std::chrono::seconds(retry);
      LOG_WARN("[MpCore] Start client instance from {} error: {}, try again after {}", name_, err->message(),
               common::FormatDuration(wait));
      if (!co_await deps_.sleeper->Sleep(wait, cancel)) co_return cancelled();
      continue;
    }
    TunstackSettings ts;
    ts.Stack = copy.Stack;
    ts.TunMTU = copy.TunMTU;
    ts.TunQLEN = copy.TunQLEN;
    // The base table is passed on unchanged; the child's index goes to Start as a separate
    // argument.
    ts.TunDefaultRouteTable = static_cast<uint32_t>(copy.TunDefaultRouteTable);
    ts.StackUDPTimeout = std::chrono::seconds(copy.StackUDPTimeout);
    ts.TCPModerateReceiveBuffer = copy.TCPModerateReceiveBuffer;
    ts.TCPSendBufferSize = copy.TCPSendBufferSize;
    ts.TCPReceiveBufferSize = copy.TCPReceiveBufferSize;
    // The kernel-socket stack runs on the client's loop where it has one: a captured flow's
    // bytes then pass between its local socket and its session on one thread, without a
    // wake-up of another thread for every chunk.
    asio::any_io_executor stackLoop = ts.Stack == "system" ? opened.instance->Executor() : asio::any_io_executor{};
    // Used for other stacks and for a client that has no loop of its own.
    if (!stackLoop) stackLoop = io_.get_executor();
    auto stack = co_await deps_.tunstacks->Start(stackLoop, *opened.instance, ts, name_, index_);
    if (!stack) {
      LOG_ERROR("[MpCore] Start tunstack error: {}", stack.error().message());
      co_return common::Fail(stack.error());
    }
    opened.tunstack = std::move(*stack);
    if (cancel.Cancelled()) co_return cancelled();
    LOG_INFO("[MpCore] Start client instance isRunning: {}, config: {}, name: {}", opened.instance->IsRunning(),
             opened.instance->GetConfig(), name_);
    if (copy.EnableSocks5) {
      // The handler keeps a reference to the client and must exist before the server that refers
      // to it. It follows the child's token, not the attempt's, because it serves on after the
      // attempt has ended.
      opened.socks5Handler = std::make_unique<multipath::Socks5Handler>(*opened.instance, childCtx_);
      auto server = socks5::Server::New(io_.get_executor(), copy.Socks5Addr,
                                        socks5::Auth{copy.Socks5User, copy.Socks5Pass}, *opened.socks5Handler);
      // A SOCKS5 failure fails the whole start, though the stack is already running: both stay in
      // `opened` for the caller to close.
      if (!server) {
        LOG_ERROR("[MpCore] Start socks5 server error: {}", server.error().message());
        co_return common::Fail(server.error());
      }
      opened.socks5 = std::move(*server);
    }
    co_return common::Result<void>{};
  }
}

// Runs on the blocking pool and changes the attempt's configuration in place, which is sound
// because the attempt is suspended meanwhile. Being off the loop, it can also send its report
// directly.
common::Result<void> TunChild::RegisterAgain(cmd::ClientConfig& copy) {
  cmd::LogRegisterEnv(copy.RegEnv);
  if (!deps_.registrar)
    return common::Fail("[MainProcess] register failed: no registration client in this build");
  deps_.registrar->SelectEnvironment(copy.RegEnv);
  const bool multi = deps_.registrar->MultiOperatorEnabled(copy.DataKey);
  auto access = deps_.registrar->Register(copy, false);
  if (!access) {
    if (deps_.report) (void)deps_.report("", "", "Failed to Register: " + access.error().message());
    return common::Fail("[MainProcess] register failed: " + access.error().message());
  }
  copy.RealAddr = access->RealAddr;
  if (access->PublicAddrs.empty()) return common::Fail("[MainProcess] register failed: no availiable server");
  // With several operators each non-empty address is added with a comma after it: "a", "" and "b"
  // give "a,b,". Otherwise only the first address counts, and if that is empty Server stays empty.
  copy.Server.clear();
  if (multi) {
    LOG_INFO("[MainProcess] Multi operator enabled, use all public addrs");
    for (const auto& a : access->PublicAddrs)
      if (!a.empty()) copy.Server += a + ",";
  } else if (!access->PublicAddrs.front().empty()) {
    copy.Server = access->PublicAddrs.front();
  }
  return {};
}

// Closes in reverse order of opening, as the stack and SOCKS5 use the client. Each pointer is
// reset, so a second call finds nothing to close. It cannot await, so callers wait for the SOCKS5
// Shutdown beforehand.
void TunChild::StopSteps() {
  if (socks5_) {
    socks5_->Close();
    socks5_.reset();
  }
  if (tunstack_) {
    LOG_INFO("[MpCore] Close TUN {}", name_);
    tunstack_->Close();
    tunstack_.reset();
  }
  if (instance_) {
    LOG_INFO("[MpCore] Stop quic instance");
    if (auto r = instance_->Stop(); !r) LOG_ERROR("[MpCore] Stop quic instance err: {}", r.error().message());
    instance_.reset();
  }
  running_ = 0;
}

asio::awaitable<void> TunChild::StopMultiPathCore() {
  if (state_ == State::kStopped) {
    LOG_INFO("[MpCore] MpCore not ready yet");
    co_return;
  }
  if (state_ == State::kStarting) {
    // A stop ends the attempt first, so nothing it opens outlives the stop; an attempt held up
    // in a call that does not see the cancellation is waited for a short while only, and then
    // left to close what it opens itself.
    attemptCancel_.Cancel();
    // Waits for the end of the attempt or for kAttemptWait, 500 ms, whichever comes first. If the
    // attempt succeeded in spite of the cancel, its objects are in the members by now and are
    // closed below.
    asio::steady_timer bound(co_await asio::this_coro::executor, kAttemptWait);
    const CancelToken done = attemptDone_;
    (void)co_await (done.AsyncWait(kTok) || bound.async_wait(kTok));
    if (state_ == State::kStarting) {
      LOG_WARN("[MpCore] Start attempt of {} still running at the stop; it closes what it opens", name_);
      // Disowns the attempt: it will see a different generation and close its own objects. Its
      // callers are answered here, since it no longer touches waiters_, and a new start may begin
      // before it ends.
      ++attemptGen_;
      for (auto& w : waiters_) w->Set(common::Fail("acceleration start cancelled", common::ErrorKind::kCanceled));
      waiters_.clear();
    }
  }
  // The SOCKS5 server resets its open flows on its own strand; that must have happened before
  // the process may end.
  if (socks5_) co_await socks5_->Shutdown();
  StopSteps();
  state_ = State::kStopped;
}

int RunTunStackProcess(const std::vector<std::string>& args, ChildDeps deps) {
  if (args.size() < 2) {
    LOG_ERROR("[MpCore] tunstack started without its index");
    return 1;
  }
  auto idx = common::ParseInt(args[1]);
  // An index that does not parse or lies outside 0 to 1023 becomes 0: "7" gives 7, "1024" gives 0.
  const int index = idx && *idx >= 0 && *idx < 1024 ? static_cast<int>(*idx) : 0;
  std::string text;
  char buf[65536];
  for (;;) {
    // Reads until the writer closes its end. An interrupted read is repeated, while another error
    // ends the input like its normal end.
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The check follows the append, so the text can exceed the limit by at most one buffer of
    // 65536 bytes before reading stops.
    if (text.size() > cmd::kMaxHandOverBytes) break;
  }
  auto config = cmd::DecodeClientConfig(text);
  if (!config) {
    LOG_ERROR("[MpCore] unmarshal config failed: {}", config.error().message());
    return 0;
  }
  // A level that matches none of these names leaves the current log level unchanged.
  const std::string level = config->LogLevel;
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

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocking must come before TunChild creates its threads, which inherit the mask. Otherwise a
  // signal could reach one of them and end the process by default action instead of arriving
  // through the signalfd.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Non-blocking, because ReadSignals reads it on the main loop's thread.
  const int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) {
    LOG_FATAL("[MpCore] signalfd: {}", std::strerror(errno));
    return 1;
  }
  TunChild child(std::move(*config), index, std::move(deps));
  const int status = child.Run(sfd);
  // The process ends here, without tearing anything down: after a signal the stop steps have
  // closed what acceleration opened, after a fatal failure nothing is to be cleaned up, and the
  // end of the process closes the device and every socket. Tearing the objects down instead
  // could wait on a call still running or resume tasks of a loop that has stopped.
  common::log::Flush();
  ::_exit(status);
}

}  // namespace mpcore::accstart
