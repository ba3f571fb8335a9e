// The connection contracts between the user-space stack and its transport handler: each TCP
// connection and each UDP flow the stack terminates is handed over once, with its identity, and
// from then on belongs to the handler, which closes it.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <memory>

#include "common/conn/conn.h"

namespace tunstack::core::adapter {

// The stack's identity of a terminated flow: the local side is where the client sent to (the
// flow's destination), the remote side is the client.
struct ConnID {
  uint16_t local_port = 0;
  asio::ip::address local_address;
  uint16_t remote_port = 0;
  asio::ip::address remote_address;
  bool operator==(const ConnID&) const = default;
};

// A terminated TCP connection: a stream connection with its identity.
class TCPConn : public ::common::conn::StreamConn {
 public:
  virtual const ConnID& ID() const = 0;
};

// A terminated UDP flow: reads the client's datagrams, writes replies to the client.
class UDPConn : public ::common::conn::PacketConn {
 public:
  virtual const ConnID& ID() const = 0;
};

class TransportHandler {
 public:
  virtual ~TransportHandler() = default;
  // Called once per new connection or flow, from the stack's threads; never waits.
  virtual void HandleTCP(std::unique_ptr<TCPConn> conn) = 0;
  virtual void HandleUDP(std::unique_ptr<UDPConn> conn) = 0;
};

// The stack's connection wrapped with the identity taken when it was accepted.
std::unique_ptr<TCPConn> NewTCPConn(std::unique_ptr<::common::conn::StreamConn> conn, ConnID id);
std::unique_ptr<UDPConn> NewUDPConn(std::unique_ptr<::common::conn::PacketConn> conn, ConnID id);

}  // namespace tunstack::core::adapter
