/*
 * Runs the supervisor against real processes: a copy of the fake core is started, killed,
 * restarted, stopped and asked for its status over a loopback socket. Tests prepare files in the
 * temporary tree and environment variables, which the cores inherit, then call the supervisor and
 * watch its PIDs, the records written by the fake cores and the events kept by the callback
 * double. What a process does is polled for, while what a call must have finished by its return is
 * checked at once. Small scripted servers replace the core where a test needs an odd reply or
 * none.
 */
#include "pkg/client/supervisor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "pkg/client/test/test_support.h"

namespace pkg::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetView;
using testing::TempTree;

// Polls `cond` until it holds or `limit` passes; the fake core's start and end are outside events.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the limit, so a condition that came true during the last sleep still
  // counts.
  return cond();
}

// Keeps events in vectors instead of delivering them. An empty url stands for no callback being
// set. WaitFinished answers true at once, so a stop that waits for delivery is not held up.
class RecordingCallback final : public CallbackInterface {
 public:
  std::string url;
  bool fail_read = false;
  std::vector<model::MetricAccEvent> acc;
  std::vector<model::MetricPhyEvent> phy;
  std::vector<std::string> probe_addrs;
  common::Result<model::Callback> GetCallback() override {
    if (fail_read) return common::Fail("decode err");
    return model::Callback{url};
  }
  QueuedEvent SetAccEvent(const model::MetricAccEvent& e, std::chrono::milliseconds) override {
    acc.push_back(e);
    return {};
  }
  QueuedEvent SetPhyEvent(const model::MetricPhyEvent& e, std::chrono::milliseconds) override {
    phy.push_back(e);
    return {};
  }
  common::Result<void> SetMetricProbeAddrs(const std::vector<std::string>& addrs) override {
    probe_addrs = addrs;
    return {};
  }
  bool WaitFinished(const QueuedEvent&, std::chrono::milliseconds) override { return true; }
  void SetMetricServiceRunning(bool running) override { metric_running = running; }
  bool metric_running = true;
};

class CountingRoutes final : public BizRouteService {
 public:
  std::atomic<int> adds{0}, dels{0};
  common::Result<void> AddBizRoute() override {
    ++adds;
    return {};
  }
  common::Result<void> DelBizRouteAll() override {
    ++dels;
    return {};
  }
  common::Result<void> AddBizRouteConf(const std::vector<model::BusinessRoute>&) override { return {}; }
  common::Result<void> DelBizRouteConf(const std::vector<model::BusinessRoute>&) override { return {}; }
};

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() : store_(tree_.paths(), net_) {
    // A program name of our own, so only the processes of this test are ever signalled.
    program_ = (tree_.root() / ("fk" + std::to_string(::getpid() % 100000))).string();
    std::filesystem::copy_file(PKG_FAKE_CORE, program_);
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    ::setenv("FAKE_CORE_DIR", (tree_.root() / "records").c_str(), 1);
    ::setenv("FAKE_CORE_PORT", "0", 1);
    ::unsetenv("FAKE_CORE_EXIT");
    net_.ifs["wlan0"] = {"00:11:22:33:44:55", {}};
    SupervisorOptions o;
    o.program = program_;
    o.log_dir = (tree_.root() / "log").string();
    o.biz_route_table = 200;
    o.sw_version = "V9";
    o.retry_interval = 0ms;
    o.min_retry = 20ms;
    o.max_retry = 200ms;
    o.restart_pause = 0ms;
    o.kill_grace = 2s;
    // Also bounds the wait for a server that accepts, but neither answers nor closes.
    o.status_timeout = 500ms;
    options_ = o;
  }
  void TearDown() override {
    // Ends the supervisor while the environment and the other members still stand; its monitors
    // could otherwise start a core under changed variables.
    sup_.reset();
    ::unsetenv("FAKE_CORE_EXIT");
  }
  // Built on first use, so a test can adjust options_ or files beforehand. Once it exists, a
  // changed option needs sup_.reset() first. The next call then makes a new supervisor, which also
  // plays the part of a later program run.
  Supervisor& Sup() {
    if (!sup_) sup_ = std::make_unique<Supervisor>(options_, store_, callback_, routes_, wg_, rules_);
    return *sup_;
  }
  // Sets no UUID, so the core gets the one derived from wlan0's MAC. A failed ASSERT in here ends
  // just this helper, not the calling test.
  void StoreConfig() {
    ASSERT_TRUE(store_.UpdateClientConfig(
        {.DataKey = "secret-key", .Interfaces = {"eth0:1", "wlan0:2"}, .ScheduleMode = "bonding"}));
  }
  // Records written by fake cores, by PID.
  std::map<pid_t, nlohmann::json> Records() {
    std::map<pid_t, nlohmann::json> out;
    for (const auto& e : std::filesystem::directory_iterator(tree_.root() / "records")) {
      // The fake core writes to a .tmp file and renames it when complete, so skipping other
      // extensions keeps half-written records from being parsed.
      if (e.path().extension() != ".json") continue;
      out[std::stoi(e.path().stem().string())] = nlohmann::json::parse(tree_.Read(e.path().string()));
    }
    return out;
  }
  void SetStatusPort(int port) {
    tree_.Write(tree_.paths().StatusPortFile(), "{\"port\": " + std::to_string(port) + "}");
  }

  // Order matters: sup_ comes last and is therefore destroyed first, while the store, callback and
  // routes it was given still exist.
  TempTree tree_;
  FakeNetView net_;
  ConfigStore store_;
  RecordingCallback callback_;
  CountingRoutes routes_;
  NullWireGuard wg_;
  NullRuleSource rules_;
  SupervisorOptions options_;
  std::string program_;
  std::unique_ptr<Supervisor> sup_;
};

