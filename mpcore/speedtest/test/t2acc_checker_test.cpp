/*
 * Feeds samples of several modes to the checker and reads back its two totals, one for the
 * accelerated modes and one for the master interface.
 */
#include "mpcore/speedtest/t2acc_checker.h"

#include <gtest/gtest.h>

namespace mpcore::speedtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(T2AccChecker, SamplesLandInTheirTotals) {
  config::MetricConfigStore store;
  T2AccModeChecker c(store);
  auto empty = c.GetMetricSummary();
  // Both entries exist before the first sample, so readers need not handle a missing key.
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty["T2ACC"].Tx, 0u);
  EXPECT_EQ(empty["master"].Tx, 0u);

  struct Case {
    const char* name;
    RTTStats s;
    bool accepted;
  };
  const Case cases[] = {
      {"bonding", {"Bonding", "Bonding", milliseconds(30), false}, true},
      {"redundant shares the accelerated totals", {"Redundant", "Redundant", milliseconds(50), false}, true},
      {"a loss reported with a 1 s limit is still a loss", {"FastSwitching", "FastSwitching", seconds(1), true}, true},
      {"master", {"Direct", "eth0", milliseconds(20), false}, true},
      {"slave interface dropped quietly", {"Direct", "wlan0", milliseconds(20), false}, true},
      {"another mode", {"T2ACC", "x", milliseconds(1), false}, false},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    // The return value tells whether the mode is one this checker handles, not whether the sample
    // was counted: wlan0 gives true yet adds nothing, as the master is eth0.
    EXPECT_EQ(c.HandleSample(c2.s, "eth0"), c2.accepted);
  }
  auto s = c.GetMetricSummary();
  // Bonding, Redundant and FastSwitching make three sent; the last was lost, which leaves two
  // received.
  EXPECT_EQ(s["T2ACC"].Tx, 3u);
  EXPECT_EQ(s["T2ACC"].Rx, 2u);
  EXPECT_EQ(s["T2ACC"].MaxRTT, seconds(2));  // the loss counts at this checker's limit
  EXPECT_EQ(s["master"].Tx, 1u);

  c.ClearStats();
  s = c.GetMetricSummary();
  EXPECT_EQ(s["T2ACC"].Tx, 0u);
  EXPECT_EQ(s["master"].MedianRTT, Duration(0));
}

}  // namespace
}  // namespace mpcore::speedtest
