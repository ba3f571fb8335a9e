// The policy-route manager against a recording fake kernel, the state file and the route
// message reading.
#include "pkg/route/iprule/policy_route.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pkg::route::iprule {
namespace {

namespace fs = std::filesystem;

// Answers address queries from two public members that a test may change between calls. An
// interface without an entry in `addrs` has no addresses, which is not an error, and RoutesTo
// finds no route for any address.
class FakeNet final : public common::net::NetSystem {
 public:
  std::vector<common::net::NetInterface> ifaces;
  std::map<int, std::vector<common::net::InterfaceAddr>> addrs;
  common::Result<std::vector<common::net::NetInterface>> Interfaces() const override { return ifaces; }
  common::Result<std::vector<common::net::InterfaceAddr>> Addrs(
      const common::net::NetInterface& i) const override {
    auto it = addrs.find(i.index);
    if (it == addrs.end()) return std::vector<common::net::InterfaceAddr>{};
    return it->second;
  }
  common::Result<std::vector<common::net::RouteInfo>> RoutesTo(const common::net::Ipv4Bytes&) const override {
    return std::vector<common::net::RouteInfo>{};
  }
};

// Keeps rules and routes in plain vectors, which tests both seed and inspect. `flushed` and
// `deleted` record the calls in order, so a test can check what the manager attempted as well as
// what is left.
class FakeKernel final : public PolicyKernel {
 public:
  FakeNet net;
  std::vector<Rule> rules;
  std::vector<Route> routes;
  std::vector<uint32_t> flushed;
  std::vector<Rule> deleted;
  std::map<uint32_t, uint32_t> del_errors;  // table -> errno of the rule deletion
  // Makes ListRules fail, as when the ids already in use cannot be learned.
  bool list_rules_fails = false;

  common::Result<std::vector<Rule>> ListRules() override {
    if (list_rules_fails) return common::Fail("netlink dump: broken");
    return rules;
  }
  common::Result<void> AddRule(const Rule& r) override {
    rules.push_back(r);
    return {};
  }
  // The attempt is recorded before the planned error is looked up, so `deleted` holds failed
  // deletions too. Rules are matched by table alone, not by priority or source, and a deletion
  // that matches nothing still succeeds.
  common::Result<void> DelRule(const Rule& r) override {
    deleted.push_back(r);
    if (auto it = del_errors.find(r.table); it != del_errors.end()) {
      // The errno travels in the error, which lets the manager tell a rule that is already gone
      // (ENOENT) from a real failure.
      return std::unexpected(common::Error("netlink delete rule", common::ErrorKind::kGeneric, it->second));
    }
    std::erase_if(rules, [&](const Rule& x) { return x.table == r.table; });
    return {};
  }
  common::Result<std::vector<Route>> ListRoutes() override { return routes; }
  // Adding a route equal to a present one fails with EEXIST, as in the kernel. A table that is
  // filled a second time must therefore be flushed first or have this error tolerated.
  common::Result<void> AddRoute(const Route& r) override {
    for (const auto& x : routes) {
      if (x == r) return std::unexpected(common::Error("exists", common::ErrorKind::kGeneric, EEXIST));
    }
    routes.push_back(r);
    return {};
  }
  // Removes routes only; rules that point to the table stay until DelRule. The call is recorded
  // even when the table held no routes.
  common::Result<void> FlushTable(uint32_t table) override {
    flushed.push_back(table);
    std::erase_if(routes, [&](const Route& x) { return x.table == table; });
    return {};
  }
  const common::net::NetSystem& Net() override { return net; }
  bool LinkUp(const std::string&) override { return true; }
};

common::net::InterfaceAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int len) {
  return {.ip = {a, b, c, d}, .prefix_len = len};
}