TEST_F(SupervisorTest, StartRecordsArgvAndEnvironmentThenRefusesSecondStart) {
  StoreConfig();
  ASSERT_TRUE(Sup().Start(false));
  ASSERT_TRUE(Eventually([&] { return Records().size() == 1; }));
  auto rec = Records().begin()->second;
  std::vector<std::string> argv = rec["argv"];
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv[0], program_);
  // Compared without regard to order but with duplicates counted, so an option passed twice would
  // fail. The data key is not among the arguments and is looked for in the environment below.
  std::multiset<std::string> got(argv.begin() + 1, argv.end());
  std::multiset<std::string> want = {"-enableMpHandshake",
                                     "-m",
                                     "0",
                                     "-I",
                                     "eth0:1,wlan0:2",
                                     "-enhancedMode",
                                     "4",
                                     "-u",
                                     "4a707468-8ea4a32c-d257f7c6-72d56365",
                                     "-tunRtTable",
                                     "200",
                                     "-logLevel",
                                     "info",
                                     "-reportSessionInterval",
                                     "3",
                                     "-acc"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(rec["env"]["MPS_DATA_KEY"], "secret-key");
  EXPECT_EQ(rec["env"]["LOG_DIR"], options_.log_dir);
  EXPECT_EQ(routes_.adds.load(), 1);
  // These files lie in the temporary tree, not in the real /proc or /sys. They are named eth0 and
  // wlan0, so the priorities of "eth0:1" and "wlan0:2" were cut off first.
  EXPECT_EQ(tree_.Read((tree_.root() / "sys/net/ipv4/conf/eth0/rp_filter").string()), "0\n");
  EXPECT_EQ(tree_.Read((tree_.root() / "sys/net/ipv4/conf/wlan0/rp_filter").string()), "0\n");

  auto again = Sup().Start(false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "mp-strandway is already running or retrying");

  ASSERT_TRUE(Sup().Stop());
  EXPECT_TRUE(Sup().CorePids().empty());
  EXPECT_FALSE(Sup().AnyRunningOrRetrying());
  EXPECT_GE(routes_.dels.load(), 1);
  // Without a callback URL no events are replayed or drained.
  EXPECT_TRUE(callback_.acc.empty());
  EXPECT_TRUE(callback_.phy.empty());
}

TEST_F(SupervisorTest, TestModeMarkerSendsTheProbeAddress) {
  StoreConfig();
  callback_.url = "http://127.0.0.1:1/hook";
  // The last word turns on the test mode. A text with options together with the callback URL also
  // brings in the metric options checked below.
  tree_.Write(tree_.paths().ExtendFile(), "-foo 1 plovida-mesk-gruni");
  ::setenv("PROBE_ADDR", "198.51.100.9:8888", 1);
  ASSERT_TRUE(Sup().Start(false));
  ::unsetenv("PROBE_ADDR");
  EXPECT_EQ(callback_.probe_addrs, std::vector<std::string>{"198.51.100.9:8888"});
  auto args = Sup().LastCommand().Args();
  EXPECT_NE(std::find(args.begin(), args.end(), "-metricConfig"), args.end());
}

