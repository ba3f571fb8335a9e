/*
 * Asks the Linux kernel over route netlink for the interfaces, their addresses and the route to a
 * destination. Each query lays out its request in a local buffer with PutRequest and hands it to
 * Transact, which opens a socket for that one exchange and passes the data messages to the query's
 * lambda. The lambda reads attributes through ForEachAttr and fills the result. The request points
 * into the buffer, so the buffer must live, unresized, until Transact returns. The lookups by name
 * and index rest on the virtual Interfaces(), so they work on a fake system too.
 */
#include "common/net/net_system.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

namespace common::net {
namespace {

using common::Fail;
using common::Result;

std::string ErrnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

struct MnlCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlCloser>;

// Sends one request and feeds every reply message to `on_msg` until the kernel says done (dump)
// or acknowledges (plain request). Kernel error replies come back as the errno's text.
Result<void> Transact(nlmsghdr* req, const std::function<void(const nlmsghdr*)>& on_msg) {
  MnlSocket sock(mnl_socket_open(NETLINK_ROUTE));
  if (!sock) return Fail(ErrnoText("netlink socket", errno));
  // The error text is built before `sock` is closed on return, so the close cannot change the
  // errno it reports.
  if (mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0) return Fail(ErrnoText("netlink bind", errno));
  const unsigned port = mnl_socket_get_portid(sock.get());
  const uint32_t seq = req->nlmsg_seq;
  if (mnl_socket_sendto(sock.get(), req, req->nlmsg_len) < 0) return Fail(ErrnoText("netlink send", errno));

  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  struct Ctx {
    // libmnl takes a plain function pointer and a void pointer, so the callback cannot capture;
    // the context carries the address of `on_msg` instead.
    const std::function<void(const nlmsghdr*)>* fn;
  } ctx{&on_msg};
  auto cb = [](const nlmsghdr* nlh, void* data) -> int {
    (*static_cast<Ctx*>(data)->fn)(nlh);
    return MNL_CB_OK;
  };
  // A dump can span many datagrams, so reading goes on until libmnl meets the done message and
  // returns MNL_CB_STOP. mnl_cb_run handles control messages itself, so `on_msg` sees data
  // messages only. On a failure halfway some messages have already been delivered; the callers
  // drop what they gathered.
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(sock.get(), buf.data(), buf.size());
    if (n < 0) return Fail(ErrnoText("netlink receive", errno));
    int ret = mnl_cb_run(buf.data(), size_t(n), seq, port, cb, &ctx);
    if (ret < 0) return Fail(ErrnoText("netlink", errno));
    if (ret == MNL_CB_STOP) return {};
    // A plain (non-dump) request ends with its single reply.
    if (!(req->nlmsg_flags & NLM_F_DUMP)) return {};
  }
}

uint32_t NextSeq() {
  static std::atomic<uint32_t> seq{1};
  return seq.fetch_add(1);
}

// A request of `type` with `flags` (NLM_F_REQUEST added) and the family header `Extra` after the
// netlink header, written into `buf`; the caller sets the family fields.
template <typename Extra>
std::pair<nlmsghdr*, Extra*> PutRequest(std::vector<char>& buf, uint16_t type, uint16_t flags) {
  // Sized once, with room for attributes the caller adds later; resizing it afterwards would leave
  // both returned pointers dangling.
  buf.assign(MNL_SOCKET_BUFFER_SIZE, 0);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  nlh->nlmsg_seq = NextSeq();
  auto* extra = static_cast<Extra*>(mnl_nlmsg_put_extra_header(nlh, sizeof(Extra)));
  return {nlh, extra};
}

// Calls f for every attribute after the fixed header of `offset` bytes.
template <typename F>
void ForEachAttr(const nlmsghdr* nlh, size_t offset, F f) {
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  // mnl_attr_ok ends the walk when the bytes left cannot hold the attribute header or the length
  // it states. mnl_attr_next rounds up to 4: a name attribute for "eth0" is 4 + 5 = 9 bytes long,
  // and the next one starts 12 bytes on.
  for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, offset));
       mnl_attr_ok(attr, int(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr))
    f(attr);
}

}  // namespace

std::string IpText(const IpBytes& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) return inet_ntop(AF_INET, ip.data(), text, sizeof text) ? text : "<nil>";
  if (ip.size() == 16) {
    Ipv4Bytes v4;
    if (ToIpv4(ip, &v4)) return IpText(IpBytes(v4.begin(), v4.end()));
    return inet_ntop(AF_INET6, ip.data(), text, sizeof text) ? text : "<nil>";
  }
  return "<nil>";
}

// `out` is written only when the result is true.
bool ToIpv4(const IpBytes& ip, Ipv4Bytes* out) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 4) {
    std::memcpy(out->data(), ip.data(), 4);
    return true;
  }
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0) {
    std::memcpy(out->data(), ip.data() + 12, 4);
    return true;
  }
  return false;
}

