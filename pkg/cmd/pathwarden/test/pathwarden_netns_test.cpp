// The real pathwarden program with the fake core, inside namespaces the test makes: a network
// namespace with links eth0 and wlan0, and a mount and PID namespace in which tmpfs mounts cover
// the daemon's fixed folders (its configuration folder and /var, where its lock file lives), so
// nothing the daemon writes reaches the host. Everything goes away with the namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "common/build_info.h"
#include "pkg/api/test/openapi_check.h"
#include "tools/netns_fixture/netns.h"
#include "tools/netns_fixture/process.h"

namespace {

using namespace std::chrono_literals;
using tools::netns::Namespace;
using tools::netns::Process;

// Status 0 means that no complete reply came, so callers can poll with Http before the server
// listens.
struct HttpReply {
  int status = 0;
  std::string headers;
  std::string body;
};

// One request with "Connection: close", sent from inside the network namespace.
HttpReply Http(const Namespace& ns, const std::string& method, const std::string& path,
               const std::string& body = "", const std::vector<std::string>& headers = {},
               const char* host = "127.0.0.1") {
  // Filled by reference from inside the namespace. The early returns below leave it at status 0
  // instead of failing the test.
  HttpReply reply;
  auto r = tools::netns::RunIn(ns, [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9801);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return;
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // A caller may declare a length of its own to announce a body that is never sent: 2097152 with
    // an empty body must be refused from the header alone. The prefix is matched with its exact
    // case, so another spelling would send two lengths.
    bool has_length = false;
    for (const auto& h : headers) {
      req += h + "\r\n";
      has_length = has_length || h.starts_with("Content-Length");
    }
    if (!has_length) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[4096];
    // Reads until the daemon closes the connection, which the "Connection: close" above asks for.
    // On a connection kept open this loop would not end.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    auto end = raw.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters long: the status starts at index 9 and has 3 digits, so
    // anything shorter cannot be parsed.
    if (raw.size() < 12 || end == std::string::npos) return;
    reply.status = std::stoi(raw.substr(9, 3));
    // Holds the status line too, but not the line end after the last header. Each header therefore
    // has "\r\n" before it, which the search for the Allow header uses.
    reply.headers = raw.substr(0, end);
    reply.body = raw.substr(end + 4);
  });
  // Fails just when the code could not be run in the namespace. A refused connection shows as
  // status 0.
  EXPECT_TRUE(r) << r.error().message();
  return reply;
}

// Sends one command to the fake core's debug socket inside the namespace.
void CoreCommand(const Namespace& ns, const std::string& command) {
  auto r = tools::netns::RunIn(ns, [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Must stay the same as FAKE_CORE_PORT and the port in quic_client.json, both set in SetUp.
    a.sin_port = htons(8189);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection is passed over in silence, so the caller has to check the effect of the
    // command, as the lifecycle test does by waiting for a new record.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string line = command + "\n";
      (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      char buf[64];
      // Waits until the core closes the connection, so the command has been taken when this
      // returns.
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
    ::close(fd);
  });
  EXPECT_TRUE(r);
}

// Polls a condition every 10 ms until it holds or the limit is over. The condition runs many
// times, so it must be harmless to repeat. The steady clock keeps the limit right when the system
// time is changed.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // The limit may pass during the last sleep or during a slow condition, so the condition gets one
  // final look.
  return cond();
}

// Returns the first child of the process's main thread, or 0 when there is none or the process is
// gone. The number is the one seen in the test's own /proc, so it fits kill and nsenter run from
// outside the sandbox, but not a lookup inside it.
pid_t FirstChild(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  in >> child;
  return child;
}

// Gives each test its own sandbox. SetUp writes the files under root_, makes the network namespace
// and starts a holder process that owns the mount and PID namespaces; Inside then joins programs
// to them. The etc folder is copied in once, when the holder starts, so a later Write to it does
// not reach the daemon. The log and records folders are used under the same path inside and
// outside, which lets the test read them directly.
class PathwardenSandbox : public ::testing::Test {
 protected:
  // The order is fixed: files first, since the holder copies them, then the network namespace,
  // since the holder is started in it.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() /
            ("pw-netns-" + std::to_string(::getpid()) + "-" + info->name());
    // Process IDs come round again, so a folder of an earlier run that was cut short may still be
    // here.
    std::filesystem::remove_all(root_);
    for (const char* d : {"etc/data", "log", "records"}) std::filesystem::create_directories(root_ / d);
    sdk_["coreProgram"] = PKG_FAKE_CORE;
    // One second keeps the restart of an ended core short; the lifecycle test looks for "retry
    // after 1s..." in the log.
    sdk_["PROG_RETRY_INTERVAL"] = 1;
    // Runs when the folders exist but before the settings are written, so an override can both
    // write files and add to sdk_. Keys added to sdk_ after the next line would be lost.
    Prepare();
    Write("etc/sdk_config.json", sdk_.dump());
    Write("etc/log_config.json",
          nlohmann::json{{"logLevel", "info"}, {"logDir", (root_ / "log").string()}}.dump());
    if (FreshDevice()) {
      // Comes after Prepare, so data files written there are removed as well.
      std::filesystem::remove_all(root_ / "etc/data");
    } else {
      Write("etc/quic_client.json", R"({"port": 8189})");
      // A route configuration written by Prepare is kept. The default one names a table but no
      // mark, mask or priority.
      if (!std::filesystem::exists(root_ / "etc/mp_route.json"))
        Write("etc/mp_route.json", R"({"bizRouteTable": 200})");
    }
    ::setenv("FAKE_CORE_DIR", (root_ / "records").c_str(), 1);
    ::setenv("FAKE_CORE_PORT", "8189", 1);

