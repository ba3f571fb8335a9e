/*
 * Starts one detached coroutine per connection or flow; the adapter overloads convert their
 * argument and call the others.
 */
#include "tunstack/engine/mirror/tunnel.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace tunstack::engine::mirror {

void Tunnel::HandleTCP(std::unique_ptr<::common::conn::StreamConn> conn) {
  asio::co_spawn(executor_, tunnel::HandleTCP(std::move(conn), options_), asio::detached);
}

void Tunnel::HandleUDP(tunnel::UDPFlow flow) {
  asio::co_spawn(executor_, tunnel::HandleUDP(std::move(flow), options_), asio::detached);
}

void Tunnel::HandleTCP(std::unique_ptr<core::adapter::TCPConn> conn) {
  // Without the conversion this call would pick its own overload and recurse endlessly.
  HandleTCP(std::unique_ptr<::common::conn::StreamConn>(std::move(conn)));
}

void Tunnel::HandleUDP(std::unique_ptr<core::adapter::UDPConn> conn) {
  // Copied first, because conn is moved into the flow before the endpoints are built.
  const auto id = conn->ID();
  HandleUDP(tunnel::UDPFlow{std::move(conn), ::common::conn::Endpoint(id.remote_address, id.remote_port),
                            ::common::conn::Endpoint(id.local_address, id.local_port)});
}

}  // namespace tunstack::engine::mirror
