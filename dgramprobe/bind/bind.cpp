#include "dgramprobe/bind/bind.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"

namespace dgramprobe::bind {

using common::Fail;
using common::Result;
using mpcore::utils::Ipv4Bytes;

BindChoice RandomSelectBindInterface(const NetSystem& net) {
  return mpcore::utils::RandomSelectBindInterface({}, net);
}

BindChoice SelectBindInterface(const NetSystem& net) { return mpcore::utils::SelectBindInterface({}, net); }

Result<std::vector<IpBytes>> GetBindInterfaceAddrs(const std::string& name, bool with_ipv6,
                                                   const NetSystem& net) {
  auto iface = net.InterfaceByName(name);
  if (!iface) return Fail(iface.error());
  auto addrs = net.Addrs(*iface);
  if (!addrs) return Fail(addrs.error());
  std::vector<IpBytes> out;
  for (const auto& a : *addrs) {
    if (!a.IsNetwork()) continue;
    Ipv4Bytes v4;
    if (mpcore::utils::ToIpv4(a.ip, &v4))
      out.emplace_back(v4.begin(), v4.end());
    else if (with_ipv6)
      out.push_back(a.ip);
  }
  return out;
}

Result<BindChoice> ChooseInterface(const std::string& name, const NetSystem& net) {
  BindChoice choice;
  if (!name.empty()) {
    auto addrs = dgramprobe::bind::GetBindInterfaceAddrs(name, false, net);
    if (!addrs) return Fail("bind " + name + " invalid, err: " + addrs.error().message());
    choice.name = name;
    if (!addrs->empty()) {
      Ipv4Bytes v4;
      if (mpcore::utils::ToIpv4(addrs->front(), &v4)) choice.addr = v4;
    }
  } else {
    choice = SelectBindInterface(net);
  }
  if (choice.name.empty()) return Fail("no availabe interface to bind");
  return choice;
}

Result<ListenedConn> ListenLinuxUDP(const std::string& name, const NetSystem& net) {
  mpcore::utils::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd.valid()) return Fail(std::strerror(errno));
  auto choice = ChooseInterface(name, net);
  if (!choice) return Fail(choice.error());
  const IpBytes addr = choice->addr ? IpBytes(choice->addr->begin(), choice->addr->end()) : IpBytes{};
  LOG_INFO("bind local addr: {}, ifname: {}", mpcore::utils::IpText(addr), choice->name);
  if (auto r = mpcore::utils::BindToInterface(fd.get(), choice->name); !r) return Fail(r.error());
  if (auto r = mpcore::utils::BindSrcAddr(fd.get(), addr); !r) return Fail(r.error());
  return ListenedConn{choice->name, std::move(fd)};
}

}  // namespace dgramprobe::bind