    auto ns = Namespace::Create("pw");
    ASSERT_TRUE(ns) << ns.error().message();
    ns_.emplace(std::move(*ns));
    // veth pairs stand in for the uplinks (this kernel has no dummy links).
    ASSERT_TRUE(ns_->Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"}));
    // wlan0 gets a fixed hardware address, while eth0 keeps the random one the kernel gives it.
    ASSERT_TRUE(ns_->Ip(
        {"link", "add", "wlan0", "address", "00:11:22:33:44:55", "type", "veth", "peer", "name", "wlan0p"}));
    // A veth link has carrier just when both of its ends are up. The peers stay down here, so a
    // test that needs a working uplink has to raise eth0p itself.
    ASSERT_TRUE(ns_->Ip({"link", "set", "eth0", "up"}));
    ASSERT_TRUE(ns_->Ip({"link", "set", "wlan0", "up"}));
    // The one address that is not loopback; the token test calls the daemon on it.
    ASSERT_TRUE(ns_->Ip({"addr", "add", "10.9.0.1/24", "dev", "eth0"}));

    // With "set -e" a failed mount ends the script before "ready", so no daemon is started on the
    // host's own folders. "ready" comes after the copy, so whoever waits for it finds the
    // configuration in place. "exec" puts sleep in the shell's place as the first process of the
    // PID namespace, which keeps that namespace alive.
    const std::string script =
        "set -e; mount -t tmpfs tmpfs /usr/local/etc; mount -t tmpfs tmpfs /var; "
        "mkdir -p /usr/local/etc/mp-strandway; "
        "cp -a '" +
        (root_ / "etc").string() + "/.' /usr/local/etc/mp-strandway/; echo ready; exec sleep 100000";
    // --fork is needed because unshare itself stays outside the new PID namespace and just its
    // children enter it. --mount-proc gives them a /proc that shows the sandbox's processes alone,
    // --propagation private keeps the tmpfs mounts off the host, and --kill-child ends the inner
    // process together with unshare.
    auto holder = Process::Start({"unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc",
                                  "--propagation", "private", "sh", "-c", script},
                                 ns_->name());
    ASSERT_TRUE(holder) << holder.error().message();
    holder_ = std::move(*holder);
    ASSERT_TRUE(holder_->WaitForOutput("ready", 10s)) << holder_->Output();
    // The child of unshare is the first process of the PID namespace. Its PID as seen from outside
    // is the target that nsenter needs.
    ASSERT_TRUE(Eventually([&] { return (pid1_ = FirstChild(holder_->pid())) != 0; }));
  }

  void TearDown() override {
    // Ending the namespace's first process ends every process inside it; only then can the
    // readers of their outputs finish.
    if (holder_) {
      // Killing unshare reaches the inner process through --kill-child. The check around this is
      // needed because gtest calls TearDown even when SetUp stopped before the holder was made.
      holder_->Signal(SIGKILL);
      (void)holder_->Wait(5s);
    }
    daemon_.reset();
    kept_.clear();
    holder_.reset();
    // The network namespace goes after the processes that were started in it.
    ns_.reset();
    std::filesystem::remove_all(root_);
  }

  // Adds to the daemon settings before the sandbox is made.
  virtual void Prepare() {}
  // Only the daemon and log settings: no data folder, status-port file or route configuration.
  virtual bool FreshDevice() const { return false; }
  // The parent folder must exist: a stream that could not be opened drops the text without an
  // error.
  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  // A missing file reads as an empty string. This lets tests poll the log before the daemon has
  // made it, but it also means that a check for an absent text passes when there is no log.
  std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Log() { return Read(root_ / "log/pathwarden.log"); }

  // Runs a program inside the sandbox's namespaces.
  std::unique_ptr<Process> Inside(std::vector<std::string> argv) {
    // Joins the mount and PID namespaces of the holder's inner process; the network namespace
    // comes from the name given to Start. With -p nsenter forks, so the Process returned is
    // nsenter and the program is its child. Tests that signal the daemon therefore look it up with
    // FirstChild.
    argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(pid1_), "-m", "-p", "--"});
    auto p = Process::Start(argv, ns_->name());
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }
  // Returns the standard output alone. A program that could not be started gives an empty string,
  // after a failure noted in Inside.
  std::string InsideOutput(std::vector<std::string> argv) {
    auto p = Inside(std::move(argv));
    if (!p) return {};
    (void)p->Wait(10s);
    return p->Stdout();
  }
  void StartDaemon(const std::string& address = "127.0.0.1:9801") {
    daemon_ = Inside({PATHWARDEN_BIN});
    ASSERT_TRUE(daemon_);
    ASSERT_TRUE(Eventually([&] {
      return Log().find("pathwarden start listening on " + address) != std::string::npos;
    })) << Log()
        << daemon_->Output();
  }
  // Reads the files the fake core leaves in the records folder, one for each start, so the size of
  // the map tells how often a core was started. The key is the number in the file name, and the
  // map is sorted by it.
  std::map<int, nlohmann::json> Records() {
    std::map<int, nlohmann::json> out;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "records")) {
      if (e.path().extension() == ".json")
        out[std::stoi(e.path().stem())] = nlohmann::json::parse(Read(e.path()));
    }
    return out;
  }

  std::filesystem::path root_;
  // Becomes sdk_config.json in SetUp; changes made later have no effect.
  nlohmann::json sdk_ = nlohmann::json::object();
  std::optional<Namespace> ns_;
  std::unique_ptr<Process> holder_;
  // The nsenter process around the daemon, not the daemon itself.
  std::unique_ptr<Process> daemon_;
  std::vector<std::unique_ptr<Process>> kept_;  // background programs inside the sandbox
  // PID of the sandbox's first process as seen from outside.
  pid_t pid1_ = 0;
};

TEST_F(PathwardenSandbox, VersionPrintsAndStartsNothing) {
  auto p = Inside({PATHWARDEN_BIN, "-V"});
  ASSERT_TRUE(p);
  auto status = p->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // The whole output is compared, so an extra line would fail the test too.
  EXPECT_EQ(p->Stdout(), "Version: " + common::DaemonVersionLine() + "\n");
  EXPECT_EQ(Log().find("Server started"), std::string::npos);
  EXPECT_TRUE(Records().empty());
}

// Options that end the program at once: help and version leave no log file behind; a bad
// control port is refused before anything starts, naming the value.
TEST_F(PathwardenSandbox, OptionsThatEndAtOnce) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // An empty text is found in any output, so those cases check nothing on stderr.
    std::string stderr_has;
    bool log_file;
  };
  // The last column shows how far each start gets: -V, -h and an unknown flag end before the log
  // file is made, while a bad -c value is refused after it. 70000 is a number but above 65535.
  const Case cases[] = {
      {{"-V"}, 0, "", false},
      {{"-h"}, 0, "mpcore grpc server listen port", false},
      {{"-nosuch"}, 2, "-nosuch", false},
      {{"-c", "abc"}, 1, "invalid value \"abc\" for flag -c", true},
      {{"-c", "70000"}, 1, "invalid value \"70000\" for flag -c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // Without this a log file left by one case would be taken for the work of the next.
    std::filesystem::remove(root_ / "log/pathwarden.log");
    std::vector<std::string> argv{PATHWARDEN_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto p = Inside(argv);
    ASSERT_TRUE(p);
    auto status = p->Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status) << p->Stderr();
    EXPECT_NE(p->Stderr().find(c.stderr_has), std::string::npos) << p->Stderr();
    EXPECT_EQ(std::filesystem::exists(root_ / "log/pathwarden.log"), c.log_file);
    EXPECT_EQ(Log().find("Server started"), std::string::npos);
    EXPECT_TRUE(Records().empty());
  }
}

