// The address shim in front of the user-space TCP core, which accepts segments only for its own
// interface address: every new TCP flow (client -> destination) is rewritten to
// (fake peer : NAT port) -> (interface address : listener port) on the way in, and the core's
// segments back on the way out. Accepting a connection maps its peer port back to the flow.
//
// IPv4 and IPv6 (without extension headers): an IPv6 flow is rewritten to the IPv6 fake peer and
// interface addresses. Pure: no I/O, no clock; one owner task calls it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/conn/conn.h"

namespace tunstack::core::nat {

struct NatConfig {
  std::array<uint8_t, 4> interface_ip{};  // the core's interface address
  std::array<uint8_t, 4> fake_peer_ip{};  // the source of every rewritten flow
  std::array<uint8_t, 16> interface_ip6{};  // the same for IPv6 flows
  std::array<uint8_t, 16> fake_peer_ip6{};
  uint16_t listener_port = 0;             // the core's one listener
  uint16_t first_port = 10000;            // NAT ports handed out in turn from this range
  uint16_t last_port = 65535;
  size_t max_pending = 2048;  // flows opened but not yet accepted
};

// The identity of a flow: local = destination, remote = client.
struct FlowId {
  common::conn::Endpoint client;
  common::conn::Endpoint destination;
  bool operator==(const FlowId&) const = default;
};

enum class Verdict : uint8_t {
  kForward,  // rewritten in place; pass it on
  kRefuse,   // a flow the shim will not open (limit, no port, unknown non-SYN): answer with a reset
  kDrop,     // not a well-formed unfragmented IPv4 or IPv6 TCP packet of this shim: drop it
};

class TcpNat {
 public:
  explicit TcpNat(NatConfig config) : config_(config) {}

  // A packet from the device. A SYN of a new flow takes a NAT port while fewer than max_pending
  // flows wait to be accepted; segments of known flows are rewritten.
  Verdict RewriteInbound(std::span<uint8_t> packet);
  // A packet from the core: interface:listener -> fake peer:NAT port becomes
  // destination -> client.
  Verdict RewriteOutbound(std::span<uint8_t> packet);
  // The core accepted the connection whose peer port is `nat_port`: its flow, which no longer
  // counts as pending. None for an unknown port.
  std::optional<FlowId> Accept(uint16_t nat_port);
  // The connection of `nat_port` has ended; its port becomes free.
  void Release(uint16_t nat_port);

  size_t Pending() const { return pending_; }
  size_t Flows() const { return by_port_.size(); }

 private:
  struct Entry {
    FlowId id;
    bool accepted = false;
  };
  // IPv4 addresses take the first four bytes.
  struct Key {
    uint8_t version;
    std::array<uint8_t, 16> client_ip;
    uint16_t client_port;
    std::array<uint8_t, 16> dest_ip;
    uint16_t dest_port;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  std::optional<uint16_t> AllocatePort();

  NatConfig config_;
  std::unordered_map<Key, uint16_t, KeyHash> by_flow_;
  std::unordered_map<uint16_t, std::pair<Key, Entry>> by_port_;
  uint16_t next_port_ = 0;
  size_t pending_ = 0;
};

}  // namespace tunstack::core::nat
