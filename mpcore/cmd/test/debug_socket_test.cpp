/*
 * Drives the debug command socket over real loopback TCP: a test connects, sends one command line
 * and reads the reply until the server closes the connection. The sources handed to the socket
 * decide what a command can reach: plain DebugSources has no metric service, while WithMetric
 * supplies one that records its calls for comparison with the command sent. The server answers on
 * another thread while the test waits, so the recorder's data is shared under its mutex, which a
 * test must not hold while it asks.
 */
#include "mpcore/cmd/debug_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/log.h"

namespace mpcore::cmd {
namespace {

// Uses EXPECT because gtest's fatal assertions work only in functions returning void; after a
// failed connect the descriptor is still returned.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Takes over the descriptor and closes it. Returns only once the peer closes or recv fails; an
// error ends the reply like a normal close and keeps what had arrived.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Sends `text`, ends the stream when `endStream`, and reads the reply until the server closes.
std::string Ask(int port, const std::string& text, bool endStream = false) {
  const int fd = Connect(port);
  // Without MSG_NOSIGNAL, sending to a connection the server has already closed could raise
  // SIGPIPE and end the whole test program.
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  // Closes only the sending direction: the server sees the end of the stream without a newline,
  // and the reply can still come back.
  if (endStream) ::shutdown(fd, SHUT_WR);
  return ReadAll(fd);
}

class RecordingMetric : public speedtest::MetricServer {
 public:
  // The result is the same for every mode; the mode is only recorded. Fields not set here are
  // expected as 0 in the getMetric reply, such as MaxRTT.
  std::map<std::string, speedtest::ReportSummaryStats> GetMetricSummary(const std::string& mode) override {
    std::lock_guard l(mu);
    calls.push_back("summary " + mode);
    speedtest::ReportSummaryStats s;
    s.Tx = 4;
    s.Rx = 3;
    s.LossRate = 0.25;
    s.MinRTT = 20;
    return {{"eth0-Bonding", s}};
  }
  bool IsRunning() override { return true; }
  // Keeps the whole event so that a test can check each decoded field; for physical events only
  // the interface name is recorded.
  void SentMetricAccEvent(const speedtest::MetricAccEvent& e) override {
    std::lock_guard l(mu);
    acc.push_back(e);
  }
  void SentMetricPhyEvent(const speedtest::MetricPhyEvent& e) override { SentMetricPhyEventRecorded(e); }
  void SetProbeAddrs(const std::vector<std::string>& a) override {
    std::lock_guard l(mu);
    probes = a;
  }
  void SetT2AccProbeAddr(const std::string& a) override { Record("t2 " + a); }
  void Start() override {}
  void Stop() override { Record("stop"); }
  void UpdateAccMode(const std::string& m) override { Record("update " + m); }
  void SentMetricPhyEventRecorded(const speedtest::MetricPhyEvent& e) { Record("phy " + e.IfName); }
  // Takes the mutex itself, so it must not be called with mu held: std::mutex is not recursive.
  // GetMetricSummary already holds it and therefore appends directly.
  void Record(const std::string& c) {
    std::lock_guard l(mu);
    calls.push_back(c);
  }
  std::vector<std::string> calls;
  std::mutex mu;
  std::vector<speedtest::MetricAccEvent> acc;
  std::vector<std::string> probes;
};

// Hands out a pointer to its own member, which is valid only while this object lives; the shared
// pointer given to the socket and the test's own copy keep it alive.
class WithMetric : public DebugSources {
 public:
  speedtest::MetricServer* Metric() override { return &metric; }
  RecordingMetric metric;
};

// Listens on port 0, so the kernel picks a free port and tests must ask Port() for it. The gateway
// list is overwritten whatever the caller passes; the other options are kept.
std::unique_ptr<DebugSocket> Serve(std::shared_ptr<DebugSources> src, DebugSocketOptions opt = {}) {
  opt.gatewayList = "gw1.example:443,gw2.example:443";
  auto s = DebugSocket::Listen("127.0.0.1", 0, std::move(src), opt);
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

TEST(DebugSocket, MainProcessCommands) {
  auto sock = Serve(std::make_shared<DebugSources>());
  // An unknown command is echoed by its first word only, so "x y z" gives "x". Only the newline
  // ends a line: a carriage return stays in the name, and "showConfig\r" matches no command.
  // Commands needing an absent object answer with an empty reply or a message of their own.
  struct Case {
    const char* name;
    std::string send;
    bool endStream;
    std::string want;
  } cases[] = {
      {"showConfig without a client", "showConfig\n", false,
       "{\"ready\": false, \"GatewayList\": \"gw1.example:443,gw2.example:443\"}"},
      {"showConfig ended by the stream", "showConfig", true,
       "{\"ready\": false, \"GatewayList\": \"gw1.example:443,gw2.example:443\"}"},
      {"unknown command", "x\n", false, "receive unknown module: x\n"},
      {"unknown command with argument", "x y z\n", false, "receive unknown module: x\n"},
      {"empty line", "\n", false, "receive unknown module: \n"},
      {"carriage return stays", "showConfig\r\n", false, "receive unknown module: showConfig\r\n"},
      {"case-sensitive", "ShowConfig\n", false, "receive unknown module: ShowConfig\n"},
      {"no metric service", "setAccMetric {\"mode\":1}\n", false, ""},
      {"no instance to stop", "stopSession\n", false, "no instance created\n"},
      {"no instance to dump", "dumpCIDs 0a\n", false, ""},
      {"profiling without an endpoint", "profiling\n", false,
       "start profiling failed: no profiling endpoint in this process\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ask(sock->Port(), c.send, c.endStream), c.want);
  }
  // The figures differ from run to run, so only one label is looked for, outside the table of
  // exact replies.
  EXPECT_NE(Ask(sock->Port(), "memStats\n").find("StackSys: "), std::string::npos);
}

TEST(DebugSocket, MetricServiceCommands) {
  auto src = std::make_shared<WithMetric>();
  auto sock = Serve(src);
  // updateAcc without an argument passes an empty mode, hence "update " with its trailing space.
  // Event keys match in any case, so "IFNAME" fills IfName, while an event that fails to decode
  // must not reach the service.
  struct Case {
    const char* name;
    std::string send;
    std::string want;
    std::string call;  // what the metric service saw; empty: nothing
  } cases[] = {
      {"getMetric with mode", "getMetric Bonding\n",
       "eth0-Bonding: {Tx:4 Rx:3 LossRate:0.25 MinRTT:20 MaxRTT:0 AvgRTT:0 Srtt:0 MdevRTT:0 MedianRTT:0}\n\n",
       "summary Bonding"},
      {"updateAcc", "updateAcc\n", "OK\n", "update "},
      {"stopMetric", "stopMetric\n", "OK\n", "stop"},
      {"setT2AccProbeAddr", "setT2AccProbeAddr 1.2.3.4:8888\n", "set T2Acc probe addr: 1.2.3.4:8888 ok\n",
       "t2 1.2.3.4:8888"},
      {"setPhyMetric field names in any case", "setPhyMetric {\"IFNAME\":\"eth1\",\"ismaster\":true}\n", "OK\n",
       "phy eth1"},
      {"setPhyMetric wrong type", "setPhyMetric {\"IfName\":7}\n",
       "unknown metric event {\"IfName\":7}, err: cannot decode field IfName\n", ""},
      {"setPhyMetric not an object", "setPhyMetric [1]\n", "unknown metric event [1], err: JSON is not an object\n", ""},
      {"empty event", "setAccMetric\n", "", ""},
      {"dump without a dump source", "dumpChecker\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock ends with this block, before the command is sent: the handler needs the same
      // mutex, and holding it here would leave both sides waiting.
      std::lock_guard l(src->metric.mu);
      src->metric.calls.clear();
    }
    EXPECT_EQ(Ask(sock->Port(), c.send), c.want);
    std::lock_guard l(src->metric.mu);
    // An empty `call` stands for no recorded call at all, not for one call with empty text.
    EXPECT_EQ(src->metric.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
}

TEST(DebugSocket, MemoryReportHasEightLinesInOrder) {
  const std::string report = DumpMemStats();
  std::istringstream in(report);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(in, line)) {
    ASSERT_TRUE(line.ends_with(" MB")) << line;
    EXPECT_NE(line.find('.'), std::string::npos) << line;
    // The name is what precedes the first colon. Comparing the whole list below catches a missing,
    // extra or swapped line.
    names.push_back(line.substr(0, line.find(':')));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alloc", "Sys", "HeapSys", "HeapInuse", "HeapReleased", "HeapIdle",
                                             "StackInuse", "StackSys"}));
}

TEST(DebugSocket, MetricEventsAndNoCredentialInLog) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/mps_debugsock_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string logPath = std::string(dir) + "/log";
  common::log::Options lo;
  lo.file_path = logPath;
  lo.level = common::log::Level::kInfo;
  ASSERT_TRUE(common::log::Init(lo).has_value());

  auto src = std::make_shared<WithMetric>();
  auto sock = Serve(src);
  const std::string event =
      R"({"mode":1,"status":true,"enablesocksproxy":true,"socksproxyserver":"127.0.0.1:1080","socksuser":"u1","sockspass":"s3cr3tPw","extra":5})";
  EXPECT_EQ(Ask(sock->Port(), "setAccMetric " + event + "\n"), "OK\n");
  // rfind with position 0 tests for a prefix. The password is in this rejected event too, so the
  // log search below also covers the decoding failure.
  EXPECT_EQ(Ask(sock->Port(), "setAccMetric {\"mode\":\"one\",\"SocksPass\":\"s3cr3tPw\"}\n").rfind("unknown metric event ", 0), 0u);
  EXPECT_EQ(Ask(sock->Port(), "setAccMetric {not json\n").rfind("unknown metric event ", 0), 0u);
  // The empty entry between the two semicolons is kept, which shows as two spaces in the reply.
  EXPECT_EQ(Ask(sock->Port(), "setProbeAddr 1.2.3.4:80;;5.6.7.8:80\n"), "add probe addrs: [1.2.3.4:80  5.6.7.8:80] ok\n");
  EXPECT_EQ(Ask(sock->Port(), "setProbeAddr\n"), "add probe addrs: [] ok\n");
  {
    std::lock_guard l(src->metric.mu);
    // Three setAccMetric commands were sent, but the two that fail to decode never reach the
    // service.
    ASSERT_EQ(src->metric.acc.size(), 1u);
    const auto& e = src->metric.acc[0];
    EXPECT_EQ(e.Mode, 1);
    EXPECT_TRUE(e.Status);
    EXPECT_TRUE(e.EnableSocksProxy);
    EXPECT_EQ(e.SocksProxyServer, "127.0.0.1:1080");
    EXPECT_EQ(e.SocksUser, "u1");
    EXPECT_EQ(e.SocksPass, "s3cr3tPw");
    // The later call replaced the earlier addresses: a missing argument arrives as one empty
    // string, not as an empty list.
    EXPECT_EQ(src->metric.probes, (std::vector<std::string>{""}));
  }
  // The socket goes first and the log is flushed after it, so that the file holds the commands'
  // log lines before it is read.
  sock.reset();
  common::log::Flush();
  std::ifstream in(logPath);
  std::stringstream ss;
  ss << in.rdbuf();
  // Shows that the commands were logged at all; otherwise the search for the password would also
  // pass on an empty file.
  EXPECT_NE(ss.str().find("recv msg setAccMetric"), std::string::npos);
  EXPECT_EQ(ss.str().find("s3cr3tPw"), std::string::npos) << ss.str();
  // Moves the log off this file before the file is removed, so later tests do not write to it.
  ASSERT_TRUE(common::log::Init(common::log::Options{}).has_value());
  std::remove(logPath.c_str());
  ::rmdir(dir);
}

TEST(DebugSocket, OverlongOrSilentClientsDoNotBlockOthers) {
  DebugSocketOptions opt;
  // Small limits keep the test short: 1000 bytes without a newline exceed 64, and a silent client
  // is dropped after 200 ms.
  opt.maxLine = 64;
  opt.readTimeout = std::chrono::milliseconds(200);
  auto sock = Serve(std::make_shared<DebugSources>(), opt);
  // A silent client holds its connection open; others are served meanwhile and it is dropped.
  const int silent = Connect(sock->Port());
  EXPECT_EQ(Ask(sock->Port(), "x\n"), "receive unknown module: x\n");
  // An overlong line gets no reply and the connection is closed.
  EXPECT_EQ(Ask(sock->Port(), std::string(1000, 'a')), "");
  EXPECT_EQ(ReadAll(silent), "");  // closed by the read deadline
  // Asks once more to show that the server still accepts clients after dropping both.
  EXPECT_EQ(Ask(sock->Port(), "x\n"), "receive unknown module: x\n");
}

TEST(DebugSocket, ListenFailureIsReported) {
  // Must stay alive until the second Listen, since it is what occupies the port.
  auto first = Serve(std::make_shared<DebugSources>());
  auto second = DebugSocket::Listen("127.0.0.1", first->Port(), std::make_shared<DebugSources>(), {});
  EXPECT_FALSE(second.has_value());
  EXPECT_FALSE(DebugSocket::Listen("not-an-ip", 0, std::make_shared<DebugSources>(), {}).has_value());
}

}  // namespace
}  // namespace mpcore::cmd
