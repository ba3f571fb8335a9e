// The real mp-strandway processes: the version and refused starts of the main process, and the
// tunnel children it starts, inside the test's own network namespace (their control services
// bind fixed ports there).
#include "tools/netns_fixture/process.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "proto/mpcore.grpc.pb.h"
#include "common/testing/pki.h"
#include "mpcore/speedtest/config/metric_config.h"
#include "tools/netns_fixture/netns.h"
#include "tools/regserver/regserver.h"

namespace {

using namespace std::chrono_literals;
using tools::netns::Process;

// Reads to the end of the stream without asking for a size, because files under /proc report a
// size of 0. Binary mode keeps the NUL bytes that separate arguments in a cmdline file. A file
// that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using tools::netns::ChildrenOf;

// Starts real processes with a prepared environment. They inherit the variables of the test
// process at the moment of Run, so a test must set its own variables before that call. Logs,
// certificates and other files go to a directory that belongs to the one test.
class StrandwayProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("PROFILING");
    // Process id and test name together keep parallel runs apart and give each test a directory
    // without an earlier log, which HelpAndVersionWriteNoLogFile relies on.
    logDir_ = std::filesystem::temp_directory_path() /
              ("strandway-log-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(logDir_);
    ::setenv("LOG_DIR", logDir_.c_str(), 1);
    // Registration and monitoring reports stay on the loopback address (refused at once).
    ::setenv("MPS_REGISTER_SERVER", "127.0.0.1:1", 1);
    ::setenv("MPS_TELVANE_URL", "https://127.0.0.1:1/collect", 1);
  }
  void TearDown() override {
    // Tests of this binary share one environment, so a variable left set would change the
    // processes of the next test. A variable newly set by a test belongs in this list too.
    for (const char* v : {"LOG_DIR", "MPS_DATA_KEY", "MPS_KEY_ID", "MPS_CIPHER_TEXT", "MPS_SIGNATURE",
                          "MPS_FAKE_INSTANCE", "MPS_FAKE_HANDOVER_DIR", "MPS_REGISTER_SERVER",
                          "MPS_REGISTER_CA_FILE", "MPS_TELVANE_URL", "MPS_GATEWAY_CA_FILE"})
      ::unsetenv(v);
    std::filesystem::remove_all(logDir_);
  }
  // Reports a failed start as a test failure and returns null, so callers check the pointer before
  // using it. With no namespace name the process is started without one.
  std::unique_ptr<Process> Run(std::vector<std::string> argv, const std::string& netns = "") {
    auto p = Process::Start(argv, netns);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? std::move(*p) : nullptr;
  }
  std::filesystem::path logDir_;
};

