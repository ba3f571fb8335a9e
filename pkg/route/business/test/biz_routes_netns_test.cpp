// Business routes against the real iptables inside a network namespace made by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/route/business/biz_routes.h"
#include "tools/netns_fixture/netns.h"

namespace pkg::route::business {
namespace {

namespace fs = std::filesystem;
using tools::netns::Namespace;
using tools::netns::RunCommand;
using tools::netns::RunIn;

// Gives iptables' own exit status for a "-C" in the namespace: 0 when the rule is present,
// non-zero otherwise. -1 means the command could not be run.
int Check(const Namespace& ns, std::vector<std::string> rule) {
  std::vector<std::string> argv{"ip", "netns", "exec", ns.name(), "iptables", "-w", "-t", "mangle", "-C"};
  argv.insert(argv.end(), rule.begin(), rule.end());
  auto r = RunCommand(argv);
  return r ? r->status : -1;
}

TEST(BizRoutesNetns, LanTupleRuleFollowsSkipMark) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto ns = Namespace::Create("bizrt");
  ASSERT_TRUE(ns) << ns.error().message();
  // The name matters: SystemLanIp prefers a bridge whose name contains "lan", so the address added
  // next is the one it must find.
  ASSERT_TRUE(ns->Ip({"link", "add", "br-lan", "type", "bridge"}));
  ASSERT_TRUE(ns->Ip({"addr", "add", "192.168.1.1/24", "dev", "br-lan"}));
  ASSERT_TRUE(ns->Ip({"link", "set", "br-lan", "up"}));

  // The process id keeps concurrent runs apart; a folder left by an earlier process with the same
  // id is cleared first.
  fs::path dir = fs::temp_directory_path() / ("pkg_biz_netns_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // BizRoutes keeps a reference to the firewall, so it is declared first and outlives routes.
  IptablesFirewall fw;
  BizRoutes routes(BizRoutesOptions{.route_file = (dir / "biz_route.json").string(),
                                    .lock_file = (dir / "lock" / "biz_route.lock").string(),
                                    .config = {.BizRouteFWMark = 256,
                                               .BizRouteFWMask = 65280,
                                               .BizRoutePrio = 1000,
                                               .BizRouteTable = 200},
                                    .lan_ip = [] { return SystemLanIp(); }},
                   fw);
  // Both the address lookup and iptables act on the current network namespace, so these calls must
  // run inside RunIn; outside it they would touch the host.
  ASSERT_TRUE(RunIn(*ns, [&] {
    EXPECT_EQ(SystemLanIp().value_or("none"), "192.168.1.1/24");
    // Storing comes first because AddBizRoute takes its tuples from the route file.
    ASSERT_TRUE(routes.AddBizRouteConf({{.Protocol = "tcp"}}));
    ASSERT_TRUE(routes.AddBizRoute());
  }));
  // 256 and 65280 appear in hex as 0x100/0xff00, and "tcp" as protocol 6. The tuple has no
  // addresses, so the LAN prefix becomes the source and is excluded as destination.
  const std::vector<std::string> mark_rule{
      "mp_route_mark",  "-p", "6",    "-s",         "192.168.1.1/24", "!", "-d",
      "192.168.1.1/24", "-j", "MARK", "--set-mark", "0x100/0xff00"};
  EXPECT_EQ(Check(*ns, mark_rule), 0);
  EXPECT_EQ(Check(*ns, {"mp_route_mark", "-m", "mark", "--mark", "0x10/0xf0", "-j", "RETURN"}), 0);
  EXPECT_EQ(Check(*ns, {"PREROUTING", "-j", "mp_route_mark"}), 0);
  EXPECT_EQ(Check(*ns, {"OUTPUT", "-j", "mp_bypass_dispatch"}), 0);
  // The skip-mark rule comes first.
  auto listing = RunCommand(
      {"ip", "netns", "exec", ns->name(), "iptables", "-w", "-t", "mangle", "-S", "mp_route_mark"});
  ASSERT_TRUE(listing);
  auto skip = listing->output.find("--mark 0x10/0xf0 -j RETURN");
  // iptables lists a "--set-mark" rule as "--set-xmark", hence the different spelling from
  // mark_rule.
  auto mark = listing->output.find("MARK --set-xmark 0x100/0xff00");
  ASSERT_NE(skip, std::string::npos) << listing->output;
  ASSERT_NE(mark, std::string::npos) << listing->output;
  EXPECT_LT(skip, mark) << listing->output;

  // Stopping the core flushes the mark chain and removes the dispatch chain.
  ASSERT_TRUE(RunIn(*ns, [&] { ASSERT_TRUE(routes.DelBizRoute({}, true)); }));
  EXPECT_NE(Check(*ns, mark_rule), 0);
  // The flush empties the chain but leaves the jump to it in place.
  EXPECT_EQ(Check(*ns, {"PREROUTING", "-j", "mp_route_mark"}), 0);
  EXPECT_NE(Check(*ns, {"OUTPUT", "-j", "mp_bypass_dispatch"}), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pkg::route::business
