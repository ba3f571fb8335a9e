// One TCP flow lan -> tgt, (a) captured by the kernel-socket stack on dev's TUN device and
// relayed by the flow pipe, (b) through the same flow pipe as a plain TCP proxy on dev, in the
// same run. Reports throughput and CPU per Gbit/s: the process's CPU time (client, sink and
// stack threads together), the stack thread's own CPU time, and the whole machine's busy time
// from /proc/stat (noisy on a shared machine).
//
// Needs root (network namespaces and TUN). Run: mpcore_capture_benchmark --benchmark_min_time=3
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "mpcore/accstart/system_stack.h"
#include "mpcore/testing/direct_handler.h"
#include "mpcore/tunnel/pipe.h"
#include "mpcore/tunnel/socket_conn.h"
#include "tools/netns_fixture/netns.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace std::chrono_literals;
using tools::netns::Namespace;

// 256 MiB per flow, which is 268,435,456 bytes or about 2.147 Gbit.
constexpr size_t kFlowBytes = 256u << 20;
constexpr uint16_t kSinkPort = 5001;
constexpr uint16_t kProxyPort = 5002;

double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds(pthread_t t) {
  clockid_t id;
  // Without a clock for the thread the reading is 0.
  if (pthread_getcpuclockid(t, &id) != 0) return 0;
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Busy seconds of the whole machine (all CPUs) from /proc/stat.
double MachineBusySeconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  // The columns of the "cpu" line are positional, so idle and iowait must be read to reach the
  // later ones, though the sum leaves them out. The sum is in clock ticks: at 100 ticks a second,
  // 250 ticks are 2.5 s.
  uint64_t user, nice, system, idle, iowait, irq, softirq, steal;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return static_cast<double>(user + nice + system + irq + softirq + steal) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A thread that lives in a namespace and runs `fn` there.
std::thread InNamespace(const std::string& ns, std::function<void()> fn) {
  // A network namespace belongs to a thread, so entering it here leaves the caller where it was.
  // `ns` is copied because the thread may outlive the caller's string. If entering fails, `fn`
  // does not run.
  return std::thread([ns, fn = std::move(fn)] {
    if (tools::netns::EnterNamespace(ns)) fn();
  });
}

// The test network and its threads: lan and tgt are joined only through dev, where one thread runs
// both the captured stack and the plain proxy. Setup() must succeed before Flow() is used, and the
// destructor stops the threads.
struct World {
  std::optional<Namespace> lan, dev, tgt;
  asio::io_context io;  // dev's stack and proxy
  // Keeps io.run() from returning while nothing is queued yet, since the thread starts before the
  // first coroutine is spawned. It is built from `io` and so must be declared after it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread io_thread, sink_thread;
  int sink_fd = -1;
  mpcore::testing::DirectHandler handler;
  std::unique_ptr<mpcore::accstart::Tunstack> stack;
  std::optional<asio::ip::tcp::acceptor> proxy;
  std::string error;

  bool Setup() {
    auto l = Namespace::Create("blan"), d = Namespace::Create("bdev"), t = Namespace::Create("btgt");
    if (!l || !d || !t) return Fail("namespaces");
    lan.emplace(std::move(*l));
    dev.emplace(std::move(*d));
    tgt.emplace(std::move(*t));
    if (!tools::netns::AddVethPair(*lan, "lan0", "10.0.0.5/24", *dev, "devlan", "10.0.0.1/24")) return Fail("veth");
    if (!tools::netns::AddVethPair(*dev, "devtgt", "203.0.113.1/24", *tgt, "tgt0", "203.0.113.10/24")) return Fail("veth");
    (void)lan->Ip({"route", "add", "default", "via", "10.0.0.1"});
    (void)tgt->Ip({"route", "add", "default", "via", "203.0.113.1"});
    // dev has to route between its two links. The "default" setting reaches only interfaces
    // created later, so devlan, which already exists, gets its own entry.
    for (const char* kv : {"net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0",
                           "net.ipv4.conf.devlan.rp_filter=0"}) {
      (void)tools::netns::MustRun({"ip", "netns", "exec", dev->name(), "sysctl", "-qw", kv});
    }
    (void)dev->Ip({"rule", "add", "iif", "devlan", "to", "203.0.113.10", "lookup", "200", "pref", "200"});

    // The sink in tgt: reads each connection to its end and answers with one byte.
    std::promise<int> sink_ready;
    sink_thread = InNamespace(tgt->name(), [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kSinkPort);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) {
        sink_ready.set_value(-1);
        return;
      }
      // Reported only after listen() has succeeded, so a client that connects once Setup() goes on
      // finds the port open.
      sink_ready.set_value(fd);
      std::vector<char> buf(1 << 16);
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        while (::read(c, buf.data(), buf.size()) > 0) {
        }
        (void)::write(c, "k", 1);
        ::close(c);
      }
    });
    sink_fd = sink_ready.get_future().get();
    if (sink_fd < 0) return Fail("sink");

    // Sockets belong to the namespace of the thread that opens them, so whatever dev needs is
    // opened from coroutines on this thread, not from the one running Setup().
    io_thread = InNamespace(dev->name(), [this] { io.run(); });
    std::promise<std::string> started;
    // Setup() blocks on `started` until this coroutine reports, which keeps the locals captured by
    // reference alive. An empty string means success; other text is the error.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      mpcore::accstart::SystemTunstackStarter starter;
      mpcore::accstart::TunstackSettings settings;
      auto r = co_await starter.Start(io.get_executor(), handler, settings, "mp_tun0", 0);
      if (!r) {
        started.set_value(r.error().message());
        co_return;
      }
      stack = std::move(*r);
      // The plain proxy: the same pipe between an accepted and a dialled kernel socket.
      proxy.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.1"), kProxyPort));
      asio::co_spawn(io, [this]() -> asio::awaitable<void> {
        for (;;) {
          // as_tuple returns the error as a value instead of throwing, so a failed accept, such as
          // after the acceptor is closed, ends the loop quietly.
          auto [ec, s] = co_await proxy->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          // Each connection gets its own coroutine, so accepting goes on while a flow is being
          // relayed. The socket moves into the lambda, which is mutable so that it can be moved
          // out again.
          asio::co_spawn(io, [sock = std::move(s)]() mutable -> asio::awaitable<void> {
            mpcore::tunnel::TcpConn origin(std::move(sock));
            auto remote = co_await mpcore::tunnel::DialTcp(
                common::conn::Endpoint(asio::ip::make_address("203.0.113.10"), kSinkPort), common::async::CancelToken());
            if (!remote) co_return;
            co_await mpcore::tunnel::Pipe(origin, **remote);
          }, asio::detached);
        }
      }, asio::detached);
      // Sent once the acceptor is listening, so no flow can reach the proxy port too early.
      started.set_value("");
    }, asio::detached);
    auto e = started.get_future().get();
    if (!e.empty()) return Fail("stack: " + e);
    return true;
  }

  bool Fail(const std::string& what) {
    error = what;
    return false;
  }

  // One flow from lan: connects to `to:port`, sends kFlowBytes, half-closes and waits for the
  // sink's byte. Returns false on any failure.
  bool Flow(const char* to, uint16_t port) {
    bool ok = false;
    // Runs on a fresh thread inside lan and is joined at once, so capturing `ok` and the arguments
    // by reference holds. If the namespace cannot be entered, `ok` stays false.
    InNamespace(lan->name(), [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, to, &a.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return;
      }
      std::vector<char> buf(1 << 16, 'x');
      size_t sent = 0;
      while (sent < kFlowBytes) {
        // A write may take less than asked, so progress counts the bytes accepted; with full 64
        // KiB writes a flow takes 4096 rounds.
        const ssize_t n = ::write(fd, buf.data(), std::min(buf.size(), kFlowBytes - sent));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char k = 0;
      // The sink answers only after reading to the end of the stream, so its byte shows that the
      // data has crossed the whole path, not merely entered local buffers. Without the half-close
      // above, both sides would wait for each other.
      ok = sent == kFlowBytes && ::read(fd, &k, 1) == 1 && k == 'k';
      ::close(fd);
    }).join();
    return ok;
  }

  ~World() {
    if (stack) stack->Close();
    asio::post(io, [this] {
      if (proxy) proxy->close();
    });
    work.reset();
    io.stop();
    // Set-up can fail before a thread is started, and joining such a thread would throw, hence the
    // check.
    if (io_thread.joinable()) io_thread.join();
    // Shutting down the listening socket makes the blocked accept() fail, which ends the sink's
    // loop; without it the join below would wait forever.
    if (sink_fd >= 0) ::shutdown(sink_fd, SHUT_RDWR);
    if (sink_thread.joinable()) sink_thread.join();
  }
};

