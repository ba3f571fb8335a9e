/*
 * Translates between Route values and rtnetlink messages through libmnl. In a dump, DumpCb sifts
 * the messages by type and family and hands the rest to ParseNlh, which takes the fixed header
 * first and lets AttrCb fill in the attributes. AddRoute goes the other way and checks its address
 * texts before it builds a request. Callbacks can return only a code, so each call keeps a state
 * struct on its own stack in which they leave results and failures.
 */
#include "pkg/route/iprule/routes.h"
#include "pkg/route/iprule/netlink_talk.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace pkg::route::iprule {

namespace {

// Expects four bytes in network order at `p`; AttrCb has checked the payload length before it
// calls this.
std::string V4Text(const void* p) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, p, buf, sizeof buf);
  return buf;
}

struct ParseState {
  Route route;
  bool bad = false;
};

// Works in two passes: the first switch checks the size, so the second can read the payload
// without further tests. A new attribute needs a case in both, because the first switch returns
// early for types it does not list.
int AttrCb(const nlattr* attr, void* data) {
  auto* st = static_cast<ParseState*>(data);
  const int type = mnl_attr_get_type(attr);
  switch (type) {
    case RTA_TABLE:
    case RTA_OIF:
    case RTA_PRIORITY:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) {
        st->bad = true;
        return MNL_CB_ERROR;
      }
      break;
    case RTA_DST:
    case RTA_GATEWAY:
    case RTA_PREFSRC:
      if (mnl_attr_get_payload_len(attr) != 4) {
        st->bad = true;
        return MNL_CB_ERROR;
      }
      break;
    default:
      return MNL_CB_OK;
  }
  switch (type) {
    case RTA_TABLE:
      st->route.table = mnl_attr_get_u32(attr);
      break;
    case RTA_OIF:
      st->route.oif = static_cast<int>(mnl_attr_get_u32(attr));
      break;
    case RTA_PRIORITY:
      st->route.metric = mnl_attr_get_u32(attr);
      break;
    case RTA_DST:
      st->route.dst = V4Text(mnl_attr_get_payload(attr));
      break;
    case RTA_GATEWAY:
      st->route.gateway = V4Text(mnl_attr_get_payload(attr));
      break;
    case RTA_PREFSRC:
      st->route.prefsrc = V4Text(mnl_attr_get_payload(attr));
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

common::Result<Route> ParseNlh(const nlmsghdr* nlh) {
  if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return common::Fail("netlink: short route message");
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_dst_len > 32) return common::Fail("netlink: bad route prefix length");
  ParseState st;
  // The header field has 8 bits, so this is only a starting value. A table such as 1000 arrives in
  // RTA_TABLE, and AttrCb overwrites this field with it.
  st.route.table = rtm->rtm_table;
  if (mnl_attr_parse(nlh, sizeof(rtmsg), AttrCb, &st) < 0 || st.bad) {
    return common::Fail("netlink: garbled route attributes");
  }
  if (st.route.dst.empty()) st.route.dst = "0.0.0.0";
  st.route.dst += "/" + std::to_string(rtm->rtm_dst_len);
  st.route.scope = rtm->rtm_scope;
  st.route.protocol = rtm->rtm_protocol;
  st.route.type = rtm->rtm_type;
  return st.route;
}

struct DumpState {
  std::vector<Route> routes;
  std::string error;
};

int DumpCb(const nlmsghdr* nlh, void* data) {
  auto* st = static_cast<DumpState*>(data);
  if (nlh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  // A message too short to hold a family is not skipped here; it goes on to ParseNlh, which
  // rejects it with a text and so fails the whole dump.
  if (nlh->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)) && rtm->rtm_family != AF_INET) return MNL_CB_OK;
  auto r = ParseNlh(nlh);
  if (!r) {
    st->error = r.error().message();
    return MNL_CB_ERROR;
  }
  st->routes.push_back(std::move(*r));
  return MNL_CB_OK;
}

// Without a slash the length is 32. At most two digits are let through, so stoi cannot throw, and
// "/33" is then caught by the range test. `len` is written only on success, and host bits in the
// address are kept as given.
bool ParsePrefix(const std::string& text, in_addr* addr, uint8_t* len) {
  auto slash = text.find('/');
  std::string a = text.substr(0, slash);
  int l = 32;
  if (slash != std::string::npos) {
    const std::string n = text.substr(slash + 1);
    if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string::npos) return false;
    l = std::stoi(n);
  }
  if (l > 32 || inet_pton(AF_INET, a.c_str(), addr) != 1) return false;
  *len = static_cast<uint8_t>(l);
  return true;
}

}  // namespace

common::Result<Route> ParseRouteMessage(const void* data, size_t len) {
  auto nlh = nl::CheckMessage(data, len);
  if (!nlh) return std::unexpected(nlh.error());
  return ParseNlh(*nlh);
}

