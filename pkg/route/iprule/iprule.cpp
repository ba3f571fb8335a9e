/*
 * Lists, adds and deletes IPv4 policy rules over rtnetlink, and builds on that the two rules that
 * send marked traffic and one source address to the business table. A listing runs through DumpCb
 * into ParseNlh, which walks the attributes with AttrCb; a change goes the other way, from a Rule
 * to header and attributes in Change. Nothing is remembered between calls, so the functions for
 * the business rules first ask the kernel what is there.
 */
#include "pkg/route/iprule/iprule.h"
#include "pkg/route/iprule/netlink_talk.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/log.h"
#include "pkg/route/business/biz_routes.h"

namespace pkg::route::iprule {

namespace {

// Passed through libmnl's void pointer; bad records an attribute of the wrong size.
struct ParseState {
  Rule rule;
  bool bad = false;
};

int AttrCb(const nlattr* attr, void* data) {
  auto* st = static_cast<ParseState*>(data);
  int type = mnl_attr_get_type(attr);
  switch (type) {
    case FRA_PRIORITY:
    case FRA_TABLE:
    case FRA_FWMARK:
    case FRA_FWMASK:
      // The size is checked first because the getters below read four bytes whatever the attribute
      // holds.
      if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) {
        st->bad = true;
        return MNL_CB_ERROR;
      }
      break;
    case FRA_SRC:
      if (mnl_attr_get_payload_len(attr) != 4) {
        st->bad = true;
        return MNL_CB_ERROR;
      }
      break;
    default:
      // Attributes without a field in Rule are skipped, so a rule with other selectors still
      // parses.
      return MNL_CB_OK;
  }
  if (type == FRA_PRIORITY) st->rule.priority = mnl_attr_get_u32(attr);
  if (type == FRA_TABLE) st->rule.table = mnl_attr_get_u32(attr);
  if (type == FRA_FWMARK) st->rule.fwmark = mnl_attr_get_u32(attr);
  if (type == FRA_FWMASK) st->rule.fwmask = mnl_attr_get_u32(attr);
  if (type == FRA_SRC) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, mnl_attr_get_payload(attr), buf, sizeof buf);
    st->rule.src = buf;
  }
  return MNL_CB_OK;
}

common::Result<Rule> ParseNlh(const nlmsghdr* nlh) {
  // The header is read in place, so the message must be long enough to hold it.
  if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(fib_rule_hdr))) return common::Fail("netlink: short rule message");
  const auto* frh = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(nlh));
  ParseState st;
  if (mnl_attr_parse(nlh, sizeof(fib_rule_hdr), AttrCb, &st) < 0 || st.bad) {
    return common::Fail("netlink: garbled rule attributes");
  }
  // FRA_TABLE wins, since the header has only eight bits for the table; the header's value serves
  // when the attribute is absent or zero.
  if (st.rule.table == 0) st.rule.table = frh->table;
  if (!st.rule.src.empty()) st.rule.src += "/" + std::to_string(frh->src_len);
  return st.rule;
}

struct DumpState {
  std::vector<Rule> rules;
  std::string error;
};

int DumpCb(const nlmsghdr* nlh, void* data) {
  auto* st = static_cast<DumpState*>(data);
  if (nlh->nlmsg_type != RTM_NEWRULE) return MNL_CB_OK;
  auto r = ParseNlh(nlh);
  if (!r) {
    // ListRules gives Dump a pointer to this text, which then replaces the errno message.
    st->error = r.error().message();
    return MNL_CB_ERROR;
  }
  st->rules.push_back(*r);
  return MNL_CB_OK;
}

// Adding uses NLM_F_EXCL, so the kernel refuses an identical rule with EEXIST and does not store a
// second copy.
common::Result<void> Change(const Rule& r, bool add) {
  nl::Request req(add ? RTM_NEWRULE : RTM_DELRULE,
                  static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | (add ? (NLM_F_CREATE | NLM_F_EXCL) : 0)));
  nlmsghdr* nlh = req.nlh;
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = AF_INET;
  frh->action = FR_ACT_TO_TBL;
  // Table 200 fits the header's byte; table 300 does not, so the header says unspecified and
  // FRA_TABLE carries the number.
  frh->table = r.table < 256 ? static_cast<uint8_t>(r.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  // Without a priority a deletion matches a rule of any priority.
  if (add || r.priority != 0) mnl_attr_put_u32(nlh, FRA_PRIORITY, r.priority);
  mnl_attr_put_u32(nlh, FRA_TABLE, r.table);
  // Mark and mask are sent together, so mark 0 under a nonzero mask is still a selector.
  if (r.fwmark != 0 || r.fwmask != 0) {
    mnl_attr_put_u32(nlh, FRA_FWMARK, r.fwmark);
    mnl_attr_put_u32(nlh, FRA_FWMASK, r.fwmask);
  }
  if (!r.src.empty()) {
    auto slash = r.src.find('/');
    std::string addr = r.src.substr(0, slash);
    // An address without a slash means that one host, as /32.
    int len = slash == std::string::npos ? 32 : std::atoi(r.src.c_str() + slash + 1);
    in_addr a{};
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1 || len < 0 || len > 32) {
      return common::Fail("invalid rule source " + r.src);
    }
    frh->src_len = static_cast<uint8_t>(len);
    mnl_attr_put(nlh, FRA_SRC, 4, &a);
  }
  return nl::Exchange(req, nullptr, nullptr, fmt::format("netlink {} rule", add ? "add" : "delete"));
}

}  // namespace

