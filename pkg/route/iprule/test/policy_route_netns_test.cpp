// Source policy routing of a real uplink in a network namespace made by the test: the table and
// rule appear when the manager is enabled and go when the address is removed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/route/iprule/policy_route.h"
#include "tools/netns_fixture/netns.h"

namespace pkg::route::iprule {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::netns::Namespace;
using tools::netns::RunCommand;
using tools::netns::RunIn;

// Runs `ip -n <namespace>` with the given arguments. A failed command gives an empty string, the
// same as a command that printed nothing.
std::string Shown(const Namespace& ns, std::vector<std::string> args) {
  std::vector<std::string> argv = {"ip", "-n", ns.name()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv);
  return r ? r->output : std::string();
}

// Waits until `pred` holds (the manager works on its own threads); false after 20 s.
bool Eventually(const std::function<bool()>& pred) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last check after the deadline, so that a condition that came true during the final sleep
  // still counts.
  return pred();
}

TEST(PolicyRouteNetns, TableAndRuleFollowTheUplinkAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto dev = Namespace::Create("pol");
  auto gw = Namespace::Create("polgw");
  ASSERT_TRUE(dev && gw);
  ASSERT_TRUE(tools::netns::AddVethPair(*dev, "up0", "192.0.2.10/24", *gw, "gw0", "192.0.2.1/24"));
  // This default route in the main table is where the gateway expected in table 205 comes from.
  ASSERT_TRUE(dev->Ip({"route", "add", "default", "via", "192.0.2.1"}));

  // The process id keeps parallel runs apart, and remove_all clears what an earlier process with
  // the same id may have left.
  fs::path dir = fs::temp_directory_path() / ("pkg_policy_netns." + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "mp_route.json")
      << R"({"bizRouteFWMark":256,"bizRouteFWMask":65280,"bizRoutePrio":1000,"bizRouteTable":200})";
  IpRuleManager m(PolicyRouteOptions{.state_file = (dir / "state.conf").string(),
                                     .route_config_file = (dir / "mp_route.json").string(),
                                     .managed = [] { return std::vector<std::string>{"up0"}; },
                                     .retry = 100ms},
                  MakeSystemPolicyKernel());
  // A failing ASSERT_TRUE inside the lambda returns from the lambda alone; the outer one checks
  // the result of RunIn itself.
  ASSERT_TRUE(RunIn(*dev, [&] {
    ASSERT_TRUE(m.Setup());
    EXPECT_TRUE(CheckIfStatus("up0"));
    EXPECT_FALSE(CheckIfStatus("missing0"));
    EXPECT_FALSE(CheckIfStatus("../x"));
    ASSERT_TRUE(m.EnablePolicyRoute());
  }));

  // Both numbers lie 5 above the configured ones: bizRoutePrio 1000 gives priority 1005, and
  // bizRouteTable 200 gives table 205.
  EXPECT_TRUE(Eventually([&] {
    return Shown(*dev, {"rule", "show"}).find("1005:\tfrom 192.0.2.10 lookup 205") != std::string::npos;
  })) << Shown(*dev, {"rule", "show"});
  // The manager fills the table on its own threads, so the test waits here before it reads the
  // table once, without waiting, for the gateway route.
  EXPECT_TRUE(Eventually([&] {
    return Shown(*dev, {"route", "show", "table", "205"}).find("unreachable default metric 50000") !=
           std::string::npos;
  }));
  const std::string table = Shown(*dev, {"route", "show", "table", "205"});
  EXPECT_NE(table.find("default via 192.0.2.1 dev up0"), std::string::npos) << table;
  std::stringstream state;
  state << std::ifstream(dir / "state.conf").rdbuf();
  EXPECT_EQ(state.str(), R"({"initTableId":205,"tableIds":[205],"enable":true,"policyRoutePrio":1005})"
                         "\n");

  // The kernel keeps a policy rule when its source address goes away, so the rule can only vanish
  // because the manager reacted to the removal.
  ASSERT_TRUE(dev->Ip({"addr", "del", "192.0.2.10/24", "dev", "up0"}));
  EXPECT_TRUE(Eventually([&] {
    return Shown(*dev, {"rule", "show"}).find("lookup 205") == std::string::npos &&
           Shown(*dev, {"route", "show", "table", "205"}).empty();
  })) << Shown(*dev, {"rule", "show"})
      << Shown(*dev, {"route", "show", "table", "205"});

  // The manager is switched off before the directory that holds its state file is removed.
  ASSERT_TRUE(RunIn(*dev, [&] { ASSERT_TRUE(m.DisablePolicyRoute()); }));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pkg::route::iprule
