// Measures the link emulator on real veths (run as root, outside the test suite):
//   1. forwarding capacity: 1400-byte frames, delay 0, emulator pinned to one core, per direction
//      (a paced 1 Gbit/s run with its delivery and CPU use, then an unpaced run for the ceiling);
//   2. delay accuracy: 200 Mbit/s link with 30 ms delay, frames at 180 Mbit/s, the error of
//      every frame's one-way delay (kernel receive time minus send time minus 30 ms).
// Frames carry an experimental EtherType to a MAC nobody owns, so only the emulator and the two
// packet sockets at the ends touch them.
//
//   linkemu_benchmark [seconds per run, default 3]
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/linkemu/link_core.h"
#include "tools/netns_fixture/topology.h"

namespace {

using namespace std::chrono_literals;
using tools::netns::Namespace;
using tools::netns::Topology;

constexpr uint16_t kEtherType = 0x88b5;
constexpr size_t kFrameBytes = 1400;

int64_t MonoNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int PacketSocket(const Namespace& ns, const std::string& ifname, bool sink) {
  int fd = -1;
  (void)tools::netns::RunIn(ns, [&] {
    fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    const int big = 64 << 20, one = 1;
    ::setsockopt(fd, SOL_SOCKET, sink ? SO_RCVBUFFORCE : SO_SNDBUFFORCE, &big, sizeof big);
    if (sink) {
      ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
      const timeval tick{0, 50'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    } else
      ::setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = int(::if_nametoindex(ifname.c_str()));
    sll.sll_protocol = sink ? htons(kEtherType) : 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
      std::perror("bind");
      std::exit(1);
    }
  });
  return fd;
}

// cpu < 0: every CPU.
void Pin(pid_t tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < int(std::thread::hardware_concurrency()); ++c)
    if (cpu < 0 || c == cpu) CPU_SET(c, &set);
  ::sched_setaffinity(tid, sizeof set, &set);
}

// Pins every thread of the process.
void PinProcess(pid_t pid, int cpu) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    Pin(pid_t(std::stol(e.path().filename())), cpu);
}