bool InterfaceAddr::IsNetwork() const {
  if (ip.size() != 4 && ip.size() != 16) return false;
  // 0 to 32 for IPv4 and 0 to 128 for IPv6, so the default prefix of -1 is rejected.
  return prefix_len >= 0 && prefix_len <= int(ip.size() * 8);
}

// Nothing is checked here: a default entry gives "<nil>/-1".
std::string InterfaceAddr::Text() const { return IpText(ip) + "/" + std::to_string(prefix_len); }

Result<NetInterface> NetSystem::InterfaceByName(std::string_view name) const {
  // The whole list is read anew for each lookup, and the first exact match is copied out.
  auto all = Interfaces();
  if (!all) return Fail(all.error());
  for (auto& i : *all)
    if (i.name == name) return i;
  return Fail("no such network interface");
}

Result<NetInterface> NetSystem::InterfaceByIndex(int index) const {
  auto all = Interfaces();
  if (!all) return Fail(all.error());
  for (auto& i : *all)
    if (i.index == index) return i;
  return Fail("no such network interface");
}

Result<std::vector<NetInterface>> LinuxNetSystem::Interfaces() const {
  std::vector<char> buf;
  auto [nlh, ifi] = PutRequest<ifinfomsg>(buf, RTM_GETLINK, NLM_F_DUMP);
  ifi->ifi_family = AF_UNSPEC;

  std::vector<NetInterface> out;
  auto r = Transact(nlh, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(msg));
    NetInterface iface;
    iface.index = info->ifi_index;
    iface.flags = info->ifi_flags;
    ForEachAttr(msg, sizeof(ifinfomsg), [&](const nlattr* attr) {
      // The check for a terminating NUL must come first, because mnl_attr_get_str hands back the
      // raw payload as a C string. An interface without a valid name is still listed, with an
      // empty name.
      if (mnl_attr_get_type(attr) == IFLA_IFNAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0)
        iface.name = mnl_attr_get_str(attr);
    });
    out.push_back(std::move(iface));
  });
  if (!r) return Fail(r.error().Wrap("route ip+net"));
  return out;
}

Result<std::vector<InterfaceAddr>> LinuxNetSystem::Addrs(const NetInterface& iface) const {
  std::vector<char> buf;
  auto [nlh, ifa] = PutRequest<ifaddrmsg>(buf, RTM_GETADDR, NLM_F_DUMP);
  ifa->ifa_family = AF_UNSPEC;

  std::vector<InterfaceAddr> out;
  auto r = Transact(nlh, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWADDR) return;
    const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(msg));
    // The request names no interface, so the dump covers all of them and the choice is made here.
    if (int(info->ifa_index) != iface.index) return;
    // Serves as family filter and as the exact payload length an address attribute must have; 0
    // marks a family to skip.
    const size_t want = info->ifa_family == AF_INET ? 4 : info->ifa_family == AF_INET6 ? 16 : 0;
    if (want == 0) return;
    IpBytes address, local;
    ForEachAttr(msg, sizeof(ifaddrmsg), [&](const nlattr* attr) {
      const int type = mnl_attr_get_type(attr);
      if ((type != IFA_ADDRESS && type != IFA_LOCAL) || mnl_attr_get_payload_len(attr) != want) return;
      const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
      (type == IFA_ADDRESS ? address : local).assign(p, p + want);
    });
    // On point-to-point links IFA_ADDRESS is the peer; the interface's own address is IFA_LOCAL.
    InterfaceAddr a;
    a.ip = info->ifa_family == AF_INET && !local.empty() ? local : address;
    if (a.ip.empty()) return;
    a.prefix_len = info->ifa_prefixlen;
    out.push_back(std::move(a));
  });
  if (!r) return Fail(r.error().Wrap("route ip+net"));
  return out;
}

Result<std::vector<RouteInfo>> LinuxNetSystem::RoutesTo(const Ipv4Bytes& dst) const {
  std::vector<char> buf;
  // No dump flag: this is a lookup for one destination, so Transact stops after one read.
  auto [nlh, rtm] = PutRequest<rtmsg>(buf, RTM_GETROUTE, 0);
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = 32;
  // Adding the attribute also raises nlmsg_len, which Transact uses as the send size, so it must
  // happen before the send.
  mnl_attr_put(nlh, RTA_DST, 4, dst.data());

  std::vector<RouteInfo> out;
  auto r = Transact(nlh, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWROUTE) return;
    RouteInfo route;
    ForEachAttr(msg, sizeof(rtmsg), [&](const nlattr* attr) {
      if (mnl_attr_get_type(attr) == RTA_OIF && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
        route.oif_index = int(mnl_attr_get_u32(attr));
    });
    out.push_back(route);
  });
  if (!r) return Fail(r.error().Wrap("route get"));
  return out;
}

const NetSystem& SystemNet() {
  // Built on the first call, which C++ makes thread-safe; the object holds no data, so sharing it
  // needs no lock.
  static const LinuxNetSystem net;
  return net;
}

}  // namespace common::net
