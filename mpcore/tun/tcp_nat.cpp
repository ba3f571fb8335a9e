/*
 * Keeps two maps in step: by_flow_ finds the port of a flow, and by_port_ holds the session under
 * that port. Lookup adds to both and CheckTimeout erases from both, while Hold and Release only
 * change the count that shields an entry from the sweep.
 */
#include "mpcore/tun/tcp_nat.h"

namespace mpcore::tun {

std::optional<uint16_t> TCPNat::Lookup(const Endpoint& source, const Endpoint& destination,
                                       common::TimePoint now) {
  const auto key = FlowKey::From(source, destination);
  if (auto it = by_flow_.find(key); it != by_flow_.end()) {
    by_port_[it->second].LastActive = now;
    return it->second;
  }
  constexpr uint32_t kPorts = 65536 - kFirstPort;
  // Testing for a full table first guarantees that the search below ends: with fewer than 65536 -
  // 10000 = 55,536 ports held, at least one is free.
  if (by_port_.size() >= kPorts) return std::nullopt;
  uint16_t port = next_port_;
  while (by_port_.contains(port)) port = port == 65535 ? kFirstPort : static_cast<uint16_t>(port + 1);
  next_port_ = port == 65535 ? kFirstPort : static_cast<uint16_t>(port + 1);
  by_flow_.emplace(key, port);
  by_port_.emplace(port, TCPSession{source, destination, now, 0});
  return port;
}

const TCPSession* TCPNat::LookupBack(uint16_t port, common::TimePoint now) {
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return nullptr;
  it->second.LastActive = now;
  return &it->second;
}

bool TCPNat::Hold(uint16_t port, common::TimePoint now) {
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return false;
  it->second.LastActive = now;
  ++it->second.open_conns;
  return true;
}

void TCPNat::Release(uint16_t port, common::TimePoint now) {
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return;
  it->second.LastActive = now;
  if (it->second.open_conns > 0) --it->second.open_conns;
}

size_t TCPNat::CheckTimeout(common::TimePoint now) {
  size_t removed = 0;
  for (auto it = by_port_.begin(); it != by_port_.end();) {
    const auto& s = it->second;
    if (s.open_conns == 0 && now - s.LastActive > idle_timeout_) {
      // The flow key goes first, because s refers into the entry that the next erase destroys.
      by_flow_.erase(FlowKey::From(s.Source, s.Destination));
      it = by_port_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace mpcore::tun
