#include "mpcore/utils/probe_tool.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"

namespace mpcore::utils {

using common::Fail;
using common::Result;

Result<std::vector<IpBytes>> GetProbeInterfaceAddrs(const std::string& name, bool with_ipv6, const NetSystem& net) {
  auto addrs = InterfaceAddrsByName(name, net);
  if (!addrs) return Fail(addrs.error());
  std::vector<IpBytes> out;
  for (const auto& a : *addrs) {
    if (!a.IsNetwork()) continue;
    Ipv4Bytes v4;
    if (ToIpv4(a.ip, &v4))
      out.emplace_back(v4.begin(), v4.end());
    else if (with_ipv6)
      out.push_back(a.ip);
  }
  return out;
}

Result<BindChoice> ChooseProbeInterface(const std::string& name, const NetSystem& net) {
  BindChoice choice;
  if (!name.empty()) {
    auto addrs = GetProbeInterfaceAddrs(name, false, net);
    if (!addrs) return Fail("bind " + name + " invalid, err: " + addrs.error().message());
    choice.name = name;
    if (!addrs->empty()) {
      Ipv4Bytes v4;
      if (ToIpv4(addrs->front(), &v4)) choice.addr = v4;
    }
  } else {
    choice = SelectBindInterface({}, net);
  }
  if (choice.name.empty()) return Fail("no availabe interface to bind");
  return choice;
}

Result<InterfaceSocket> OpenInterfaceSocket(const std::string& name, int type, int protocol, const NetSystem& net) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, protocol));
  if (!fd.valid()) return Fail(std::strerror(errno));
  auto choice = ChooseProbeInterface(name, net);
  if (!choice) return Fail(choice.error());
  const IpBytes addr = choice->addr ? IpBytes(choice->addr->begin(), choice->addr->end()) : IpBytes{};
  LOG_INFO("bind local addr: {}, ifname: {}", IpText(addr), choice->name);
  if (auto r = BindToInterface(fd.get(), choice->name); !r) return Fail(r.error());
  if (auto r = BindSrcAddr(fd.get(), addr); !r) return Fail(r.error());
  return InterfaceSocket{choice->name, std::move(fd)};
}

}  // namespace mpcore::utils
