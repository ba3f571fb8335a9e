/*
 * Tests the parts of the daemon's start that can be called on their own, and the systemd unit that
 * stops it. The settings are turned into a listen plan, a process table is searched for another
 * instance, and control port texts are parsed. The first two tests make a folder in the temp
 * directory with the process ID in its name and remove it at the end. The last one reads the unit
 * file and compares its stop time with the daemon's default drain time.
 */
#include "pkg/cmd/pathwarden/daemon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace pkg::cmd {
namespace {

TEST(ListenPlan, NonLoopbackNeedsAPrivateTokenFile) {
  auto dir = std::filesystem::temp_directory_path() / ("pw-token-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto token = (dir / "token").string();
  // The blanks and the newline are there to show trimming: the last case expects the plan to carry
  // "t0ken".
  std::ofstream(token) << "  t0ken\n";
  struct Case {
    const char* name;
    std::string ip;
    std::string file;
    // Set on the shared token file in each case, but it matters just where the case names that
    // file: 0644 falls back to loopback, 0600 is accepted.
    mode_t mode;
    ListenPlan want;
  };
  const Case cases[] = {
      {"loopback needs nothing", "127.0.0.1", "", 0600, {"127.0.0.1", "9801", ""}},
      {"ipv6 loopback", "::1", "", 0600, {"::1", "9801", ""}},
      {"no token file", "0.0.0.0", "", 0600, {"127.0.0.1", "9801", ""}},
      {"missing token file", "192.0.2.1", (dir / "missing").string(), 0600, {"127.0.0.1", "9801", ""}},
      {"readable by others", "0.0.0.0", token, 0644, {"127.0.0.1", "9801", ""}},
      {"private token file", "0.0.0.0", token, 0600, {"0.0.0.0", "9801", "t0ken"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(token.c_str(), c.mode);
    settings::SdkConfig sdk;
    sdk.IP = c.ip;
    sdk.ApiTokenFile = c.file;
    ::testing::internal::CaptureStderr();
    ListenPlan plan = PlanListening(sdk);
    const std::string terminal = ::testing::internal::GetCapturedStderr();
    // A fallback to loopback is told on the terminal, not only in the log.
    const bool fell_back = c.ip != plan.ip;
    EXPECT_EQ(terminal.find("pathwarden: REST API on " + c.ip) != std::string::npos, fell_back) << terminal;
    EXPECT_EQ(plan.ip, c.want.ip);
    EXPECT_EQ(plan.port, c.want.port);
    EXPECT_EQ(plan.token, c.want.token);
  }
  std::filesystem::remove_all(dir);
}

TEST(SingleInstance, ScansTheProcessTableByExactName) {
  // A fake process table: our own entry, a viewer of the log file and another daemon.
  auto proc = std::filesystem::temp_directory_path() / ("pw-proc-" + std::to_string(::getpid()));
  auto add = [&](int pid, const std::string& comm, const std::string& cmdline, char state) {
    auto d = proc / std::to_string(pid);
    std::filesystem::create_directories(d);
    std::ofstream(d / "comm") << comm << "\n";
    std::ofstream(d / "cmdline") << cmdline << '\0';
    std::ofstream(d / "stat") << pid << " (" << comm << ") " << state << " 1 1";
  };
  add(100, "pathwarden", "/usr/bin/pathwarden", 'S');
  add(200, "tail", "tail", 'S');
  // The name begins with the daemon's, so a prefix match would wrongly report 300.
  add(300, "pathwarden-x", "pathwarden-x", 'S');
  EXPECT_EQ(FindOtherInstance(proc.string(), 100), 0);
  add(400, "pathwarden", "/usr/bin/pathwarden", 'Z');
  EXPECT_EQ(FindOtherInstance(proc.string(), 100), 0);  // a zombie does not count
  add(500, "pathwarden", "/usr/bin/pathwarden", 'S');
  EXPECT_EQ(FindOtherInstance(proc.string(), 100), 500);
  EXPECT_EQ(FindOtherInstance((proc / "none").string(), 100), 0);  // unreadable: go on
  // Only a daemon in the same network namespace counts.
  auto net_ns = [&](int pid, const std::string& ns) {
    std::filesystem::create_directories(proc / std::to_string(pid) / "ns");
    std::filesystem::create_symlink(ns, proc / std::to_string(pid) / "ns" / "net");
  };
  // So far no entry had an ns/net link and 500 still counted. Now the namespaces of 100 and 500
  // can be compared and differ, so 500 drops out. The links point nowhere, as their target text is
  // what tells the namespaces apart.
  net_ns(100, "net:[4026531840]");
  net_ns(500, "net:[4026532999]");
  EXPECT_EQ(FindOtherInstance(proc.string(), 100), 0);
  add(600, "pathwarden", "/usr/bin/pathwarden", 'S');
  net_ns(600, "net:[4026531840]");
  EXPECT_EQ(FindOtherInstance(proc.string(), 100), 600);
  std::filesystem::remove_all(proc);
}

TEST(ControlPort, OnlyADecimalPortIsAccepted) {
  struct Case {
    std::string text;
    int want;  // 0: refused
  };
  // Both edges are covered: 1 and 65535 pass, 0 and 65536 do not. "9199x" and "+80" show that the
  // whole text must be digits.
  const Case cases[] = {
      {"9199", 9199}, {"1", 1},  {"65535", 65535}, {"abc", 0},   {"", 0},  {"0", 0},
      {"65536", 0},   {"-1", 0}, {"91 99", 0},     {"9199x", 0}, {"+80", 0}, {"99999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto port = ParseControlPort(c.text);
    if (c.want == 0) {
      ASSERT_FALSE(port);
      EXPECT_NE(port.error().message().find("\"" + c.text + "\""), std::string::npos) << port.error().message();
    } else {
      ASSERT_TRUE(port) << port.error().message();
      EXPECT_EQ(*port, c.want);
    }
  }
}

TEST(SystemdUnit, SignalsTheDaemonAloneAndWaitsLongerThanItsStop) {
  std::ifstream in(PKG_SYSTEMD_UNIT);
  ASSERT_TRUE(in);
  std::map<std::string, std::string> keys;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    // Section headings hold no '=' and drop out. A key that is repeated keeps its last value.
    if (!line.empty() && line[0] != '#' && eq != std::string::npos)
      keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(keys["KillMode"], "mixed");
  EXPECT_EQ(keys["KillSignal"], "SIGTERM");
  // The stop drains for at most stopDrainSeconds (10) and waits up to 5 s for the core.
  settings::SdkConfig defaults;
  // A missing key reads as an empty string here, on which stoi would throw.
  ASSERT_FALSE(keys["TimeoutStopSec"].empty());
  EXPECT_GT(std::stoi(keys["TimeoutStopSec"]), defaults.StopDrainSeconds + 5);
}

}  // namespace
}  // namespace pkg::cmd