TEST_F(SupervisorTest, UnexpectedEndIsRestartedWithANewProcess) {
  StoreConfig();
  ASSERT_TRUE(Sup().Start(false));
  ASSERT_TRUE(Eventually([&] { return Sup().CorePids().size() == 1; }));
  pid_t first = Sup().CorePids()[0];
  ::kill(first, SIGKILL);
  // For a moment the list may be empty or still name the old process; a single entry with another
  // PID is what proves the restart.
  ASSERT_TRUE(Eventually([&] {
    auto pids = Sup().CorePids();
    return pids.size() == 1 && pids[0] != first;
  }));
  EXPECT_TRUE(Sup().AnyRunningOrRetrying());
  ASSERT_TRUE(Sup().Stop());
  EXPECT_TRUE(Sup().CorePids().empty());
}

TEST_F(SupervisorTest, RestartWaitsForTheOldCore) {
  StoreConfig();
  ASSERT_TRUE(Sup().Start(false));
  ASSERT_TRUE(Eventually([&] { return Sup().CorePids().size() == 1; }));
  pid_t old = Sup().CorePids()[0];
  ASSERT_TRUE(Sup().Start(true));
  // Checked without polling: the old core must be gone when Start(true) returns. The new one may
  // need a moment to appear.
  auto pids = Sup().CorePids();
  EXPECT_EQ(std::count(pids.begin(), pids.end(), old), 0);
  ASSERT_TRUE(Eventually([&] { return Sup().CorePids().size() == 1; }));
}

TEST_F(SupervisorTest, CoreThatCannotStartIsRetriedAndStopEndsTheRetries) {
  StoreConfig();
  ::setenv("FAKE_CORE_EXIT", "1", 1);
  // Start succeeds although the core ends at once with status 1, since launching it worked; the
  // failure is left to the retries.
  ASSERT_TRUE(Sup().Start(false));
  // Several quick deaths: each one restarted; the map keeps a pending restart.
  ASSERT_TRUE(Eventually([&] { return Records().size() >= 3; }));
  EXPECT_TRUE(Sup().AnyRunningOrRetrying());
  ASSERT_TRUE(Sup().Stop());
  EXPECT_FALSE(Sup().AnyRunningOrRetrying());
  EXPECT_TRUE(Sup().CorePids().empty());
  size_t n = Records().size();
  sup_.reset();  // joins the monitors: a restart after the stop would show up by now
  EXPECT_EQ(Records().size(), n);
}

TEST(RetryDelay, BacksOffWhileTheCoreDiesQuickly) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds previous;
    bool first, quick;
    milliseconds want;
  };
  // The previous 8000 ms is ignored on a first end. 1000 doubles to 2000, 40000 would become 80000
  // and is held at 60000, and a run that was not quick falls back from 32000 to the base of 1000.
  const Case cases[] = {
      {"first end waits the base", 8000ms, true, true, 1000ms},
      {"quick death doubles", 1000ms, false, true, 2000ms},
      {"doubling stops at the maximum", 40000ms, false, true, 60000ms},
      {"a long run resets", 32000ms, false, false, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextRetryDelay(c.previous, 1000ms, 60000ms, c.first, c.quick), c.want);
  }
}

TEST_F(SupervisorTest, StartFailsWithoutConfigurationOrProgram) {
  auto r = Sup().Start(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to open client config ")) << r.error().message();
  StoreConfig();
  options_.program = (tree_.root() / "missing").string();
  sup_.reset();
  auto missing = Sup().Start(false);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("fork/exec"), std::string::npos);
  // A program that cannot be launched is reported to the caller and not retried, unlike one that
  // starts and then exits.
  EXPECT_FALSE(Sup().AnyRunningOrRetrying());
}

TEST_F(SupervisorTest, StopGoesOnPastAnUnreadableCallbackFile) {
  StoreConfig();
  ASSERT_TRUE(Sup().Start(false));
  ASSERT_TRUE(Eventually([&] { return Sup().CorePids().size() == 1; }));
  // Set after the start, so it is Stop that meets the failure; it still has to end the core.
  callback_.fail_read = true;
  ASSERT_TRUE(Sup().Stop());
  EXPECT_TRUE(Sup().CorePids().empty());
}

TEST_F(SupervisorTest, StopDrainsCallbackStateAndStartReplaysIt) {
  StoreConfig();
  callback_.url = "http://127.0.0.1:1/hook";
  ASSERT_TRUE(Sup().Start(false));
  ASSERT_EQ(callback_.acc.size(), 1u);
  EXPECT_EQ(callback_.acc[0].Mode, "Bonding");
  EXPECT_EQ(callback_.acc[0].Action, "add");
  EXPECT_EQ(callback_.acc[0].ModeHash, 717132135u);  // FNV-1a of "0::::::2"
  ASSERT_EQ(callback_.phy.size(), 1u);
  EXPECT_EQ(callback_.phy[0].Action, "start");
  ASSERT_TRUE(Sup().Stop());
  ASSERT_EQ(callback_.acc.size(), 2u);
  EXPECT_EQ(callback_.acc[1].Action, "del_all");
  EXPECT_EQ(callback_.phy.back().Action, "stop");
}