common::Result<std::vector<Route>> ListRoutes() {
  nl::Request req(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(req.nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  DumpState st;
  if (auto r = nl::Dump(req, DumpCb, &st, &st.error); !r) return std::unexpected(r.error());
  return st.routes;
}

common::Result<void> AddRoute(const Route& r) {
  in_addr dst{};
  uint8_t dst_len = 0;
  if (!ParsePrefix(r.dst, &dst, &dst_len)) return common::Fail("invalid route destination " + r.dst);
  in_addr gw{};
  if (!r.gateway.empty() && inet_pton(AF_INET, r.gateway.c_str(), &gw) != 1) {
    return common::Fail("invalid route gateway " + r.gateway);
  }
  in_addr src{};
  if (!r.prefsrc.empty() && inet_pton(AF_INET, r.prefsrc.c_str(), &src) != 1) {
    return common::Fail("invalid route source " + r.prefsrc);
  }
  nl::Request req(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  nlmsghdr* nlh = req.nlh;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = dst_len;
  // Casting table 1000 to 8 bits would name table 232, so larger numbers leave the header
  // unspecified and rely on the RTA_TABLE attribute, which carries the full number in both cases.
  rtm->rtm_table = r.table < 256 ? static_cast<uint8_t>(r.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  // Protocol 0 counts as not set, so a Route left at its default is installed as RTPROT_BOOT.
  rtm->rtm_protocol = r.protocol != 0 ? r.protocol : RTPROT_BOOT;
  rtm->rtm_scope = r.scope;
  rtm->rtm_type = r.type;
  mnl_attr_put_u32(nlh, RTA_TABLE, r.table);
  if (dst_len > 0) mnl_attr_put(nlh, RTA_DST, 4, &dst);
  if (!r.gateway.empty()) mnl_attr_put(nlh, RTA_GATEWAY, 4, &gw);
  if (!r.prefsrc.empty()) mnl_attr_put(nlh, RTA_PREFSRC, 4, &src);
  if (r.oif > 0) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(r.oif));
  if (r.metric > 0) mnl_attr_put_u32(nlh, RTA_PRIORITY, r.metric);
  return nl::Exchange(req, nullptr, nullptr, "netlink add route");
}

common::Result<void> CreateBizRouteDefault(uint32_t table, const std::string& dev) {
  // IF_NAMESIZE includes the closing NUL, so a name of that length or more cannot belong to an
  // interface and is not looked up.
  const unsigned index = dev.size() < IF_NAMESIZE ? ::if_nametoindex(dev.c_str()) : 0;
  if (index == 0)
    return common::Fail("failed to get device " + dev + " " + std::strerror(errno ? errno : ENODEV));
  // Link scope fits a route without a gateway: destinations count as directly reachable through
  // the device.
  return AddRoute(
      Route{.table = table, .dst = "0.0.0.0/0", .oif = static_cast<int>(index), .scope = RT_SCOPE_LINK});
}

namespace {

struct OperState {
  // -1 means no state was reported. It has to differ from 0, which is a valid operational state
  // (unknown).
  int state = -1;
  bool bad = false;
};

int LinkAttrCb(const nlattr* attr, void* data) {
  auto* st = static_cast<OperState*>(data);
  if (mnl_attr_get_type(attr) != IFLA_OPERSTATE) return MNL_CB_OK;
  if (mnl_attr_validate(attr, MNL_TYPE_U8) < 0) {
    st->bad = true;
    return MNL_CB_ERROR;
  }
  st->state = mnl_attr_get_u8(attr);
  return MNL_CB_OK;
}

int LinkCb(const nlmsghdr* nlh, void* data) {
  auto* st = static_cast<OperState*>(data);
  if (nlh->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
  if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
    st->bad = true;
    return MNL_CB_ERROR;
  }
  if (mnl_attr_parse(nlh, sizeof(ifinfomsg), LinkAttrCb, st) < 0) st->bad = true;
  return st->bad ? MNL_CB_ERROR : MNL_CB_OK;
}

}  // namespace

// An empty or overlong name gets the same ENODEV as a missing link, without a request being sent.
// Otherwise one link is asked for by name, and LinkCb leaves its state in `st`.
common::Result<uint8_t> LinkOperState(const std::string& name) {
  if (name.empty() || name.size() >= IF_NAMESIZE) {
    return std::unexpected(common::Error("no such link " + name, common::ErrorKind::kGeneric, ENODEV));
  }
  nl::Request req(RTM_GETLINK, NLM_F_REQUEST);
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(req.nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(req.nlh, IFLA_IFNAME, name.c_str());
  OperState st;
  if (auto r = nl::Exchange(req, LinkCb, &st, "netlink get link " + name, &st.bad); !r) return std::unexpected(r.error());
  if (st.state < 0) return common::Fail("netlink get link " + name + ": no operational state");
  return static_cast<uint8_t>(st.state);
}

}  // namespace pkg::route::iprule
