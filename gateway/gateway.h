// The gateway: the server role of multipath sessions on one or more UDP sockets, a relay task
// for every stream a session opens, the "Control" service on control streams, the device tables
// and the debug command socket on 127.0.0.1. A test and demo peer for the device side.
//
// Threads: everything runs on the executor given to Start (sessions on their strands), whose
// context runs on one thread; Stop runs there too. HandleCommand may be called from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/async/heap_trim.h"
#include "common/error.h"
#include "gateway/options.h"
#include "mpcore/control/service.h"
#include "mpcore/device/tables.h"
#include "mpcore/proxy/relay_server.h"
#include "rodudo/config.h"
#include "rodudo/listener.h"
#include "rodudo/socket_manager.h"

namespace gateway {

// Kernel buffer asked for in each direction of a listening UDP socket, the size of the client's
// sockets: every session's upload arrives on it, and a datagram the kernel drops because the
// reader is a moment late is a loss the device repairs only after its loss delay (150 ms by
// default), stalling the stream.
inline constexpr int kListenBufferBytes = rodudo::PconnManager::kForcedBufferBytes;

// Opens and binds one listening UDP socket with kListenBufferBytes of receive and send buffer
// (the forced option, else the plain one within the system maximum; a refused option is logged
// and the socket keeps the system's size).
[[nodiscard]] common::Result<std::shared_ptr<asio::ip::udp::socket>> OpenListenSocket(
    asio::any_io_executor executor, const common::conn::Endpoint& ep);

class Gateway : public std::enable_shared_from_this<Gateway> {
 public:
  // Binds the UDP sockets and the command socket and starts accepting; fails when a socket
  // cannot be bound or the certificate chain and key do not fit.
  [[nodiscard]] static common::Result<std::shared_ptr<Gateway>> Start(asio::any_io_executor executor,
                                                                      Settings settings);

  // The bound UDP address of listening socket `i`.
  common::conn::Endpoint ListenAddr(size_t i = 0) const { return listener_->LocalAddr(i); }
  // The bound command port; 0 when there is no command socket.
  uint16_t CommandPort() const { return commandPort_; }

  // One line of the command socket and its reply: the device tables' commands ("closeCID",
  // "dumpCIDs", "dumpPathStats", "dumpStreamStats") and the failure switches of the control
  // service ("setAuthFailure none|auth failed|gateway max", "setHeartbeatSilent on|off",
  // "setReplyDelay DURATION", "setBizInfoRefused on|off").
  std::string HandleCommand(std::string_view line);

  mpcore::device::Tables& tables() { return tables_; }
  mpcore::control::ControlService& control() { return *control_; }

  // Closes the command socket, the listener and every session.
  asio::awaitable<void> Stop();

  Gateway(asio::any_io_executor executor, Settings settings);

 private:
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> ServeSession(rodudo::SessionPtr session);
  // One accept loop of datagram flows per session, each flow relayed as UDP.
  asio::awaitable<void> ServeFlows(rodudo::SessionPtr session, std::shared_ptr<std::atomic<uint64_t>> open,
                                   std::shared_ptr<std::atomic<uint64_t>> accepted);
  asio::awaitable<void> CommandLoop();
  asio::awaitable<void> ServeCommand(std::shared_ptr<asio::ip::tcp::socket> socket);
  mpcore::proxy::DeviceSettings SettingsFor(uint64_t cid) const;

  asio::any_io_executor executor_;
  Settings settings_;
  rodudo::Config config_;
  std::shared_ptr<rodudo::Listener> listener_;
  std::unique_ptr<asio::ip::tcp::acceptor> commandAcceptor_;
  // Every 10 s free heap pages go back to the system, so that what a burst of traffic once
  // needed (reinjected packets, stalled relays) does not stay resident.
  std::unique_ptr<common::async::HeapTrimmer> heapTrimmer_;
  uint16_t commandPort_ = 0;
  mpcore::device::Tables tables_;
  std::shared_ptr<mpcore::control::ControlService> control_;
  std::unique_ptr<mpcore::proxy::RelayServer> relay_;
  std::atomic<bool> stopped_{false};
};

}  // namespace gateway
