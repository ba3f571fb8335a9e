// Dialling the gateway from its address texts: one dial over an any-address socket, or, with
// EnableMultipathHandshake, one dial per local interface at the same time, keeping the first
// session whose handshake completes.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "common/net/net_system.h"
#include "rodudo/session.h"

namespace rodudo {

// Resolves each "host:port" text in order (the first failure is returned, nothing is dialled)
// and dials. The TLS server name is the configuration's, or the host part of the first text.
// With CreatePaths and an IPv4 first address the session takes its paths from a socket manager
// (MultipathOptions::socket_manager) over all the addresses; otherwise it runs on one path to the
// first (`net` must then outlive the session: its interfaces are looked up there). An empty list
// fails with "no gateway address to dial".
asio::awaitable<common::Result<SessionPtr>> DialMultiAddrs(asio::any_io_executor executor,
                                                           std::vector<std::string> addrs, crypto::TLSConfig tls,
                                                           const Config* config,
                                                           const common::net::NetSystem& net = common::net::SystemNet());

// One dial per interface (the names of AggregatedIfaces, or every interface of the system), each
// from a socket bound to the interface's first IPv4 address (with CreatePaths, the any socket of a
// socket manager, as DialMultiAddrs makes); the first session whose handshake completes is
// returned and later ones are closed. When none succeeds the error is
// "multipathDial error: HandshakeTimeout" followed by each failed interface's name and failure
// (an interface that is down gives "iface is link down").
asio::awaitable<common::Result<SessionPtr>> DialMultiAddrsMultiPlatform(
    asio::any_io_executor executor, std::vector<Endpoint> remotes, std::string host, crypto::TLSConfig tls,
    const Config* config, const common::net::NetSystem& net = common::net::SystemNet());

}  // namespace rodudo
