// Choosing the interface of dgramprobe's socket and opening the interface-bound UDP socket.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "mpcore/utils/bind_interface.h"
#include "mpcore/utils/net_system.h"
#include "mpcore/utils/unique_fd.h"

namespace dgramprobe::bind {

using mpcore::utils::BindChoice;
using mpcore::utils::IpBytes;
using mpcore::utils::NetSystem;

// The first interface of the system, in the system's order, that passes CheckBindInterface.
BindChoice RandomSelectBindInterface(const NetSystem& net = mpcore::utils::SystemNet());
// The kernel's route towards 8.8.8.8 first, then RandomSelectBindInterface.
BindChoice SelectBindInterface(const NetSystem& net = mpcore::utils::SystemNet());

// Every address of the named interface whose text parses: IPv4 ones (also IPv4-mapped) in 4-byte
// form, others only when `with_ipv6`. Errors: the interface is unknown or its list unreadable.
[[nodiscard]] common::Result<std::vector<IpBytes>> GetBindInterfaceAddrs(
    const std::string& name, bool with_ipv6, const NetSystem& net = mpcore::utils::SystemNet());

// The interface to bind: `name` with its first address when given (it is not checked, so a
// down interface can be named), else the automatic choice. Errors: "bind %v invalid, err: %v",
// "no availabe interface to bind".
[[nodiscard]] common::Result<BindChoice> ChooseInterface(const std::string& name,
                                                         const NetSystem& net = mpcore::utils::SystemNet());

struct ListenedConn {
  std::string ifname;
  mpcore::utils::UniqueFd fd;
};

// An IPv4 UDP socket tied to the chosen interface (SO_BINDTODEVICE) and bound to its address
// with port 0 (0.0.0.0 when it has none); not connected. Logs "bind local addr: %v, ifname: %v".
// Errors carry the system's text.
[[nodiscard]] common::Result<ListenedConn> ListenLinuxUDP(const std::string& name,
                                                          const NetSystem& net = mpcore::utils::SystemNet());

}  // namespace dgramprobe::bind