TEST_F(PathwardenSandbox, SingleInstanceIgnoresLogViewers) {
  // The file has to exist before tail opens it.
  Write("log/pathwarden.log", "");
  // The command line of tail contains "pathwarden", which a search through command lines would
  // take for a daemon.
  kept_.push_back(Inside({"tail", "-f", (root_ / "log/pathwarden.log").string()}));
  ASSERT_TRUE(kept_.back());
  StartDaemon();
  // Runs in the same namespaces as the first, so it sees that daemon in /proc and shares its
  // network namespace.
  auto second = Inside({PATHWARDEN_BIN});
  ASSERT_TRUE(second);
  auto status = second->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(second->Stderr(),
            "Error: pathwarden is already running. Please stop the existing instance first.\n");
  EXPECT_NE(Log().find("Another pathwarden instance is already running with PID: "), std::string::npos);
  EXPECT_EQ(Http(*ns_, "GET", "/api/v2/").body, "Hello World!");  // the first one still serves
}

TEST_F(PathwardenSandbox, RouterAndCoreLifecycle) {
  StartDaemon();
  // The lock file lands on the sandbox's own /var.
  EXPECT_EQ(InsideOutput({"ls", "/var/mp-strandway/data"}), "biz_route.lock\n");
  // The router.
  HttpReply index = Http(*ns_, "GET", "/api/v2/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "Hello World!");
  HttpReply moved = Http(*ns_, "GET", "/api/v2");
  EXPECT_EQ(moved.status, 301);
  EXPECT_NE(moved.headers.find("Location: /api/v2/"), std::string::npos);
  HttpReply put = Http(*ns_, "PUT", "/api/v2/client/multi-mode");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "");
  HttpReply nope = Http(*ns_, "GET", "/api/v2/nope");
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(nope.body, "404 page not found\n");
  // The name and the value of this header are accepted in any case, so the reply must not be 400.
  // What else it may be is left open here.
  EXPECT_NE(Http(*ns_, "DELETE", "/api/v2/client/multi-mode", "", {"all: TRUE"}).status, 400);
  EXPECT_EQ(Http(*ns_, "DELETE", "/api/v2/client/multi-mode", "", {"All: yes"}).status, 400);
  // Just the header claims 2 MiB; no body follows. The refusal must come from the declared length,
  // or the daemon would wait for bytes that do not arrive.
  EXPECT_EQ(Http(*ns_, "POST", "/api/v2/client/mp-strandway", "", {"Content-Length: 2097152"}).status, 413);

  // Configuration and start.
  HttpReply invalid = Http(*ns_, "POST", "/api/v2/client/mp-strandway",
                           R"({"serviceMode":0,"interfaces":["eth0"],"scheduleMode":"bonding"})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body,
            "{\"message\":\"param invalid dataKey or Vendor+Sn, one of them must be specified\"}\n");
  ASSERT_EQ(
      Http(
          *ns_, "POST", "/api/v2/client/mp-strandway",
          R"({"serviceMode":0,"dataKey":"k-secret","interfaces":["eth0:1","wlan0:2"],"scheduleMode":"bonding"})")
          .status,
      200);
  ASSERT_EQ(Http(*ns_, "POST", "/api/v2/client/mp-strandway/start").status, 200);
  ASSERT_TRUE(Eventually([&] { return Records().size() == 1; }));
  auto records = Records();
  auto first = records.begin();
  std::vector<std::string> argv = first->second["argv"];
  // Compared as multisets because the order of the options is not part of the check. The first
  // entry, the program itself, is skipped.
  std::multiset<std::string> got(argv.begin() + 1, argv.end());
  // The interface list is the posted one joined with a comma. The 200 and "info" are the values
  // SetUp wrote as bizRouteTable and logLevel.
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
  // The key travels in the environment. The exact comparison above already shows that it is not on
  // the command line, where other users could read it, and the log must not hold it either.
  EXPECT_EQ(first->second["env"]["MPS_DATA_KEY"], "k-secret");
  EXPECT_EQ(first->second["env"]["LOG_DIR"], (root_ / "log").string());
  EXPECT_EQ(Log().find("k-secret"), std::string::npos);
  HttpReply again = Http(*ns_, "POST", "/api/v2/client/mp-strandway/start");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, "{\"message\":\"mp-strandway is already running or retrying\"}\n");
  // With reverse path filtering on, the kernel may drop packets that arrive on one uplink while
  // its route back points to another.
  EXPECT_EQ(InsideOutput({"cat", "/proc/sys/net/ipv4/conf/eth0/rp_filter"}), "0\n");

  // The core ends on its own: a new one follows after the retry interval.
  CoreCommand(*ns_, "exit");
  // The core ended with status 0 and is started again all the same: without a stop request, a
  // normal end is treated like a failure.
  ASSERT_TRUE(Eventually([&] { return Records().size() == 2; }));
  EXPECT_NE(Log().find("mp-strandway finished with error:exit status 0,retry after 1s..."),
            std::string::npos);

  // Stop, then the status with nothing on the status port.
  ASSERT_EQ(Http(*ns_, "POST", "/api/v2/client/mp-strandway/stop").status, 200);
  HttpReply info = Http(*ns_, "GET", "/api/v2/client/info");
  EXPECT_NE(info.body.find("\"procRunning\":false"), std::string::npos) << info.body;
  // The key itself must be gone from the stored configuration, not just be false, so that the next
  // daemon does not start the core by itself.
  EXPECT_EQ(InsideOutput({"cat", "/usr/local/etc/mp-strandway/data/mp_client.json"}).find("accRunning"),
            std::string::npos);
  HttpReply status = Http(*ns_, "GET", "/api/v2/client/mp-strandway");
  EXPECT_EQ(status.status, 200);
  auto s = nlohmann::json::parse(status.body);
  EXPECT_EQ(s["ready"], false);
  // No gateway port was posted, so 443 is a default that the daemon fills in.
  EXPECT_EQ(s["gatewayPort"], "443");
  EXPECT_EQ(s["interfaces"], (nlohmann::json{"eth0:1", "wlan0:2"}));
  // The status returns the posted configuration without the key.
  EXPECT_FALSE(s.contains("dataKey"));

  // SIGTERM stops the core and ends the daemon with status 0.
  ASSERT_EQ(Http(*ns_, "POST", "/api/v2/client/mp-strandway/start").status, 200);
  ASSERT_TRUE(Eventually([&] { return Records().size() == 3; }));
  // daemon_ is nsenter, so the signal has to go to its child.
  pid_t daemon_pid = FirstChild(daemon_->pid());
  ASSERT_GT(daemon_pid, 0);
  ::kill(daemon_pid, SIGTERM);
  auto exit_status = daemon_->Wait(15s);
  ASSERT_TRUE(exit_status);
  EXPECT_EQ(*exit_status, 0);
  // The pattern is expanded by the shell inside the sandbox, so the list holds the sandbox's
  // processes and none of the host's. It shows that the daemon did not leave its core behind.
  std::string comms = InsideOutput({"sh", "-c", "cat /proc/[0-9]*/comm"});
  EXPECT_EQ(comms.find("mp-strandway"), std::string::npos) << comms;
  EXPECT_EQ(comms.find("pathwarden"), std::string::npos) << comms;
  EXPECT_NE(Log().find("exit with signal:Terminated"), std::string::npos);
}

