// The user-space TCP core: one lwIP instance per process behind the address shim (core/nat).
//
// Inbound IPv4 TCP packets of the device pass the shim, which rewrites every new flow to
// (fake peer : NAT port) -> (interface : listener); the core's one listening pcb accepts it, the
// shim's Accept maps the peer port back to (client, destination) and the connection is handed to
// the mirror tunnel as a StreamConn. The core's output passes the shim back to the device.
//
// Threads: lwIP runs its own thread (tcpip_init); every touch of the core holds its lock. lwIP's
// callbacks only queue bytes and post wake-ups to the connections' strand: they never wait for
// a reader or a writer. Connections belong to the strand given by Executor().
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <mutex>
#include <set>

#include "common/error.h"
#include "tunstack/core/device/device.h"
#include "tunstack/core/nat/tcp_nat.h"
#include "tunstack/engine/mirror/tunnel.h"

namespace tunstack::core::lwip {

struct StackConfig {
  std::array<uint8_t, 4> interface_ip{10, 255, 255, 1};
  std::array<uint8_t, 4> fake_peer_ip{10, 255, 255, 2};
  uint16_t listener_port = 1;
  size_t max_pending = 2048;  // flows not yet accepted; resets beyond
  // Keep-alive of every connection (idle, interval, probes).
  std::chrono::seconds keepalive_idle{60};
  std::chrono::seconds keepalive_interval{30};
  uint32_t keepalive_count = 9;
  uint8_t ttl = 64;
  bool no_delay = true;  // Nagle off
};

class ConnState;

class Stack final : public device::NetworkDispatcher {
 public:
  // Creates the interface and its listener and attaches to `link`. Only one stack may live in a
  // process at a time ("user-space stack already running" otherwise). Every accepted connection
  // goes to `tunnel`, which must run on Executor() (see MakeTunnel).
  [[nodiscard]] static common::Result<std::unique_ptr<Stack>> New(asio::any_io_executor executor,
                                                                   device::LinkEndpoint& link,
                                                                   tunnel::TunnelOptions options,
                                                                   StackConfig config = {});
  ~Stack() override;

  // Aborts every connection, detaches from the link and removes the interface. Idempotent.
  void Close();

  // The strand of the connections.
  asio::any_io_executor Executor() const { return strand_; }

  void DeliverNetworkPacket(uint16_t protocol, std::vector<uint8_t> packet) override;

  // The shim's counts (flows, not yet accepted), read under the core's lock.
  size_t Flows();
  size_t Pending();

 private:
  friend class ConnState;
  friend struct StackCallbacks;
  Stack(asio::any_io_executor executor, device::LinkEndpoint& link, tunnel::TunnelOptions options,
        StackConfig config);

  asio::strand<asio::any_io_executor> strand_;
  device::LinkEndpoint& link_;
  StackConfig config_;
  engine::mirror::Tunnel tunnel_;
  nat::TcpNat nat_;  // under the core's lock
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::set<std::shared_ptr<ConnState>> conns_;  // under the core's lock
  bool closed_ = false;                         // under the core's lock
};

}  // namespace tunstack::core::lwip
