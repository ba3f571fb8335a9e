/*
 * Checks the arguments built from probe tuples, then drives one ProbeBypass against a fake
 * firewall. State carries over from step to step in the second test: the chain is first missing,
 * then created, filled and emptied, with chosen commands made to fail, so the steps depend on
 * their order.
 */
#include "pkg/probe/bypass.h"

#include <gtest/gtest.h>

#include "pkg/route/business/test/fake_firewall.h"

namespace pkg::probe {
namespace {

using Args = std::vector<std::string>;

TEST(BypassRuleSpec, Table) {
  // Destination ports 0 and -1 both leave out --dport, and equal source ports are still written as
  // a range, 7:7.
  struct Case {
    const char* name;
    ProbeBypassTuple t;
    Args expected;
  } cases[] = {
      {"ports only",
       {"udp", 40000, 40100, "", 0},
       {"-p", "udp", "--sport", "40000:40100", "-j", "MARK", "--set-mark", "0x10/0xf0"}},
      {"destination and port",
       {"udp", 40000, 40100, "192.0.2.4", 5000},
       {"-p", "udp", "--sport", "40000:40100", "-d", "192.0.2.4", "--dport", "5000", "-j", "MARK",
        "--set-mark", "0x10/0xf0"}},
      {"equal ports",
       {"tcp", 7, 7, "", -1},
       {"-p", "tcp", "--sport", "7:7", "-j", "MARK", "--set-mark", "0x10/0xf0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BypassRuleSpec(c.t), c.expected);
  }
}

TEST(ProbeBypass, AddDeleteAndFailures) {
  route::business::testing::FakeFirewall fw;
  ProbeBypass b(fw);
  const ProbeBypassTuple t{"udp", 40000, 40100, "", 0};
  EXPECT_TRUE(b.AddProbeBypassRules({}));
  auto missing = b.AddProbeBypassRules({t});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "chain mp_bypass_dispatch not exists, fernwell may not be running or acceleration not started");
  EXPECT_TRUE(b.DeleteProbeBypassRules({t}));  // no chain: nothing to delete

  // Indexing the map is enough to create the chain, empty.
  fw.chains["mp_bypass_dispatch"];
  ASSERT_TRUE(b.AddProbeBypassRules({t, t}));
  // The same tuple given twice succeeds twice but leaves one rule.
  EXPECT_EQ(fw.chains["mp_bypass_dispatch"].size(), 1u);

  // One failing tuple fails the batch and is named; the other is still added.
  fw.fail_on = "-A";
  ProbeBypassTuple u{"udp", 1, 2, "", 0};
  auto partial = b.AddProbeBypassRules({t, u});
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().message().find("sport=1:2"), std::string::npos) << partial.error().message();
  fw.fail_on.clear();

  // Absent rules delete fine.
  EXPECT_TRUE(b.DeleteProbeBypassRules({u, t}));
  EXPECT_TRUE(fw.chains["mp_bypass_dispatch"].empty());
  // The rule is put back directly, because an absent one would be skipped before the failing -D is
  // reached.
  fw.chains["mp_bypass_dispatch"].push_back(BypassRuleSpec(t));
  fw.fail_on = "-D";
  EXPECT_FALSE(b.DeleteProbeBypassRules({t}));
}

}  // namespace
}  // namespace pkg::probe