// Stays null when set-up fails, and RunFlows then reports an error instead of measuring.
World* g_world = nullptr;

// Shared body of both benchmarks: it reads the three CPU clocks and the wall clock, sends one flow
// per iteration, and divides the differences by the gigabits moved. One flow in 0.5 s gives about
// 4.29 Gbit/s; 2 CPU seconds spent on it give about 0.93 s per Gbit.
void RunFlows(benchmark::State& state, const char* to, uint16_t port) {
  if (g_world == nullptr) {
    state.SkipWithError("no namespaces (needs root)");
    return;
  }
  const pthread_t stack_thread = g_world->io_thread.native_handle();
  const double cpu0 = ProcessCpuSeconds(), st0 = ThreadCpuSeconds(stack_thread), m0 = MachineBusySeconds();
  const auto t0 = std::chrono::steady_clock::now();
  size_t bytes = 0;
  for (auto _ : state) {
    if (!g_world->Flow(to, port)) {
      state.SkipWithError("flow failed");
      return;
    }
    bytes += kFlowBytes;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double gbit = static_cast<double>(bytes) * 8 / 1e9;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["Gbit/s"] = gbit / secs;
  state.counters["proc_cpu_s_per_Gbit"] = (ProcessCpuSeconds() - cpu0) / gbit;
  state.counters["stack_thread_cpu_s_per_Gbit"] = (ThreadCpuSeconds(stack_thread) - st0) / gbit;
  state.counters["machine_busy_s_per_Gbit"] = (MachineBusySeconds() - m0) / gbit;
}

// Addressed to the sink itself, so the packets cross dev and can be captured there; the proxy case
// below connects to dev's own address and is dialled on to the same sink.
void BM_CapturedFlowThroughTunAndStack(benchmark::State& state) { RunFlows(state, "203.0.113.10", kSinkPort); }
void BM_PlainTcpProxyWithSamePipe(benchmark::State& state) { RunFlows(state, "10.0.0.1", kProxyPort); }

// The benchmark thread mostly waits in join() while other threads do the work, so its own CPU time
// would mislead; wall time decides the iteration count instead.
BENCHMARK(BM_CapturedFlowThroughTunAndStack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTcpProxyWithSamePipe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  common::log::SetLevel(common::log::Level::kWarning);
  benchmark::Initialize(&argc, argv);
  World w;
  if (w.Setup()) {
    g_world = &w;
  } else {
    std::fprintf(stderr, "set-up failed: %s\n", w.error.c_str());
  }
  // Runs after a failed set-up too, so each selected benchmark shows up with an error.
  benchmark::RunSpecifiedBenchmarks();
  // Cleared before `w` is destroyed at the end of main, so the global does not outlive what it
  // points to.
  g_world = nullptr;
  return 0;
}
