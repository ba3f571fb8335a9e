/*
 * Opens a TCP socket through the probe tools' shared interface helper, connects it to the target
 * and returns it with its interface details, or returns the error of whichever step failed.
 */
#include "synprobe/bind/bind.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace synprobe::bind {

common::Result<DialedConn> DialLinuxTCP(const std::string& name, const sockaddr_in& target,
                                        const common::net::NetSystem& net) {
  auto conn = mpcore::utils::OpenInterfaceSocket(name, SOCK_STREAM, IPPROTO_TCP, net);
  if (!conn) return common::Fail(conn.error());
  if (::connect(conn->fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
    return common::Fail(std::strerror(errno));
  return conn;
}

}  // namespace synprobe::bind
