// WireGuard tunnels against a fake machine: a small model of the mangle table, links that go up
// with wg-quick and a record of every command.
#include "pkg/wireguard/wireguard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pkg::wireguard {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Run records the argument vector, then acts by program name: iptables edits chains, wg-quick
// edits up, wg checks and reads the sync file, and anything else succeeds. The tests steer it
// through the two fail flags and read the remaining members afterwards.
class FakeSystem final : public System {
 public:
  // Starts with just the two built-in chains the manager hooks into. A rule is kept as the
  // arguments that follow the chain name.
  std::map<std::string, std::vector<Args>> chains{{"PREROUTING", {}}, {"OUTPUT", {}}};
  // Changed by wg-quick up and down; a test may also insert a name directly to stand for a link
  // that an earlier run left.
  std::set<std::string> up;
  std::vector<Args> log;
  bool fail_syncconf = false;
  bool fail_up = false;
  // First line of the file given to wg, kept because the file itself is gone once the update
  // returns.
  std::string synced_text;

  common::Result<utils::CommandOutput> Run(const Args& argv) override {
    log.push_back(argv);
    // The status has to be set, since CommandOutput starts at -1, which would read as a failure.
    utils::CommandOutput out{.status = 0};
    // Models a command that ran and exited with 1, as opposed to one that could not be started,
    // which would be an error Result.
    const auto fail = [&] {
      out.status = 1;
      out.err = "failed";
      return out;
    };
    if (argv[0] == "iptables") {
      // The layout is iptables -w -t mangle OP CHAIN RULE, so the operation sits at 4, the chain
      // at 5 and the rule from 6 on.
      const std::string op = argv[4];
      const std::string chain = argv.size() > 5 ? argv[5] : "";
      // The clamp keeps the start within a vector that ends at the chain name or sooner.
      Args rule(argv.begin() + std::min<size_t>(6, argv.size()), argv.end());
      auto it = chains.find(chain);
      if (op == "-N") {
        // Like iptables, creating a chain that exists fails.
        if (it != chains.end()) return fail();
        chains[chain];
        return out;
      }
      // Apart from -N, each operation needs an existing chain; a missing one fails just as the
      // real tool does.
      if (it == chains.end()) return fail();
      auto& rules = it->second;
      if (op == "-S") return out;
      if (op == "-I") {
        // Drops the rule number that -I takes after the chain and puts the rule at the front.
        rules.insert(rules.begin(), Args(rule.begin() + 1, rule.end()));
        return out;
      }
      // Rules match by their exact arguments, so -C and -D must spell a rule just as -A did.
      const auto found = std::find(rules.begin(), rules.end(), rule);
      if (op == "-A") rules.push_back(rule);
      if (op == "-C" && found == rules.end()) return fail();
      if (op == "-D") {
        if (found == rules.end()) return fail();
        // Removes the first match only; a rule present twice takes two deletions.
        rules.erase(found);
      }
      if (op == "-F") rules.clear();
      // A chain that is still the target of a jump cannot be removed, so the caller has to delete
      // the jumps first.
      if (op == "-X") {
        for (const auto& [n, rs] : chains) {
          for (const auto& r : rs) {
            if (r == Args{"-j", chain}) return fail();
          }
        }
        chains.erase(it);
      }
      return out;
    }
    if (argv[0] == "/t/wg-quick") {
      // wg-quick takes the interface name from the file name: "/x/wg7.conf" gives wg7.
      const std::string name = fs::path(argv[2]).stem();
      if (argv[1] == "up") {
        // Fails before the insert, so the link stays down.
        if (fail_up) return fail();
        up.insert(name);
      } else if (argv[1] == "down") {
        up.erase(name);
      } else if (argv[1] == "strip") {
        // A fixed text that the update test looks for in synced_text, to show that the output of
        // strip reached wg.
        out.out = "stripped";
      }
      return out;
    }
    if (argv[0] == "/t/wg") {
      if (fail_syncconf) return fail();
      std::ifstream in(argv[3]);
      std::getline(in, synced_text);
      struct stat st{};
      // The mode can be checked only while the command runs; a sync file open to others makes the
      // call fail.
      if (::stat(argv[3].c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return fail();
      return out;
    }
    return out;  // ip route
  }
  bool LinkUp(const std::string& name) override { return up.contains(name); }

  bool HasRule(const std::string& chain, const Args& rule) const {
    const auto it = chains.find(chain);
    // A missing chain gives false just like a missing rule.
    return it != chains.end() && std::find(it->second.begin(), it->second.end(), rule) != it->second.end();
  }
  // Compares whole argument vectors; neither order nor number of runs is considered.
  bool Ran(const Args& argv) const { return std::find(log.begin(), log.end(), argv) != log.end(); }
};

// Protocol 0 means all protocols to iptables.
Args Accept(const std::string& prefix) { return {"-p", "0", "-d", prefix, "-j", "ACCEPT"}; }
Args Mark(const std::string& host, const std::string& port) {
  return {"-p", "17", "-d", host, "--dport", port, "-j", "MARK", "--set-mark", "0x1/0xf"};
}

mpgw_register::WireGuardConfig Request(const std::string& name, int mtu,
                                       std::vector<std::pair<std::string, std::string>> peers) {
  mpgw_register::WireGuardConfig c;
  c.set_name(name);
  // Set on purpose although the rendered file is expected to have an empty Address.
  c.set_address("10.9.0.1/24");
  c.set_privatekey("KEY");
  c.set_mtu(mtu);
  for (const auto& [ips, endpoint] : peers) {
    auto* p = c.add_peers();
    // The blanks are meant to vanish: the ini text is expected to say "# p1".
    p->set_name(" p1 ");
    p->set_publickey("PUB");
    p->set_allowedips(ips);
    p->set_endpoint(endpoint);
  }
  return c;
}

// Binary mode keeps the bytes as they are for exact comparison; a missing file reads as an empty
// string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class WireGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together give each test a folder of its own, even when several
    // processes run at once.
    dir_ = fs::temp_directory_path() / ("wgtest." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, which would upset
    // FileCount.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto sys = std::make_unique<FakeSystem>();
    // Borrowed pointer, taken before ownership moves to the manager; it is good only while mgr_
    // keeps the system.
    sys_ = sys.get();
    mgr_ = std::make_unique<WireGuardManager>(
        Options{.data_dir = dir_.string(), .wg = "/t/wg", .wg_quick = "/t/wg-quick"}, std::move(sys));
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Counts whatever lies in the folder, so a forgotten temporary or backup file shows up as a
  // higher number.
  size_t FileCount() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
  FakeSystem* sys_ = nullptr;
  std::unique_ptr<WireGuardManager> mgr_;
};

// One create is followed through each of its effects: the file, the link, both kinds of rule, the
// jumps and the recorded routes.
TEST_F(WireGuardTest, CreateWritesTheIniFileByteExactWithMode0600AndRules) {
  const auto req = Request("edge-wg7-a", 0, {{"10.1.0.0/16, 2001:db8::/32 192.168.5.0/24", "192.0.2.5:51820"}});
  EXPECT_EQ(mgr_->CreateWireguardIntf(&req), OpResult{});
  const std::string path = mgr_->IniPath("wg7");
  EXPECT_EQ(path, dir_.string() + "/wg7.conf");
  // An MTU of 0 comes out as 1200, the IPv6 prefix is gone, and the text ends without a line
  // break. One peer makes 11 lines: 4 for the interface and 7 for the peer with its blank line.
  EXPECT_EQ(ReadAll(path),
            "[Interface]\n"
            "Address    = \n"
            "PrivateKey = KEY\n"
            "MTU        = 1200\n"
            "\n"
            "# p1\n"
            "[Peer]\n"
            "PublicKey           = PUB\n"
            "AllowedIPs          = 10.1.0.0/16,192.168.5.0/24\n"
            "Endpoint            = 192.0.2.5:51820\n"
            "PersistentKeepalive = 15");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(FileCount(), 1U);  // no temporary file left
  EXPECT_TRUE(sys_->up.contains("wg7"));
  EXPECT_TRUE(sys_->Ran({"/t/wg-quick", "up", path}));
  EXPECT_TRUE(sys_->HasRule("mp_l3_route", Mark("192.0.2.5", "51820")));
  EXPECT_TRUE(sys_->HasRule("mp_route_bypass", Accept("10.1.0.0/16")));
  EXPECT_TRUE(sys_->HasRule("mp_route_bypass", Accept("192.168.5.0/24")));
  // mp_route_bypass is inserted first in both base chains; mp_l3_route appended.
  EXPECT_EQ(sys_->chains["PREROUTING"].front(), (Args{"-j", "mp_route_bypass"}));
  EXPECT_TRUE(sys_->HasRule("OUTPUT", {"-j", "mp_l3_route"}));
  EXPECT_EQ(mgr_->Routes("wg7"), (std::set<std::string>{"10.1.0.0/16", "192.168.5.0/24"}));
  // With -w iptables waits for the table lock; without it a call made while another holds the lock
  // would fail.
  for (const auto& argv : sys_->log) EXPECT_TRUE(argv[0] != "iptables" || argv[1] == "-w");
}

// Each case must be turned down with code 3 and leave the folder empty.
TEST_F(WireGuardTest, RefusedRequestsTouchNoFileAndRunNothing) {
  auto bad_key = Request("wg7", 0, {{"10.1.0.0/16", "192.0.2.5:1"}});
  // A line break would let the value open a section of its own in the ini file.
  bad_key.set_privatekey("KEY\n[Peer]");
  // Here the break would add a PostUp line, which wg-quick runs as a shell command.
  auto bad_peer = Request("wg7", 0, {{"10.1.0.0/16", "192.0.2.5:1\nPostUp = x"}});
  auto no_ipv4 = Request("wg7", 0, {{"2001:db8::/32", "192.0.2.5:1"}});
  struct Case {
    const char* name;
    mpgw_register::WireGuardConfig req;
    // When set, the call gets a null pointer and req is not used.
    bool null;
    OpResult want;
  };
  // "a-../x-b" is judged by its second field, "../x", and "../x" has no dash and is judged whole.
  // "abcdefghijklmnop" has 16 characters, one over the limit. The prefix case must stay last,
  // because the log is shared and may hold commands after it.
  const Case cases[] = {
      {"null", {}, true, {3, "WireGuardConfig is null"}},
      {"empty name", Request("", 0, {}), false, {3, "WireGuardConfig Name is null"}},
      {"dot dot", Request("../x", 0, {{"10.1.0.0/16", "192.0.2.5:1"}}), false, {3, "WireGuardConfig Name is invalid"}},
      {"slash in second field", Request("a-../x-b", 0, {}), false, {3, "WireGuardConfig Name is invalid"}},
      {"too long", Request("abcdefghijklmnop", 0, {}), false, {3, "WireGuardConfig Name is invalid"}},
      {"line break in key", bad_key, false, {3, "WireGuardConfig privateKey is invalid"}},
      {"line break in endpoint", bad_peer, false, {3, "WireGuardConfig peer is invalid"}},
      {"no ipv4 prefix", no_ipv4, false, {3, "create wireguard interface failed: peer AllowedIps config is invaild"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mgr_->CreateWireguardIntf(c.null ? nullptr : &c.req), c.want);
    // The prefix message belongs to create, so that case is not run against update and delete.
    if (c.want.error.find("AllowedIps") == std::string::npos) {
      EXPECT_EQ(mgr_->UpdateWireguardIntf(c.null ? nullptr : &c.req), c.want);
      EXPECT_EQ(mgr_->DeleteWireguardIntf(c.null ? nullptr : &c.req), c.want);
    }
    EXPECT_EQ(FileCount(), 0U);
    EXPECT_TRUE(sys_->log.empty() || c.want.error.find("AllowedIps") != std::string::npos);
  }
  // Joining the folder and "../x.conf" would have landed here, outside the data folder.
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "x.conf"));
}

TEST_F(WireGuardTest, EndpointWithoutPortFailsBeforeWgQuickUp) {
  const auto req = Request("wg7", 1420, {{"10.1.0.0/16", "192.0.2.5"}});
  const auto r = mgr_->CreateWireguardIntf(&req);
  // Code 2 marks a step that failed during the work, while refused requests carry 3.
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.error.find("missing port"), std::string::npos);
  EXPECT_FALSE(sys_->Ran({"/t/wg-quick", "up", mgr_->IniPath("wg7")}));
  // The file is written before the endpoint is split, so it is there with the requested MTU
  // although the create failed.
  EXPECT_NE(ReadAll(mgr_->IniPath("wg7")).find("MTU        = 1420\n"), std::string::npos);
}

