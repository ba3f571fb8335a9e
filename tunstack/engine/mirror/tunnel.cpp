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

}  // namespace tunstack::engine::mirror
