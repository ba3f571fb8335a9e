// Probe reflectors for tests. Each serves on its own thread, optionally inside a network
// namespace, on an IPv4 address with a port chosen by the system, until it is destroyed.
//
//   TcpReflector: echoes the bytes of every accepted connection.
//   UdpReflector: answers each datagram with "<sender ip:port>\t" followed by the datagram.
//
// Modes make them misbehave the ways a real reflector can.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace tools::netns {

enum class ReflectorMode : uint8_t {
  kEcho,     // answer as the protocol says
  kGarbage,  // answer with bytes that are not a valid answer
  kTwice,    // answer everything twice
  kSilent,   // read, never answer
  kLate,     // answer after `delay`
};

struct ReflectorOptions {
  std::string netns;  // "" = the caller's namespace
  std::string bind_ip = "127.0.0.1";
  ReflectorMode mode = ReflectorMode::kEcho;
  std::chrono::milliseconds delay{0};  // for kLate
};

class Reflector {
 public:
  virtual ~Reflector() = default;
  virtual uint16_t port() const = 0;
  // "ip:port" of the listening socket.
  std::string Address() const;
  // Datagrams (UDP) or byte chunks (TCP) received so far.
  virtual uint64_t Received() const = 0;
  // Waits until at least `n` have been received; false after `limit`.
  virtual bool WaitReceived(uint64_t n, std::chrono::milliseconds limit) = 0;
  // The first 64 KiB of everything received, in order.
  virtual std::string Captured() const = 0;

 protected:
  std::string bind_ip_;
};

[[nodiscard]] common::Result<std::unique_ptr<Reflector>> StartTcpReflector(const ReflectorOptions& options);
[[nodiscard]] common::Result<std::unique_ptr<Reflector>> StartUdpReflector(const ReflectorOptions& options);

}  // namespace tools::netns
