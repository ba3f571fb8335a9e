// What a probe connection sends and receives through: a plain UDP socket, or a UDP association
// of a SOCKS5 proxy (socks_probe_socket.h). Used by the connection's own thread only, except
// Close, which may come from any thread once that thread has ended.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace mpcore::speedtest {

struct ProbeDatagram {
  size_t bytes = 0;
  std::string from;  // "ip:port" of the replying reflector
};

class ProbeSocket {
 public:
  virtual ~ProbeSocket() = default;
  // A descriptor that polls readable when Recv may have a datagram.
  virtual int PollFd() const = 0;
  // "ip:port" of the local socket.
  virtual std::string LocalAddr() const = 0;
  virtual common::Result<void> SendTo(const sockaddr_in& to, std::span<const uint8_t> data) = 0;
  // The next waiting datagram, without waiting; none when nothing waits.
  virtual std::optional<ProbeDatagram> Recv(std::span<uint8_t> buf) = 0;
  // Closes the socket; later sends fail. Safe to call more than once.
  virtual void Close() = 0;
};

// Takes ownership of the bound UDP socket `fd`.
std::unique_ptr<ProbeSocket> PlainProbeSocket(int fd);

// "ip:port" of an IPv4 socket address.
std::string SockText(const sockaddr_in& a);

}  // namespace mpcore::speedtest
