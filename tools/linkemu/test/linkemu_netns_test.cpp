// The emulator on real veths: a device with shaped uplinks, a gateway and a target, each in its
// own network namespace (tools/netns_fixture/topology.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "tools/linkemu/test/netns_traffic.h"
#include "tools/netns_fixture/topology.h"

namespace linkemu {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using tools::netns::Topology;
using tools::netns::TopologyOptions;

std::unique_ptr<Topology> MakeTopology(TopologyOptions options) {
  auto t = Topology::Create(std::move(options));
  EXPECT_TRUE(t.has_value()) << t.error().message();
  return t ? std::move(*t) : nullptr;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(LinkemuNetnsTest, PingShowsTheSetDelayAndAChangedDelayWithoutRestart) {
  auto topo = MakeTopology({.uplinks = {{.name = "eth0", .link = {"up set delay 30ms"}}}});
  ASSERT_TRUE(topo);
  const pid_t pid = topo->emulator_pids().at(0);
  struct Case {
    const char* command;  // applied before the pings; "" = none
    double rtt_ms;
  };
  for (const Case c : {Case{"", 30}, Case{"down set delay 15ms", 45}, Case{"set delay 5ms", 10}}) {
    SCOPED_TRACE(c.command);
    if (*c.command) {
      ASSERT_TRUE(topo->Link(0, c.command).has_value());
    }
    auto rtts = testing::Ping(topo->device(), topo->uplink(0).address, Topology::kTargetAddress, 8, 1s);
    ASSERT_TRUE(rtts.has_value()) << rtts.error().message();
    // The first echo may wait for address resolution. No echo comes back early, and the median
    // follows the set delay. How closely it follows (the delay error's percentiles) is measured
    // by linkemu_benchmark: a test only bounds it loosely, since a loaded machine adds its own
    // scheduling delay to every echo.
    std::vector<double> ms;
    for (size_t i = 1; i < rtts->size(); ++i) {
      ASSERT_TRUE((*rtts)[i].has_value()) << "echo " << i;
      ms.push_back(Ms(*(*rtts)[i]));
      EXPECT_GE(ms.back(), c.rtt_ms) << "echo " << i;
    }
    std::sort(ms.begin(), ms.end());
    EXPECT_LE(ms[ms.size() / 2], c.rtt_ms + 10.0);
  }
  EXPECT_EQ(topo->emulator_pids().at(0), pid);
}

TEST(LinkemuNetnsTest, OnePercentLossOverTenThousandDatagrams) {
  auto topo = MakeTopology({.uplinks = {{.name = "eth0", .link = {"up set loss 1%"}}}, .seed = 7});
  ASSERT_TRUE(topo);
  auto rfd = testing::SocketIn(topo->target(), SOCK_DGRAM, 0, Topology::kTargetAddress);
  ASSERT_TRUE(rfd.has_value()) << rfd.error().message();
  testing::UdpSink sink(*rfd);
  auto sfd = testing::SocketIn(topo->device(), SOCK_DGRAM, 0, topo->uplink(0).address);
  ASSERT_TRUE(sfd.has_value()) << sfd.error().message();
  const sockaddr_in to = testing::Ipv4(Topology::kTargetAddress, sink.port());
  constexpr uint64_t kCount = 10'000;
  for (uint64_t seq = 0; seq < kCount; ++seq) {
    testing::SendNumbered(*sfd, to, seq);
    // Spaced, never in bursts, so no queue on the way overflows.
    std::this_thread::sleep_for(50us);
  }
  // A marker sent after switching loss off: it arrives after every datagram before it.
  ASSERT_TRUE(topo->Link(0, "up set loss 0%").has_value());
  testing::SendNumbered(*sfd, to, kCount);
  ASSERT_TRUE(sink.WaitFor(kCount, 5s));
  // The rate is judged on the emulator's own counters: on a loaded machine the kernel may drop
  // a few datagrams before the emulator reads them or after it sends them, and those are not its
  // losses.
  const std::string where = topo->Link(0, "counters").value_or("");
  auto arrived = topo->Counter(0, "up", "in_frames");
  auto dropped = topo->Counter(0, "up", "drop_loss");
  ASSERT_TRUE(arrived.has_value());
  ASSERT_TRUE(dropped.has_value());
  ASSERT_GT(*arrived, kCount / 2) << where;
  const double loss = double(*dropped) / double(*arrived);
  EXPECT_GE(loss, 0.007) << "seed 7\n" << where;
  EXPECT_LE(loss, 0.013) << "seed 7\n" << where;
  // What it drops never reaches the target. The link also carries a few frames of the
  // namespaces' own (neighbour discovery and the like): those may be among the drops.
  const uint64_t others = *arrived > kCount + 1 ? *arrived - (kCount + 1) : 0;
  EXPECT_GE(uint64_t(kCount - sink.Distinct(kCount)) + others, *dropped) << where;
  ::close(*sfd);
}

TEST(LinkemuNetnsTest, TcpReachesTheRateAndFollowsARateChangeMidTransfer) {
  auto topo =
      MakeTopology({.uplinks = {{.name = "eth0", .link = {"up set rate 20mbit", "up set queue 100kb"}}}});
  ASSERT_TRUE(topo);
  const pid_t pid = topo->emulator_pids().at(0);
  auto transfer = testing::TcpTransfer::Start(topo->device(), topo->uplink(0).address, topo->target(),
                                              Topology::kTargetAddress);
  ASSERT_TRUE(transfer.has_value()) << transfer.error().message();
  auto& t = **transfer;
  std::this_thread::sleep_for(3s);  // the transfer's length, not a wait for an event
  const double before = t.GoodputBps(500ms, 2900ms);
  EXPECT_GE(before, 0.85 * 20e6);
  EXPECT_LE(before, 20e6);

  ASSERT_TRUE(topo->Link(0, "up set rate 5mbit").has_value());
  const auto changed = Clock::now() - *t.FirstByte();
  std::this_thread::sleep_for(2500ms);
  // The queue of 100 kB drains within 160 ms at the new rate.
  const double after = t.GoodputBps(changed + 500ms, changed + 2400ms);
  EXPECT_GE(after, 0.85 * 5e6);
  EXPECT_LE(after, 5e6);
  EXPECT_EQ(topo->emulator_pids().at(0), pid);
}

TEST(LinkemuNetnsTest, BlackholeStopsEveryFrameAtOnceAndOffRestoresThem) {
  auto topo = MakeTopology({.uplinks = {{.name = "eth0", .link = {"set delay 20ms"}}}});
  ASSERT_TRUE(topo);
  auto rfd = testing::SocketIn(topo->target(), SOCK_DGRAM, 0, Topology::kTargetAddress);
  ASSERT_TRUE(rfd.has_value());
  testing::UdpSink sink(*rfd);
  auto sfd = testing::SocketIn(topo->device(), SOCK_DGRAM, 0, topo->uplink(0).address);
  ASSERT_TRUE(sfd.has_value());
  const sockaddr_in to = testing::Ipv4(Topology::kTargetAddress, sink.port());
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (uint64_t seq = 0; !stop; ++seq) {
      testing::SendNumbered(*sfd, to, seq);
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(sink.WaitCount(50, 5s));
  const auto on = Clock::now();
  ASSERT_TRUE(topo->Link(0, "blackhole on").has_value());
  std::this_thread::sleep_for(300ms);  // frames keep coming for the blackhole to swallow
  const size_t during = sink.Arrivals().size();
  for (const auto& t : sink.Arrivals())
    EXPECT_LE(t - on, 10ms) << "a frame arrived " << Ms(t - on) << " ms after";
  auto swallowed = topo->Counter(0, "up", "drop_blackhole");
  ASSERT_TRUE(swallowed.has_value());
  EXPECT_GE(*swallowed, 100u);

  ASSERT_TRUE(topo->Link(0, "blackhole off").has_value());
  EXPECT_TRUE(sink.WaitCount(during + 50, 5s));
  stop = true;
  sender.join();
  ::close(*sfd);
}

TEST(LinkemuNetnsTest, BadCommandsAnswerAnErrorAndChangeNothing) {
  auto topo = MakeTopology({.uplinks = {{.name = "eth0", .link = {"set delay 5ms", "up set rate 10mbit"}}}});
  ASSERT_TRUE(topo);
  auto before = topo->Link(0, "show");
  ASSERT_TRUE(before.has_value());
  struct Case {
    const char* command;
    const char* error_part;
  };
  for (const Case c :
       {Case{"frobnicate", "unknown command"}, Case{"set delay -5ms", "negative delay"},
        Case{"up set rate 0mbit", "rate must be above 0"}, Case{"set loss 101%", "above 100%"}}) {
    SCOPED_TRACE(c.command);
    auto r = topo->Link(0, c.command);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(topo->Link(0, "show").value_or(""), *before);
  // The command-line client gives the same answer and a failing exit status.
  auto out = tools::netns::RunCommand(
      {MPS_LINKEMU_TEST_BIN, "ctl", topo->uplink(0).control_path, "set", "delay", "-1ms"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 1);
  EXPECT_NE(out->output.find("error: negative delay \"-1ms\""), std::string::npos) << out->output;
  out = tools::netns::RunCommand({MPS_LINKEMU_TEST_BIN, "ctl", topo->uplink(0).control_path, "up", "show"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 0);
  EXPECT_NE(out->output.find("up rate=10mbit queue=1000000 delay=5ms"), std::string::npos) << out->output;
}

// Runs "ip -o <args>" in the namespace and returns its output.
std::string IpOut(const tools::netns::Namespace& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "-n", ns.name(), "-o"});
  auto r = tools::netns::RunCommand(args);
  return r ? r->output : "";
}

TEST(LinkemuNetnsTest, PathEventsOnTheDeviceUplinksAndSourceRouting) {
  auto topo =
      MakeTopology({.uplinks = {{.name = "eth0"}, {.name = "wlan0", .second_gateway_address = true}}});
  ASSERT_TRUE(topo);
  // Any answer of a few echoes: address resolution after a path event may take a second.
  auto reachable = [&](size_t i) {
    auto rtts = testing::Ping(topo->device(), topo->uplink(i).address, Topology::kTargetAddress, 5, 400ms);
    return rtts && std::any_of(rtts->begin(), rtts->end(), [](auto& r) { return r.has_value(); });
  };
  // A socket bound to wlan0's address leaves through wlan0's emulator.
  const uint64_t before = topo->Counter(1, "up", "out_frames").value_or(0);
  ASSERT_TRUE(reachable(1));
  EXPECT_GE(topo->Counter(1, "up", "out_frames").value_or(0), before + 2);
  EXPECT_NE(IpOut(topo->gateway(), {"addr", "show", "dev", "ul2"}).find("10.20.2.3/24"), std::string::npos);

  ASSERT_TRUE(topo->DeleteAddress(1).has_value());
  EXPECT_EQ(IpOut(topo->device(), {"addr", "show", "dev", "wlan0"}).find("10.20.2.1"), std::string::npos);
  ASSERT_TRUE(topo->AddAddress(1).has_value());
  EXPECT_TRUE(reachable(1));

  ASSERT_TRUE(topo->LinkDown(1).has_value());
  EXPECT_NE(IpOut(topo->device(), {"link", "show", "wlan0"}).find("state DOWN"), std::string::npos);
  EXPECT_TRUE(reachable(0));
  ASSERT_TRUE(topo->LinkUp(1).has_value());
  EXPECT_TRUE(reachable(1));

  ASSERT_TRUE(topo->CarrierOff(0).has_value());
  const std::string link = IpOut(topo->device(), {"link", "show", "eth0"});
  EXPECT_NE(link.find("NO-CARRIER"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP>"), std::string::npos) << link;  // administratively still up
  EXPECT_FALSE(reachable(0));
  ASSERT_TRUE(topo->CarrierOn(0).has_value());
  EXPECT_TRUE(reachable(0));
}

// Process state letter from /proc ('Z' for a zombie), or 0 when the process is gone.
char ProcessState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  const size_t paren = line.rfind(')');
  return paren + 2 < line.size() ? line[paren + 2] : 0;
}

std::string NetnsList() {
  auto r = tools::netns::RunCommand({"ip", "netns", "list"});
  return r ? r->output : "";
}

std::set<std::string> RootVeths() {
  auto r = tools::netns::RunCommand({"ip", "-o", "link", "show", "type", "veth"});
  std::set<std::string> names;
  if (!r) return names;
  size_t pos = 0;
  while ((pos = r->output.find(": ", pos)) != std::string::npos) {
    const size_t end = r->output.find_first_of(":@", pos + 2);
    names.insert(r->output.substr(pos + 2, end - pos - 2));
    pos = r->output.find('\n', pos);
    if (pos == std::string::npos) break;
  }
  return names;
}

TEST(LinkemuNetnsTest, TopologyLeavesNothingBehind) {
  const auto veths = RootVeths();
  std::vector<std::string> names;
  std::vector<pid_t> pids;
  std::string dir;
  {
    auto topo = MakeTopology({.uplinks = {{.name = "eth0"}, {.name = "wlan0"}, {.name = "lte0"}}});
    ASSERT_TRUE(topo);
    for (auto* ns : {&topo->device(), &topo->middle(), &topo->gateway(), &topo->target()})
      names.push_back(ns->name());
    pids = topo->emulator_pids();
    dir = topo->uplink(0).control_path;
    for (const auto& n : names) EXPECT_NE(NetnsList().find(n), std::string::npos);
  }
  const std::string list = NetnsList();
  for (const auto& n : names) EXPECT_EQ(list.find(n), std::string::npos) << n;
  for (pid_t pid : pids) EXPECT_EQ(ProcessState(pid), 0) << pid;
  EXPECT_NE(::access(dir.c_str(), F_OK), 0);
  for (const auto& v : RootVeths()) EXPECT_TRUE(veths.count(v)) << "new veth " << v;
}

TEST(LinkemuNetnsTest, InterruptedTopologyIsRemovedToo) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto topo = Topology::Create({.uplinks = {{.name = "eth0"}}});
    std::string msg;
    if (topo) {
      for (auto* ns : {&(*topo)->device(), &(*topo)->middle(), &(*topo)->gateway(), &(*topo)->target()})
        msg += ns->name() + " ";
      msg += std::to_string((*topo)->emulator_pids().at(0)) + "\n";
    } else {
      msg = "error\n";
    }
    (void)!::write(pipe_fds[1], msg.data(), msg.size());
    for (;;) ::pause();  // until the interrupt
  }
  ::close(pipe_fds[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while (msg.find('\n') == std::string::npos && (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0)
    msg.append(buf, size_t(n));
  ::close(pipe_fds[0]);
  ASSERT_NE(msg, "error\n");
  ::kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);

  std::vector<std::string> words;
  for (size_t pos = 0, next; pos < msg.size(); pos = next + 1) {
    next = msg.find_first_of(" \n", pos);
    if (next == std::string::npos) break;
    if (next > pos) words.push_back(msg.substr(pos, next - pos));
  }
  ASSERT_EQ(words.size(), 5u) << msg;
  const std::string list = NetnsList();
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(list.find(words[i]), std::string::npos) << words[i];
  const pid_t emulator = pid_t(std::stol(words[4]));
  // Killed, it may still be tearing down its sockets for a moment.
  const int pidfd = int(::syscall(SYS_pidfd_open, emulator, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, 5000);
    ::close(pidfd);
  }
  const char state = ProcessState(emulator);
  EXPECT_TRUE(state == 0 || state == 'Z') << "linkemu " << emulator << " still runs (" << state << ")";
}

}  // namespace
}  // namespace linkemu
