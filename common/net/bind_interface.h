// Tying a socket to one network interface and its IPv4 address, and choosing a usable interface.
// These checks and their messages are shared by the daemon's direct connections and paths and by
// both probe tools.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/net_system.h"

namespace common::net {

// Tests whether `iface` can carry a bound socket and returns its first IPv4 address (an
// IPv4-mapped IPv6 entry counts as IPv4). Failures, tested in this order: "iface is link down",
// "iface is lookback", the address read's own error, "iface addr is invalid" (an entry that is not
// an interface network, even after IPv4 ones), "iface no addrs".
[[nodiscard]] common::Result<Ipv4Bytes> CheckBindInterface(const NetInterface& iface,
                                                           const NetSystem& net = SystemNet());

// A chosen interface; `name` is empty when none is usable.
struct BindChoice {
  std::string name;
  std::optional<Ipv4Bytes> addr;
};

// Not random: the first of `names` (looked up by name) that passes CheckBindInterface, else the
// first interface of the system, in the system's order, that passes it; else an empty choice.
BindChoice RandomSelectBindInterface(std::span<const std::string> names, const NetSystem& net = SystemNet());

// The first output interface of the kernel's routes towards 8.8.8.8 that passes
// CheckBindInterface; else RandomSelectBindInterface(names). A failed route query is logged as
// "[Metric] Get default route err: %v" at error level.
BindChoice SelectBindInterface(std::span<const std::string> names, const NetSystem& net = SystemNet());

// Binds socket `fd` to `addr` (4 bytes or IPv4-mapped 16 bytes) with port 0; any other address,
// the empty one included, binds to 0.0.0.0. Returns the bind's error text on failure.
[[nodiscard]] common::Result<void> BindSrcAddr(int fd, const IpBytes& addr);

// The address entries of the named interface, in the system's order. Errors: the lookup's
// ("no such network interface") or the address read's, unchanged.
[[nodiscard]] common::Result<std::vector<InterfaceAddr>> InterfaceAddrsByName(const std::string& name,
                                                                              const NetSystem& net = SystemNet());

// The global unicast addresses of the named interface, in the system's order: the IPv4 ones when
// `with_ipv6` is false, the others when it is true. Lookup and read errors come back unchanged.
[[nodiscard]] common::Result<std::vector<IpBytes>> GetBindInterfaceAddrs(const std::string& name,
                                                                         bool with_ipv6,
                                                                         const NetSystem& net = SystemNet());

// Sets SO_BINDTODEVICE on `fd` to `name`. Fails with the system's error text.
[[nodiscard]] common::Result<void> BindToInterface(int fd, const std::string& name);

}  // namespace common::net
