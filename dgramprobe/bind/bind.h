// dgramprobe's interface-bound UDP socket. The interface choice and the bound socket are the
// probe tools' shared ones (mpcore/utils/probe_tool.h).
#pragma once

#include <string>

#include "common/error.h"
#include "mpcore/utils/probe_tool.h"

namespace dgramprobe::bind {

using ListenedConn = mpcore::utils::InterfaceSocket;

// An IPv4 UDP socket tied to the chosen interface (SO_BINDTODEVICE) and bound to its address
// with port 0 (0.0.0.0 when it has none); not connected. Logs "bind local addr: %v, ifname: %v".
// Errors carry the system's text, "bind %v invalid, err: %v" or "no availabe interface to bind".
[[nodiscard]] common::Result<ListenedConn> ListenLinuxUDP(
    const std::string& name, const common::net::NetSystem& net = common::net::SystemNet());

}  // namespace dgramprobe::bind
