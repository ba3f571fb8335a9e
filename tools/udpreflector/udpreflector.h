// A UDP reflector for tests, in the reply form of the service's reflectors: each datagram is
// answered with the sender's address as text, a TAB and the datagram. Serves on its own thread,
// optionally inside a network namespace, until destroyed. Its behaviour can change while it runs:
// delay, loss (seeded), silence, answers from another socket (wrong sender) and oversized answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace tools::udpreflector {

struct Behaviour {
  std::chrono::milliseconds delay{0};
  double loss = 0;            // probability that a datagram goes unanswered
  bool silent = false;        // answer nothing
  bool wrong_sender = false;  // answer from a second socket of another port
  size_t oversize_to = 0;     // pad every answer with 'x' up to this many bytes (0: no padding)
  bool with_port = false;     // "ip:port" before the TAB instead of "ip"
  std::string address_text;   // written before the TAB instead of the sender's address
  std::vector<uint16_t> silent_ports;  // senders on these source ports get no answer
};

struct Options {
  std::string netns;
  std::string bind_ip = "127.0.0.1";
  uint16_t port = 0;
  uint64_t seed = 1;
  Behaviour behaviour;
};

class UdpReflector {
 public:
  virtual ~UdpReflector() = default;
  virtual uint16_t port() const = 0;
  std::string Address() const { return bind_ip_ + ":" + std::to_string(port()); }
  virtual void Set(const Behaviour& b) = 0;
  virtual uint64_t Received() const = 0;
  virtual uint64_t Answered() const = 0;
  // Waits until at least `n` datagrams were received; false after `limit`.
  virtual bool WaitReceived(uint64_t n, std::chrono::milliseconds limit) = 0;

 protected:
  std::string bind_ip_;
};

[[nodiscard]] common::Result<std::unique_ptr<UdpReflector>> StartUdpReflector(const Options& options);

}  // namespace tools::udpreflector