// Every reply of the running daemon matches the OpenAPI document: each operation is called with
// good and with bad input (the core's control service is not there, so its operations fail),
// and every operation of the document is called at least once.
TEST_F(PathwardenSandbox, EveryReplyMatchesTheOpenApiDocument) {
  pkg::api::testing::OpenApiCheck check(PKG_OPENAPI_FILE);
  StartDaemon();
  struct Call {
    const char* method;
    const char* path;
    std::string body;
    std::vector<std::string> headers;
  };
  const std::string rule = R"({"dstIP":"1.1.1.1","protocol":"UDP","speedMode":2,"priority":64})";
  const std::string client =
      R"({"serviceMode":0,"dataKey":"k-secret","interfaces":["eth0:1","wlan0:2"],"scheduleMode":"bonding"})";
  // The order matters, because the calls share one daemon. Start and restart are called before a
  // configuration is posted and again after it, and the second start in a row meets a core that
  // was already asked to run. This way one operation gives both good and error replies. The
  // expected status is not listed; the document decides whether a reply fits.
  const Call calls[] = {
      {"GET", "/api/v2/", "", {}},
      {"GET", "/api/v2/client/info", "", {}},
      {"GET", "/api/v2/client/getCallback", "", {}},
      {"POST", "/api/v2/client/setCallback", R"({"callback_url":"http://127.0.0.1:1/cb"})", {}},
      {"POST", "/api/v2/client/setCallback", R"({"callback_url":""})", {}},
      {"GET", "/api/v2/client/getCallback", "", {}},
      {"POST", "/api/v2/client/setProbeAddress", R"(["192.0.2.1:8080"])", {}},
      {"POST", "/api/v2/client/setProbeAddress", "[]", {}},
      {"POST", "/api/v2/client/callBackMock", R"({"acc_mode":"Bonding","mandatory":true,"code":1,"reason":"r"})", {}},
      {"POST", "/api/v2/client/callBackMock", "{", {}},
      {"GET", "/api/v2/client/flowStatistics", "", {}},
      {"GET", "/api/v2/client/flowStatistics", "", {"All: true"}},
      {"POST", "/api/v2/client/multi-mode", rule, {}},
      {"POST", "/api/v2/client/multi-mode", "{}", {}},
      {"POST", "/api/v2/client/multi-mode", R"({"speedMode":9})", {}},
      {"GET", "/api/v2/client/multi-mode", "", {"All: true"}},
      {"GET", "/api/v2/client/multi-mode", rule, {}},
      {"GET", "/api/v2/client/multi-mode", "", {}},
      {"DELETE", "/api/v2/client/multi-mode", rule, {}},
      {"DELETE", "/api/v2/client/multi-mode", "", {"All: true"}},
      {"DELETE", "/api/v2/client/multi-mode", "", {"All: maybe"}},
      {"GET", "/api/v2/client/mp-strandway", "", {}},
      {"POST", "/api/v2/client/mp-strandway", R"({"serviceMode":0})", {}},
      {"POST", "/api/v2/client/mp-strandway", "null", {}},
      {"POST", "/api/v2/client/mp-strandway/restart", "", {}},
      {"POST", "/api/v2/client/mp-strandway/start", "", {}},
      {"POST", "/api/v2/client/mp-strandway", client, {}},
      {"GET", "/api/v2/client/mp-strandway", "", {}},
      {"POST", "/api/v2/client/mp-strandway/start", "", {}},
      {"POST", "/api/v2/client/mp-strandway/start", "", {}},
      {"POST", "/api/v2/client/mp-strandway/restart", "", {}},
      {"GET", "/api/v2/client/info", "", {}},
      {"POST", "/api/v2/client/mp-strandway/stop", "", {}},
      {"POST", "/api/v2/route/businessRoute", R"([{"protocol":"tcp","dstPorts":"443"}])", {}},
      {"POST", "/api/v2/route/businessRoute", "{", {}},
      {"GET", "/api/v2/route/businessRoute", "", {}},
      {"DELETE", "/api/v2/route/businessRoute", "", {"All: true"}},
      {"DELETE", "/api/v2/route/businessRoute", "", {}},
      {"GET", "/api/v2/route/businessRoute", "", {}},
      {"POST", "/api/v2/route/policyRouteManagment", "", {"enable: false"}},
      {"POST", "/api/v2/route/policyRouteManagment", "", {}},
      {"POST", "/api/v2/diagnosis/log", R"({"logLevel":"debug","autoUpload":false,"uploadInterval":60})", {}},
      {"POST", "/api/v2/diagnosis/log", "{", {}},
      {"POST", "/api/v2/client/masterInterface", R"({"interface":"eth0"})", {}},
      {"POST", "/api/v2/client/masterInterface", "{}", {}},
      {"GET", "/api/v2/client/masterInterface", "", {}},
      {"POST", "/api/v2/probe/bypass/rule", R"({"protocol":"udp","src_port_start":40000,"src_port_end":40100})", {}},
      {"POST", "/api/v2/probe/bypass/rule", R"({"rules":[{"protocol":"tcp","src_port_start":1,"src_port_end":2}]})", {}},
      {"POST", "/api/v2/probe/bypass/rule", R"({"protocol":"icmp"})", {}},
      {"DELETE", "/api/v2/probe/bypass/rule", R"({"protocol":"udp","src_port_start":40000,"src_port_end":40100})", {}},
      {"DELETE", "/api/v2/probe/bypass/rule", "{", {}},
  };
  std::set<std::string> called;
  for (const Call& c : calls) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    HttpReply reply = Http(*ns_, c.method, c.path, c.body, c.headers);
    // Status 0 means that the daemon gave no complete answer, so checking the remaining calls
    // would tell nothing.
    ASSERT_NE(reply.status, 0);
    std::string type;
    std::istringstream lines(reply.headers);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Header names may come in any case, so the name is compared in lower case, but the value is
      // cut from the original line. 13 is the length of "content-type:", so the search for the
      // value starts right after the colon.
      std::string lower = line;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower.starts_with("content-type:")) type = line.substr(line.find_first_not_of(' ', 13));
    }
    // An empty string means that the reply fits the document; any other text says what is wrong.
    EXPECT_EQ(check.Reply(c.method, c.path, reply.status, type, reply.body), "")
        << reply.status << " " << type << " " << reply.body;
    called.insert(std::string(c.method) + " " + c.path);
  }
  // Another method on a path that exists: 405 with the methods that path serves.
  HttpReply put = Http(*ns_, "PUT", "/api/v2/client/multi-mode");
  EXPECT_EQ(put.status, 405);
  EXPECT_NE(put.headers.find("\r\nAllow: POST, DELETE, GET"), std::string::npos) << put.headers;
  // Turns the check round: the document is walked and each operation must be in the set of calls,
  // so one added to the document without a call here fails the test. Entries look like "GET
  // /api/v2/client/info", hence the upper case and the base path. Each key below a path is taken
  // as a method.
  for (const auto& path : check.Document()["paths"]) {
    for (const auto& op : path.second) {
      std::string method = op.first.as<std::string>();
      for (char& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      const std::string full = check.BasePath() + path.first.as<std::string>();
      EXPECT_TRUE(called.contains(method + " " + full)) << "not called: " << method << " " << full;
    }
  }
}