double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  std::vector<std::string> fields;
  size_t pos = line.rfind(')') + 2;
  while (pos < line.size()) {
    const size_t end = line.find(' ', pos);
    fields.push_back(line.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the command.
  return double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(::sysconf(_SC_CLK_TCK));
}

struct FlowResult {
  uint64_t sent = 0, received = 0;
  double seconds = 0, emulator_cpu_s = 0;
  // Per received frame: sequence number, send time, kernel receive time (monotonic ns).
  struct Arrival {
    uint64_t seq;
    int64_t sent_ns, rx_ns;
  };
  std::vector<Arrival> arrivals;
};

// Sends frames from `gen_if` in `gen_ns` at `rate_bps` (0: as fast as possible) for `duration`
// and counts them at `sink_if` in `sink_ns`.
FlowResult RunFlow(const Namespace& gen_ns, const std::string& gen_if, const Namespace& sink_ns,
                   const std::string& sink_if, double rate_bps, std::chrono::milliseconds duration,
                   int64_t expected_delay_ns, pid_t emulator, int gen_cpu, int sink_cpu) {
  const int gen = PacketSocket(gen_ns, gen_if, false);
  const int sink = PacketSocket(sink_ns, sink_if, true);
  FlowResult res;
  std::atomic<bool> stop_sink{false};
  std::thread sink_thread([&] {
    Pin(0, sink_cpu);
    constexpr size_t kBatch = 64;
    static uint8_t bufs[kBatch][2048];
    alignas(cmsghdr) static uint8_t ctrl[kBatch][64];
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    res.arrivals.reserve(1 << 20);
    while (!stop_sink) {
      for (size_t i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i], sizeof bufs[i]};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctrl[i];
        msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
      }
      const int n = ::recvmmsg(sink, msgs, kBatch, MSG_WAITFORONE, nullptr);
      for (int i = 0; i < n; ++i) {
        ++res.received;
        if (expected_delay_ns < 0) continue;
        int64_t sent_ns;
        uint64_t seq;
        std::memcpy(&seq, bufs[i] + 14, 8);
        std::memcpy(&sent_ns, bufs[i] + 22, 8);
        int64_t rx_ns = MonoNs();
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c))
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            // The kernel stamps with the wall clock; move it to the monotonic clock.
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            timespec real, mono;
            ::clock_gettime(CLOCK_REALTIME, &real);
            ::clock_gettime(CLOCK_MONOTONIC, &mono);
            const int64_t offset =
                (int64_t(real.tv_sec) - mono.tv_sec) * 1'000'000'000 + (real.tv_nsec - mono.tv_nsec);
            rx_ns = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec - offset;
          }
        res.arrivals.push_back({seq, sent_ns, rx_ns});
      }
    }
  });

  uint8_t frame[kFrameBytes] = {};
  std::memset(frame, 0x02, 6);  // destination: a locally administered address nobody has
  frame[5] = 0x01;
  std::memset(frame + 6, 0x02, 6);
  frame[11] = 0x02;
  const uint16_t type = htons(kEtherType);
  std::memcpy(frame + 12, &type, 2);
  constexpr size_t kBatch = 32;
  static uint8_t frames[kBatch][kFrameBytes];
  for (auto& f : frames) std::memcpy(f, frame, kFrameBytes);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];

  std::thread gen_thread([&] {
    Pin(0, gen_cpu);
    // A send time stamped just before a preemption would count the preemption as emulator error.
    sched_param prio{};
    prio.sched_priority = 10;
    ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &prio);
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    const double cpu0 = CpuSeconds(emulator);
    const int64_t start = MonoNs(), end = start + duration.count() * 1'000'000;
    const double frames_per_ns = rate_bps / 8.0 / kFrameBytes / 1e9;
    uint64_t seq = 0;
    for (int64_t now = start; now < end; now = MonoNs()) {
      size_t n = kBatch;
      if (rate_bps > 0) {
        const uint64_t due = uint64_t(double(now - start) * frames_per_ns);
        if (due <= seq) {
          // Paced: sleep until the next frame is due (real-time priority, 1 ns timer slack).
          const int64_t next = start + int64_t(double(seq + 1) / frames_per_ns);
          const timespec at{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
          ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
          continue;
        }
        n = std::min<uint64_t>(kBatch, due - seq);
      }
      const int64_t stamp = MonoNs();
      for (size_t i = 0; i < n; ++i) {
        std::memcpy(frames[i] + 14, &seq, 8);
        std::memcpy(frames[i] + 22, &stamp, 8);
        ++seq;
        iov[i] = {frames[i], kFrameBytes};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int sent = ::sendmmsg(gen, msgs, unsigned(n), 0);
      if (sent < int(n)) seq -= n - size_t(std::max(sent, 0));
    }
    res.sent = seq;
    res.seconds = double(MonoNs() - start) / 1e9;
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<int64_t>(expected_delay_ns, 0)) + 200ms);
    res.emulator_cpu_s = CpuSeconds(emulator) - cpu0;
  });
  gen_thread.join();
  stop_sink = true;
  sink_thread.join();
  ::close(gen);
  ::close(sink);
  return res;
}

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return double(v[std::min(v.size() - 1, size_t(p * double(v.size())))]);
}

