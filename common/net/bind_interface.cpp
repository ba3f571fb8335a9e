/*
 * Chooses a network interface with an IPv4 address and ties sockets to an address or a device.
 * Each candidate goes through CheckBindInterface: SelectBindInterface tries the interfaces of the
 * kernel's routes, then falls back to RandomSelectBindInterface, which tries the given names and
 * then the whole system. Finding none yields an empty choice, not an error. Interface data comes
 * from the NetSystem passed in and no state is kept between calls, so each call asks again.
 */
#include "common/net/bind_interface.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"

namespace common::net {
namespace {

using common::Fail;
using common::Result;

// Global unicast: not unspecified, loopback, link-local, multicast or the limited broadcast.
bool IsGlobalUnicast(const IpBytes& ip) {
  Ipv4Bytes v4;
  if (ToIpv4(ip, &v4)) {
    if (v4 == Ipv4Bytes{0, 0, 0, 0} || v4 == Ipv4Bytes{255, 255, 255, 255}) return false;
    if (v4[0] == 127) return false;                  // loopback
    if (v4[0] >= 224 && v4[0] <= 239) return false;  // multicast; 240/4 stays
    if (v4[0] == 169 && v4[1] == 254) return false;  // link-local
    return true;
  }
  if (ip.size() != 16) return false;
  static constexpr uint8_t kZero[16] = {};
  if (std::memcmp(ip.data(), kZero, 16) == 0) return false;                 // ::
  if (std::memcmp(ip.data(), kZero, 15) == 0 && ip[15] == 1) return false;  // ::1
  if (ip[0] == 0xff) return false;                                          // multicast
  // The mask keeps the top two bits of the second byte, so fe80 to febf match (0xbf & 0xc0 = 0x80)
  // and fec0 does not.
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;                // fe80::/10
  return true;
}

}  // namespace

Result<Ipv4Bytes> CheckBindInterface(const NetInterface& iface, const NetSystem& net) {
  if (!(iface.flags & IFF_UP)) return Fail("iface is link down");
  if (iface.flags & IFF_LOOPBACK) return Fail("iface is lookback");
  auto addrs = net.Addrs(iface);
  if (!addrs) return Fail(addrs.error());
  std::optional<Ipv4Bytes> first;
  for (const auto& a : *addrs) {
    if (!a.IsNetwork()) return Fail("iface addr is invalid");
    Ipv4Bytes v4;
    // Keeps the first IPv4 address but goes on, because a later invalid entry must still fail the
    // interface.
    if (!first && ToIpv4(a.ip, &v4)) first = v4;
  }
  if (!first) return Fail("iface no addrs");
  return *first;
}

BindChoice RandomSelectBindInterface(std::span<const std::string> names, const NetSystem& net) {
  for (const auto& name : names) {
    auto iface = net.InterfaceByName(name);
    // A name that cannot be looked up is passed over, so the list may hold interfaces absent from
    // this machine.
    if (!iface) continue;
    if (auto addr = CheckBindInterface(*iface, net)) return {iface->name, *addr};
  }
  auto all = net.Interfaces();
  if (!all) return {};
  for (const auto& iface : *all) {
    if (auto addr = CheckBindInterface(iface, net)) return {iface.name, *addr};
  }
  return {};
}

BindChoice SelectBindInterface(std::span<const std::string> names, const NetSystem& net) {
  auto routes = net.RoutesTo(Ipv4Bytes{8, 8, 8, 8});
  if (!routes) {
    LOG_ERROR("[Metric] Get default route err: {}", routes.error().message());
    return RandomSelectBindInterface(names, net);
  }
  for (const auto& route : *routes) {
    auto iface = net.InterfaceByIndex(route.oif_index);
    if (!iface) continue;
    if (auto addr = CheckBindInterface(*iface, net)) return {iface->name, *addr};
  }
  // Also reached when the route list is empty or its interfaces all fail the check.
  return RandomSelectBindInterface(names, net);
}

Result<void> BindSrcAddr(int fd, const IpBytes& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  Ipv4Bytes v4;
  // The bytes are already in network order, so they are copied without conversion. When ToIpv4
  // fails, sin_addr keeps its zero value, 0.0.0.0.
  if (ToIpv4(addr, &v4)) std::memcpy(&sa.sin_addr, v4.data(), 4);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return Fail(std::strerror(errno));
  return {};
}

Result<std::vector<InterfaceAddr>> InterfaceAddrsByName(const std::string& name, const NetSystem& net) {
  auto iface = net.InterfaceByName(name);
  if (!iface) return Fail(iface.error());
  return net.Addrs(*iface);
}

Result<std::vector<IpBytes>> GetBindInterfaceAddrs(const std::string& name, bool with_ipv6,
                                                   const NetSystem& net) {
  auto addrs = InterfaceAddrsByName(name, net);
  if (!addrs) return Fail(addrs.error());
  std::vector<IpBytes> out;
  for (const auto& a : *addrs) {
    if (!a.IsNetwork() || !IsGlobalUnicast(a.ip)) continue;
    Ipv4Bytes v4;
    const bool is_v4 = ToIpv4(a.ip, &v4);
    // Built from v4 and not from a.ip, so an IPv4-mapped entry comes out as 4 bytes. An interface
    // without a matching address gives an empty list, which is still a success.
    if (!with_ipv6 && is_v4) out.emplace_back(v4.begin(), v4.end());
    if (with_ipv6 && !is_v4) out.push_back(a.ip);
  }
  return out;
}

Result<void> BindToInterface(int fd, const std::string& name) {
  // The length is passed explicitly, without a terminating zero. On Linux an empty name removes an
  // existing device binding.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(), socklen_t(name.size())) != 0)
    return Fail(std::strerror(errno));
  return {};
}

}  // namespace common::net
