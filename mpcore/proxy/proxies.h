// The outbound through which the gateway side reaches a flow's target: plain sockets (`Direct`,
// mpcore/plugin/direct) or an edge gateway. Each call runs on the calling coroutine's executor,
// and the connection it returns belongs to that executor.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "common/conn/conn.h"
#include "common/error.h"

namespace mpcore::proxy {

class Proxies {
 public:
  virtual ~Proxies() = default;
  // Connects a TCP stream to `target`; the connect's error otherwise.
  virtual asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(
      common::conn::Endpoint target) = 0;
  // Opens an unconnected UDP socket for datagrams towards addresses of `family`'s kind.
  virtual asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> ListenUDP(
      asio::ip::address family) = 0;
  // 0 direct, 1 edge gateway.
  virtual int GetProxyType() const = 0;
};

}  // namespace mpcore::proxy