void Report(const char* what, const FlowResult& r) {
  const double gbps_sent = double(r.sent) * kFrameBytes * 8 / r.seconds / 1e9;
  const double gbps = double(r.received) * kFrameBytes * 8 / r.seconds / 1e9;
  std::printf(
      "%-34s offered %.3f Gbit/s, delivered %.3f Gbit/s (%.0f frames/s, %.3f%% lost), emulator CPU %.2f core "
      "= %.2f core per Gbit/s\n",
      what, gbps_sent, gbps, double(r.received) / r.seconds,
      r.sent ? 100.0 * (1.0 - double(r.received) / double(r.sent)) : 0.0, r.emulator_cpu_s / r.seconds,
      gbps > 0 ? r.emulator_cpu_s / r.seconds / gbps : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto duration = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) * 1000 : 3000);
  auto topo = Topology::Create({.uplinks = {{.name = "eth0"}}});
  if (!topo) {
    std::fprintf(stderr, "topology: %s\n", topo.error().message().c_str());
    return 1;
  }
  Topology& t = **topo;
  const pid_t emu = t.emulator_pids().at(0);
  const int ncpu = int(std::thread::hardware_concurrency());
  const int emu_cpu = 2 % ncpu, gen_cpu = 4 % ncpu, sink_cpu = 6 % ncpu;
  PinProcess(emu, emu_cpu);
  std::printf("linkemu benchmark: %zu-byte frames, %lld ms per run, emulator pinned to CPU %d\n", kFrameBytes,
              static_cast<long long>(duration.count()), emu_cpu);

  struct Dir {
    const char* name;
    const Namespace& gen_ns;
    std::string gen_if;
    const Namespace& sink_ns;
    std::string sink_if;
  };
  const Dir dirs[] = {{"up", t.device(), "eth0", t.gateway(), "ul1"},
                      {"down", t.gateway(), "ul1", t.device(), "eth0"}};
  for (const Dir& d : dirs) {
    Report((std::string(d.name) + ", delay 0, paced 1 Gbit/s:").c_str(),
           RunFlow(d.gen_ns, d.gen_if, d.sink_ns, d.sink_if, 1e9, duration, -1, emu, gen_cpu, sink_cpu));
    Report((std::string(d.name) + ", delay 0, unpaced:").c_str(),
           RunFlow(d.gen_ns, d.gen_if, d.sink_ns, d.sink_if, 0, duration, -1, emu, gen_cpu, sink_cpu));
  }

  for (const char* cmd : {"up set delay 30ms", "up set rate 200mbit"})
    if (auto r = t.Link(0, cmd); !r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
  // The accuracy run leaves the emulator free to run on any CPU: pinned to one, it waits whenever
  // another process of this shared machine holds that CPU.
  PinProcess(emu, -1);
  auto acc =
      RunFlow(t.device(), "eth0", t.gateway(), "ul1", 180e6, duration, 30'000'000, emu, gen_cpu, sink_cpu);
  Report("up, 200 Mbit/s, 30 ms, paced 180 Mbit/s:", acc);
  // The intended release of every frame comes from the same link model fed with the send times:
  // a sender that falls behind and catches up with a burst makes a queue at 200 Mbit/s, which is
  // the link's delay, not an error of the emulator.
  std::sort(acc.arrivals.begin(), acc.arrivals.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
  linkemu::LinkCore model(1, linkemu::TimePoint(std::chrono::nanoseconds(acc.arrivals.front().sent_ns)));
  linkemu::Settings s;
  s.rate_bps = 200'000'000;
  s.delay = 30ms;
  model.Apply(linkemu::TimePoint(std::chrono::nanoseconds(acc.arrivals.front().sent_ns)), s);
  std::vector<int64_t> expected(acc.arrivals.size()), errors, naive;
  for (size_t i = 0; i < acc.arrivals.size(); ++i) {
    const linkemu::TimePoint at{std::chrono::nanoseconds(acc.arrivals[i].sent_ns)};
    model.Offer(at, kFrameBytes, uint32_t(i));
  }
  for (auto next = model.NextRelease(); next; next = model.NextRelease()) {
    std::vector<linkemu::LinkCore::Released> batch;
    model.Release(*next, batch);
    for (auto& r : batch) expected[r.handle] = next->time_since_epoch().count();
  }
  for (size_t i = 0; i < acc.arrivals.size(); ++i) {
    if (expected[i] == 0) continue;
    errors.push_back(acc.arrivals[i].rx_ns - expected[i]);
    naive.push_back(acc.arrivals[i].rx_ns - acc.arrivals[i].sent_ns - 30'000'000);
  }
  std::printf(
      "  delay error (receive time - intended release) over %zu frames: p50 %.1f us, p99 %.1f us, p99.9 %.1f "
      "us, max %.1f us, min %.1f us\n",
      errors.size(), Percentile(errors, 0.5) / 1e3, Percentile(errors, 0.99) / 1e3,
      Percentile(errors, 0.999) / 1e3, Percentile(errors, 1.0) / 1e3, Percentile(errors, 0.0) / 1e3);
  std::printf("  one-way delay - 30 ms (includes queueing after sender bursts): p50 %.1f us, p99 %.1f us\n",
              Percentile(naive, 0.5) / 1e3, Percentile(naive, 0.99) / 1e3);
  auto counters = t.Link(0, "counters");
  if (counters) std::printf("emulator counters:\n%s", counters->c_str());
  return 0;
}
