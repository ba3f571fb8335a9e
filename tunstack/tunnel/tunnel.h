// The flow tunnel: relays each connection and datagram flow that the user-space stack terminates
// to a far end dialled through the default dialer (proxy::Dial / proxy::DialUDP), counting the
// bytes through the default statistics manager.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "common/clock.h"
#include "common/conn/conn.h"
#include "tunstack/metadata/metadata.h"

namespace tunstack::tunnel {

struct TunnelOptions {
  // Once one TCP direction has ended, the other may go on this long (a half-closed client still
  // receives the whole reply).
  ::common::Duration tcp_half_close_wait = std::chrono::seconds(60);
  // A UDP flow ends once no datagram moved either way for this long.
  ::common::Duration udp_timeout = std::chrono::seconds(30);
  // Per UDP direction; holds the largest datagram.
  size_t udp_buffer_bytes = 65535;
};

// A datagram flow of the stack: `conn` reads the client's datagrams and writes replies to the
// client (WriteTo `client`); `destination` is where the client sent them.
struct UDPFlow {
  std::unique_ptr<::common::conn::PacketConn> conn;
  ::common::conn::Endpoint client;
  ::common::conn::Endpoint destination;
};

// Relays one TCP connection of the stack: its remote address is the client, its local address
// the destination. Returns once both directions have ended and both connections are closed.
// A failed dial logs "[TCP] dial DEST: ERROR" at warning level and closes the origin.
asio::awaitable<void> HandleTCP(std::unique_ptr<::common::conn::StreamConn> origin,
                                TunnelOptions options = {});

// Relays one UDP flow of the stack (see UDPFlow). Replies from any sender but the destination
// are dropped with the warning "[UDP] symmetric NAT SRC->DST: drop packet from SENDER".
asio::awaitable<void> HandleUDP(UDPFlow origin, TunnelOptions options = {});

// Fills the IP address and port of `e` (an unspecified address gives none).
void SetAddress(const ::common::conn::Endpoint& e, std::optional<asio::ip::address>& ip, uint16_t& port);

}  // namespace tunstack::tunnel