// Processes this supervisor did not start are never signalled, even with the core's name and
// program file; a core recorded in the PID file by an earlier run is stopped when its program
// is the configured one.
TEST_F(SupervisorTest, OnlyOwnAndRecordedCoresAreSignalled) {
  struct Case {
    const char* name;
    bool recorded;       // its PID is in the PID file
    bool core_program;   // it runs the configured program (else /bin/sleep)
    bool stopped;
  };
  const Case cases[] = {
      {"stranger with the core's program", false, true, false},
      {"left by an earlier run", true, true, true},
      {"recorded PID now another program", true, false, false},
  };
  StoreConfig();
  std::filesystem::create_directories(tree_.paths().lock_dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    // After a fork in a process that may have threads, just async-signal-safe functions may be
    // called until exec. The child gets a process group of its own, and _exit skips the test
    // program's clean-up if exec fails.
    if (other == 0) {
      ::setpgid(0, 0);
      if (c.core_program) {
        ::execl(program_.c_str(), program_.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl("/bin/sleep", "sleep", "100", static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    // Until exec has happened, the child still shows the test program as its exe, and the
    // supervisor would judge it by the wrong file.
    ASSERT_TRUE(Eventually([&] {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(other) + "/exe", ec);
      return !ec && exe.filename() == (c.core_program ? std::filesystem::path(program_).filename() : "sleep");
    }));
    if (c.recorded) tree_.Write(tree_.paths().CorePidFile(), std::to_string(other) + "\n");
    // A new supervisor has no children of its own yet, so the PID file is what links it to a core
    // from before.
    sup_.reset();
    Sup().InitClient(false);  // ends a core left by an earlier run
    ASSERT_TRUE(Sup().Start(false));
    ASSERT_TRUE(Sup().Start(true));
    ASSERT_TRUE(Sup().Stop());
    int status = 0;
    // The test is the parent, so an ended process remains a zombie until waitpid reaps it here.
    // Rows that expect survival use up the full 3 seconds.
    bool ended = Eventually([&] { return ::waitpid(other, &status, WNOHANG) == other; }, 3s);
    EXPECT_EQ(ended, c.stopped);
    // Signals are sent just when the process was not reaped; once it is, its PID may belong to
    // something else.
    if (!ended) {
      ::kill(other, SIGKILL);
      ::waitpid(other, &status, 0);
    }
  }
}

TEST_F(SupervisorTest, StatusFromTheRunningCore) {
  StoreConfig();
  ASSERT_TRUE(store_.UpdateClientConfig({.DataKey = "secret-key",
                                         .Interfaces = {"eth0:1"},
                                         .ScheduleMode = "bonding",
                                         .AccGateway = "192.0.2.1",
                                         .UUID = "u1"}));
  ASSERT_TRUE(Sup().Start(false));
  ASSERT_TRUE(Eventually([&] { return Records().size() == 1; }));
  SetStatusPort(Records().begin()->second["port"].get<int>());
  auto s = Sup().GetClientStatus();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->Ready);
  // The reply names no gateway, so AccGateway stays empty and is not filled from the
  // configuration. The data key is blanked in the answer, and the unset statistics interval shows
  // its default of 3.
  EXPECT_EQ(s->AccGateway, "");
  EXPECT_EQ(s->GatewayPort, "443");
  EXPECT_EQ(s->GatewayList, "192.0.2.1:443");
  EXPECT_EQ(s->UUID, "u1");
  EXPECT_EQ(s->DataKey, "");
  EXPECT_EQ(s->SwVersion, "V9");
  EXPECT_EQ(s->FlowStatisticsInterval, 3);
}

// A loopback server that answers one connection with a canned reply.
class OneShotServer {
 public:
  // The socket listens before the thread starts, so port() is final and a client can connect as
  // soon as the constructor returns. Port 0 lets the system choose a free one.
  explicit OneShotServer(std::string reply, bool close_after = true) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, close_after] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Reads the command first, because closing a socket with unread input can reset the
      // connection and lose the reply.
      char buf[64];
      (void)!::read(c, buf, sizeof buf);
      size_t off = 0;
      while (off < reply_.size()) {
        // send may take just a part, hence the loop. MSG_NOSIGNAL turns a client that hangs up
        // early, as it may with the oversized reply, into an error return; SIGPIPE would end the
        // test program.
        ssize_t n = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      if (!close_after) {
        char b;
        (void)!::read(c, &b, 1);  // until the client gives up
      }
      ::close(c);
    });
  }
  // Shutdown wakes a blocked accept, then the thread is joined, and the descriptor is closed last,
  // so its number cannot be reused while the thread still works with it.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(SupervisorTest, StatusRepliesTable) {
  ASSERT_TRUE(store_.UpdateClientConfig({.DataKey = "k",
                                         .Interfaces = {"eth0:1", "wlan0"},
                                         .ScheduleMode = "bonding",
                                         .AccGateway = "192.0.2.1,192.0.2.2"}));
  struct Case {
    const char* name;
    std::string reply;
    bool close;
    const char* error_part;  // "" when it succeeds
  };
  // 70 * 1024 is 71680 bytes, above the limit of 65536. A silent server that stays open gives the
  // same error as an empty reply, once the 500 ms timeout has passed.
  const Case cases[] = {
      {"ready reply",
       R"({"ready":true,"Gateway":"198.51.100.1:8443","GatewayList":"198.51.100.1:8443","Interfaces":["eth0:1"],"CID":"ab"})",
       true, ""},
      {"tab-indented reply", "{\n\t\"ready\": false,\n\t\"GatewayList\": \"x\"\n}", true, ""},
      {"garbage", "not json at all", true, "failed to unmarshal json: "},
      {"nothing", "", true, "failed to unmarshal empty reply"},
      {"nothing and no close", "", false, "failed to unmarshal empty reply"},
      {"too much", std::string(70 * 1024, ' '), true, "failed to unmarshal reply longer than 65536 bytes"},
      {"wrong types", R"({"ready":"yes"})", true,
       "failed to unmarshal json: cannot decode string into mpStatus.ready"},
      {"array", "[1]", true, "failed to unmarshal json: reply is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server per row, as each serves a single connection. No core is started: the port file is
    // enough to ask for a status.
    OneShotServer server(c.reply, c.close);
    SetStatusPort(server.port());
    auto s = Sup().GetClientStatus();
    if (std::string(c.error_part).empty()) {
      ASSERT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().message().starts_with(c.error_part)) << s.error().message();
    }
  }
  // Gateway is split at the colon into address and port. Interfaces come from the reply here, so
  // wlan0 from the configuration is missing.
  OneShotServer ready(R"({"ready":true,"Gateway":"198.51.100.1:8443","Interfaces":["eth0:1"]})");
  SetStatusPort(ready.port());
  auto s = Sup().GetClientStatus();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Ready);
  EXPECT_EQ(s->AccGateway, "198.51.100.1");
  EXPECT_EQ(s->GatewayPort, "8443");
  EXPECT_EQ(s->Interfaces, (std::vector<std::string>{"eth0:1"}));
}

