// The routing rules of business traffic in a network namespace made by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/route/iprule/iprule.h"
#include "pkg/route/iprule/routes.h"
#include "tools/netns_fixture/netns.h"

namespace pkg::route::iprule {
namespace {

using tools::netns::Namespace;
using tools::netns::RunCommand;
using tools::netns::RunIn;

// Counting exact matches proves two things at once: each rule exists, and the second call did not
// duplicate it. The mark rule sits at the configured priority 1000 and the source rule one after
// it, at 1001.
TEST(IpRuleNetns, BizRulesOnceFromRouteConfig) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto ns = Namespace::Create("iprule");
  ASSERT_TRUE(ns) << ns.error().message();
  business::RouteInternalConfig c{
      .BizRouteFWMark = 256, .BizRouteFWMask = 65280, .BizRoutePrio = 1000, .BizRouteTable = 200};
  // A failing ASSERT inside the lambda leaves only the lambda, not the test around it.
  ASSERT_TRUE(RunIn(*ns, [&] {
    ASSERT_TRUE(EnsureBizRouteRules(c));
    ASSERT_TRUE(EnsureBizRouteRules(c));  // a second start adds nothing
    auto rules = ListRules();
    ASSERT_TRUE(rules);
    EXPECT_EQ(std::count(rules->begin(), rules->end(),
                         Rule{.priority = 1000, .table = 200, .fwmark = 256, .fwmask = 65280}),
              1);
    EXPECT_EQ(std::count(rules->begin(), rules->end(),
                         Rule{.priority = 1001, .table = 200, .src = "198.18.0.1/32"}),
              1);
  }));
  // Reads the rules back with the `ip` tool, so a mistake shared by this library's writing and
  // reading would still show. The mark 256 prints as 0x100 and the mask 65280 as 0xff00.
  auto shown = RunCommand({"ip", "-n", ns->name(), "rule", "show"});
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->output.find("1000:\tfrom all fwmark 0x100/0xff00 lookup 200"), std::string::npos)
      << shown->output;
  EXPECT_NE(shown->output.find("1001:\tfrom 198.18.0.1 lookup 200"), std::string::npos) << shown->output;
  ASSERT_TRUE(RunIn(*ns, [&] {
    // Deleting a rule that is not there is an error with a text.
    auto r = DelRule(Rule{.priority = 4242, .table = 77});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
  }));
}

// The order matters: the call must first fail without the device, then succeed once, then fail on
// the duplicate.
TEST(IpRuleNetns, TunDefaultRouteInTheBusinessTable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto ns = Namespace::Create("tunrt");
  ASSERT_TRUE(ns) << ns.error().message();
  ASSERT_TRUE(RunIn(*ns, [&] {
    // No TUN device yet: a clear error, nothing added.
    auto missing = CreateBizRouteDefault(200);
    ASSERT_FALSE(missing);
    // Only the beginning is compared, which leaves the system's reason text free to vary.
    EXPECT_EQ(missing.error().message().rfind("failed to get device mp_tun0 ", 0), 0U) << missing.error().message();
  }));
  ASSERT_TRUE(ns->Ip({"tuntap", "add", "mp_tun0", "mode", "tun"}));
  // The kernel refuses a route through a device that is down, so the link has to be up before the
  // route is added.
  ASSERT_TRUE(ns->Ip({"link", "set", "mp_tun0", "up"}));
  ASSERT_TRUE(RunIn(*ns, [&] {
    ASSERT_TRUE(CreateBizRouteDefault(200));
    EXPECT_FALSE(CreateBizRouteDefault(200));  // exists
  }));
  auto shown = RunCommand({"ip", "-n", ns->name(), "route", "show", "table", "200"});
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->output.find("default dev mp_tun0"), std::string::npos) << shown->output;
}

}  // namespace
}  // namespace pkg::route::iprule