TEST_F(StrandwayProcess, VersionLine) {
  auto p = Run({MPS_STRANDWAY_BIN, "-V"});
  ASSERT_TRUE(p);
  auto rc = p->Wait(20s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
  // rfind with position 0 matches only at the start of the text, so this is a "begins with" check.
  // What stands between the brackets is left open.
  EXPECT_EQ(p->Stdout().rfind("Version - V0.1 [", 0), 0u) << p->Stdout();
  EXPECT_NE(p->Stdout().find("]\n"), std::string::npos);
}

TEST_F(StrandwayProcess, RefusedStarts) {
  // The file has to be written before the table, because its path is part of both the arguments
  // and the expected message of one case.
  const std::string badExt = (logDir_ / "ext-bad.json").string();
  std::ofstream(badExt) << R"({"clientConnectionOptions":{"B2S1":"yes"}})";
  // The exit status alone does not tell a refusal: a bad flag ends with 2, some refusals end with
  // 1, and an unknown controller or too many TUN devices end with 0. The message has to be checked
  // as well. Some cases also fix the order of the checks: an unknown stack without "-m 1" is
  // reported instead of a failed registration. The enhanced mode case names lo, an interface that
  // exists, so that it is not stopped earlier by "no interface of -I exists".
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string line;
  } cases[] = {
      {"P without PROFILING", {"-P", "1"}, 2, "flag provided but not defined: -P"},
      {"help", {"-h"}, 0, "Usage of mp-strandway:"},
      {"bad value", {"-multiTun", "two"}, 2, "invalid value \"two\" for flag -multiTun"},
      {"a batching limit no frame can meet", {"-m", "1", "-udp-maxdist", "0"}, 2,
       "invalid value \"0\" for flag -udp-maxdist: at least one datagram"},
      {"a wait nothing waits on", {"-m", "1", "-tcp-wait-timeout", "3s"}, 2,
       "invalid value \"3s\" for flag -tcp-wait-timeout: nothing in this daemon waits on it"},
      {"a probe port nothing reads", {"-m", "1", "-probePort", "9000"}, 2,
       "invalid value \"9000\" for flag -probePort: nothing in this daemon reads it, only 8888 is accepted"},
      {"unknown controller",
       {"-m", "1", "-cc", "reno"},
       0,
       "[MainProcess] Congestion control algorithm reno is invalid"},
      {"five TUN devices", {"-m", "1", "-multiTun", "5"}, 0, "[MainProcess] Max support TUN num is 4"},
      {"public mode without token, registration refused",
       {"-multiTun", "0"},
       1,
       "[MainProcess] register failed: "},
      {"unknown capture stack", {"-m", "1", "-stack", "lwip"}, 1, "[MainProcess] unsupported stack lwip"},
      {"unknown stack before the registration", {"-multiTun", "0", "-stack", "lwip"}, 1,
       "mp-strandway: unsupported stack lwip"},
      {"stack names compare exactly", {"-m", "1", "-stack", "System"}, 1, "unsupported stack System"},
      {"no -I interface exists",
       {"-m", "1", "-I", "nosuch0,nosuch1:2"},
       1,
       "mp-strandway: no interface of -I exists: nosuch0, nosuch1"},
      {"a connection option of the wrong type", {"-m", "1", "-extConfig", badExt}, 1,
       "mp-strandway: extended config file '" + badExt +
           "': option \"B2S1\" of \"clientConnectionOptions\" must be true or false, not string"},
      {"enhanced mode 2 with priorities",
       {"-m", "1", "-enhancedMode", "2", "-I", "lo:10,eth1:20"},
       0,
       "[MainProcess] Parse schedule mode err: enhancedMode 2 does not support priority-based schedule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {MPS_STRANDWAY_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto p = Run(argv);
    ASSERT_TRUE(p);
    auto rc = p->Wait(20s);
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, c.status);
    EXPECT_NE(p->Output().find(c.line), std::string::npos) << p->Output();
    // No case may get as far as waiting for tunnel children.
    EXPECT_EQ(p->Output().find("Waiting tunstack"), std::string::npos);
  }
}