// wg-quick exits with 1 and the link stays down; the mark for the endpoint must not outlast the
// failed create.
TEST_F(WireGuardTest, FailedUpRemovesTheEndpointMarks) {
  sys_->fail_up = true;
  const auto req = Request("wg7", 0, {{"10.1.0.0/16", "192.0.2.5:51820"}});
  EXPECT_EQ(mgr_->CreateWireguardIntf(&req),
            (OpResult{2, "create wireguard interface failed: wg-quick up intf failed"}));
  EXPECT_FALSE(sys_->HasRule("mp_l3_route", Mark("192.0.2.5", "51820")));
}

TEST_F(WireGuardTest, UpdateSwapsRoutesAndRulesThroughAPrivateSyncFile) {
  const auto a = Request("wg7", 0, {{"10.1.0.0/16 10.2.0.0/16", "192.0.2.5:51820"}});
  ASSERT_EQ(mgr_->CreateWireguardIntf(&a), OpResult{});
  const auto b = Request("wg7", 0, {{"10.2.0.0/16 10.3.0.0/16", "192.0.2.6:51821"}});
  ASSERT_EQ(mgr_->UpdateWireguardIntf(&b), OpResult{});
  // Shows that wg was given the stripped form, not the ini file itself; wg does not know
  // wg-quick's own keys such as MTU.
  EXPECT_EQ(sys_->synced_text, "stripped");
  EXPECT_TRUE(sys_->Ran({"ip", "route", "add", "10.3.0.0/16", "dev", "wg7"}));
  EXPECT_TRUE(sys_->Ran({"ip", "route", "del", "10.1.0.0/16", "dev", "wg7"}));
  EXPECT_TRUE(sys_->HasRule("mp_route_bypass", Accept("10.3.0.0/16")));
  // The shared prefix must still have its rule after the old set has been cleared away.
  EXPECT_TRUE(sys_->HasRule("mp_route_bypass", Accept("10.2.0.0/16")));
  EXPECT_FALSE(sys_->HasRule("mp_route_bypass", Accept("10.1.0.0/16")));
  EXPECT_TRUE(sys_->HasRule("mp_l3_route", Mark("192.0.2.6", "51821")));
  EXPECT_FALSE(sys_->HasRule("mp_l3_route", Mark("192.0.2.5", "51820")));
  EXPECT_EQ(FileCount(), 1U);  // no backup or sync file left
  EXPECT_NE(ReadAll(mgr_->IniPath("wg7")).find("10.2.0.0/16,10.3.0.0/16"), std::string::npos);
}

