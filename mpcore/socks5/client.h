// The SOCKS5 client's UDP association (RFC 1928 UDP ASSOCIATE with the username/password
// sub-negotiation of RFC 1929): a packet connection whose datagrams carry the SOCKS5 UDP request
// header on the wire and plain data for its user.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/conn/conn.h"
#include "common/error.h"
#include "mpcore/socks5/addr.h"
#include "mpcore/socks5/server.h"

namespace mpcore::socks5 {

// The greeting, authentication and request on `conn`; returns the bound address of the reply.
// Errors: "SOCKS version error", "auth failed" (the proxy wants a user and none is given),
// "rejected username/password", "SOCKS need auth" (another method), a non-zero reply code as
// SocksError(code), or the read error.
asio::awaitable<Result<Addr>> ClientHandshake(common::conn::StreamConn& conn, const Addr& addr, uint8_t command,
                                              const Auth* auth);

class Client {
 public:
  // `server` is the proxy's "host:port"; `auth` none for no authentication.
  Client(std::string server, std::optional<Auth> auth) : server_(std::move(server)), auth_(std::move(auth)) {}

  // Opens an association: a TCP control connection to the proxy and a UDP socket on `local`
  // (port 0 for any). The returned connection belongs to the calling coroutine's executor; it
  // takes datagrams only from the proxy's relay address and fails its reads once the proxy ends
  // the control connection. Errors: "%s connect error: %s", "%s listen error: %s",
  // "%s handshake error: %s", "invalid UDP bind address", or a resolution error.
  asio::awaitable<Result<std::unique_ptr<common::conn::PacketConn>>> ListenUDP(Endpoint local);

 private:
  std::string server_;
  std::optional<Auth> auth_;
};

// Resolves "host:port" to an IP address and port.
asio::awaitable<Result<Endpoint>> ResolveUDPAddr(const std::string& host_port);

}  // namespace mpcore::socks5