// Gives each test a manager over a FakeKernel with two uplinks, and a directory of its own for the
// state and route files. No route configuration is written here: a test writes one and calls Setup
// itself.
class PolicyRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pkg_policy." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto k = std::make_unique<FakeKernel>();
    // The raw pointer is taken before ownership moves into the manager. It stays usable only as
    // long as m_ lives.
    k_ = k.get();
    k_->net.ifaces = {{.name = "wan0", .index = 3}, {.name = "wan1", .index = 4}};
    k_->net.addrs[3] = {V4(192, 0, 2, 10, 24)};
    k_->net.addrs[4] = {V4(198, 51, 100, 7, 24)};
    // The gateway of wan0 is in the table that Route has by default, while the gateway of wan1 is
    // only in table 100, so a search limited to one table would miss one of them.
    k_->routes = {{.dst = "0.0.0.0/0", .gateway = "192.0.2.1", .oif = 3},
                  {.dst = "192.0.2.0/24", .prefsrc = "192.0.2.10", .oif = 3, .scope = 253},
                  {.table = 100, .dst = "0.0.0.0/0", .gateway = "198.51.100.1", .oif = 4}};
    m_ = std::make_unique<IpRuleManager>(
        PolicyRouteOptions{.state_file = (dir_ / "state.conf").string(),
                           .route_config_file = (dir_ / "mp_route.json").string(),
                           .managed =
                               [] {
                                 return std::vector<std::string>{"wan0", "wan1"};
                               }},
        std::move(k));
  }
  void TearDown() override {
    // The manager is destroyed before the directory that its files live in. From here on k_
    // dangles.
    m_.reset();
    fs::remove_all(dir_);
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // manager reads it.
  void WriteRouteConfig(const std::string& text) { std::ofstream(dir_ / "mp_route.json") << text; }
  // A missing state file reads as an empty string.
  std::string StateText() {
    std::stringstream s;
    s << std::ifstream(dir_ / "state.conf").rdbuf();
    return s.str();
  }

  fs::path dir_;
  FakeKernel* k_ = nullptr;
  std::unique_ptr<IpRuleManager> m_;
};

// Fields that are zero, false or empty are left out of the text: {205, {}, false, 1005} has
// neither "tableIds" nor "enable", and a default state is just "{}". Reading the text back must
// restore the same state, so an absent key means the default value.
TEST(PolicyRouteState, EncodeAndRead) {
  struct Case {
    const char* name;
    PolicyRouteState s;
    const char* text;
  } cases[] = {
      {"empty", {}, "{}\n"},
      {"full",
       {205, {205, 206}, true, 1005},
       R"({"initTableId":205,"tableIds":[205,206],"enable":true,"policyRoutePrio":1005})"
       "\n"},
      {"disabled without tables",
       {205, {}, false, 1005},
       R"({"initTableId":205,"policyRoutePrio":1005})"
       "\n"},
  };
  fs::path f = fs::temp_directory_path() / ("pkg_policy_state." + std::to_string(::getpid()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodePolicyRouteState(c.s), c.text);
    ASSERT_TRUE(UpdatePolicyRouteConfig(f.string(), c.s));
    auto back = ReadPolicyRouteConfig(f.string());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.s);
  }
  // Broken JSON, a string in place of the list, a negative table id and a number in place of the
  // switch are errors, not silently replaced by defaults.
  for (const char* bad : {"not json", R"({"tableIds":"x"})", R"({"tableIds":[-1]})", R"({"enable":3})"}) {
    SCOPED_TRACE(bad);
    std::ofstream(f) << bad;
    EXPECT_FALSE(ReadPolicyRouteConfig(f.string()));
  }
  // Only the first JSON value counts; text after its closing brace is ignored.
  std::ofstream(f) << R"({"enable":true} trailing)";
  auto first = ReadPolicyRouteConfig(f.string());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Enable);
  fs::remove(f);
  // A file that does not exist is a valid empty state, as on a first start, and not an error.
  auto missing = ReadPolicyRouteConfig(f.string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, PolicyRouteState{});
}

TEST_F(PolicyRouteTest, SetupDerivesTableAndPriorityAndRefusesMissingNumbers) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no file
    bool ok;
  } cases[] = {
      {"no route configuration", nullptr, false},
      {"not JSON", "{", false},
      {"no keys", "{}", false},
      {"no table", R"({"bizRoutePrio":1000})", false},
      {"both", R"({"bizRouteFWMark":256,"bizRouteFWMask":65280,"bizRoutePrio":1000,"bizRouteTable":200})",
       true},
  };
  // One manager goes through the cases in order, so the four refused setups must leave nothing
  // behind that hinders the good one. The good case stands last because the state text checked
  // after the loop is what it saved: 1000 + 5 and 200 + 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "mp_route.json");
    if (c.config) WriteRouteConfig(c.config);
    EXPECT_EQ(m_->Setup().has_value(), c.ok);
    if (!c.ok) {
      // Nothing is made with numbers that were never configured.
      EXPECT_FALSE(m_->EnablePolicyRoute());
      EXPECT_FALSE(m_->Running());
      EXPECT_FALSE(m_->AddIpRule("192.0.2.10", "wan0"));
      EXPECT_TRUE(k_->rules.empty());
    }
  }
  EXPECT_EQ(StateText(), R"({"initTableId":205,"policyRoutePrio":1005})"
                         "\n");
}

