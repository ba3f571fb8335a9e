// The stack's transport handler: each new TCP connection and UDP flow is handed over to a task
// of its own on the tunnel's executor, which relays it (tunstack/tunnel). Handing over never
// waits, so the stack's thread is never blocked.
#pragma once

#include <asio/any_io_executor.hpp>

#include "tunstack/tunnel/tunnel.h"

namespace tunstack::engine::mirror {

class Tunnel {
 public:
  Tunnel(asio::any_io_executor executor, tunnel::TunnelOptions options = {})
      : executor_(std::move(executor)), options_(options) {}
  // Any thread. The connection must belong to the tunnel's executor.
  void HandleTCP(std::unique_ptr<::common::conn::StreamConn> conn);
  void HandleUDP(tunnel::UDPFlow flow);

 private:
  asio::any_io_executor executor_;
  tunnel::TunnelOptions options_;
};

}  // namespace tunstack::engine::mirror
