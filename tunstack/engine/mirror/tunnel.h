// The stack's transport handler: each new TCP connection and UDP flow is handed over to a task
// of its own on the tunnel's executor, which relays it (tunstack/tunnel). Handing over never
// waits, so the stack's thread is never blocked.
#pragma once

#include <asio/any_io_executor.hpp>

#include "tunstack/core/adapter/adapter.h"
#include "tunstack/tunnel/tunnel.h"

namespace tunstack::engine::mirror {

class Tunnel final : public core::adapter::TransportHandler {
 public:
  Tunnel(asio::any_io_executor executor, tunnel::TunnelOptions options = {})
      : executor_(std::move(executor)), options_(options) {}
  // Any thread. The connection must belong to the tunnel's executor.
  void HandleTCP(std::unique_ptr<::common::conn::StreamConn> conn);
  void HandleUDP(tunnel::UDPFlow flow);
  // The flow's client is the identity's remote side, its destination the local side.
  void HandleTCP(std::unique_ptr<core::adapter::TCPConn> conn) override;
  void HandleUDP(std::unique_ptr<core::adapter::UDPConn> conn) override;

 private:
  asio::any_io_executor executor_;
  tunnel::TunnelOptions options_;
};

}  // namespace tunstack::engine::mirror
