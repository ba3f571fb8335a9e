/*
 * Checks tuple validation, rule building, the route configuration and the BizRoutes class without
 * root or iptables. The table tests call free functions and compare texts or argument lists. The
 * BizRoutesTest cases use real files in a temporary folder and a fake firewall whose chains are
 * lists of rules, so order and number of rules can be read directly. Storing a tuple and applying
 * it are separate steps: the Conf calls change the file and list, AddBizRoute turns the file into
 * rules, and the hot and spec calls work on rules.
 */
#include "pkg/route/business/biz_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/route/business/test/fake_firewall.h"

namespace pkg::route::business {
namespace {

namespace fs = std::filesystem;
using model::BusinessRoute;
using Args = std::vector<std::string>;

// The rows pin down how protocol, addresses and ports depend on each other. Protocol 47 passes
// with a destination but not alone, while "tcp" needs nothing else. Ports need tcp or udp, so
// protocol 1 with port 80 fails even though it has an address.
TEST(ValidateTuple, Table) {
  struct Case {
    const char* name;
    BusinessRoute t;
    std::string error;  // empty: valid
  } cases[] = {
      {"tcp alone", {.Protocol = "tcp"}, ""},
      {"TCP capitals", {.Protocol = "TCP"}, ""},
      {"udp ports", {.Protocol = "udp", .DstPorts = "5000-5010"}, ""},
      {"6 and 17", {.Protocol = "17"}, ""},
      {"number with destination", {.DstIP = "10.0.0.1", .Protocol = "47"}, ""},
      {"icmp with destination not supported",
       {.DstIP = "10.0.0.1", .Protocol = "icmp"},
       "the traffic you speicifed is not supported by mp-strandway: {SrcIP: DstIP:10.0.0.1 Protocol:icmp "
       "SrcPorts: "
       "DstPorts: IsBlack:false}"},
      {"number alone not supported", {.Protocol = "47"}, "the traffic you speicifed is not supported"},
      {"ports without tcp or udp", {.DstIP = "10.0.0.1", .Protocol = "1", .DstPorts = "80"},
       "ports need protocol tcp or udp"},
      {"empty tuple not supported", {}, "the traffic you speicifed is not supported"},
      {"256", {.DstIP = "1.1.1.1", .Protocol = "256"}, "invalid proto 256"},
      {"bad source", {.SrcIP = "10.0.0.300", .Protocol = "tcp"}, "srcdir invalid CIDR address: 10.0.0.300"},
      {"bad destination prefix", {.DstIP = "10.0.0.0/33", .Protocol = "tcp"}, "dstdir"},
      {"ports reversed", {.Protocol = "tcp", .SrcPorts = "90-80"}, "start 90 > end 80"},
      {"port too big", {.Protocol = "tcp", .SrcPorts = "1-70000"}, "invaid port 70000"},
      {"16 ports",
       {.Protocol = "tcp", .DstPorts = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"},
       "ports exceed max 15"},
      {"semicolon", {.Protocol = "tcp", .DstPorts = "80;443"}, "ports 80;443 format error"},
      {"port 0 valid", {.Protocol = "tcp", .DstPorts = "0"}, ""},
      {"huge digits", {.Protocol = "tcp", .DstPorts = "99999999999999999999"}, "invaid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidateTuple(c.t);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      // rfind from position 0 tests for a prefix, so a row may give just the start of the message,
      // such as "dstdir". The row with the full text also pins the record format.
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    }
  }
}

TEST(TupleRuleSpec, Table) {
  const std::string mark = "0x100/0xff00";
  const Args kMark{"-j", "MARK", "--set-mark", mark};
  // Takes the arguments by value and appends the marking target, so a row spells out just its
  // match part.
  auto with_mark = [&](Args a) {
    a.insert(a.end(), kMark.begin(), kMark.end());
    return a;
  };
  struct Case {
    const char* name;
    BusinessRoute t;
    std::string lan;
    Args expected;
  } cases[] = {
      {"tcp with LAN",
       {.Protocol = "tcp"},
       "192.168.1.1/24",
       with_mark({"-p", "6", "-s", "192.168.1.1/24", "!", "-d", "192.168.1.1/24"})},
      {"tcp without LAN", {.Protocol = "tcp"}, "", with_mark({"-p", "6"})},
      {"udp dport range",
       {.Protocol = "udp", .DstPorts = "5000-5010"},
       "192.168.1.1/24",
       with_mark({"-p", "17", "--dport", "5000:5010"})},
      {"multiport sport",
       {.Protocol = "tcp", .SrcPorts = "80,443"},
       "",
       with_mark({"-p", "6", "-m", "multiport", "--sport", "80,443"})},
      {"17 number", {.Protocol = "17"}, "", with_mark({"-p", "17"})},
      {"number as number",
       {.DstIP = "10.0.0.1", .Protocol = "47"},
       "",
       with_mark({"-p", "47", "-d", "10.0.0.1"})},
      {"source set",
       {.SrcIP = "10.0.0.0/8", .Protocol = "tcp"},
       "192.168.1.1/24",
       with_mark({"-p", "6", "-s", "10.0.0.0/8", "!", "-d", "192.168.1.1/24"})},
      {"zero source unset",
       {.SrcIP = "0.0.0.0/0", .Protocol = "tcp"},
       "192.168.1.1/24",
       with_mark({"-p", "6", "-s", "192.168.1.1/24", "!", "-d", "192.168.1.1/24"})},
      {"black",
       {.DstIP = "1.1.1.1", .Protocol = "tcp", .IsBlack = true},
       "",
       {"-p", "6", "-d", "1.1.1.1", "-j", "RETURN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison covers order as well as content, since "!" must stand directly before the
    // "-d" it negates.
    EXPECT_EQ(TupleRuleSpec(c.t, mark, c.lan), c.expected);
  }
}

TEST(RouteConfig, MarkAndRequiredKeys) {
  RouteInternalConfig c{
      .BizRouteFWMark = 256, .BizRouteFWMask = 65280, .BizRoutePrio = 1000, .BizRouteTable = 200};
  // 256 is 0x100 and 65280 is 0xff00.
  EXPECT_EQ(BizMark(c), "0x100/0xff00");
  EXPECT_TRUE(CheckRouteConfig(c));
  EXPECT_FALSE(CheckRouteConfig(RouteInternalConfig{}));
  // One zero among the four required values is enough for rejection, even with mark, mask and
  // priority still set.
  c.BizRouteTable = 0;
  EXPECT_FALSE(CheckRouteConfig(c));
}

// Separates two kinds of problem: a file that was read but lacks keys, where a key left at 0
// counts as lacking, and a file that could not be read, where the read error is quoted and the
// four required keys are listed. A complete configuration gives an empty text.
TEST(RouteConfig, ProblemNamesTheFileAndTheMissingKeys) {
  const std::string path = "/etc/x/mp_route.json";
  struct Case {
    const char* name;
    common::Result<RouteInternalConfig> config;
    std::string want;
  };
  const Case cases[] = {
      {"complete",
       RouteInternalConfig{.BizRouteFWMark = 256, .BizRouteFWMask = 65280, .BizRoutePrio = 1000, .BizRouteTable = 200},
       ""},
      {"two keys missing", RouteInternalConfig{.BizRoutePrio = 1000, .BizRouteTable = 200},
       "route configuration /etc/x/mp_route.json lacks bizRouteFWMark, bizRouteFWMask (non-zero, 32 bits)"},
      {"no file", common::Fail("open /etc/x/mp_route.json: No such file or directory"),
       "route configuration /etc/x/mp_route.json cannot be read (open /etc/x/mp_route.json: No such file or "
       "directory); it must hold bizRouteFWMark, bizRouteFWMask, bizRouteTable and bizRoutePrio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RouteConfigProblem(path, c.config), c.want);
  }
}

// Gives each test its own folder and fake firewall, so neither stored tuples nor rules carry over.
// BizRoutes holds a reference to fw_, which as a fixture member outlives the objects made in the
// test bodies.
class BizRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and different tests out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("pkg_biz_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The lock file sits in a folder that SetUp does not create, so BizRoutes has to make it. The
  // LAN address is a fixed answer, which makes the expected rules independent of the host's
  // bridges.
  BizRoutesOptions Options() {
    return BizRoutesOptions{
        .route_file = (dir_ / "biz_route.json").string(),
        .lock_file = (dir_ / "lockdir" / "biz_route.lock").string(),
        .config = {.BizRouteFWMark = 256,
                   .BizRouteFWMask = 65280,
                   .BizRoutePrio = 1000,
                   .BizRouteTable = 200},
        .lan_ip = [] { return common::Result<std::string>("192.168.1.1/24"); },
    };
  }
  // Returns the exact bytes, tabs and line breaks included; a missing file reads as an empty
  // string.
  std::string ReadRouteFile() {
    std::ifstream in(dir_ / "biz_route.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  testing::FakeFirewall fw_;
};

TEST_F(BizRoutesTest, StoreWritesTabIndentedFileAndBounds) {
  BizRoutes b(Options(), fw_);
  // nullopt means nothing was ever stored or loaded. After ClearBizRouteConf below, the list is
  // present but empty.
  EXPECT_FALSE(b.GetBizRoute().has_value());
  ASSERT_TRUE(b.AddBizRouteConf({{.SrcIP = "192.168.1.10", .Protocol = "tcp"}}));
  // Members left empty, here the destination and both port texts, are omitted from the file.
  EXPECT_EQ(ReadRouteFile(), "[\n\t{\n\t\t\"srcIP\": \"192.168.1.10\",\n\t\t\"protocol\": \"tcp\"\n\t}\n]");
  EXPECT_TRUE(fs::exists(dir_ / "lockdir" / "biz_route.lock"));
  // Invalid tuples are not stored.
  ASSERT_TRUE(b.AddBizRouteConf({{.Protocol = "icmp"}}));
  // The call above succeeds although it stored nothing: an invalid tuple is skipped, not reported.
  // The size stays at 1.
  EXPECT_EQ(b.GetBizRoute()->size(), 1u);
  // 1000 in all.
  std::vector<BusinessRoute> many(999, BusinessRoute{.Protocol = "udp"});
  // 1 stored plus 999 new makes exactly 1000, which is still allowed. The 999 tuples are
  // identical, so duplicates are kept and count toward the limit.
  ASSERT_TRUE(b.AddBizRouteConf(many));
  auto over = b.AddBizRouteConf({{.Protocol = "udp"}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "max route num 1000 exceeded");
  // A refused call leaves the list as it was.
  EXPECT_EQ(b.GetBizRoute()->size(), 1000u);
  ASSERT_TRUE(b.DelBizRouteConf({{.Protocol = "udp"}}));
  // One tuple in the request removes its 999 equal entries, leaving the tcp tuple with its source
  // address.
  EXPECT_EQ(b.GetBizRoute()->size(), 1u);
  ASSERT_TRUE(b.ClearBizRouteConf());
  EXPECT_EQ(ReadRouteFile(), "[]");
  EXPECT_TRUE(b.GetBizRoute()->empty());
}

TEST_F(BizRoutesTest, CoreStartBuildsChainsWithSkipMarkFirst) {
  BizRoutes b(Options(), fw_);
  ASSERT_TRUE(
      b.AddBizRouteConf({{.Protocol = "tcp"}, {.DstIP = "1.1.1.1", .Protocol = "udp", .IsBlack = true}}));
  ASSERT_TRUE(b.AddBizRoute());
  // The dispatch jump must come before the mark jump, so that its chain sees a packet before the
  // business mark can be set.
  EXPECT_EQ(fw_.chains["PREROUTING"].front(), (Args{"-j", "mp_bypass_dispatch"}));
  EXPECT_EQ(fw_.chains["PREROUTING"].back(), (Args{"-j", "mp_route_mark"}));
  EXPECT_EQ(fw_.chains["OUTPUT"].back(), (Args{"-j", "mp_route_mark"}));
  const auto& chain = fw_.chains["mp_route_mark"];
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], (Args{"-p", "17", "-d", "1.1.1.1", "-j", "RETURN"}));
  // Probe traffic leaves here, ahead of the rule that would overwrite its mark bits.
  EXPECT_EQ(chain[1], (Args{"-m", "mark", "--mark", "0x10/0xf0", "-j", "RETURN"}));
  EXPECT_EQ(chain[2], (Args{"-p", "6", "-s", "192.168.1.1/24", "!", "-d", "192.168.1.1/24", "-j", "MARK",
                            "--set-mark", "0x100/0xff00"}));
  // A second start changes nothing.
  ASSERT_TRUE(b.AddBizRoute());
  // Starting again must not pile up rules or hooks: still three rules here and two jumps in
  // PREROUTING.
  EXPECT_EQ(fw_.chains["mp_route_mark"].size(), 3u);
  EXPECT_EQ(fw_.chains["PREROUTING"].size(), 2u);
  // Removal of everything: flushed and hooked, the dispatch chain gone.
  ASSERT_TRUE(b.DelBizRoute({}, true));
  EXPECT_TRUE(fw_.chains["mp_route_mark"].empty());
  EXPECT_FALSE(fw_.chains.contains("mp_bypass_dispatch"));
  // The jump to the dispatch chain has to go along with the chain, as iptables refuses to delete a
  // chain that is still referenced.
  EXPECT_EQ(fw_.chains["PREROUTING"], (std::vector<Args>{{"-j", "mp_route_mark"}}));
  // Hot add still works afterwards.
  ASSERT_TRUE(b.AddBizRouteHot({{.Protocol = "udp", .DstPorts = "53"}}));
  // The hot add works because the flushed chain still exists, and it adds just the tuple's own
  // rule.
  EXPECT_EQ(fw_.chains["mp_route_mark"].size(), 1u);
}

TEST_F(BizRoutesTest, HotAddWithoutChainFailsAndConfigIsRequired) {
  BizRoutes b(Options(), fw_);
  // A hot add needs a chain made by an earlier start; it reports its absence instead of creating
  // an unhooked chain that would have no effect.
  auto r = b.AddBizRouteHot({{.Protocol = "tcp"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chain mp_route_mark not exists, acceleration may not be running");
  auto opt = Options();
  opt.config = {};
  BizRoutes unset(opt, fw_);
  // Storing needs no mark or table, so it succeeds with an all-zero configuration. Applying does
  // not, and it fails before the mark chain is created.
  ASSERT_TRUE(unset.AddBizRouteConf({{.Protocol = "tcp"}}));
  EXPECT_FALSE(unset.AddBizRoute());
  EXPECT_FALSE(fw_.chains.contains("mp_route_mark"));
}

TEST_F(BizRoutesTest, BatchFailsWhenAnyTupleFailsNamingEach) {
  BizRoutes b(Options(), fw_);
  // Indexing the map creates an empty chain, which stands for a running core.
  fw_.chains["mp_route_mark"];
  // The invalid tuple comes first on purpose: the batch must go on to the udp tuple after the
  // failure and still return an error at the end.
  auto r = b.AddSpecRule({{.Protocol = "icmp"}, {.Protocol = "udp", .DstPorts = "53"}}, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Protocol:icmp"), std::string::npos) << r.error().message();
  EXPECT_EQ(fw_.chains["mp_route_mark"].size(), 1u);  // the valid one is still applied
  // Absent rules count as deleted.
  EXPECT_TRUE(
      b.AddSpecRule({{.Protocol = "udp", .DstPorts = "53"}, {.Protocol = "udp", .DstPorts = "54"}}, false));
  EXPECT_TRUE(fw_.chains["mp_route_mark"].empty());
  // Puts back the port 54 rule, so the next batch has one rule that exists and one, port 53, that
  // does not.
  ASSERT_TRUE(b.AddSpecRule({{.Protocol = "udp", .DstPorts = "54"}}, true));
  // Makes the fake reject deletions. An error is then expected just for a rule that really has to
  // be deleted.
  fw_.fail_on = "-D";
  auto d =
      b.AddSpecRule({{.Protocol = "udp", .DstPorts = "53"}, {.Protocol = "udp", .DstPorts = "54"}}, false);
  ASSERT_FALSE(d);
  // Port 54 is present, so its deletion is tried and fails. Port 53 is absent, counts as deleted
  // and must not be named.
  EXPECT_NE(d.error().message().find("DstPorts:54"), std::string::npos) << d.error().message();
  // The trailing space marks the end of the field's value, so a longer port text starting with 53
  // would not match.
  EXPECT_EQ(d.error().message().find("DstPorts:53 "), std::string::npos) << d.error().message();
}

TEST_F(BizRoutesTest, InitLoadsValidTuplesAndFlushesOldChain) {
  std::ofstream(dir_ / "biz_route.json")
      << R"([{"protocol":"tcp"},{"protocol":"icmp"},{"dstPorts":"1-2","protocol":"udp"}])";
  // Both chains hold a rule as if an earlier run had ended without cleaning up. Start-up empties
  // the mark chain but removes the dispatch chain altogether.
  fw_.chains["mp_route_mark"] = {{"-j", "RETURN"}};
  fw_.chains["mp_bypass_dispatch"] = {{"-j", "RETURN"}};
  BizRoutes b(Options(), fw_);
  b.InitFirewallAndList();
  EXPECT_TRUE(fw_.chains["mp_route_mark"].empty());
  EXPECT_FALSE(fw_.chains.contains("mp_bypass_dispatch"));
  ASSERT_TRUE(b.GetBizRoute());
  // Of the three tuples in the file the icmp one is dropped, and the other two keep their order.
  EXPECT_EQ(*b.GetBizRoute(),
            (std::vector<BusinessRoute>{{.Protocol = "tcp"}, {.Protocol = "udp", .DstPorts = "1-2"}}));
}

// The text breaks off after a key, so it is not valid JSON. Unlike a missing file, which counts as
// an empty list, it leaves the list unset.
TEST_F(BizRoutesTest, GarbledRouteFileLeavesListEmpty) {
  std::ofstream(dir_ / "biz_route.json") << "[{\"protocol\":";
  BizRoutes b(Options(), fw_);
  b.InitFirewallAndList();
  EXPECT_FALSE(b.GetBizRoute().has_value());
  // AddBizRoute reads the file again and fails on it, so a damaged file is not taken for one
  // without routes.
  EXPECT_FALSE(b.AddBizRoute());
}

}  // namespace
}  // namespace pkg::route::business