TEST_F(StrandwayProcess, ChildrenStartWithoutCredentialsAndEndTogether) {
  // The control services bind fixed ports, so without a namespace of its own this test would
  // collide with a daemon or another test on the same machine.
  auto ns = tools::netns::Namespace::Create("strandway");
  ASSERT_TRUE(ns) << ns.error().message();
  ::setenv("MPS_DATA_KEY", "dk-SECRET-7f3a", 1);
  ::setenv("MPS_KEY_ID", "kid-SECRET-7f3a", 1);
  ::setenv("MPS_CIPHER_TEXT", "ct-SECRET-7f3a", 1);
  ::setenv("MPS_SIGNATURE", "sig-SECRET-7f3a", 1);
  auto p = Run({MPS_STRANDWAY_BIN, "-m", "1", "-multiTun", "2"}, ns->name());
  ASSERT_TRUE(p);
  // Both tunnels must have reported their start before the children are listed, or the count below
  // could be taken too early.
  ASSERT_TRUE(p->WaitForOutput("[MpCore] Start tunstack for mp_tun0", 20s)) << p->Output();
  ASSERT_TRUE(p->WaitForOutput("[MpCore] Start tunstack for mp_tun1", 20s)) << p->Output();

  const auto children = ChildrenOf(p->pid());
  ASSERT_EQ(children.size(), 2u);
  std::vector<std::string> cmdlines;
  for (pid_t c : children) {
    cmdlines.push_back(ReadAll("/proc/" + std::to_string(c) + "/cmdline"));
    // The variables were set for the main process, but the environment a child was started with
    // must not contain them. It could be read there through /proc for as long as the child runs.
    EXPECT_EQ(ReadAll("/proc/" + std::to_string(c) + "/environ").find("SECRET"), std::string::npos);
  }
  // The order in which children are listed says nothing about their index, so the command lines
  // are sorted before they are compared.
  std::sort(cmdlines.begin(), cmdlines.end());
  // Arguments in /proc are separated by NUL bytes, so the length is given: 8 letters, a NUL, the
  // index and a last NUL make 11. Without it the string would end at the first NUL. The literal is
  // split because "\00" would be read as a single escape.
  EXPECT_EQ(cmdlines[0], std::string("tunstack\0"
                                     "0\0",
                                     11));
  EXPECT_EQ(cmdlines[1], std::string("tunstack\0"
                                     "1\0",
                                     11));
  EXPECT_EQ(ReadAll("/proc/" + std::to_string(p->pid()) + "/cmdline").find("SECRET"), std::string::npos);

  // One child killed: the main process stops the other one and ends cleanly.
  pid_t victim = 0, other = 0;
  // The conditional picks a variable, not a value: the pid is stored in victim for the child with
  // index 0 and in other for its sibling.
  for (pid_t c : children)
    (ReadAll("/proc/" + std::to_string(c) + "/cmdline") == std::string("tunstack\0"
                                                                       "0\0",
                                                                       11)
         ? victim
         : other) = c;
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  auto rc = p->Wait(30s);
  ASSERT_TRUE(rc) << p->Output();
  // A killed child does not make the main process fail: it stops the remaining child and still
  // ends with 0.
  EXPECT_EQ(*rc, 0);
  const std::string out = p->Output();
  // The two messages tell the cases apart: tunnel 0 ended by a signal from outside, tunnel 1 was
  // stopped by the main process.
  EXPECT_NE(out.find("[MpCore] Run tunstack for mp_tun0 err: signal: Killed"), std::string::npos) << out;
  EXPECT_NE(out.find("[MpCore] Stop tunstack for mp_tun1 due to terminated"), std::string::npos) << out;
  EXPECT_NE(out.find("[MainProcess] Exit"), std::string::npos);
  EXPECT_EQ(out.find("SECRET"), std::string::npos);
  EXPECT_EQ(ReadAll((logDir_ / "mp-strandway.log").string()).find("SECRET"), std::string::npos);
  // This also shows that the log file exists and was filled, which the check before it needs:
  // ReadAll gives an empty string for a missing file, and that contains no secret either.
  EXPECT_NE(ReadAll((logDir_ / "mp-strandway.log").string()).find("[MainProcess] Exit"), std::string::npos);
  // Signal 0 sends nothing and only asks whether the pid exists. A child that ended but was not
  // yet waited for would still be found, so this shows that it was collected too.
  EXPECT_NE(::kill(other, 0), 0);
}

TEST_F(StrandwayProcess, NoTunDevicesWaitsForASignal) {
  // With zero TUN devices there is no child to wait for, so the main process stays up until a
  // signal arrives.
  auto p = Run({MPS_STRANDWAY_BIN, "-m", "1", "-multiTun", "0"});
  ASSERT_TRUE(p);
  // The signal is sent only after this line, so that it meets a daemon that is already waiting and
  // not one that is still starting.
  ASSERT_TRUE(p->WaitForOutput("[MainProcess] Waiting for exit...", 20s)) << p->Output();
  p->Signal(SIGINT);
  auto rc = p->Wait(20s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
  EXPECT_NE(p->Output().find("[MainProcess] Stop due to interrupt"), std::string::npos) << p->Output();
  EXPECT_EQ(p->Output().find("Waiting tunstack"), std::string::npos);
}

TEST_F(StrandwayProcess, HelpAndVersionWriteNoLogFile) {
  for (const char* option : {"-h", "-V", "-help"}) {
    SCOPED_TRACE(option);
    auto p = Run({MPS_STRANDWAY_BIN, option});
    ASSERT_TRUE(p);
    auto rc = p->Wait(20s);
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 0);
    // The directory is made new for this test, so a log file here could only come from one of
    // these runs.
    EXPECT_FALSE(std::filesystem::exists(logDir_ / "mp-strandway.log"));
  }
}

