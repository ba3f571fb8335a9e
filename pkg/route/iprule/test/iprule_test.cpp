/*
 * Builds an RTM_NEWRULE netlink message in memory and checks that ParseRuleMessage turns it into
 * the expected Rule, while a message with a mis-sized attribute or a missing end gives an error. A
 * second test checks that EnsureBizRouteRules fails on a default-constructed configuration.
 */
#include "pkg/route/iprule/iprule.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

#include <vector>

namespace pkg::route::iprule {
namespace {

std::vector<char> RuleMessage(bool garble_mark) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWRULE;
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = 2;
  frh->src_len = 32;
  mnl_attr_put_u32(nlh, FRA_PRIORITY, 1000);
  mnl_attr_put_u32(nlh, FRA_TABLE, 200);
  if (garble_mark) {
    mnl_attr_put_u16(nlh, FRA_FWMARK, 1);  // wrong size
  } else {
    mnl_attr_put_u32(nlh, FRA_FWMARK, 256);
  }
  mnl_attr_put_u32(nlh, FRA_FWMASK, 65280);
  uint8_t src[4] = {198, 18, 0, 1};
  mnl_attr_put(nlh, FRA_SRC, 4, src);
  // Cut to the message's own length, so that good.size() marks its exact end for the truncation
  // cases.
  buf.resize(nlh->nlmsg_len);
  return buf;
}

TEST(ParseRuleMessage, GoodAndGarbled) {
  auto good = RuleMessage(false);
  auto r = ParseRuleMessage(good.data(), good.size());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r,
            (Rule{.priority = 1000, .table = 200, .fwmark = 256, .fwmask = 65280, .src = "198.18.0.1/32"}));
  auto bad = RuleMessage(true);
  EXPECT_FALSE(ParseRuleMessage(bad.data(), bad.size()));
  // The cuts leave no data, half of the 16-byte nlmsghdr, two bytes of the fib_rule_hdr, and an
  // FRA_SRC whose address has lost three bytes.
  for (size_t cut : {size_t{0}, size_t{8}, sizeof(nlmsghdr) + 2, good.size() - 3}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(ParseRuleMessage(good.data(), cut));
  }
}

TEST(EnsureBizRouteRules, RefusesUnsetConfiguration) {
  auto r = EnsureBizRouteRules(business::RouteInternalConfig{});
  ASSERT_FALSE(r);
}

}  // namespace
}  // namespace pkg::route::iprule