TEST_F(SupervisorTest, StatusWhenNothingListensAndWithoutPortFile) {
  ASSERT_TRUE(store_.UpdateClientConfig({.DataKey = "k",
                                         .Interfaces = {"eth0:1", "wlan0"},
                                         .ScheduleMode = "bonding",
                                         .AccGateway = "192.0.2.1"}));
  {
    // Without the port file the core's default port is asked (nothing listens on it here).
    OneShotServer closed("");
    // The server ends with this block, leaving a port that was free a moment ago and on which
    // nothing listens. The option is set before the first Sup(), which builds the supervisor from
    // it.
    options_.default_status_port = closed.port();
  }
  auto none = Sup().GetClientStatus();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->Ready);
  EXPECT_EQ(none->Interfaces, (std::vector<std::string>{"eth0:1", "wlan0"}));
  sup_.reset();
  // Unfinished JSON, a port given as text and one above 65535 are errors. The default port steps
  // in just for a missing file, not for a bad one.
  for (const char* bad : {"{", R"({"port":"x"})", R"({"port":70000})"}) {
    SCOPED_TRACE(bad);
    tree_.Write(tree_.paths().StatusPortFile(), bad);
    auto r = Sup().GetClientStatus();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("decode err :")) << r.error().message();
  }
  int port;
  {
    OneShotServer closed("");
    port = closed.port();
  }
  SetStatusPort(port);
  auto s = Sup().GetClientStatus();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->Ready);
  // With no core to ask, gateway and interfaces come from the stored configuration, whereas a core
  // that answers without naming a gateway leaves the address empty.
  EXPECT_EQ(s->AccGateway, "192.0.2.1");
  EXPECT_EQ(s->GatewayPort, "443");
  EXPECT_EQ(s->GatewayList, "");
  EXPECT_EQ(s->Interfaces, (std::vector<std::string>{"eth0:1", "wlan0"}));
}

}  // namespace
}  // namespace pkg::client