common::Result<Rule> ParseRuleMessage(const void* data, size_t len) {
  auto nlh = nl::CheckMessage(data, len);
  if (!nlh) return std::unexpected(nlh.error());
  return ParseNlh(*nlh);
}

common::Result<std::vector<Rule>> ListRules() {
  nl::Request req(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP);
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(req.nlh, sizeof(fib_rule_hdr)));
  frh->family = AF_INET;
  DumpState st;
  if (auto r = nl::Dump(req, DumpCb, &st, &st.error); !r) return std::unexpected(r.error());
  return st.rules;
}

common::Result<void> AddRule(const Rule& r) { return Change(r, true); }
common::Result<void> DelRule(const Rule& r) { return Change(r, false); }

common::Result<void> EnsureBizRouteRules(const business::RouteInternalConfig& c) {
  // Runs before the casts to unsigned below, which rely on the values having been checked.
  if (auto v = business::CheckRouteConfig(c); !v) return v;
  Rule mark{.priority = static_cast<uint32_t>(c.BizRoutePrio),
            .table = static_cast<uint32_t>(c.BizRouteTable),
            .fwmark = static_cast<uint32_t>(c.BizRouteFWMark),
            .fwmask = static_cast<uint32_t>(c.BizRouteFWMask)};
  LOG_INFO("check isBizRouteRuleExisted");
  auto rules = ListRules();
  if (!rules) {
    // A failed listing does not stop the call: if the rule is there after all, AddRule gets the
    // kernel's refusal.
    LOG_ERROR("failed to filter rule {}", rules.error().message());
  } else {
    for (const auto& r : *rules) {
      if (r.table == mark.table && r.priority == mark.priority && r.fwmark == mark.fwmark &&
          r.fwmask == mark.fwmask) {
        LOG_INFO("the biz rule is exists");
        return {};
      }
    }
  }
  LOG_INFO("start to create biz route rule");
  if (auto r = AddRule(mark); !r)
    return common::Fail("failed to create biz route rule " + r.error().message());
  // With BizRoutePrio 100 the mark rule sits at 100 and this one at 101, so the mark is looked at
  // first.
  Rule tun{.priority = mark.priority + 1, .table = mark.table, .src = "198.18.0.1/32"};
  if (auto r = AddRule(tun); !r)
    return common::Fail("failed to create biz route rule " + r.error().message());
  LOG_INFO("create biz route rule finished");
  return {};
}

common::Result<void> RemoveBizRouteRules(const business::RouteInternalConfig& c) {
  if (auto v = business::CheckRouteConfig(c); !v) return v;
  auto rules = ListRules();
  if (!rules) return common::Fail("failed to list rules " + rules.error().message());
  const auto prio = static_cast<uint32_t>(c.BizRoutePrio);
  const auto table = static_cast<uint32_t>(c.BizRouteTable);
  std::vector<std::string> failures;
  // Deletes what was listed, with the listed priority and selectors, so rules of others in the
  // same table stay.
  for (const auto& r : *rules) {
    bool mark = r.priority == prio && r.table == table && r.fwmark == static_cast<uint32_t>(c.BizRouteFWMark) &&
                r.fwmask == static_cast<uint32_t>(c.BizRouteFWMask);
    bool tun = r.priority == prio + 1 && r.table == table && r.src == "198.18.0.1/32";
    if (!mark && !tun) continue;
    // ENOENT means the rule vanished after the listing, which is the wanted result. Other failures
    // are collected so that the remaining rules are still tried.
    if (auto d = DelRule(r); !d && d.error().code() != ENOENT) failures.push_back(d.error().message());
  }
  if (!failures.empty()) return common::Fail("failed to delete biz route rule " + failures.front());
  LOG_INFO("biz route rules removed");
  return {};
}

}  // namespace pkg::route::iprule