TEST_F(WireGuardTest, FailedSyncconfPutsTheBackupBack) {
  const auto a = Request("wg7", 0, {{"10.1.0.0/16", "192.0.2.5:51820"}});
  ASSERT_EQ(mgr_->CreateWireguardIntf(&a), OpResult{});
  const std::string before = ReadAll(mgr_->IniPath("wg7"));
  // Set after the create, so that only the update meets the failure.
  sys_->fail_syncconf = true;
  const auto b = Request("wg7", 0, {{"10.3.0.0/16", "192.0.2.6:51821"}});
  const auto r = mgr_->UpdateWireguardIntf(&b);
  EXPECT_EQ(r.code, 2);
  // The file must match the old text byte for byte, not merely name the old prefix.
  EXPECT_EQ(ReadAll(mgr_->IniPath("wg7")), before);
  // The rules have to go back with the file: the old endpoint is marked and the new one is not.
  EXPECT_TRUE(sys_->HasRule("mp_l3_route", Mark("192.0.2.5", "51820")));
  EXPECT_FALSE(sys_->HasRule("mp_l3_route", Mark("192.0.2.6", "51821")));
  EXPECT_EQ(FileCount(), 1U);
}

TEST_F(WireGuardTest, OtherMtuRecreatesAndDownOrUnknownUpdateCreates) {
  const auto a = Request("wg7", 0, {{"10.1.0.0/16", "192.0.2.5:51820"}});
  ASSERT_EQ(mgr_->UpdateWireguardIntf(&a), OpResult{});  // not up: created
  EXPECT_TRUE(sys_->up.contains("wg7"));
  // Emptied so that the "up" of the first call cannot satisfy the checks on the second.
  sys_->log.clear();
  const auto b = Request("wg7", 1420, {{"10.1.0.0/16", "192.0.2.5:51820"}});
  ASSERT_EQ(mgr_->UpdateWireguardIntf(&b), OpResult{});
  // A different MTU leads to a full down and up rather than a sync of the peers.
  EXPECT_TRUE(sys_->Ran({"/t/wg-quick", "down", mgr_->IniPath("wg7")}));
  EXPECT_TRUE(sys_->Ran({"/t/wg-quick", "up", mgr_->IniPath("wg7")}));
  EXPECT_NE(ReadAll(mgr_->IniPath("wg7")).find("MTU        = 1420\n"), std::string::npos);
  EXPECT_TRUE(sys_->HasRule("mp_l3_route", Mark("192.0.2.5", "51820")));
  EXPECT_EQ(FileCount(), 1U);

  // Up but unknown to this process (an earlier run's interface): made anew.
  sys_->up.insert("wg8");
  sys_->log.clear();
  const auto c = Request("wg8", 0, {{"10.8.0.0/16", "192.0.2.8:1"}});
  ASSERT_EQ(mgr_->UpdateWireguardIntf(&c), OpResult{});
  EXPECT_TRUE(sys_->Ran({"/t/wg-quick", "down", mgr_->IniPath("wg8")}));
  EXPECT_TRUE(sys_->Ran({"/t/wg-quick", "up", mgr_->IniPath("wg8")}));
}

