// The direct outbound: plain kernel sockets through the system's ordinary routing.
#pragma once

#include "mpcore/proxy/proxies.h"

namespace mpcore::plugin::direct {

class Direct final : public proxy::Proxies {
 public:
  // The connect's error, unchanged.
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(
      common::conn::Endpoint target) override;
  // A UDP socket on any address, port 0, of the family of `family`.
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> ListenUDP(
      asio::ip::address family) override;
  int GetProxyType() const override { return 0; }
};

}  // namespace mpcore::plugin::direct
