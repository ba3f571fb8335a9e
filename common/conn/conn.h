// The connection interface every byte carrier implements, in three forms, with absolute deadlines:
//
//  - StreamConn: an ordered byte stream (relay streams, TCP, capture flows);
//  - MessageConn: whole messages without an address (datagram flows);
//  - PacketConn: addressed packets, ReadFrom/WriteTo (relayed UDP, capture).
//
// Deadlines are absolute points on the monotonic clock (common::MonoTime); the zero time means
// none. Changing a deadline wakes a pending operation of that direction, which then re-checks it.
// Once a deadline has passed, pending and later operations of that direction fail with
// DeadlineExceeded() ("deadline exceeded", kind kTimeout) until the deadline is moved.
// A read deadline never wakes a write, and the other way round.
//
// Threads: a connection belongs to its executor (a strand); call every operation from there.
// Other tasks reach it by posting to that executor.
//
// Errors: end of stream is kind kEndOfInput ("EOF"); operations after Close fail with kind kClosed.
// Close may be called more than once; only the first does anything.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <sys/socket.h>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/clock.h"
#include "common/error.h"

namespace common::conn {

// An IP address and port.
struct Endpoint {
  asio::ip::address address;
  uint16_t port = 0;

  Endpoint() = default;
  Endpoint(asio::ip::address a, uint16_t p) : address(a), port(p) {}
  Endpoint(const asio::ip::tcp::endpoint& e) : address(e.address()), port(e.port()) {}  // NOLINT
  Endpoint(const asio::ip::udp::endpoint& e) : address(e.address()), port(e.port()) {}  // NOLINT
  asio::ip::tcp::endpoint Tcp() const { return {address, port}; }
  asio::ip::udp::endpoint Udp() const { return {address, port}; }
  // "192.0.2.1:80", "[2001:db8::1]:80".
  std::string ToString() const;
  bool operator==(const Endpoint&) const = default;
};

// The system socket-address form of an endpoint (IPv4 or IPv6); returns its length.
socklen_t ToSockaddr(const Endpoint& e, sockaddr_storage& ss);
// The endpoint of a socket address; the empty endpoint for other families.
Endpoint FromSockaddr(const sockaddr_storage& ss);

// "deadline exceeded", kind kTimeout: the operation may be retried after moving the deadline.
Error DeadlineExceeded();
// "use of closed connection", kind kClosed.
Error ClosedConnection();
// True for the errors of a passed deadline.
inline bool IsTimeout(const Error& e) { return e.Is(ErrorKind::kTimeout); }

// What a write took: all of its bytes, or `bytes` of them and the error that stopped it. A caller
// that retries sends only the bytes after `bytes`.
struct WriteResult {
  size_t bytes = 0;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

class StreamConn {
 public:
  virtual ~StreamConn() = default;

  // Reads at least one byte into `buf` (an empty `buf` returns 0 at once) and never waits for
  // more than is there; end of stream after the last byte.
  virtual asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // Writes all of `buf` unless an error (deadline, close, reset) stops it first. The caller's
  // bytes are used only until the write completes.
  virtual asio::awaitable<WriteResult> Write(std::span<const uint8_t> buf) = 0;
  // Closes both directions; a pending operation fails with ClosedConnection().
  virtual void Close() = 0;
  // Closes as failed, so the peer cannot take what it got for the whole stream (a TCP socket
  // sends a reset instead of the end of stream). Connections without such a signal just close.
  virtual void Abort() { Close(); }
  // Ends the write direction: the peer reads end of stream after the bytes already written;
  // reading goes on. Connections that cannot half-close fail with "not supported".
  virtual Result<void> CloseWrite() { return Fail("not supported"); }

  virtual void SetReadDeadline(TimePoint deadline) = 0;
  virtual void SetWriteDeadline(TimePoint deadline) = 0;
  void SetDeadline(TimePoint deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }

  virtual Endpoint LocalAddr() const = 0;
  virtual Endpoint RemoteAddr() const = 0;
};

class MessageConn {
 public:
  virtual ~MessageConn() = default;

  // Reads the next whole message into `buf`. A message longer than `buf` fails with
  // "short buffer" and stays queued for a larger buffer.
  virtual asio::awaitable<Result<size_t>> ReadMessage(std::span<uint8_t> buf) = 0;
  // Sends `msg` as one message; an empty message sends nothing.
  virtual asio::awaitable<Result<size_t>> WriteMessage(std::span<const uint8_t> msg) = 0;
  virtual void Close() = 0;

  virtual void SetReadDeadline(TimePoint deadline) = 0;
  virtual void SetWriteDeadline(TimePoint deadline) = 0;
  void SetDeadline(TimePoint deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }
};

struct PacketRead {
  size_t bytes = 0;
  Endpoint from;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // Reads the next packet into `buf` with its sender. A packet longer than `buf` fails with
  // "short buffer" and stays queued for a larger buffer.
  virtual asio::awaitable<Result<PacketRead>> ReadFrom(std::span<uint8_t> buf) = 0;
  // Sends one packet to `to`.
  virtual asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> packet, Endpoint to) = 0;
  virtual void Close() = 0;

  virtual void SetReadDeadline(TimePoint deadline) = 0;
  virtual void SetWriteDeadline(TimePoint deadline) = 0;
  void SetDeadline(TimePoint deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }

  virtual Endpoint LocalAddr() const = 0;
};

}  // namespace common::conn