TEST_F(WireGuardTest, DeleteAndDeleteAllLeaveNoInterfaceFileRuleOrChain) {
  const auto a = Request("edge-wg7-a", 0, {{"10.1.0.0/16", "192.0.2.5:51820"}});
  const auto b = Request("wg8", 0, {{"10.8.0.0/16", "192.0.2.8:1"}});
  ASSERT_EQ(mgr_->CreateWireguardIntf(&a), OpResult{});
  ASSERT_EQ(mgr_->CreateWireguardIntf(&b), OpResult{});
  // Only wg7 goes; wg8 stays for the stop below to remove.
  EXPECT_EQ(mgr_->DeleteWireguardIntf(&a), OpResult{});
  EXPECT_FALSE(sys_->up.contains("wg7"));
  EXPECT_FALSE(fs::exists(mgr_->IniPath("wg7")));
  EXPECT_FALSE(sys_->HasRule("mp_l3_route", Mark("192.0.2.5", "51820")));
  EXPECT_FALSE(sys_->HasRule("mp_route_bypass", Accept("10.1.0.0/16")));
  EXPECT_EQ(mgr_->DeleteWireguardIntf(&a), OpResult{});  // absent: still code 0

  // An earlier run's jump stays behind twice; the stop removes it too.
  sys_->chains["OUTPUT"].push_back({"-j", "mp_l3_route"});
  mgr_->DeleteAllWireguardIntf();
  EXPECT_TRUE(sys_->up.empty());
  EXPECT_EQ(FileCount(), 0U);
  // Just PREROUTING and OUTPUT remain, so the manager's own chains are gone.
  EXPECT_EQ(sys_->chains.size(), 2U);
  EXPECT_TRUE(sys_->chains["PREROUTING"].empty());
  EXPECT_TRUE(sys_->chains["OUTPUT"].empty());
}