// Listening beyond loopback: peers that are not loopback must send the token.
class PathwardenRemoteSandbox : public PathwardenSandbox {
 protected:
  // The file is narrowed to its owner because a token file that others can read makes the daemon
  // fall back to loopback. It ends in a newline, while the test sends the token without one, so
  // the trimming is covered as well.
  void Prepare() override {
    auto token = root_ / "token";
    Write("token", "s3cret-token\n");
    std::filesystem::permissions(token,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    sdk_["ip"] = "0.0.0.0";
    sdk_["apiTokenFile"] = token.string();
  }
};

TEST_F(PathwardenRemoteSandbox, NonLoopbackPeersNeedTheToken) {
  StartDaemon("0.0.0.0:9801");
  EXPECT_EQ(Http(*ns_, "GET", "/api/v2/", "", {}, "10.9.0.1").status, 401);
  EXPECT_EQ(Http(*ns_, "GET", "/api/v2/", "", {"Authorization: Bearer wrong"}, "10.9.0.1").status, 401);
  HttpReply ok = Http(*ns_, "GET", "/api/v2/", "", {"Authorization: Bearer s3cret-token"}, "10.9.0.1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "Hello World!");
  EXPECT_EQ(Http(*ns_, "GET", "/api/v2/").status, 200);  // loopback needs none
  // The token must not reach the log, neither from the settings nor from the request.
  EXPECT_EQ(Log().find("s3cret-token"), std::string::npos);
}

// A taken REST port ends the daemon before it starts the core, even when acceleration is on.
class PathwardenAccOnSandbox : public PathwardenSandbox {
 protected:
  // The stored accRunning asks the daemon to start the core by itself, without a request.
  void Prepare() override {
    Write(
        "etc/data/mp_client.json",
        R"({"serviceMode":0,"dataKey":"k","interfaces":["eth0"],"scheduleMode":"bonding","accRunning":true})");
  }
};

TEST_F(PathwardenAccOnSandbox, TakenPortEndsTheDaemonBeforeTheCoreStarts) {
  // A socket belongs to the network namespace it was made in, so it keeps the port there after
  // RunIn returns, until it is closed below.
  int holder_fd = -1;
  ASSERT_TRUE(tools::netns::RunIn(*ns_, [&] {
    holder_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9801);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder_fd, 1), 0);
  }));
  // StartDaemon cannot be used here, as it would wait for a listening line.
  auto daemon = Inside({PATHWARDEN_BIN});
  ASSERT_TRUE(daemon);
  auto status = daemon->Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(Log().find("level=fatal"), std::string::npos) << Log();
  // No record means that the core was not even started for a moment.
  EXPECT_TRUE(Records().empty());
  ::close(holder_fd);

  // With the port free the stored accRunning starts the core at once.
  StartDaemon();
  ASSERT_TRUE(Eventually([&] { return Records().size() == 1; }));
}

// Policy routing through the REST switch: the uplink's table and rule come and go.
class PathwardenPolicySandbox : public PathwardenSandbox {
 protected:
  void Prepare() override {
    Write("etc/data/mp_client.json", R"({"serviceMode":0,"dataKey":"k","interfaces":["eth0:1"],"scheduleMode":"bonding"})");
    // The values appear again in the expected rule: mark 256 is 0x100, mask 65280 is 0xff00,
    // priority 1000 and table 200, giving "fwmark 0x100/0xff00 lookup 200".
    Write("etc/mp_route.json",
          R"({"bizRouteFWMark":256,"bizRouteFWMask":65280,"bizRoutePrio":1000,"bizRouteTable":200})");
  }
};

