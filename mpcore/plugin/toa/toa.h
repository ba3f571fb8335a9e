// Dialing TCP with the client-address IP option, so that a server behind the gateway sees the
// device's address: every IPv4 packet of the connection (the SYN included) carries the 8-byte
// option C8 08, client port, client IPv4 address (big-endian).
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

#include "common/conn/conn.h"
#include "common/error.h"

namespace mpcore::plugin::toa {

inline constexpr uint8_t kOptionType = 0xC8;
inline constexpr uint8_t kOptionLength = 8;

// The option for `client`; none when the client address has no IPv4 form (a 4-byte address or an
// IPv4-mapped IPv6 one).
std::optional<std::array<uint8_t, 8>> BuildOption(const common::conn::Endpoint& client);

// The IPv4 form of an address, if it has one.
std::optional<asio::ip::address_v4> V4Form(const asio::ip::address& a);

// Connects to `target` from a socket whose packets carry the option for `client`, waiting until
// the connection is made or refused (the caller bounds the wait by cancelling). Errors: "only IPv4
// is supported" (the target has no IPv4 form; no socket is made), "create socket failed: ...",
// "real client address must be IPv4", "set IP_OPTIONS failed: ...", "connect failed: ...". No
// socket stays open after a failure. Runs on the caller's executor.
asio::awaitable<common::Result<asio::ip::tcp::socket>> DialTCPWithTOA(common::conn::Endpoint client,
                                                                      common::conn::Endpoint target);

}  // namespace mpcore::plugin::toa