// Values that still leave something to do are told, and the daemon starts.
TEST_F(StrandwayProcess, MissingInterfaceAndUnknownEnhancedModeAreWarned) {
  // One of the two interfaces exists, which is enough to start; RefusedStarts covers the case
  // where none does. Zero TUN devices let the test run outside a namespace.
  auto p = Run({MPS_STRANDWAY_BIN, "-m", "1", "-multiTun", "0", "-I", "lo,nosuch0:2", "-enhancedMode", "9"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput("[MainProcess] Waiting for exit...", 20s)) << p->Output();
  p->Signal(SIGINT);
  ASSERT_TRUE(p->Wait(20s));
  // The name is printed without its ":2" priority, so the suffix has been cut off before the
  // interface is looked up.
  EXPECT_NE(p->Stderr().find("mp-strandway: interface nosuch0 of -I does not exist (yet)"), std::string::npos)
      << p->Stderr();
  EXPECT_NE(p->Stderr().find("mp-strandway: enhancedMode 9 is not a mode (1-6): the default schedule is used"),
            std::string::npos)
      << p->Stderr();
  const std::string log = ReadAll((logDir_ / "mp-strandway.log").string());
  EXPECT_NE(log.find("interface nosuch0 of -I does not exist"), std::string::npos) << log;
  // The interface that exists must not be warned about. The blank after the name keeps the search
  // from matching a longer name that begins with "lo".
  EXPECT_EQ(log.find("interface lo "), std::string::npos) << log;
}

TEST_F(StrandwayProcess, ChildWithoutIndexExitsOne) {
  // Started under the role name without its index, through a shell-free exec of argv[0].
  auto p = Run({"/bin/bash", "-c", std::string("exec -a tunstack ") + MPS_STRANDWAY_BIN + " </dev/null"});
  ASSERT_TRUE(p);
  auto rc = p->Wait(20s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 1);
}

TEST_F(StrandwayProcess, ChildReadsTheWholeRecordFromStandardInput) {
  auto ns = tools::netns::Namespace::Create("strandway");
  ASSERT_TRUE(ns) << ns.error().message();
  ::setenv("MPS_FAKE_HANDOVER_DIR", logDir_.c_str(), 1);
  ::setenv("MPS_KEY_ID", "kid-SECRET-9", 1);
  // The fake program copies its standard input to a file when it runs as a tunnel child, then
  // feeds itself the same text, so the start goes on as usual. The directory variable has to be
  // set before this call and can be removed right after it.
  auto p = Run({MPS_STRANDWAY_FAKE_BIN, "-m", "1"}, ns->name());
  ::unsetenv("MPS_FAKE_HANDOVER_DIR");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput("[MpCore] Start tunstack for mp_tun0", 20s)) << p->Output();
  const std::string text = ReadAll((logDir_ / "handover-0.json").string());
  // The ordered type keeps the keys as they were written, which the checks of the first and last
  // key need. The last argument turns exceptions off, so broken text gives a discarded value and a
  // readable failure.
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << text;
  // Counts the top-level keys of the record. Adding or removing a field of the hand-over means
  // changing this number.
  EXPECT_EQ(j.size(), 116u);
  EXPECT_EQ(j.begin().key(), "service_mode");
  EXPECT_EQ((--j.end()).key(), "disable_log_file");
  // Looked up in the raw text because the written form matters: an empty list goes out as null,
  // not as [].
  EXPECT_NE(text.find("\"RemoteAddrList\":null"), std::string::npos);
  EXPECT_NE(text.find("\"metric_config\":null"), std::string::npos);
  // Durations are written in nanoseconds: the default of 5 minutes is 300 s, or 300000000000 ns.
  EXPECT_NE(text.find("\"path_recreate_pconn_interval\":300000000000"), std::string::npos);
  EXPECT_EQ(j["key_id"], "kid-SECRET-9");  // credentials travel on standard input only
  p->Signal(SIGTERM);
  auto rc = p->Wait(30s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
  EXPECT_EQ(p->Output().find("SECRET"), std::string::npos);
}

// The tunnel child is a program image of its own: it must read the gateway's CA file from the
// environment too, or it checks the gateway against the system roots and never connects.
TEST_F(StrandwayProcess, ChildDialsWithTheGatewayCaFileOfItsEnvironment) {
  auto ns = tools::netns::Namespace::Create("strandway");
  ASSERT_TRUE(ns) << ns.error().message();
  ::setenv("MPS_FAKE_INSTANCE", "success", 1);
  ::setenv("MPS_GATEWAY_CA_FILE", "/nonexistent/strandway-test-ca.pem", 1);
  // With -acc the child starts an instance by itself, so no control client is needed to make the
  // fake starter print its line.
  auto p = Run({MPS_STRANDWAY_FAKE_BIN, "-m", "1", "-c", "127.0.0.1:443", "-acc"}, ns->name());
  ASSERT_TRUE(p);
  // The fake starter prints the path from the config before it passes the start on, so the check
  // works although no such file exists.
  EXPECT_TRUE(p->WaitForOutput("fake instance start: CA file \"/nonexistent/strandway-test-ca.pem\"", 20s))
      << p->Output();
  p->Signal(SIGTERM);
  auto rc = p->Wait(30s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
}

// pathwarden's part, played by a gRPC client whose connection is made inside the namespace.
TEST_F(StrandwayProcess, ControlServiceStartsAndStopsAcceleration) {
  auto ns = tools::netns::Namespace::Create("strandway");
  ASSERT_TRUE(ns) << ns.error().message();
  ::setenv("MPS_FAKE_INSTANCE", "success", 1);
  // Started without -acc, so that acceleration is switched on and off by the calls below.
  auto p = Run({MPS_STRANDWAY_FAKE_BIN, "-m", "1", "-c", "127.0.0.1:443"}, ns->name());
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput("[MpCore] Start tunstack for mp_tun0", 20s)) << p->Output();
  int fd = -1;
  // A socket belongs to the network namespace in which it was created. It is opened and connected
  // inside the daemon's namespace, and the descriptor can then be used by the test outside it.
  ASSERT_TRUE(tools::netns::RunIn(*ns, [&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9199);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection is closed and marked with -1, so the check after the call reports it and
    // gRPC is not given a dead descriptor.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }));
  ASSERT_GE(fd, 0);
  // The channel is built on the connected descriptor because one that dials by itself would look
  // for the port in the test's own namespace. gRPC owns the descriptor from here on, so the test
  // does not close it.
  auto channel = grpc::CreateInsecureChannelFromFd("127.0.0.1:9199", fd);
  auto stub = mpcore::MPCoreService::NewStub(channel);
  {
    // A ClientContext can serve only one call, so each call has a block with a context and a
    // response of its own.
    grpc::ClientContext ctx;
    mpcore::Response r;
    ASSERT_TRUE(stub->heartbeat(&ctx, mpcore::HeartbeatRequest(), &r).ok());
    EXPECT_TRUE(r.isok());
  }
  {
    grpc::ClientContext ctx;
    mpcore::Response r;
    auto st = stub->startAcc(&ctx, mpcore::EmptyParam(), &r);
    // Two results are checked: the status says whether the call itself went through, isok what the
    // daemon answered.
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(r.isok());
  }
  {
    grpc::ClientContext ctx;
    mpcore::Response r;
    ASSERT_TRUE(stub->stopAcc(&ctx, mpcore::EmptyParam(), &r).ok());
    EXPECT_TRUE(r.isok());
  }
  ASSERT_TRUE(p->WaitForOutput("[MpCore] Stop quic instance", 20s)) << p->Output();
  p->Signal(SIGTERM);
  auto rc = p->Wait(30s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
  // Acceleration was already stopped by the call above, but the TUN device stays until the process
  // is told to end.
  EXPECT_NE(p->Output().find("[MpCore] Close TUN mp_tun0"), std::string::npos);
}

TEST_F(StrandwayProcess, CloseSessionByControllerEndsChildAndSibling) {
  auto ns = tools::netns::Namespace::Create("strandway");
  ASSERT_TRUE(ns) << ns.error().message();
  ::setenv("MPS_FAKE_INSTANCE", "close session by controller", 1);
  // Acceleration starts at once in both children, and the fake instance closes the session as a
  // controller would. No signal is sent: the processes have to end by themselves.
  auto p =
      Run({MPS_STRANDWAY_FAKE_BIN, "-m", "1", "-multiTun", "2", "-acc", "-c", "127.0.0.1:443"}, ns->name());
  ASSERT_TRUE(p);
  auto rc = p->Wait(30s);
  ASSERT_TRUE(rc) << p->Output();
  EXPECT_EQ(*rc, 0);
  const std::string out = p->Output();
  EXPECT_NE(out.find("close session by controller"), std::string::npos) << out;
  // The child ends with status 1, while the main process, checked above, treats this as a regular
  // end and returns 0.
  EXPECT_NE(out.find("err: exit status 1"), std::string::npos) << out;
  EXPECT_NE(out.find("[MainProcess] Exit"), std::string::npos) << out;
}

}  // namespace

namespace {

// Sends one command to the debug command socket on `port` inside `ns` and reads the reply.
std::string AskDebugSocket(const tools::netns::Namespace& ns, int port, const std::string& line) {
  int fd = -1;
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns a string.
  EXPECT_TRUE(tools::netns::RunIn(ns, [&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }));
  // A text that no command answers with, so the caller's comparison fails and shows the reason.
  if (fd < 0) return "<no connection>";
  // MSG_NOSIGNAL turns a closed connection into an error of this call. Otherwise SIGPIPE would end
  // the whole test program.
  EXPECT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  std::string out;
  char buf[4096];
  // The reply has no length or end mark, so reading goes on until the other side closes the
  // connection.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

TEST_F(StrandwayProcess, DebugCommandSocketsOfMainProcessAndChild) {
  auto ns = tools::netns::Namespace::Create("strandway");
  ASSERT_TRUE(ns) << ns.error().message();
  ::setenv("MPS_FAKE_INSTANCE", "success", 1);
  auto p = Run({MPS_STRANDWAY_FAKE_BIN, "-m", "1", "-c", "127.0.0.1:443"}, ns->name());
  ASSERT_TRUE(p);
  // This is the child's socket. Commands go to both processes below, so the child has to be
  // listening before the first one is sent.
  ASSERT_TRUE(p->WaitForOutput("CLI socket listen on 127.0.0.1:8189", 20s)) << p->Output();
  // Port 8188 belongs to the main process and 8189 to the child. Replies are compared in full:
  // those for unknown modules end with a newline, the showConfig ones do not. A bare newline is a
  // command with an empty name and is answered with that empty name.
  struct Case {
    const char* name;
    int port;
    std::string line;
    std::string want;
  } cases[] = {
      {"main process showConfig", 8188, "showConfig\n", "{\"ready\": false, \"GatewayList\": \"127.0.0.1:443\"}"},
      {"main process unknown", 8188, "x\n", "receive unknown module: x\n"},
      {"main process stopSession", 8188, "stopSession\n", "no instance created\n"},
      {"child unknown", 8189, "\n", "receive unknown module: \n"},
      {"child showConfig", 8189, "showConfig\n", "{\"ready\": false, \"GatewayList\": \"127.0.0.1:443\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AskDebugSocket(*ns, c.port, c.line), c.want);
  }
  p->Signal(SIGTERM);
  auto rc = p->Wait(30s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
}

namespace {

TEST_F(StrandwayProcess, RegistrationRefusedWithCode6EndsTheMainProcessWithOne) {
  auto ns = tools::netns::Namespace::Create("strandreg");
  ASSERT_TRUE(ns) << ns.error().message();
  auto pki = common::testing::MakeTestPki({.dns_names = {}, .ip_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(pki) << pki.error().message();
  const std::string dir = (logDir_ / "pki").string();
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(common::testing::WriteTestPki(*pki, dir));
  // The server sends its own certificate followed by the intermediate one, so that a client given
  // only the CA file can build the chain.
  auto server = tools::regserver::StartRegServer({.netns = ns->name(),
                                                  .bind_ip = "127.0.0.1",
                                                  .cert_pem = pki->leaf.cert_pem + pki->intermediate.cert_pem,
                                                  .key_pem = pki->leaf.key_pem});
  ASSERT_TRUE(server) << server.error().message();
  (*server)->Script("/mp/sdkRegister", {200, tools::regserver::Envelope(6, "device blocked")});
  ::setenv("MPS_REGISTER_SERVER", ("127.0.0.1:" + std::to_string((*server)->port())).c_str(), 1);
  ::setenv("MPS_REGISTER_CA_FILE", (dir + "/ca.pem").c_str(), 1);
  ::setenv("MPS_DATA_KEY", "dk-not-for-logs", 1);
  // Without "-m 1" the main process has to register before it starts anything. The server is
  // already scripted and its address, with the port it was given, replaces the refused one from
  // SetUp.
  auto p = Run({MPS_STRANDWAY_BIN, "-multiTun", "1"}, ns->name());
  ASSERT_TRUE(p);
  auto rc = p->Wait(60s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 1) << p->Output();
  EXPECT_NE(p->Output().find("[MainProcess] register failed: "), std::string::npos) << p->Output();
  // The text is matched as the program prints it, including the spelling of its second word.
  EXPECT_NE(p->Output().find("reponse code is 6, msg is device blocked"), std::string::npos) << p->Output();
  // Code 6 stops at the first server: the list's second entry is never asked, and the namespace
  // has no interface to register through. (The other calls ask for the multi-operator switch.)
  int registrations = 0;
  // A comparison counts as 0 or 1, so the sum is the number of requests for this path; requests
  // for other paths are not counted.
  for (const auto& r : (*server)->Requests()) registrations += r.path == "/mp/sdkRegister";
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(p->Output().find("dk-not-for-logs"), std::string::npos);
  EXPECT_EQ(p->Output().find("Waiting tunstack"), std::string::npos);
}

}  // namespace

// "dumpMetricCfg" reads the process's own metric configuration store: the main process never fills
// it (it shows the four built-in modes whatever the file says), a child with the metric service on
// shows the file's values.
TEST_F(StrandwayProcess, MetricConfigDumpOfMainProcessAndChild) {
  auto ns = tools::netns::Namespace::Create("strandway");
  ASSERT_TRUE(ns) << ns.error().message();
  const auto file = logDir_ / "metric.json";
  // Only "bonding" is given, so the other modes must keep their built-in values. Times are in
  // milliseconds and LossRate in percent. Several fields are left out on purpose, to see what the
  // conversion puts in their place.
  std::ofstream(file) << R"({"bonding": {
      "ProbeCfg": {"FastProbeInterval": 150, "NormalProbeInterval": 1500, "MinTimeForSelectProbePoint": 4000},
      "CheckCfg": {"QuicDetectTime": 300, "PrimaryDetectTime": 60000, "SecondaryDetectTime": 300000,
                   "IQRAlpha": 0.5, "MinDetectCount": 3, "MaxDetectRTT": 400, "DetectTimeout": 2000},
      "EnableAcc": {"LossRate": 5, "QuicRTT": 100, "AvgRTT": 70, "JitterRTT": 20},
      "DisableAcc": {"LossCount": 4, "MaxRTTCount": 4, "AvgRTT": 110, "ToleranceRate": 1.1, "MinAvgRTT": 66}}})";
  ::setenv("MPS_FAKE_INSTANCE", "success", 1);
  auto p = Run({MPS_STRANDWAY_FAKE_BIN, "-m", "1", "-c", "127.0.0.1:443", "-metric", "-metricConfig", file.string()},
               ns->name());
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput("CLI socket listen on 127.0.0.1:8189", 20s)) << p->Output();
  // The open socket alone is not enough: until the file's values have been converted and stored, a
  // dump could still show the built-in ones.
  ASSERT_TRUE(p->WaitForOutput("[Metric] SetMetricConfig mode:1, post-conversion config", 20s)) << p->Output();

  // A store created here and left unfilled gives the built-in text, so the test needs no copy of
  // it and follows changes of the defaults.
  const std::string builtin = mpcore::speedtest::config::MetricConfigStore().GetMetricConfig();
  EXPECT_EQ(AskDebugSocket(*ns, 8188, "dumpMetricCfg\n"), builtin);

  const std::string child = AskDebugSocket(*ns, 8189, "dumpMetricCfg\n");
  EXPECT_NE(child, builtin);
  // The converted values: 300 ms detect time raised to the normal interval, 5 % as a fraction,
  // the secondary rates' zero replaced; the fixed port stays.
  const std::string bonding =
      "Bonding Config:\n{BindSrcPort:1011 UserCfg:{ProbeCfg:{FastProbeInterval:150ms NormalProbeInterval:1.5s "
      "MinTimeForSelectProbePoint:4s} CheckCfg:{QuicDetectTime:1.5s PrimaryDetectTime:1m0s SecondaryDetectTime:5m0s "
      "IQRAlpha:0.5 MinDetectCount:3 MaxDetectRTT:400ms DetectTimeout:2s} EnableAcc:{LossRate:0.05 QuicRTT:100ms "
      "AvgRTT:70ms JitterRTT:20ms MdevRTT:0s MaxRTT:0s DisableQuicWndDetect:false DisableAvgRTTDetect:false "
      "DisableJitterDetect:false DisableLossDetect:false} DisableAcc:{LossCount:4 MaxRTTCount:4 AvgRTT:110ms "
      "ToleranceRate:1.1 MinAvgRTT:66ms SecondaryToleranceRate:1 SecondaryJitterRate:0.8 EnableLossDetect:false "
      "EnableMaxRTTDetect:false EnablePrimaryAvgRTTDetect:false EnablePrimaryDetect:false EnableSecondaryDetect:false "
      "EnableSlaveLossDetect:false}}}\n\n";
  // Searched as one block, so a change in any field of this mode is noticed. Times are printed
  // with units: 1500 becomes 1.5s and 300000 becomes 5m0s. Fields missing from the file show as
  // zero or false, apart from the two secondary rates, 1 and 0.8.
  EXPECT_NE(child.find(bonding), std::string::npos) << child;
  for (const char* other : {"Direct Config:\n", "FastSwitching Config:\n", "Redundant Config:\n"}) {
    SCOPED_TRACE(other);
    const size_t at = builtin.find(other);
    ASSERT_NE(at, std::string::npos);
    // Cuts out one mode's entry, from its title through the blank line that ends it; the 2 takes
    // in both newlines. Finding this exact piece in the child's dump shows that filling one mode
    // left the others as they were.
    const std::string entry = builtin.substr(at, builtin.find("\n\n", at) + 2 - at);
    EXPECT_NE(child.find(entry), std::string::npos) << "built-in entry kept";
  }
  p->Signal(SIGTERM);
  auto rc = p->Wait(30s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
}
