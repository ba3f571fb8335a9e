// The network facts the interface-binding helpers need: interfaces, their addresses and a route
// query. `LinuxNetSystem` asks the kernel over rtnetlink; tests can hand in a fake.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common::net {

// An IP address in its raw form: 4 bytes (IPv4) or 16 bytes (IPv6); empty means "no address".
using IpBytes = std::vector<uint8_t>;
using Ipv4Bytes = std::array<uint8_t, 4>;

// Dotted quad or RFC 5952 text of a 4- or 16-byte address; "<nil>" for any other length.
std::string IpText(const IpBytes& ip);
// The IPv4 form of a 4-byte address or of an IPv4-mapped 16-byte one.
bool ToIpv4(const IpBytes& ip, Ipv4Bytes* out);

// One network interface as the system lists it.
struct NetInterface {
  std::string name;
  int index = 0;
  uint32_t flags = 0;  // IFF_* bits (IFF_UP, IFF_LOOPBACK, ...)
};

// One address entry of an interface. An entry is an interface network only when `ip` holds 4 or
// 16 bytes and `prefix_len` fits it; anything else is an invalid entry.
struct InterfaceAddr {
  IpBytes ip;
  int prefix_len = -1;
  bool IsNetwork() const;
  // "address/prefix" for a network entry.
  std::string Text() const;
};

// One route of a route query: the output interface's index (0 when the route names none).
struct RouteInfo {
  int oif_index = 0;
};

class NetSystem {
 public:
  virtual ~NetSystem() = default;
  // Every interface of the system, in the system's order.
  [[nodiscard]] virtual common::Result<std::vector<NetInterface>> Interfaces() const = 0;
  // The addresses of one interface, in the system's order.
  [[nodiscard]] virtual common::Result<std::vector<InterfaceAddr>> Addrs(const NetInterface& iface) const = 0;
  // The routes the kernel would use towards `dst`. No packet is sent.
  [[nodiscard]] virtual common::Result<std::vector<RouteInfo>> RoutesTo(const Ipv4Bytes& dst) const = 0;

  // Lookups over Interfaces(); fail with "no such network interface" when nothing matches.
  [[nodiscard]] common::Result<NetInterface> InterfaceByName(std::string_view name) const;
  [[nodiscard]] common::Result<NetInterface> InterfaceByIndex(int index) const;
};

// rtnetlink in the calling thread's network namespace. Each call opens its own netlink socket,
// so one instance may be used from any thread.
class LinuxNetSystem final : public NetSystem {
 public:
  common::Result<std::vector<NetInterface>> Interfaces() const override;
  common::Result<std::vector<InterfaceAddr>> Addrs(const NetInterface& iface) const override;
  common::Result<std::vector<RouteInfo>> RoutesTo(const Ipv4Bytes& dst) const override;
};

// The process-wide rtnetlink instance.
const NetSystem& SystemNet();

}  // namespace common::net
