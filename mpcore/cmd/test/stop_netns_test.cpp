// Stops, restarts and fatal ends of the real mp-strandway against the real mpgateway, both in
// one network namespace of the test's own: whatever runs when the signal comes (a direct UDP
// flow through SOCKS5, a lookup at a silent name server, a registration at a silent server, a
// session the gateway's controller closed), the main process and every child end promptly, the
// TUN device goes, and the next start works.
#include <arpa/inet.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/pki.h"
#include "proto/mpcore.grpc.pb.h"
#include "tools/netns_fixture/netns.h"
#include "tools/netns_fixture/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tools::netns::Process;

constexpr int kGatewayPort = 4433;
constexpr int kGatewayCmdPort = 8288;
constexpr int kTunChildDebugPort = 8189;  // the daemon's base command port 8188, plus the child's index 0, plus 1
constexpr const char* kSocks = "127.0.0.1:18080";

using tools::netns::ChildrenOf;
bool Alive(pid_t pid) { return tools::netns::ProcessRunning(pid); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A socket made inside `ns` (blocking calls on it then work from any thread).
int SocketIn(const tools::netns::Namespace& ns, int type) {
  int fd = -1;
  EXPECT_TRUE(tools::netns::RunIn(ns, [&] { fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }));
  return fd;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A TCP connection to 127.0.0.1:port inside `ns`, or -1.
int ConnectIn(const tools::netns::Namespace& ns, int port) {
  const int fd = SocketIn(ns, SOCK_STREAM);
  const sockaddr_in a = Loopback(port);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A UDP socket bound to 127.0.0.1:port inside `ns` that never answers.
int SilentUdpIn(const tools::netns::Namespace& ns, int port) {
  const int fd = SocketIn(ns, SOCK_DGRAM);
  const sockaddr_in a = Loopback(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  return fd;
}

std::string Recv(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// One command line to the command socket on 127.0.0.1:port inside `ns`; its answer.
std::string CommandIn(const tools::netns::Namespace& ns, int port, const std::string& line) {
  const int fd = ConnectIn(ns, port);
  if (fd < 0) return "";
  const std::string l = line + "\n";
  (void)!::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The rest of the line of `text` that holds `key`, from just after `label` on it; empty when
// there is no such line or label.
std::string AfterOnLine(const std::string& text, const std::string& key, const std::string& label) {
  const size_t line = text.find(key);
  if (line == std::string::npos) return {};
  const size_t end = std::min(text.find('\n', line), text.size());
  const size_t at = text.find(label, line);
  if (at == std::string::npos || at > end) return {};
  return text.substr(at + label.size(), end - at - label.size());
}

// The gateway's debug command socket.
std::string GatewayCommand(const tools::netns::Namespace& ns, const std::string& line) {
  return CommandIn(ns, kGatewayCmdPort, line);
}

// A SOCKS5 client inside `ns` without authentication: greets and sends one request.
struct Socks5Client {
  explicit Socks5Client(const tools::netns::Namespace& ns) : tcp(ConnectIn(ns, 18080)) {}
  ~Socks5Client() {
    if (tcp >= 0) ::close(tcp);
  }
  // Sends `cmd` for 127.0.0.1:port and returns the reply code (-1: no reply).
  int Request(uint8_t cmd, int port) {
    if (tcp < 0) return -1;
    const uint8_t hello[] = {5, 1, 0};
    (void)!::send(tcp, hello, sizeof hello, MSG_NOSIGNAL);
    if (Recv(tcp, 2) != std::string("\x05\x00", 2)) return -1;
    const uint8_t req[] = {5, cmd, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    (void)!::send(tcp, req, sizeof req, MSG_NOSIGNAL);
    const std::string reply = Recv(tcp, 10);
    if (reply.size() != 10) return -1;
    relayPort = (static_cast<uint8_t>(reply[8]) << 8) | static_cast<uint8_t>(reply[9]);
    return static_cast<uint8_t>(reply[1]);
  }
  int tcp;
  int relayPort = 0;
};

class StrandwayStops : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = tools::netns::Namespace::Create("strstop");
    ASSERT_TRUE(ns) << ns.error().message();
    ns_.emplace(std::move(*ns));
    dir_ = std::filesystem::temp_directory_path() /
           ("strstop-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto pki = common::testing::WriteGatewayTestFiles(dir_.string(), "stop-test-token",
                                                      {.dns_names = {"gateway.test"}, .ip_addresses = {"127.0.0.1"}});
    ASSERT_TRUE(pki) << pki.error().message();
    ::unsetenv("PROFILING");
    ::setenv("LOG_DIR", dir_.c_str(), 1);
    ::setenv("MPS_TOKEN", "stop-test-token", 1);
    ::setenv("MPS_GATEWAY_CA_FILE", (dir_ / "ca.pem").c_str(), 1);
    // Registration and monitoring reports stay on the loopback address (refused at once).
    ::setenv("MPS_REGISTER_SERVER", "127.0.0.1:1", 1);
    ::setenv("MPS_TELVANE_URL", "https://127.0.0.1:1/collect", 1);
  }
  void TearDown() override {
    daemon_.reset();
    gateway_.reset();
    for (int fd : fds_) ::close(fd);
    for (const char* v : {"LOG_DIR", "MPS_TOKEN", "MPS_GATEWAY_CA_FILE", "MPS_REGISTER_SERVER", "MPS_TELVANE_URL"})
      ::unsetenv(v);
    std::error_code ec;
    if (ns_) std::filesystem::remove_all(std::filesystem::path("/etc/netns") / ns_->name(), ec);
    std::filesystem::remove_all(dir_, ec);
  }

  void StartGateway() {
    auto p = Process::Start({MPGATEWAY_BIN, "-listen", "127.0.0.1:" + std::to_string(kGatewayPort), "-chain",
                             (dir_ / "chain.pem").string(), "-key", (dir_ / "leaf.key").string(), "-tokens",
                             (dir_ / "tokens").string(), "-cmd-port", std::to_string(kGatewayCmdPort),
                             "-block-private=false"},
                            ns_->name());
    ASSERT_TRUE(p) << p.error().message();
    gateway_ = std::move(*p);
    ASSERT_TRUE(gateway_->WaitForOutput("gateway ready", 30s)) << gateway_->Output();
  }

  // Name lookups in the namespace go to a name server on 127.0.0.1 that never answers. Only
  // processes started through "ip netns exec" (StartDaemon with `viaIpExec`) read it.
  void SilentNameServer() {
    fds_.push_back(SilentUdpIn(*ns_, 53));
    const auto etc = std::filesystem::path("/etc/netns") / ns_->name();
    std::filesystem::create_directories(etc);
    std::ofstream(etc / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:6 attempts:2\n";
  }

  // The daemon with a gateway list on the loopback gateway unless `args` brings its own.
  void StartDaemon(std::vector<std::string> args, bool viaIpExec = false) {
    std::vector<std::string> argv;
    if (viaIpExec) argv = {"ip", "netns", "exec", ns_->name()};
    argv.insert(argv.end(), {MPS_STRANDWAY_BIN, "-gatewayDomain", "gateway.test", "-logLevel", "info"});
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = Process::Start(argv, viaIpExec ? "" : ns_->name());
    ASSERT_TRUE(p) << p.error().message();
    daemon_ = std::move(*p);
  }
  std::vector<std::string> Accelerated(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"-acc", "-c", "127.0.0.1:" + std::to_string(kGatewayPort), "-socks5",
                                  "-socks5Addr", kSocks};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  void WaitAccelerating() {
    ASSERT_TRUE(daemon_->WaitForOutput("[SOCKS5] server listening at 127.0.0.1:18080", 60s)) << daemon_->Output();
  }

  bool TunPresent() { return ns_->Ip({"link", "show", "dev", "mp_tun0"}).has_value(); }

  // SIGTERM to the main process: it and every child it started end with status 0 within
  // `limit`, and the TUN device is gone.
  void ExpectOrderlyEnd(std::chrono::milliseconds limit = 5000ms) {
    const auto kids = ChildrenOf(daemon_->pid());
    const auto t0 = Clock::now();
    daemon_->Signal(SIGTERM);
    auto rc = daemon_->Wait(limit + 10s);  // the margin only shows how late a late end is
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(rc) << daemon_->Output();
    EXPECT_EQ(*rc, 0) << daemon_->Output();
    EXPECT_LE(took, limit) << "the main process ended " << Seconds(took) << " s after SIGTERM";
    EXPECT_NE(daemon_->Output().find("[MainProcess] Exit"), std::string::npos) << daemon_->Output();
    EXPECT_EQ(daemon_->Output().find("[MpCore] Run tunstack for"), std::string::npos)
        << "a child ended with an error: " << daemon_->Output();
    // A task resumed on a torn-down loop shows here in the sanitizer builds.
    EXPECT_EQ(daemon_->Output().find("AddressSanitizer"), std::string::npos) << daemon_->Output();
    for (pid_t k : kids) EXPECT_FALSE(Alive(k)) << "child " << k << " outlived the main process";
    EXPECT_FALSE(TunPresent()) << "mp_tun0 outlived the daemon";
  }

  // A new start accelerates again and stops in order.
  void ExpectRestart() {
    StartDaemon(Accelerated());
    WaitAccelerating();
    ExpectOrderlyEnd();
  }

  std::optional<tools::netns::Namespace> ns_;
  std::filesystem::path dir_;
  std::unique_ptr<Process> gateway_;
  std::unique_ptr<Process> daemon_;
  std::vector<int> fds_;
};

// A SOCKS5 UDP association whose one datagram went to a direct socket leaves a relay entry
// waiting for a reply that never comes; the stop ends it. Also when the client vanished.
TEST_F(StrandwayStops, SigtermAfterADirectUdpFlowThroughSocks5) {
  struct Case {
    const char* name;
    const char* option;
    int port;
    bool clientVanishes;
  } cases[] = {
      {"direct UDP", "-udpDirect", 9000, false},
      {"direct DNS", "-dnsDirect", 53, false},
      {"direct UDP, client gone mid-association", "-udpDirect", 9000, true},
  };
  StartGateway();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int target = SilentUdpIn(*ns_, c.port);
    StartDaemon(Accelerated({c.option}));
    WaitAccelerating();
    {
      Socks5Client client(*ns_);
      ASSERT_EQ(client.Request(3, 0), 0) << daemon_->Output();
      const int u = SocketIn(*ns_, SOCK_DGRAM);
      std::string d("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
      d += static_cast<char>(c.port >> 8);
      d += static_cast<char>(c.port & 0xFF);
      d += "ping";
      const sockaddr_in relay = Loopback(client.relayPort);
      ASSERT_GT(::sendto(u, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay), 0);
      EXPECT_TRUE(daemon_->WaitForOutput("<-> 127.0.0.1:" + std::to_string(c.port), 20s)) << daemon_->Output();
      ::close(u);
      if (c.clientVanishes) {
        ::close(client.tcp);
        client.tcp = -1;
        std::this_thread::sleep_for(200ms);
      }
      ExpectOrderlyEnd();
    }
    ::close(target);
  }
  ExpectRestart();
}

// The gateway's controller closes the device's session with a reason. "close session by
// controller" ends the child with status 1 at once (the next flow finds the session dead) and
// the main process then ends; any other reason leaves the daemon running and stoppable. Before
// the close, both programs' command sockets show the session's tables.
TEST_F(StrandwayStops, ControllerClosesTheSession) {
  struct Case {
    const char* reason;
    bool childEnds;
  } cases[] = {
      {"close session by controller", true},
      {"maintenance window", false},
  };
  StartGateway();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    StartDaemon(Accelerated());
    WaitAccelerating();
    const auto kids = ChildrenOf(daemon_->pid());
    std::string cid = GatewayCommand(*ns_, "dumpCIDs");
    cid = cid.substr(0, cid.find('\n'));
    ASSERT_FALSE(cid.empty());
    // Both programs show the session's path table with its own counts: the packets it received
    // and its loop took, the loop's passes, path 0's measured round trip.
    for (const int port : {kGatewayCmdPort, kTunChildDebugPort}) {
      SCOPED_TRACE(port);
      const std::string table = CommandIn(*ns_, port, "dumpPathStats " + cid);
      const std::string session = "CID " + cid + " Scheduler:";
      for (const char* label : {"RunLoops:", "Receive(total:", " rcv:"}) {
        EXPECT_GT(std::atoll(AfterOnLine(table, session, label).c_str()), 0) << label << " in " << table;
      }
      const std::string srtt = AfterOnLine(table, "CID " + cid + " PathID 0 ", " SmoothedRTT:");
      EXPECT_FALSE(srtt.empty() || srtt.rfind("0s", 0) == 0) << table;
    }
    ASSERT_EQ(GatewayCommand(*ns_, "closeCIDWithError " + cid + " " + c.reason), "OK\n");
    ASSERT_TRUE(daemon_->WaitForOutput(c.reason, 10s)) << daemon_->Output();
    std::this_thread::sleep_for(300ms);
    const auto t0 = Clock::now();
    {
      Socks5Client client(*ns_);
      (void)client.Request(1, 9);  // a new flow: the pool finds the closed session
    }
    if (c.childEnds) {
      ASSERT_TRUE(daemon_->WaitForOutput("[MpCore] Run tunstack for mp_tun0 err: exit status 1", 10s))
          << daemon_->Output();
      const auto childTook = Clock::now() - t0;
      EXPECT_LE(childTook, 2s) << "the child ended " << Seconds(childTook) << " s after the flow";
      auto rc = daemon_->Wait(15s);
      ASSERT_TRUE(rc) << daemon_->Output();
      EXPECT_EQ(*rc, 0);
      EXPECT_LE(Clock::now() - t0, 5s);
      for (pid_t k : kids) EXPECT_FALSE(Alive(k)) << "child " << k << " outlived the main process";
      EXPECT_FALSE(TunPresent());
      EXPECT_EQ(daemon_->Output().find("AddressSanitizer"), std::string::npos) << daemon_->Output();
    } else {
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(Alive(daemon_->pid())) << daemon_->Output();
      ExpectOrderlyEnd();
    }
  }
  ExpectRestart();
}

// A child that does not end (stopped here, as a hung one would be) does not hold the main
// process: shutdown kills it after its bound, and the device goes with it.
TEST_F(StrandwayStops, AChildThatDoesNotEndIsKilled) {
  StartGateway();
  StartDaemon(Accelerated());
  WaitAccelerating();
  const auto kids = ChildrenOf(daemon_->pid());
  ASSERT_EQ(kids.size(), 1u);
  ASSERT_EQ(::kill(kids[0], SIGSTOP), 0);
  const auto t0 = Clock::now();
  daemon_->Signal(SIGTERM);
  auto rc = daemon_->Wait(30s);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(rc) << daemon_->Output();
  EXPECT_EQ(*rc, 0) << daemon_->Output();
  EXPECT_LE(took, 12s) << "the main process ended " << Seconds(took) << " s after SIGTERM";
  EXPECT_NE(daemon_->Output().find("[MainProcess] tunstack for mp_tun0 still runs 8s after the signal; killed"),
            std::string::npos)
      << daemon_->Output();
  EXPECT_FALSE(Alive(kids[0]));
  for (int i = 0; i < 50 && TunPresent(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(TunPresent());
  ExpectRestart();
}

// The gateway list names a host and the name server never answers: the lookup waits off the
// child's loop, so stopAcc and SIGTERM are answered at once.
TEST_F(StrandwayStops, SilentNameServerDelaysNoStop) {
  StartGateway();
  SilentNameServer();
  StartDaemon({"-acc", "-c", "gw.stop.test:4433"}, true);
  ASSERT_TRUE(daemon_->WaitForOutput("[MpCore] Auto startAcc for mp_tun0 itself", 30s)) << daemon_->Output();
  std::this_thread::sleep_for(500ms);  // the lookup has begun
  const int fd = ConnectIn(*ns_, 9199);
  ASSERT_GE(fd, 0);
  auto stub = mpcore::MPCoreService::NewStub(grpc::CreateInsecureChannelFromFd("127.0.0.1:9199", fd));
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    mpcore::Response r;
    const auto t0 = Clock::now();
    auto st = stub->stopAcc(&ctx, mpcore::EmptyParam(), &r);
    ASSERT_TRUE(st.ok()) << st.error_message();
    const auto took = Clock::now() - t0;
    EXPECT_LE(took, 1500ms) << "stopAcc answered " << Seconds(took) << " s after the request";
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 2s);
    mpcore::Response r;
    (void)stub->startAcc(&ctx, mpcore::EmptyParam(), &r);  // a new attempt, again at the lookup
  }
  stub.reset();
  ExpectOrderlyEnd(3000ms);
  ExpectRestart();
}

// The registration fails at once and the report of its failure goes to a host the silent name
// server cannot name: the report's 5 s bound holds the lookup too, so the main process ends
// with its fatal status soon after.
TEST_F(StrandwayStops, FailureReportIsBoundedWithItsLookup) {
  SilentNameServer();
  ::unsetenv("MPS_TOKEN");
  ::setenv("MPS_TELVANE_URL", "https://collect.stop.test/collect", 1);
  const auto t0 = Clock::now();
  StartDaemon({"-multiTun", "1"}, true);
  auto rc = daemon_->Wait(30s);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(rc) << daemon_->Output();
  EXPECT_EQ(*rc, 1) << daemon_->Output();
  EXPECT_NE(daemon_->Output().find("[MainProcess] register failed: "), std::string::npos) << daemon_->Output();
  // The report may take its whole 5 s; a lookup at the silent server alone takes 12.
  EXPECT_LE(took, 9s) << "the main process ended " << Seconds(took) << " s after its start";
}

// SIGINT or SIGTERM while registration waits for a server that accepts and never answers
// ends the main process at once with status 0, before any child starts.
TEST_F(StrandwayStops, SignalDuringRegistration) {
  const int silent = SocketIn(*ns_, SOCK_STREAM);
  const sockaddr_in a = Loopback(4443);
  ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 64), 0);  // connections complete in the backlog and are never served
  fds_.push_back(silent);
  ::unsetenv("MPS_TOKEN");
  ::setenv("MPS_REGISTER_SERVER", "127.0.0.1:4443", 1);
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    StartDaemon({"-multiTun", "1"});
    ASSERT_TRUE(daemon_->WaitForOutput("[MainProcess] Register to prod env", 20s)) << daemon_->Output();
    std::this_thread::sleep_for(1500ms);
    const auto t0 = Clock::now();
    daemon_->Signal(sig);
    auto rc = daemon_->Wait(70s);
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(rc) << daemon_->Output();
    EXPECT_EQ(*rc, 0) << daemon_->Output();
    EXPECT_LE(took, 3s) << "the main process ended " << Seconds(took) << " s after the signal";
    EXPECT_NE(daemon_->Output().find(sig == SIGTERM ? "[MainProcess] Stop due to terminated"
                                                    : "[MainProcess] Stop due to interrupt"),
              std::string::npos)
        << daemon_->Output();
    EXPECT_EQ(daemon_->Output().find("Waiting tunstack"), std::string::npos);
  }
}

}  // namespace