TEST_F(PathwardenPolicySandbox, EnableMakesTheUplinkTableAndSignalFlushesIt) {
  // Raising the peer gives eth0 its carrier.
  ASSERT_TRUE(ns_->Ip({"link", "set", "eth0p", "up"}));
  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.9.0.254"}));
  StartDaemon();
  auto rules = [&] {
    auto r = tools::netns::RunCommand({"ip", "-n", ns_->name(), "rule", "show"});
    return r ? r->output : std::string();
  };
  // The business rules of the route configuration are there from the start.
  EXPECT_NE(rules().find("1000:\tfrom all fwmark 0x100/0xff00 lookup 200"), std::string::npos) << rules();

  HttpReply on = Http(*ns_, "POST", "/api/v2/route/policyRouteManagment", "", {"enable: true"});
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.body, "EnablePolicyRoute success");
  // Enabling twice is refused, not repeated, so the table and rule are not made a second time.
  HttpReply again = Http(*ns_, "POST", "/api/v2/route/policyRouteManagment", "", {"enable: true"});
  EXPECT_EQ(again.status, 500);
  EXPECT_NE(again.body.find("EnablePolicyRoute fail : PolicyRoute is enable,do nothing"), std::string::npos)
      << again.body;
  // Polled, because the rule may appear after the reply. Both numbers lie 5 above the business
  // values: table 205 against 200, priority 1005 against 1000.
  ASSERT_TRUE(Eventually([&] { return rules().find("1005:\tfrom 10.9.0.1 lookup 205") != std::string::npos; }))
      << rules() << Log();
  EXPECT_EQ(InsideOutput({"cat", "/usr/local/etc/mp-strandway/data/mp_policy_route.conf"}),
            R"({"initTableId":205,"tableIds":[205],"enable":true,"policyRoutePrio":1005})"
            "\n");

  // The signal flushes the tables; the wish stays for the next start.
  pid_t daemon_pid = FirstChild(daemon_->pid());
  ASSERT_GT(daemon_pid, 0);
  ::kill(daemon_pid, SIGTERM);
  auto status = daemon_->Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // The rule was seen above with the same helper, so its absence here is a real change and not
  // just an empty output.
  EXPECT_EQ(rules().find("lookup 205"), std::string::npos) << rules();
  // Compared with the file before the signal, tableIds is gone because the table was flushed,
  // while "enable":true stays.
  EXPECT_EQ(InsideOutput({"cat", "/usr/local/etc/mp-strandway/data/mp_policy_route.conf"}),
            R"({"initTableId":205,"enable":true,"policyRoutePrio":1005})"
            "\n");
}


// The mangle table as iptables shows it inside the test's network namespace.
std::string Mangle(const Namespace& ns) {
  auto r = tools::netns::RunCommand({"ip", "netns", "exec", ns.name(), "iptables", "-t", "mangle", "-S"});
  // A failed command gives an empty string. A check that something is absent is worth little
  // unless the same helper has found it before.
  return r ? r->output : std::string();
}

// The policy rules of the namespace, read from outside by its name. A failure gives an empty
// string here too.
std::string IpRules(const Namespace& ns) {
  auto r = tools::netns::RunCommand({"ip", "-n", ns.name(), "rule", "show"});
  return r ? r->output : std::string();
}

// Holds the mark, mask and priority that the sandbox's default route file lacks. Fixtures that
// expect the business chain and rule need them.
constexpr const char* kFullRouteConfig =
    R"({"bizRouteFWMark":256,"bizRouteFWMask":65280,"bizRoutePrio":1000,"bizRouteTable":200})";

// A callback URL whose server never answers, 20 stored rules and acceleration on: the REST API
// serves at once and a signal ends the daemon within the drain time, leaving no chain or rule.
// With an extend file the core gets its metric service and the replayed events really queue up
// (and fail: the fake core has none); without one nothing is queued.
class PathwardenCallbackSandbox : public PathwardenSandbox {
 protected:
  virtual bool WithExtend() const { return false; }
  void Prepare() override {
    // Shorter than the default, so that the time limit on the stop can be tight.
    sdk_["stopDrainSeconds"] = 3;
    Write("etc/mp_route.json", kFullRouteConfig);
    Write("etc/data/mp_client.json",
          R"({"serviceMode":0,"dataKey":"k","interfaces":["eth0"],"scheduleMode":"bonding","accRunning":true})");
    // Port 9901 is opened by StartsAtOnceAndStopsInTime before the daemon starts.
    Write("etc/data/mp_callback.json", R"({"callback_url":"http://127.0.0.1:9901/never"})");
    nlohmann::json rules = nlohmann::json::array();
    for (int i = 1; i <= 20; ++i) {
      rules.push_back({{"priority", i},
                       {"dstIP", "10.77.0." + std::to_string(i)},
                       {"protocol", "tcp"},
                       {"speedMode", 2}});
    }
    Write("etc/data/speed_mode_rules.json", rules.dump());
    if (WithExtend()) Write("etc/mp_client_extend.conf", "-pprof=false\n");
  }

  void StartsAtOnceAndStopsInTime() {
    // The callback server accepts connections and never answers.
    int silent = -1;
    // Must listen before the daemon starts; otherwise a callback would be refused at once instead
    // of hanging. Nobody calls accept: the kernel completes the connections within the backlog,
    // and the caller then waits for a reply.
    ASSERT_TRUE(tools::netns::RunIn(*ns_, [&] {
      silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9901);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(silent, 16), 0);
    }));
    const auto started = std::chrono::steady_clock::now();
    // Started directly and polled over HTTP, since the time until the first answer is what counts
    // here.
    daemon_ = Inside({PATHWARDEN_BIN});
    ASSERT_TRUE(daemon_);
    bool served = Eventually([&] { return Http(*ns_, "GET", "/api/v2/").status == 200; }, 10s);
    auto serving_after = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(served) << Log();
    // The poll above allows 10 s but the limit is 2 s, so a slow start is told apart from one that
    // does not serve at all.
    EXPECT_LT(serving_after, 2s) << Log();
    ASSERT_TRUE(Eventually([&] { return Records().size() == 1; }));
    std::vector<std::string> argv = Records().begin()->second["argv"];
    // The option is there just when the extend file was written, which shows that the two fixtures
    // really test different paths.
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "-metric"), WithExtend() ? 1 : 0);
    // Also the ground for the checks after the stop: the chain and the rule must have been there
    // for their absence to mean something.
    EXPECT_NE(Mangle(*ns_).find("-A PREROUTING -j mp_route_mark"), std::string::npos) << Mangle(*ns_);
    EXPECT_NE(IpRules(*ns_).find("1000:"), std::string::npos) << IpRules(*ns_);

    pid_t daemon_pid = FirstChild(daemon_->pid());
    ASSERT_GT(daemon_pid, 0);
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(daemon_pid, SIGTERM);
    // Waits far longer than allowed, so that a slow stop is reported with its time and not as a
    // missing status.
    auto status = daemon_->Wait(30s);
    auto stop_took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    // The 3 s of stopDrainSeconds plus 2 s for the rest of the stop.
    EXPECT_LT(stop_took, 3s + 2s) << Log();
    std::string mangle = Mangle(*ns_);
    EXPECT_EQ(mangle.find("mp_route_mark"), std::string::npos) << mangle;
    EXPECT_EQ(mangle.find("mp_bypass_dispatch"), std::string::npos) << mangle;
    EXPECT_EQ(IpRules(*ns_).find("lookup 200"), std::string::npos) << IpRules(*ns_);
    ::close(silent);
  }
};

