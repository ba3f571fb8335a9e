// One TCP flow lan -> tgt (an upload; a download tgt -> lan too) captured on dev's TUN devices, through the user-space stack
// ("userspace", child 1, lan's second address) and through the kernel-socket stack ("system",
// child 0), in the same run; both relay through a direct handler. Reports throughput and CPU per
// Gbit/s: the process's CPU time (client, sink, stack and core threads together) and the whole
// machine's busy time from /proc/stat (noisy on a shared machine).
//
// Needs root (network namespaces and TUN). Run: tunstack_stack_benchmark --benchmark_min_time=3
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
#include "mpcore/accstart/userspace_starter.h"
#include "mpcore/testing/direct_handler.h"
#include "tools/netns_fixture/netns.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace std::chrono_literals;
using tools::netns::Namespace;

constexpr size_t kFlowBytes = 256u << 20;
constexpr uint16_t kSinkPort = 5001;
constexpr uint16_t kSourcePort = 5002;  // sends kFlowBytes to each connection, then closes it

// A TCP socket listening on every IPv4 address of the current namespace at `port`; -1 when it
// cannot listen.
int ListenTcp(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Busy seconds of the whole machine (all CPUs) from /proc/stat.
double MachineBusySeconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  uint64_t user, nice, system, idle, iowait, irq, softirq, steal;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return static_cast<double>(user + nice + system + irq + softirq + steal) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A thread that lives in a namespace and runs `fn` there.
std::thread InNamespace(const std::string& ns, std::function<void()> fn) {
  return std::thread([ns, fn = std::move(fn)] {
    if (tools::netns::EnterNamespace(ns)) fn();
  });
}

struct World {
  std::optional<Namespace> lan, dev, tgt;
  asio::io_context io;  // dev's stacks
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread io_thread, sink_thread, source_thread;
  int sink_fd = -1, source_fd = -1;
  mpcore::testing::DirectHandler handlers[2];
  std::unique_ptr<mpcore::accstart::Tunstack> stacks[2];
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
    for (const char* kv : {"net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0",
                           "net.ipv4.conf.devlan.rp_filter=0"}) {
      (void)tools::netns::MustRun({"ip", "netns", "exec", dev->name(), "sysctl", "-qw", kv});
    }
    (void)lan->Ip({"addr", "add", "10.0.0.6/24", "dev", "lan0"});
    (void)dev->Ip({"rule", "add", "from", "10.0.0.6", "iif", "devlan", "lookup", "201", "pref", "100"});
    (void)dev->Ip({"rule", "add", "iif", "devlan", "to", "203.0.113.10", "lookup", "200", "pref", "200"});

    // The sink in tgt: reads each connection to its end and answers with one byte.
    std::promise<int> sink_ready;
    sink_thread = InNamespace(tgt->name(), [&] {
      const int fd = ListenTcp(kSinkPort);
      sink_ready.set_value(fd);
      if (fd < 0) return;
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

    // The source in tgt: sends kFlowBytes to each connection and closes it.
    std::promise<int> source_ready;
    source_thread = InNamespace(tgt->name(), [&] {
      const int fd = ListenTcp(kSourcePort);
      source_ready.set_value(fd);
      if (fd < 0) return;
      std::vector<char> buf(1 << 16, 'y');
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        size_t sent = 0;
        while (sent < kFlowBytes) {
          const ssize_t n = ::write(c, buf.data(), std::min(buf.size(), kFlowBytes - sent));
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        ::close(c);
      }
    });
    source_fd = source_ready.get_future().get();
    if (source_fd < 0) return Fail("source");

    io_thread = InNamespace(dev->name(), [this] { io.run(); });
    std::promise<std::string> started;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      mpcore::accstart::SystemTunstackStarter system;
      mpcore::accstart::UserspaceTunstackStarter userspace;
      mpcore::accstart::TunstackSettings settings;
      auto r0 = co_await system.Start(io.get_executor(), handlers[0], settings, "mp_tun0", 0);
      if (!r0) {
        started.set_value("system: " + r0.error().message());
        co_return;
      }
      stacks[0] = std::move(*r0);
      settings.Stack = "userspace";
      auto r1 = co_await userspace.Start(io.get_executor(), handlers[1], settings, "mp_tun1", 1);
      if (!r1) {
        started.set_value("userspace: " + r1.error().message());
        co_return;
      }
      stacks[1] = std::move(*r1);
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

  // One flow from lan's address `from`: connects to `to:port`, sends kFlowBytes, half-closes and waits for the
  // sink's byte. Returns false on any failure.
  bool Flow(const char* from, const char* to, uint16_t port) {
    bool ok = false;
    InNamespace(lan->name(), [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in b{};
      b.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &b.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof(b)) != 0) {
        ::close(fd);
        return;
      }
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
        const ssize_t n = ::write(fd, buf.data(), std::min(buf.size(), kFlowBytes - sent));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char k = 0;
      ok = sent == kFlowBytes && ::read(fd, &k, 1) == 1 && k == 'k';
      ::close(fd);
    }).join();
    return ok;
  }

  // One download from `to:kSourcePort` to lan's address `from`: reads to the end; true when all
  // kFlowBytes arrived.
  bool Download(const char* from, const char* to) {
    bool ok = false;
    InNamespace(lan->name(), [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in b{};
      b.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &b.sin_addr);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kSourcePort);
      ::inet_pton(AF_INET, to, &a.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof(b)) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return;
      }
      std::vector<char> buf(1 << 16);
      size_t got = 0;
      for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      ok = got == kFlowBytes;
      ::close(fd);
    }).join();
    return ok;
  }

  ~World() {
    for (auto& s : stacks) {
      if (s) s->Close();
    }
    work.reset();
    io.stop();
    if (io_thread.joinable()) io_thread.join();
    if (sink_fd >= 0) ::shutdown(sink_fd, SHUT_RDWR);
    if (sink_thread.joinable()) sink_thread.join();
    if (source_fd >= 0) ::shutdown(source_fd, SHUT_RDWR);
    if (source_thread.joinable()) source_thread.join();
  }
};

World* g_world = nullptr;

void RunFlows(benchmark::State& state, const char* from, bool download = false) {
  if (g_world == nullptr) {
    state.SkipWithError("no namespaces (needs root)");
    return;
  }
  const double cpu0 = ProcessCpuSeconds(), m0 = MachineBusySeconds();
  const auto t0 = std::chrono::steady_clock::now();
  size_t bytes = 0;
  for (auto _ : state) {
    if (!(download ? g_world->Download(from, "203.0.113.10") : g_world->Flow(from, "203.0.113.10", kSinkPort))) {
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
  state.counters["machine_busy_s_per_Gbit"] = (MachineBusySeconds() - m0) / gbit;
}

void BM_FlowThroughUserspaceStack(benchmark::State& state) { RunFlows(state, "10.0.0.6"); }
void BM_FlowThroughSystemStack(benchmark::State& state) { RunFlows(state, "10.0.0.5"); }
void BM_DownloadThroughUserspaceStack(benchmark::State& state) { RunFlows(state, "10.0.0.6", true); }
void BM_DownloadThroughSystemStack(benchmark::State& state) { RunFlows(state, "10.0.0.5", true); }

BENCHMARK(BM_FlowThroughUserspaceStack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlowThroughSystemStack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadThroughUserspaceStack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadThroughSystemStack)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  benchmark::RunSpecifiedBenchmarks();
  g_world = nullptr;
  return 0;
}
