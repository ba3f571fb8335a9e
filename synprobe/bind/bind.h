// synprobe's interface-bound TCP connection. The interface choice and the bound socket are the
// probe tools' shared ones (mpcore/utils/probe_tool.h).
#pragma once

#include <netinet/in.h>

#include <string>

#include "common/error.h"
#include "mpcore/utils/probe_tool.h"

namespace synprobe::bind {

using DialedConn = mpcore::utils::InterfaceSocket;

// An IPv4 TCP socket tied to the chosen interface (SO_BINDTODEVICE) and its address (port 0),
// connected to `target`. Logs "bind local addr: %v, ifname: %v". Errors carry the system's text,
// "bind %v invalid, err: %v" or "no availabe interface to bind".
[[nodiscard]] common::Result<DialedConn> DialLinuxTCP(
    const std::string& name, const sockaddr_in& target,
    const common::net::NetSystem& net = common::net::SystemNet());

}  // namespace synprobe::bind
