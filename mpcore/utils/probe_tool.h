// What the two probe tools (synprobe over TCP, dgramprobe over UDP) share: the socket tied to the
// chosen interface.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "mpcore/utils/bind_interface.h"
#include "mpcore/utils/net_system.h"
#include "mpcore/utils/unique_fd.h"

namespace mpcore::utils {

// Every address of the named interface that is an interface network: IPv4 ones (also IPv4-mapped)
// in 4-byte form, others only when `with_ipv6`. Unlike GetBindInterfaceAddrs no scope is left
// out. Errors: the interface is unknown or its list unreadable.
[[nodiscard]] common::Result<std::vector<IpBytes>> GetProbeInterfaceAddrs(const std::string& name, bool with_ipv6,
                                                                          const NetSystem& net = SystemNet());

// The interface a probe socket binds: `name` with its first address when given (it is not
// checked, so a down interface can be named), else SelectBindInterface. Errors:
// "bind <name> invalid, err: <reason>", "no availabe interface to bind".
[[nodiscard]] common::Result<BindChoice> ChooseProbeInterface(const std::string& name,
                                                              const NetSystem& net = SystemNet());

// A socket tied to an interface, and that interface's name.
struct InterfaceSocket {
  std::string ifname;
  UniqueFd fd;
};

// An IPv4 socket of `type`/`protocol` tied to ChooseProbeInterface(name) (SO_BINDTODEVICE) and
// bound to its address with port 0 (0.0.0.0 when it has none). Logs "bind local addr: %v,
// ifname: %v". Errors carry the system's text or ChooseProbeInterface's.
[[nodiscard]] common::Result<InterfaceSocket> OpenInterfaceSocket(const std::string& name, int type, int protocol,
                                                                  const NetSystem& net = SystemNet());

}  // namespace mpcore::utils