TEST_F(PolicyRouteTest, TablesSkipTakenIdsAndAreReusedPerAddress) {
  WriteRouteConfig(R"({"bizRoutePrio":1000,"bizRouteTable":200})");
  ASSERT_TRUE(m_->Setup());
  // Setup chose 205 as the first table id. As a rule in the kernel already uses it, the first
  // address gets 206 and the second 207.
  k_->rules.push_back({.priority = 500, .table = 205});  // a table of the system
  ASSERT_TRUE(m_->AddIpRule("192.0.2.10", "wan0"));
  ASSERT_TRUE(m_->AddIpRule("198.51.100.7", "wan1"));  // gateway only in another table
  EXPECT_EQ(m_->Tables(), (std::map<std::string, uint32_t>{{"192.0.2.10", 206}, {"198.51.100.7", 207}}));
  EXPECT_NE(std::find(k_->rules.begin(), k_->rules.end(),
                      Rule{.priority = 1005, .table = 206, .src = "192.0.2.10/32"}),
            k_->rules.end());
  auto has = [&](const Route& r) {
    return std::find(k_->routes.begin(), k_->routes.end(), r) != k_->routes.end();
  };
  EXPECT_TRUE(has({.table = 206, .dst = "0.0.0.0/0", .gateway = "192.0.2.1", .oif = 3}));
  // The metric of 50000 puts this route behind the gateway's default. If the gateway route goes,
  // the lookup ends here as unreachable instead of falling through to the rules that follow.
  EXPECT_TRUE(has({.table = 206, .dst = "0.0.0.0/0", .metric = 50000, .type = kRouteUnreachable}));
  // The connected route of the interface is copied too, with its source address and scope kept and
  // only the table changed.
  EXPECT_TRUE(has({.table = 206, .dst = "192.0.2.0/24", .prefsrc = "192.0.2.10", .oif = 3, .scope = 253}));
  EXPECT_TRUE(has({.table = 207, .dst = "0.0.0.0/0", .gateway = "198.51.100.1", .oif = 4}));

  // The same address again: its table is flushed and filled again, no new id.
  ASSERT_TRUE(m_->AddIpRule("192.0.2.10", "wan0"));
  EXPECT_EQ(m_->State().TableIds, (std::vector<int64_t>{206, 207}));
  // The count is 1 after two calls for this address: a newly chosen table is not flushed, only a
  // reused one.
  EXPECT_EQ(std::count(k_->flushed.begin(), k_->flushed.end(), 206U), 1);
  EXPECT_TRUE(has({.table = 206, .dst = "0.0.0.0/0", .gateway = "192.0.2.1", .oif = 3}));

  ASSERT_TRUE(m_->DeleteIpRule("192.0.2.10"));
  ASSERT_TRUE(m_->DeleteIpRule("203.0.113.9"));  // none: fine
  // Deleting the rule gives its id back as well, so 206 leaves the saved list and its routes are
  // gone, while 207 is untouched.
  EXPECT_EQ(m_->State().TableIds, (std::vector<int64_t>{207}));
  EXPECT_FALSE(has({.table = 206, .dst = "0.0.0.0/0", .gateway = "192.0.2.1", .oif = 3}));
}

TEST_F(PolicyRouteTest, AddressFailuresMakeNothing) {
  WriteRouteConfig(R"({"bizRoutePrio":1000,"bizRouteTable":200})");
  ASSERT_TRUE(m_->Setup());
  // Without a default route there is no gateway to copy. The call must fail before it makes a rule
  // or records a table id, which the checks at the end confirm.
  k_->routes.clear();  // no gateway anywhere
  auto r = m_->AddIpRule("192.0.2.10", "wan0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not found gateway for [wan0]");
  EXPECT_FALSE(m_->AddIpRule("", "wan0"));
  EXPECT_FALSE(m_->AddIpRule("192.0.2.10", "gone0"));
  k_->list_rules_fails = true;  // no id can be chosen safely
  EXPECT_FALSE(m_->AddIpRule("192.0.2.10", "wan0"));
  EXPECT_TRUE(k_->rules.empty());
  EXPECT_TRUE(m_->Tables().empty());
  EXPECT_TRUE(m_->State().TableIds.empty());
}

