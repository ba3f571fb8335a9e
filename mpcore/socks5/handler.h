// What the SOCKS5 server hands its flows to.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/conn/conn.h"
#include "common/error.h"

namespace mpcore::socks5 {

// A SOCKS5 address as its bytes: the address type (1 IPv4, 3 host name, 4 IPv6), then 4 address
// bytes, or a length byte and that many name bytes, or 16 address bytes, then the port,
// big-endian in two bytes. The server passes only well-formed ones.
struct Addr {
  std::vector<uint8_t> bytes;
  bool operator==(const Addr&) const = default;
};

// Implemented by the acceleration client's SOCKS5 adapter. The server calls Dial for CONNECT with
// the client's TCP address and DialUDP for UDP ASSOCIATE with the client's UDP address. The
// returned connection belongs to the executor of the calling coroutine.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(
      const common::conn::Endpoint& client, const Addr& destination) = 0;
  virtual asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> DialUDP(
      const common::conn::Endpoint& client, const Addr& destination) = 0;
};

}  // namespace mpcore::socks5