TEST_F(PathwardenCallbackSandbox, SilentCallbackNeitherDelaysServingNorStop) { StartsAtOnceAndStopsInTime(); }

// Runs the same start and stop with the extend file, so that metric events are queued while their
// receiver fails.
class PathwardenCallbackMetricSandbox : public PathwardenCallbackSandbox {
 protected:
  bool WithExtend() const override { return true; }
};

TEST_F(PathwardenCallbackMetricSandbox, FailingMetricEventsNeitherDelayServingNorStop) {
  StartsAtOnceAndStopsInTime();
  // Proves that the events did pile up; without this line the times measured above would say
  // nothing about a full queue.
  EXPECT_NE(Log().find("queue full, dropped after"), std::string::npos);
}

// Business routes added after the first start, when no route list was stored before it, land in
// a chain that PREROUTING and OUTPUT jump to; the probe bypass chain is there too.
class PathwardenRouteSandbox : public PathwardenSandbox {
 protected:
  void Prepare() override {
    Write("etc/mp_route.json", kFullRouteConfig);
    Write("etc/data/mp_client.json",
          R"({"serviceMode":0,"dataKey":"k","interfaces":["eth0"],"scheduleMode":"bonding"})");
  }
};

TEST_F(PathwardenRouteSandbox, RoutesAddedAfterTheFirstStartAreHooked) {
  StartDaemon();
  ASSERT_EQ(Http(*ns_, "POST", "/api/v2/client/mp-strandway/start").status, 200);
  ASSERT_TRUE(Eventually([&] { return Records().size() == 1; }));
  HttpReply add = Http(*ns_, "POST", "/api/v2/route/businessRoute", R"([{"protocol":"tcp","dstPorts":"443"}])");
  EXPECT_EQ(add.status, 200) << add.body;
  // Read once without polling: when the reply is 200, the rules must already be in place.
  std::string mangle = Mangle(*ns_);
  EXPECT_NE(mangle.find("-A PREROUTING -j mp_route_mark"), std::string::npos) << mangle;
  EXPECT_NE(mangle.find("-A OUTPUT -j mp_route_mark"), std::string::npos) << mangle;
  // iptables prints a TCP port match with "-m tcp" added, so the text is longer than what was
  // posted.
  EXPECT_NE(mangle.find("-A mp_route_mark -p tcp -m tcp --dport 443"), std::string::npos) << mangle;
  HttpReply bypass = Http(*ns_, "POST", "/api/v2/probe/bypass/rule",
                          R"({"protocol":"udp","src_port_start":5000,"src_port_end":5001,"dst_ip":"10.9.0.7","dst_port":53})");
  EXPECT_EQ(bypass.status, 200) << bypass.body;
  EXPECT_NE(Mangle(*ns_).find("-A mp_bypass_dispatch"), std::string::npos) << Mangle(*ns_);
}

// A fresh device: configured and started through the REST API alone; a route call names the
// file and keys it lacks; a process named mp-strandway that the daemon did not start survives its
// stop and restart.
class PathwardenFreshSandbox : public PathwardenSandbox {
 protected:
  bool FreshDevice() const override { return true; }
};

TEST_F(PathwardenFreshSandbox, DocumentedApiAloneAndStrangersSurvive) {
  // A folder of its own keeps the stranger's record out of Records, which counts the daemon's
  // cores alone.
  std::filesystem::create_directories(root_ / "stranger");
  // Port 0 keeps the stranger off 8189, which the daemon's own core needs.
  kept_.push_back(Inside({"env", "FAKE_CORE_PORT=0", "FAKE_CORE_DIR=" + (root_ / "stranger").string(), PKG_FAKE_CORE}));
  ASSERT_TRUE(kept_.back());
  // Counts processes by name, the stranger and the daemon's core alike. Moving on by one character
  // is enough to leave a match behind, since the name does not overlap itself.
  auto cores = [&] {
    std::string comms = InsideOutput({"sh", "-c", "cat /proc/[0-9]*/comm"});
    size_t n = 0;
    for (size_t at = 0; (at = comms.find("mp-strandway\n", at)) != std::string::npos; at += 1) ++n;
    return n;
  };
  // The stranger must carry its name before the daemon starts, or the test would not show that the
  // daemon leaves it alone.
  ASSERT_TRUE(Eventually([&] { return cores() == 1; }));
  StartDaemon();
  HttpReply config = Http(*ns_, "POST", "/api/v2/client/mp-strandway",
                          R"({"serviceMode":0,"dataKey":"k","interfaces":["eth0"],"scheduleMode":"bonding"})");
  ASSERT_EQ(config.status, 200) << config.body << Log();
  ASSERT_EQ(Http(*ns_, "POST", "/api/v2/client/mp-strandway/start").status, 200) << Log();
  ASSERT_TRUE(Eventually([&] { return Records().size() == 1; }));
  // No status-port file: the core's default port answers.
  HttpReply status = Http(*ns_, "GET", "/api/v2/client/mp-strandway");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(nlohmann::json::parse(status.body)["ready"], false) << status.body;
  EXPECT_NE(Log().find("success connect quic client"), std::string::npos);

  // The file is missing on a fresh device, so the reply has to tell the user which file and which
  // key to supply.
  HttpReply route = Http(*ns_, "POST", "/api/v2/route/businessRoute", R"([{"protocol":"tcp","dstPorts":"443"}])");
  EXPECT_EQ(route.status, 409);
  EXPECT_NE(route.body.find("/usr/local/etc/mp-strandway/mp_route.json"), std::string::npos) << route.body;
  EXPECT_NE(route.body.find("bizRouteFWMark"), std::string::npos) << route.body;
  HttpReply policy = Http(*ns_, "POST", "/api/v2/route/policyRouteManagment", "", {"enable: true"});
  EXPECT_EQ(policy.status, 409);
  EXPECT_NE(policy.body.find("mp_route.json"), std::string::npos) << policy.body;
  EXPECT_NE(policy.body.find("bizRouteTable"), std::string::npos) << policy.body;

  ASSERT_EQ(Http(*ns_, "POST", "/api/v2/client/mp-strandway/restart").status, 200) << Log();
  ASSERT_TRUE(Eventually([&] { return Records().size() == 2; }));
  ASSERT_EQ(Http(*ns_, "POST", "/api/v2/client/mp-strandway/stop").status, 200);
  EXPECT_TRUE(Eventually([&] { return cores() == 1; })) << cores();  // the stranger alone
  // The wait above ends at the first moment the count is 1. A stranger that is killed a little
  // later shows in this second count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cores(), 1u);
}