TEST_F(PolicyRouteTest, FlushGoesOnOverMissingRulesAndStopsOtherwise) {
  // Written before Setup, so the manager starts with three table ids of an earlier run although
  // AddIpRule was never called.
  std::ofstream(dir_ / "state.conf") << R"({"tableIds":[205,206,207]})";
  WriteRouteConfig(R"({"bizRoutePrio":1000,"bizRouteTable":200})");
  ASSERT_TRUE(m_->Setup());
  k_->del_errors = {{205, ENOENT}, {206, EPERM}};
  m_->FlushIpRule();
  // ENOENT for 205 counts as already deleted and the flush goes on. EPERM for 206 ends it, but
  // only after the routes of 206 were flushed, so 207 is not reached.
  EXPECT_EQ(k_->flushed, (std::vector<uint32_t>{205, 206}));
  EXPECT_EQ(m_->State().TableIds, (std::vector<int64_t>{205, 206, 207}));  // kept for the next flush
  k_->del_errors.clear();
  // With the errors gone, a second flush works through the kept ids. The empty list is also
  // written to the file, where "tableIds" disappears.
  m_->FlushIpRule();
  EXPECT_TRUE(m_->State().TableIds.empty());
  EXPECT_EQ(StateText(), R"({"initTableId":205,"policyRoutePrio":1005})"
                         "\n");
}

TEST_F(PolicyRouteTest, SwitchRefusesRepeatsAndSavesBeforeAnswering) {
  WriteRouteConfig(R"({"bizRoutePrio":1000,"bizRouteTable":200})");
  ASSERT_TRUE(m_->Setup());
  // Switching off a manager that is not on is an error with a fixed text, not a silent success;
  // switching on twice is treated the same way below.
  auto off = m_->DisablePolicyRoute();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "PolicyRoute is not enable,do nothing");
  ASSERT_TRUE(m_->EnablePolicyRoute());
  EXPECT_NE(StateText().find(R"("enable":true)"), std::string::npos);  // saved when the answer comes
  auto again = m_->EnablePolicyRoute();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "PolicyRoute is enable,do nothing");
  ASSERT_TRUE(m_->DisablePolicyRoute());
  // No waiting is needed here: the loop has already ended when DisablePolicyRoute returns.
  EXPECT_FALSE(m_->Running());
  // A false switch is left out of the state text, so the key itself must be missing.
  EXPECT_EQ(StateText().find("enable"), std::string::npos);
  EXPECT_TRUE(m_->Tables().empty());  // the loop flushed when it stopped
}

TEST_F(PolicyRouteTest, RemovedAddressTakesItsTableAlong) {
  WriteRouteConfig(R"({"bizRoutePrio":1000,"bizRouteTable":200})");
  ASSERT_TRUE(m_->Setup());
  ASSERT_TRUE(m_->AddIpRule("192.0.2.10", "wan0"));
  ASSERT_TRUE(m_->AddIpRule("198.51.100.7", "wan1"));
  // The fake's addresses are changed directly and the event is passed in by hand, so the test
  // needs no running loop.
  k_->net.addrs[3].clear();                           // 192.0.2.10 removed
  k_->net.addrs[4].push_back(V4(192, 0, 2, 99, 24));  // unrelated
  ASSERT_TRUE(m_->UpdateIpRule({.ifName = "wan0", .eventType = 21}));
  // Here 205 was free, so wan0 had 205 and wan1 had 206. The remaining address keeps its id, and
  // the new address on wan1 gets no table from an event that names wan0.
  EXPECT_EQ(m_->Tables(), (std::map<std::string, uint32_t>{{"198.51.100.7", 206}}));
  EXPECT_EQ(k_->rules.size(), 1U);
}

std::vector<char> RouteMessage(bool garble) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWROUTE;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = 2;
  rtm->rtm_dst_len = 0;
  rtm->rtm_table = 254;
  rtm->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(nlh, RTA_OIF, 3);
  uint8_t gw[4] = {192, 0, 2, 1};
  if (garble) {
    // The attribute stays well formed: its length is 7, padded to 8, so the message is as long as
    // the good one and only a check of the payload size can reject it.
    mnl_attr_put(nlh, RTA_GATEWAY, 3, gw);  // wrong size
  } else {
    mnl_attr_put(nlh, RTA_GATEWAY, 4, gw);
  }
  buf.resize(nlh->nlmsg_len);
  return buf;
}

TEST(ParseRouteMessage, GoodGarbledAndShort) {
  auto good = RouteMessage(false);
  auto r = ParseRouteMessage(good.data(), good.size());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Route{.table = 254, .dst = "0.0.0.0/0", .gateway = "192.0.2.1", .oif = 3}));
  auto bad = RouteMessage(true);
  EXPECT_FALSE(ParseRouteMessage(bad.data(), bad.size()));
  // Ten bytes do not hold the 16-byte nlmsghdr. One byte less than the full size leaves the header
  // whole, but its nlmsg_len then points past the data.
  EXPECT_FALSE(ParseRouteMessage(good.data(), 10));
  EXPECT_FALSE(ParseRouteMessage(good.data(), good.size() - 1));
}

}  // namespace
}  // namespace pkg::route::iprule