TEST(WireGuardTables, ExtractCIDRs) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"10.1.0.0/16, 2001:db8::/32 192.168.5.0/24", {"10.1.0.0/16", "192.168.5.0/24"}},
      {"1.2.3.4/8;1.2.3.4/8", {"1.2.3.4/8", "1.2.3.4/8"}},
      {"999.1.1.1/99", {"999.1.1.1/99"}},
      {"10.0.0.0/123 x 10.0.0.1", {}},
      {"word", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(extractCIDRs(c.in), c.want);
  }
}

TEST(WireGuardTables, FixCIDRAndNamesAndEndpoints) {
  const std::pair<const char*, const char*> fix[] = {
      {"10.1.2.3/16", "10.1.0.0/16"}, {"192.168.5.7/32", "192.168.5.7/32"}, {"1.2.3.4/0", "0.0.0.0/0"},
      {"999.1.1.1/8", ""},            {"10.0.0.0/33", ""},                  {"10.0.0.0", ""}};
  for (const auto& [in, want] : fix) {
    SCOPED_TRACE(in);
    EXPECT_EQ(fixCIDR(in), want);
  }
  // The second field counts, and a name without a dash is used whole. "a-" has an empty second
  // field, which ValidInterfaceName then refuses.
  const std::pair<const char*, const char*> names[] = {{"edge-wg7-a", "wg7"}, {"wg7", "wg7"}, {"a-b", "b"}, {"a-", ""}};
  for (const auto& [in, want] : names) {
    SCOPED_TRACE(in);
    EXPECT_EQ(InterfaceName(in), want);
  }
  // The longest accepted name has 15 characters. "=" and "+" pass here, though utils::IsSafeIfName
  // does not take them.
  for (const char* ok : {"wg7", "a_b=c+d.e-f", "abcdefghijklmno"}) EXPECT_TRUE(ValidInterfaceName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a b", "abcdefghijklmnop", "x\n"}) {
    EXPECT_FALSE(ValidInterfaceName(bad)) << bad;
  }
  // An IPv6 host needs brackets, since its own colons cannot be told from the one before the port;
  // the brackets are removed from the result.
  EXPECT_EQ(SplitHostPort("[2001:db8::1]:51820").value(), (std::pair<std::string, std::string>{"2001:db8::1", "51820"}));
  EXPECT_FALSE(SplitHostPort("2001:db8::1").has_value());
  EXPECT_FALSE(SplitHostPort("host").has_value());
  EXPECT_EQ(BypassRuleArgs({.DstIP = "0.0.0.0/0", .Protocol = "all"}), (Args{"-p", "0", "-j", "ACCEPT"}));
  EXPECT_EQ(BypassRuleArgs({.DstIP = "10.0.0.0/8", .Protocol = "all"}), Accept("10.0.0.0/8"));
  // multiport writes ranges with a colon, so "1-2,5" becomes "1:2,5"; a single port, as in Mark,
  // does without the module.
  EXPECT_EQ(L3RuleArgs({.DstIP = "h", .Protocol = "udp", .DstPorts = "1-2,5"}),
            (Args{"-p", "17", "-d", "h", "-m", "multiport", "--dport", "1:2,5", "-j", "MARK", "--set-mark", "0x1/0xf"}));
}

}  // namespace
}  // namespace pkg::wireguard
