// The network interfaces as the configuration store and the endpoints see them, behind one seam
// so tests can describe interfaces without creating them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pkg::client {

struct InterfaceAddr {
  std::string ip;  // dotted IPv4 (an IPv4-mapped IPv6 address is given in its IPv4 form) or IPv6 text
  bool ipv4 = false;
  bool loopback = false;
};

class NetView {
 public:
  virtual ~NetView() = default;
  // Names of all interfaces in the order the system lists them.
  [[nodiscard]] virtual common::Result<std::vector<std::string>> ListInterfaces() = 0;
  virtual bool InterfaceExists(std::string_view name) = 0;
  // Fails with "route ip+net: no such network interface" when the interface does not exist.
  [[nodiscard]] virtual common::Result<std::vector<InterfaceAddr>> Addresses(std::string_view name) = 0;
  // The hardware address as lowercase "aa:bb:..." text; "" for an interface without one.
  [[nodiscard]] virtual common::Result<std::string> HardwareAddr(std::string_view name) = 0;
};

// The running system's interfaces (getifaddrs, if_nametoindex, SIOCGIFHWADDR) in the caller's
// network namespace.
std::unique_ptr<NetView> NewSystemNetView();

}  // namespace pkg::client
