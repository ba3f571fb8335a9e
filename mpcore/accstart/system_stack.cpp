#include "mpcore/accstart/system_stack.h"

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <future>

#include "common/log.h"
#include "mpcore/tun/device.h"

extern char** environ;

namespace mpcore::accstart {

namespace {

constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);
// How long closing may wait for the resets of open connections to pass the device.
constexpr auto kResetBound = std::chrono::milliseconds(200);

// An argument list. (g++ 12 miscompiles braced lists inside coroutines; a plain function builds
// them instead.)
template <typename... T>
std::vector<std::string> Args(const T&... a) {
  std::vector<std::string> v;
  (v.emplace_back(a), ...);
  return v;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

// The running stack and its device; closing ends both, on the stack's strand.
class SystemTunstack final : public Tunstack {
 public:
  SystemTunstack(asio::any_io_executor strand, std::unique_ptr<tun::System> stack, std::shared_ptr<tun::Tun> device)
      : strand_(strand), stack_(std::move(stack)), device_(std::move(device)) {}
  ~SystemTunstack() override { Close(); }

  void Close() override {
    if (closed_.exchange(true)) return;
    // Every captured TCP connection still open is reset towards its client through the device
    // before the device goes, so no client waits on a flow that has ended.
    auto work = [this] {
      stack_->CloseWithResets(kResetBound);
      device_->Close();
    };
    // The device is closed before Close returns, so a new start can take the same name.
    if (asio::strand<asio::any_io_executor>* s = strand_.target<asio::strand<asio::any_io_executor>>(); s != nullptr) {
      // On a thread of the event loop the stack runs on (the tunnel child's one loop thread,
      // inside the strand or not), waiting for the strand would wait for this very thread,
      // which may already owe the strand queued handlers: nothing of the stack runs meanwhile,
      // so the work is done here (the stack's own close is posted to its strand anyway).
      const asio::any_io_executor inner = s->get_inner_executor();
      const auto* loop = inner.target<asio::io_context::executor_type>();
      if (s->running_in_this_thread() || (loop != nullptr && loop->running_in_this_thread())) {
        work();
        return;
      }
    }
    // Elsewhere the work is posted to the strand and waited for, but never on a loop that has
    // stopped (a child ending after a fatal error, a loop torn down first): whichever of the
    // posted handler and this thread claims the work first does it.
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    asio::post(strand_, [claimed, work, done = std::move(done)]() mutable {
      if (!claimed->exchange(true)) work();
      done.set_value();
    });
    int stoppedChecks = 0;
    while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      stoppedChecks = LoopStopped() ? stoppedChecks + 1 : 0;
      // Twice in a row: a handler that was running when the loop was told to stop has ended.
      if (stoppedChecks >= 2 && !claimed->exchange(true)) {
        work();
        break;
      }
    }
  }

 private:
  // Whether the event loop under the strand has stopped (false when it is not an io_context).
  bool LoopStopped() const {
    const auto* s = strand_.target<asio::strand<asio::any_io_executor>>();
    const asio::any_io_executor inner = s != nullptr ? s->get_inner_executor() : strand_;
    const auto* loop = inner.target<asio::io_context::executor_type>();
    return loop != nullptr && loop->context().stopped();
  }

  asio::any_io_executor strand_;
  std::unique_ptr<tun::System> stack_;
  std::shared_ptr<tun::Tun> device_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::string AllocIPAddr4Tun(int index) {
  const uint32_t base = (198u << 24) | (18u << 16);
  const uint32_t a = base + 4u * static_cast<uint32_t>(index) + 1u;
  return asio::ip::address_v4(a).to_string() + "/30";
}

asio::awaitable<common::Result<void>> RunIPCmd(std::vector<std::string> args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  auto fail = [&](const std::string& why) {
    LOG_ERROR("[MpCore] run ip {} failed: {}", Join(args), why);
    return common::Fail("run ip " + Join(args) + ": " + why);
  };
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "ip", nullptr, nullptr, cargv.data(), environ);
  if (rc != 0) co_return fail(std::strerror(rc));
  // Wait for the end without blocking the executor: a process descriptor becomes readable then.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  if (pidfd >= 0) {
    asio::posix::stream_descriptor d(co_await asio::this_coro::executor, pidfd);
    (void)co_await d.async_wait(asio::posix::descriptor_base::wait_read, kTok);
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) co_return fail("killed by signal " + std::to_string(WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) co_return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  co_return common::Result<void>{};
}

asio::awaitable<common::Result<std::unique_ptr<Tunstack>>> SystemTunstackStarter::Start(
    asio::any_io_executor executor, tun::Handler& handler, const TunstackSettings& settings, const std::string& name,
    int index) {
  using R = common::Result<std::unique_ptr<Tunstack>>;
  if (settings.Stack != "system") co_return R(common::Fail("unsupported stack " + settings.Stack));
  auto strand = asio::make_strand(executor);
  auto device = tun::NativeTun::Open(strand, name, settings_.TunOffload);
  if (!device) {
    LOG_ERROR("[MpCore] Open tun device {} error: {}", name, device.error().message());
    co_return R(common::Fail(device.error()));
  }
  std::shared_ptr<tun::Tun> tun_dev = std::move(*device);
  const std::string addr = AllocIPAddr4Tun(index);
  auto prefix = tun::Prefix::Parse(addr);
  if (!prefix) {
    LOG_ERROR("[MpCore] Parse tun ip {} error: {}", addr, prefix.error().message());
    tun_dev->Close();
    co_return R(common::Fail(prefix.error()));
  }
  tun::StackOptions o;
  o.Tun = tun_dev;
  o.MTU = settings.TunMTU;
  o.UDPTimeout = settings.StackUDPTimeout;
  o.Inet4Prefixes.push_back(*prefix);
  o.Handler = &handler;
  o.TCPTimeout = settings_.TCPTimeout;
  o.Fragments = settings_.Fragments;
  o.FragmentSweep = settings_.FragmentSweep;
  o.MaxUDPSources = settings_.MaxUDPSources;
  o.Pipe = settings_.Pipe;
  auto stack = tun::System::New(strand, std::move(o));
  if (!stack) {
    LOG_ERROR("[MpCore] Create stack error: {}", stack.error().message());
    tun_dev->Close();
    co_return R(common::Fail(stack.error()));
  }
  const std::string table = std::to_string(settings.TunDefaultRouteTable + static_cast<uint32_t>(index));
  LOG_INFO("[MpCore] Set tun device {} addr {} route table {}", name, addr, table);
  (void)co_await RunIPCmd(Args("link", "set", "dev", name, "up"));
  (void)co_await RunIPCmd(Args("link", "set", "dev", name, "mtu", std::to_string(settings.TunMTU)));
  (void)co_await RunIPCmd(Args("link", "set", "dev", name, "qlen", std::to_string(settings.TunQLEN)));
  (void)co_await RunIPCmd(Args("route", "add", "table", table, "default", "dev", name));
  (void)co_await RunIPCmd(Args("addr", "add", addr, "dev", name));
  if (auto r = (*stack)->Start(); !r) {
    LOG_ERROR("[MpCore] Start stack error: {}", r.error().message());
    (*stack)->Close();
    tun_dev->Close();
    co_return R(common::Fail(r.error()));
  }
  co_return std::make_unique<SystemTunstack>(strand, std::move(*stack), tun_dev);
}

}  // namespace mpcore::accstart
