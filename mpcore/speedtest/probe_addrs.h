// The probe reflector addresses of the metric service: which entries of a configured list are
// kept, and the set of probe destinations the rule tables steer into the SYSTEM table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mpcore::speedtest {

// The valid entries of `addrs`, in order: "ip:port" split at the first ":", the host an IPv4
// literal and the port a decimal number 0..65535. Empty entries are skipped silently; the others
// are logged ("[Metric] AddProbeAddr %v format invalid" / "ip invalid" / "port invalid").
std::vector<std::string> ValidProbeAddrs(const std::vector<std::string>& addrs);

// Whether one entry is valid as above (no log line).
bool IsValidProbeAddr(std::string_view addr);

// The probe destinations of the rule tables: the probe addresses followed by the second-tier
// address when there is one and it is not among them. Installing both together keeps either
// installation from dropping the other's destinations.
std::vector<std::string> ProbeDestinations(const std::vector<std::string>& probe_addrs, const std::string& t2acc_addr);

}  // namespace mpcore::speedtest
