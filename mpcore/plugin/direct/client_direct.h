// The plain outbound plug-in: connections and UDP sockets through the system's ordinary routing,
// for flows that no edge gateway or multipath session carries.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "common/conn/conn.h"
#include "common/error.h"

namespace mpcore::plugin::direct {

class Direct {
 public:
  // Connects to `address` ("address:port") on the calling coroutine's executor; `network` must
  // begin with "tcp". Errors of splitting and connecting come back unchanged.
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(std::string_view network,
                                                                                 std::string_view address);
  // A UDP socket on `local` (any IPv4 address and port 0 when not given); `network` must begin
  // with "udp".
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> ListenUDP(
      std::string_view network, std::optional<common::conn::Endpoint> local = std::nullopt);
  int GetProxyType() const { return 0; }
};

}  // namespace mpcore::plugin::direct
