/*
 * Checks which texts pass as probe addresses, and how the probe list and the second-tier address
 * merge into one destination list without duplicates.
 */
#include "mpcore/speedtest/probe_addrs.h"

#include <gtest/gtest.h>

namespace mpcore::speedtest {
namespace {

TEST(ProbeAddrs, KeepsValidEntriesInOrder) {
  // Two of the nine entries survive. The others fail for a missing port, a host name, port 70000,
  // an empty text, a bracketed IPv6 address, an empty port and a signed port.
  EXPECT_EQ(ValidProbeAddrs({"192.0.2.1:8888", "192.0.2.2", "probe.example:8888", "192.0.2.3:40000",
                             "192.0.2.4:70000", "", "[2001:db8::1]:53", "192.0.2.5:", "192.0.2.6:+1"}),
            (std::vector<std::string>{"192.0.2.1:8888", "192.0.2.3:40000"}));
  // Port 0 passes; the range ends just below 65536.
  EXPECT_TRUE(IsValidProbeAddr("10.0.0.1:0"));
  EXPECT_FALSE(IsValidProbeAddr("10.0.0.1:65536"));
}

TEST(ProbeAddrs, DestinationsHoldTheSecondTierAddressToo) {
  struct Case {
    const char* name;
    std::vector<std::string> probes;
    std::string t2;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"both", {"192.0.2.1:1"}, "192.0.2.9:1", {"192.0.2.1:1", "192.0.2.9:1"}},
      {"no second tier", {"192.0.2.1:1"}, "", {"192.0.2.1:1"}},
      {"second tier alone", {}, "192.0.2.9:1", {"192.0.2.9:1"}},
      {"already a probe address", {"192.0.2.9:1"}, "192.0.2.9:1", {"192.0.2.9:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProbeDestinations(c.probes, c.t2), c.want);
  }
}

}  // namespace
}  // namespace mpcore::speedtest
