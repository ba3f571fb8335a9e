// The edge-gateway plug-in: every flow goes to one configured edge gateway instead of its
// destination, and a short header tells the gateway the real destination. The header ends in a
// CRC-32 that mixes in a shared token, so a gateway holding the same token can recompute it (a
// checksum, not a signature: see SECURITY.md). The token is never sent and never logged.
//
// Header (big-endian): "L4", a flags word (01 00 00 00 for an IPv4 destination, 81 00 00 00 for
// IPv6: id 0 in bits 0-23, version 1 in bits 24-30, bit 31 set for IPv6), the destination address
// (4 bytes for IPv4 and IPv4-mapped addresses, else 16), the port, a 32-bit Unix time in seconds,
// and the CRC-32 (IEEE) over address, port, time and token bytes.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/conn/conn.h"
#include "common/error.h"

namespace mpcore::plugin::rimgate {

// The header for `ip` (4 or 16 bytes; an IPv4-mapped address is written as IPv4), `port`,
// `timestamp` and the token's bytes: 20 bytes for IPv4, 32 for IPv6.
std::vector<uint8_t> BuildHeader(std::span<const uint8_t> ip, uint16_t port, uint32_t timestamp,
                                 std::string_view token);

// Splits "host:port" / "[v6]:port" into an address and a decimal port. Errors: "missing port in
// address <text>", "invalid IP address <host>", "invalid port <port>".
common::Result<common::conn::Endpoint> SplitDestination(std::string_view destination);

// Seconds since 1970-01-01 UTC, cut to 32 bits; replaceable for tests.
using UnixClock = std::function<uint32_t()>;
uint32_t SystemUnixSeconds();

class Rimgate {
 public:
  // `gateway` is the edge gateway's "host:port"; empty makes the plug-in open plain sockets.
  Rimgate(std::string gateway, std::string token, UnixClock clock = SystemUnixSeconds);

  // Connects to the gateway and writes the header of `destination` ("address:port"). The
  // connection then carries the flow's bytes unchanged both ways. Without a gateway, a plain
  // connection to the destination. A bad destination or a failed header write closes the
  // gateway connection and returns the error.
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(std::string_view network,
                                                                                 std::string_view destination);
  // A UDP socket connected to the gateway: each WriteTo sends one datagram of a fresh header for
  // its destination followed by the payload (and returns the bytes of the whole datagram);
  // ReadFrom hands back the gateway's datagrams as they come, with the latest destination as
  // their source. Without a gateway, a plain UDP socket on `local` (port 0 and any address when
  // not given).
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> ListenUDP(
      std::string_view network, std::optional<common::conn::Endpoint> local = std::nullopt);

  int GetProxyType() const { return 1; }

 private:
  std::string gateway_;
  std::string token_;
  UnixClock clock_;
};

}  // namespace mpcore::plugin::rimgate