// Bad REST input is answered 4xx with a message, never 200, and the daemon serves on.
TEST_F(PathwardenSandbox, BadInputIsRefusedWithAMessage) {
  StartDaemon();
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    std::vector<std::string> headers;
    int status;
  };
  // The huge body is again just a declared length, 4 MiB with nothing sent. The port range "9-1"
  // is well formed but runs backwards.
  const Case cases[] = {
      {"malformed configuration", "POST", "/api/v2/client/mp-strandway", "{\"serviceMode\":", {}, 400},
      {"wrong type", "POST", "/api/v2/client/mp-strandway", R"({"serviceMode":"zero","interfaces":"eth0"})", {}, 400},
      {"huge body", "POST", "/api/v2/client/multi-mode", "", {"Content-Length: 4194304"}, 413},
      {"rule of the wrong shape", "POST", "/api/v2/client/multi-mode", "[1]", {}, 400},
      {"refused tuple", "POST", "/api/v2/route/businessRoute", R"([{"protocol":"tcp","dstPorts":"9-1"}])", {}, 400},
      {"callback of the wrong type", "POST", "/api/v2/client/setCallback", R"({"callback_url":5})", {}, 400},
      {"bypass rule not json", "POST", "/api/v2/probe/bypass/rule", "{{", {}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Http(*ns_, c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The 413 reply is left out of the message check; here its status alone counts.
    if (c.status != 413) {
      EXPECT_TRUE(r.body.starts_with("{\"message\":\"")) << r.body;
    }
  }
  // The same daemon has to answer normally after all of the bad input.
  EXPECT_EQ(Http(*ns_, "GET", "/api/v2/").body, "Hello World!");
}

// Five slow requests in flight (probe addresses for a core that is not there are retried for
// seconds) do not hold up a quick one.
TEST_F(PathwardenSandbox, QuickRequestAnsweredWhileSlowOnesRun) {
  StartDaemon();
  std::vector<int> slow;
  // Plain sockets instead of Http, which would wait for each reply. They stay open until the end
  // so that the requests remain in flight.
  ASSERT_TRUE(tools::netns::RunIn(*ns_, [&] {
    const std::string body = R"(["192.0.2.1:8888"])";
    const std::string req = "POST /api/v2/client/setProbeAddress HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int i = 0; i < 5; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9801);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
      slow.push_back(fd);
    }
  }));
  // The quick request is sent just after all five have entered their handler. Earlier, it could be
  // answered before the slow ones were being served, and the test would prove nothing.
  ASSERT_TRUE(Eventually([&] {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("request[/api/v2/client/setProbeAddress] entered", at)) != std::string::npos;
         ++at)
      ++n;
    return n == 5;
  })) << Log();
  auto start = std::chrono::steady_clock::now();
  HttpReply index = Http(*ns_, "GET", "/api/v2/");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(index.body, "Hello World!");
  // Far below the seconds a slow request takes, so a quick one queued behind even one of them
  // would miss it.
  EXPECT_LT(took, 200ms);
  // The slow ones are still running.
  EXPECT_EQ(Log().find("request[/api/v2/client/setProbeAddress] finished"), std::string::npos);
  for (int fd : slow) ::close(fd);
}

// A core left by a crashed daemon, recorded in the PID file, is stopped by the next start
// without holding up the REST API, even with a callback URL set.
TEST_F(PathwardenCallbackSandbox, LeftoverCoreIsStoppedAtStartWithoutDelay) {
  std::filesystem::create_directories(root_ / "stranger");
  // Plays the leftover core: it is started by the test and not by the daemon, which can know it
  // just from the PID file written below.
  kept_.push_back(Inside({"env", "FAKE_CORE_PORT=0", "FAKE_CORE_DIR=" + (root_ / "stranger").string(), PKG_FAKE_CORE}));
  ASSERT_TRUE(kept_.back());
  // Prints the sandbox's own PIDs, turning a path such as /proc/42 into 42. Those numbers are
  // right for the PID file, where the ones FirstChild gives would not be. Errors are hidden
  // because a process may end during the loop.
  const std::string find =
      "for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = mp-strandway ] && basename $p; done; true";
  std::string leftover;
  ASSERT_TRUE(Eventually([&] { return !(leftover = InsideOutput({"sh", "-c", find})).empty(); }));
  // Written from inside because the sandbox's /var is a tmpfs that cannot be reached through the
  // host's path. The text still has its newline here.
  InsideOutput({"sh", "-c", "mkdir -p /var/mp-strandway/data && printf '" + leftover +
                                "' > /var/mp-strandway/data/mp-strandway.pid"});
  // The newline has to go before the PID is put into a path and a log text.
  leftover.erase(leftover.find_last_not_of('\n') + 1);
  const auto started = std::chrono::steady_clock::now();
  daemon_ = Inside({PATHWARDEN_BIN});
  ASSERT_TRUE(daemon_);
  ASSERT_TRUE(Eventually([&] { return Http(*ns_, "GET", "/api/v2/").status == 200; }, 10s)) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << Log();
  // Checked apart from the first answer, because the daemon may serve while it is still stopping
  // the old core.
  EXPECT_TRUE(Eventually([&] { return InsideOutput({"sh", "-c", "test -d /proc/" + leftover + " || echo gone"}) == "gone\n"; }))
      << Log();
  EXPECT_NE(Log().find("stop mp-strandway process:" + leftover), std::string::npos) << Log();
}

}  // namespace
