/*
 * Answers questions about network interfaces by asking the system anew on each call, with no cache
 * or other state in the object. Two calls may therefore disagree if an interface appears or
 * vanishes in between. System call failures come back as error text in the Result, except in
 * InterfaceExists, which just reports false.
 */
#include "pkg/client/net_view.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pkg::client {
namespace {

class SystemNetView final : public NetView {
 public:
  common::Result<std::vector<std::string>> ListInterfaces() override {
    struct if_nameindex* list = ::if_nameindex();
    if (!list) return common::Fail(std::string("route ip+net: ") + std::strerror(errno));
    std::vector<std::string> names;
    // The array ends with an entry of index 0 and a null name. The names are copied because the
    // list is freed below.
    for (auto* p = list; p->if_index != 0 && p->if_name; ++p) names.emplace_back(p->if_name);
    ::if_freenameindex(list);
    return names;
  }

  bool InterfaceExists(std::string_view name) override {
    std::string n(name);
    // A name must leave room for the terminating NUL within IFNAMSIZ.
    return !n.empty() && n.size() < IFNAMSIZ && ::if_nametoindex(n.c_str()) != 0;
  }

  common::Result<std::vector<InterfaceAddr>> Addresses(std::string_view name) override {
    // Checked first so that an existing interface without addresses yields an empty list, not an
    // error.
    if (!InterfaceExists(name)) return common::Fail("route ip+net: no such network interface");
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return common::Fail(std::string("route ip+net: ") + std::strerror(errno));
    std::vector<InterfaceAddr> out;
    for (ifaddrs* a = all; a; a = a->ifa_next) {
      // getifaddrs lists the entries of all interfaces together, and ifa_addr may be null for one
      // without an address.
      if (!a->ifa_addr || !a->ifa_name || name != a->ifa_name) continue;
      char buf[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
        bool lo = (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
        out.push_back({buf, true, lo});
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
          in_addr v4;
          std::memcpy(&v4, sin6->sin6_addr.s6_addr + 12, 4);
          ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
          out.push_back({buf, true, (ntohl(v4.s_addr) >> 24) == 127});
        } else {
          ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
          out.push_back({buf, false, IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr) != 0});
        }
      }
    }
    ::freeifaddrs(all);
    return out;
  }

  common::Result<std::string> HardwareAddr(std::string_view name) override {
    std::string n(name);
    if (n.empty() || n.size() >= IFNAMSIZ) return common::Fail("route ip+net: no such network interface");
    // The socket is only a handle for the ioctl; nothing is sent through it.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return common::Fail(std::string("socket: ") + std::strerror(errno));
    ifreq req{};
    // The request is zeroed and the length was checked above, so the copied name stays
    // NUL-terminated.
    std::memcpy(req.ifr_name, n.data(), n.size());
    int rc = ::ioctl(fd, SIOCGIFHWADDR, &req);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) {
      if (err == ENODEV) return common::Fail("route ip+net: no such network interface");
      return common::Fail(std::string("SIOCGIFHWADDR: ") + std::strerror(err));
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
    bool nonzero = false;
    for (int i = 0; i < 6; ++i) nonzero = nonzero || bytes[i] != 0;
    // Six zero bytes mean no hardware address, which is a success with empty text, not an error.
    if (!nonzero) return std::string();
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes[0], bytes[1], bytes[2], bytes[3],
                       bytes[4], bytes[5]);
  }
};

}  // namespace

std::unique_ptr<NetView> NewSystemNetView() { return std::make_unique<SystemNetView>(); }

}  // namespace pkg::client
