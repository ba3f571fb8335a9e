/*
 * Passes the datagram type and UDP protocol to the shared interface opener and returns its result
 * unchanged.
 */
#include "dgramprobe/bind/bind.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace dgramprobe::bind {

common::Result<ListenedConn> ListenLinuxUDP(const std::string& name, const common::net::NetSystem& net) {
  return mpcore::utils::OpenInterfaceSocket(name, SOCK_DGRAM, IPPROTO_UDP, net);
}

}  // namespace dgramprobe::bind
