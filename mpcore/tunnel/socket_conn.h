// Kernel sockets behind the connection interface: a TCP stream and a UDP packet socket with
// deadlines, and a TCP dial. Each belongs to the executor of its socket (one strand); call its
// operations from there.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <memory>

#include "common/async/cancel.h"
#include "common/conn/conn.h"
#include "common/conn/deadline.h"

namespace mpcore::tunnel {

using common::Result;
using common::conn::Endpoint;

// A connected TCP socket. CloseWrite shuts the sending side down; Close closes the socket
// (an orderly close: unsent bytes still go out); Abort closes it with a reset.
class TcpConn final : public common::conn::StreamConn {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket);
  ~TcpConn() override;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<common::conn::WriteResult> Write(std::span<const uint8_t> buf) override;
  void Close() override;
  void Abort() override;
  Result<void> CloseWrite() override;
  void SetReadDeadline(common::TimePoint deadline) override { rd_.Set(deadline); }
  void SetWriteDeadline(common::TimePoint deadline) override { wd_.Set(deadline); }
  Endpoint LocalAddr() const override { return local_; }
  Endpoint RemoteAddr() const override { return remote_; }

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  common::conn::DeadlineTimer rd_, wd_;
  Endpoint local_, remote_;
  bool closed_ = false;
};

// A UDP socket; WriteTo sends to any address, ReadFrom takes datagrams from anyone.
class UdpConn final : public common::conn::PacketConn {
 public:
  explicit UdpConn(asio::ip::udp::socket socket);
  ~UdpConn() override;

  asio::awaitable<Result<common::conn::PacketRead>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> packet, Endpoint to) override;
  void Close() override;
  void SetReadDeadline(common::TimePoint deadline) override { rd_.Set(deadline); }
  void SetWriteDeadline(common::TimePoint deadline) override { wd_.Set(deadline); }
  Endpoint LocalAddr() const override { return local_; }

  asio::ip::udp::socket& socket() { return socket_; }

 private:
  asio::ip::udp::socket socket_;
  common::conn::DeadlineTimer rd_, wd_;
  Endpoint local_;
  bool closed_ = false;
};

// An error from a failed system call: the text of `ec` and its system error number in code().
common::Error SystemError(const std::string& context, const asio::error_code& ec);

// Connects to `to` on the calling coroutine's executor, with keep-alive on. Fails with the system error (its number
// in code()), or with kCanceled when `cancel` fires first.
asio::awaitable<Result<std::unique_ptr<common::conn::StreamConn>>> DialTcp(
    Endpoint to, const common::async::CancelToken& cancel);

// A UDP socket of `to`'s family bound to any address and port 0, on the calling coroutine's
// executor.
asio::awaitable<Result<std::unique_ptr<common::conn::PacketConn>>> ListenUdpFor(const asio::ip::address& to);

}  // namespace mpcore::tunnel
