// Direct connections: flows that are not relayed leave the device from IPv4 sockets bound to one
// network interface (and its first IPv4 address).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/conn/conn.h"
#include "common/error.h"
#include "common/net/net_system.h"

namespace mpcore::multipath {

// Which interface direct sockets use: `BindIfName` when set, else the interface that the
// interface selection picks among `AggregatedIfaces` (the names of the session's aggregated
// interfaces). `net` answers the interface queries (the system's when null).
struct DirectBind {
  std::string BindIfName;
  std::vector<std::string> AggregatedIfaces;
  const common::net::NetSystem* net = nullptr;
};

// A TCP connection to `address` (IPv4, or IPv4-mapped IPv6) from a socket bound to the chosen
// interface, made on the calling coroutine's executor. `network` must begin with "tcp".
// Errors: "[TCP-Direct] <network> is not supported", "[TCP-Direct] bind <name> invalid, err:
// <error>", "[TCP-Direct] no availabe interface to bind", "[TCP-Direct] <address> has no IPv4
// form", and the socket, bind and connect errors of the system.
asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> DirectDialTCP(
    std::string_view network, const common::conn::Endpoint& address, const DirectBind& bind);

// An unconnected IPv4 UDP socket bound to the chosen interface, sending to any destination.
// `network` must begin with "udp". Errors: "listenUDP: <network> is not supported",
// "[UDP-Direct] bind <name> invalid, err: <error>", "listenUDP: no availabe interface to bind",
// and the system's socket and bind errors.
common::Result<std::unique_ptr<common::conn::PacketConn>> BindListenUDP(const asio::any_io_executor& ex,
                                                                        std::string_view network,
                                                                        const DirectBind& bind);

}  // namespace mpcore::multipath
