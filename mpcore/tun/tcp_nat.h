// The TCP NAT table of the kernel-socket capture stack: every captured connection, keyed by its
// source and destination, gets a local port under which the kernel's listener sees it, so that
// both directions can be rewritten.
//
// Not thread-safe: the stack uses it from its one strand. Time comes in as `now`.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "mpcore/tun/addr.h"

namespace mpcore::tun {

struct TCPSession {
  Endpoint Source;       // the client as captured
  Endpoint Destination;  // where the client wanted to go
  common::TimePoint LastActive{};
  int open_conns = 0;    // accepted connections of this flow still open
};

class TCPNat {
 public:
  static constexpr uint16_t kFirstPort = 10000;

  // Entries live `idle_timeout` after their last use; the sweep removes them between one and
  // two timeouts after it when swept every `idle_timeout`.
  explicit TCPNat(common::Duration idle_timeout) : idle_timeout_(idle_timeout) {}

  // The NAT port of the flow (source, destination), allocated on first use from the ports
  // 10000..65535 in turn, skipping ports that a live flow holds. None when all 55,536 are held.
  std::optional<uint16_t> Lookup(const Endpoint& source, const Endpoint& destination, common::TimePoint now);
  // The flow of `port`, its LastActive refreshed; null when there is none. The pointer is valid
  // until the next call that changes the table.
  const TCPSession* LookupBack(uint16_t port, common::TimePoint now);
  // An accepted connection of the flow of `port` opened: the entry stays while it is open.
  // False when the port has no flow.
  bool Hold(uint16_t port, common::TimePoint now);
  // That connection closed: the entry lives one idle timeout from now.
  void Release(uint16_t port, common::TimePoint now);
  // Removes every entry without open connections whose LastActive lies more than the idle
  // timeout before `now`; returns how many went.
  size_t CheckTimeout(common::TimePoint now);

  size_t Size() const { return by_port_.size(); }
  common::Duration idle_timeout() const { return idle_timeout_; }

 private:
  common::Duration idle_timeout_;
  uint16_t next_port_ = kFirstPort;
  std::unordered_map<FlowKey, uint16_t, FlowKeyHash> by_flow_;
  std::unordered_map<uint16_t, TCPSession> by_port_;
};

}  // namespace mpcore::tun
