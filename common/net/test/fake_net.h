// A network system described by tables, and address builders, for the interface-binding tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/net/net_system.h"

namespace common::net::fake {

// A system described by tables, for the cases a real kernel cannot show.
class FakeNet final : public NetSystem {
 public:
  std::vector<NetInterface> ifaces;
  std::map<int, std::vector<InterfaceAddr>> addrs;
  std::map<int, std::string> addr_errors;
  common::Result<std::vector<RouteInfo>> routes = std::vector<RouteInfo>{};

  common::Result<std::vector<NetInterface>> Interfaces() const override { return ifaces; }
  common::Result<std::vector<InterfaceAddr>> Addrs(const NetInterface& i) const override {
    if (addr_errors.count(i.index)) return common::Fail(addr_errors.at(i.index));
    auto it = addrs.find(i.index);
    return it == addrs.end() ? std::vector<InterfaceAddr>{} : it->second;
  }
  common::Result<std::vector<RouteInfo>> RoutesTo(const Ipv4Bytes&) const override { return routes; }

  // A system of one interface, "eth0" at index 2, with `flags` and `addrs`, or whose address read
  // fails with `addr_error` when that is given.
  static FakeNet OneInterface(uint32_t flags, std::vector<InterfaceAddr> addrs,
                              const char* addr_error = nullptr) {
    FakeNet net;
    net.ifaces = {{"eth0", 2, flags}};
    net.addrs[2] = std::move(addrs);
    if (addr_error) net.addr_errors[2] = addr_error;
    return net;
  }
};

inline InterfaceAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int prefix = 24) {
  return {{a, b, c, d}, prefix};
}
inline InterfaceAddr V6(uint8_t first, int prefix = 64) {
  IpBytes ip(16, 0);
  ip[0] = first;
  ip[15] = 1;
  return {ip, prefix};
}
inline InterfaceAddr Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, 120};
}

}  // namespace common::net::fake
