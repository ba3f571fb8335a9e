/*
 * Checks that client settings are refused with exact messages, completed in place, stored as JSON
 * and read back, and that a device UUID is made once and then kept. The fixture joins a temporary
 * file tree, a table of made-up network interfaces and the store under test, and builds all three
 * anew for each test. Tests steer the store from outside: they write or remove its files or change
 * the interface table, then call it and compare the result or the file text. The store looks at
 * both when it is called, so such changes need no new store.
 */
#include "pkg/client/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/client/test/test_support.h"

namespace pkg::client {
namespace {

using testing::FakeNetView;
using testing::TempTree;

// store_ is built from tree_ and net_, so it has to stay declared after them: members are
// initialised in declaration order, whatever the initialiser list says.
class ConfigStoreTest : public ::testing::Test {
 protected:
  ConfigStoreTest() : store_(tree_.paths(), net_) {
    net_.ifs["wlan0"] = {"00:11:22:33:44:55", {{"192.0.2.10", true, false}}};
    net_.ifs["eth0"] = {"aa:bb:cc:dd:ee:ff", {{"fe80::1", false, false}, {"198.51.100.7", true, false}}};
    net_.ifs["lo"] = {"", {{"127.0.0.1", true, true}}};
  }
  TempTree tree_;
  FakeNetView net_;
  ConfigStore store_;
};

// The text comes back as 32 hex digits in four groups of eight, not in the 8-4-4-4-12 grouping of
// a standard UUID. Empty text is no error; it has a fixed result too, which an interface without a
// hardware address gets further down.
TEST(DeviceUuid, OfMacText) {
  EXPECT_EQ(UuidOfMac("00:11:22:33:44:55"), "4a707468-8ea4a32c-d257f7c6-72d56365");
  EXPECT_EQ(UuidOfMac(""), "d41d8cd9-8f00b204-e9800998-ecf8427e");
}

TEST_F(ConfigStoreTest, ValidateClientParamTable) {
  struct Case {
    const char* name;
    model::Client in;
    const char* error;  // "" when valid
  };
  // Starts from a client that passes in mode 0 and applies one row's change, so a row's outcome
  // comes from that change alone.
  auto base = [](auto fn) {
    model::Client c{.ServiceMode = 0, .DataKey = "key", .Interfaces = {"eth0"}, .ScheduleMode = "bonding"};
    fn(c);
    return c;
  };
  // The port rows sit just outside the range, 0 below 1 and 65536 above 65535. The overlong
  // interface name has 16 characters, one more than Linux allows. Messages are compared in full,
  // so changing a text in the store means changing it here.
  const Case cases[] = {
      {"plain data key", base([](auto&) {}), ""},
      {"mode 1 three parts", base([](auto& c) {
         c.ServiceMode = 1;
         c.SdkToken = "ct_sig_kid";
         c.AccGatewayDomain = "gw.example";
       }),
       ""},
      {"mode 1 no token", base([](auto& c) { c.ServiceMode = 1; }), "sdkToken must be specified"},
      {"mode 1 two parts", base([](auto& c) {
         c.ServiceMode = 1;
         c.SdkToken = "a_b";
         c.AccGatewayDomain = "d";
       }),
       "sdkToken is invalid,it must could be resolved by cipherText_signature_keyID"},
      {"mode 1 four parts", base([](auto& c) {
         c.ServiceMode = 1;
         c.SdkToken = "a_b_c_d";
         c.AccGatewayDomain = "d";
       }),
       "sdkToken is invalid,it must could be resolved by cipherText_signature_keyID"},
      {"mode 1 no domain", base([](auto& c) {
         c.ServiceMode = 1;
         c.SdkToken = "a_b_c";
       }),
       "accGatewayDomain must be specified"},
      {"mode 2 no token", base([](auto& c) { c.ServiceMode = 2; }), "sdkToken must be specified"},
      {"mode 2 entry with priority", base([](auto& c) {
         // Mode 2 looks the whole entry up as an interface name, so the priority suffix makes it
         // unknown. In mode 0 the same eth0:1 passes with bonding.
         c.ServiceMode = 2;
         c.SdkToken = "t";
         c.Interfaces = {"eth0:1"};
       }),
       "can not find interface eth0:1, route ip+net: no such network interface"},
      {"mode 2 loopback only", base([](auto& c) {
         // lo exists, but its one address is a loopback address and is left out, so no address
         // remains to put into the cipher text.
         c.ServiceMode = 2;
         c.SdkToken = "t";
         c.Interfaces = {"lo"};
       }),
       "get ipList is null"},
      {"mode 0 vendor only", base([](auto& c) {
         c.DataKey.clear();
         c.Vendor = "v";
       }),
       "dataKey or Vendor+Sn, one of them must be specified"},
      {"mode 0 vendor and sn", base([](auto& c) {
         c.DataKey.clear();
         c.Vendor = "v";
         c.Sn = "s";
       }),
       ""},
      {"unknown mode", base([](auto& c) { c.ServiceMode = 3; }),
       "private or public cloud environment must be specified"},
      {"gateways with empty item", base([](auto& c) { c.AccGateway = "192.0.2.1,,192.0.2.2"; }), ""},
      {"gateway host name", base([](auto& c) { c.AccGateway = "gw.example"; }),
       "accGateway param is invalid Key: '' Error:Field validation for '' failed on the 'ipv4' tag"},
      {"gateway with port", base([](auto& c) { c.AccGateway = "192.0.2.1:443"; }),
       "accGateway param is invalid Key: '' Error:Field validation for '' failed on the 'ipv4' tag"},
      {"empty entry and a name", base([](auto& c) {
         c.Interfaces = {"", "eth0"};
       }),
       ""},
      {"no schedule mode", base([](auto& c) { c.ScheduleMode.clear(); }),
       "client.ScheduleMode must specified and in [bonding,redundant,rtc]"},
      {"redundant with priority", base([](auto& c) {
         c.ScheduleMode = "redundant";
         c.Interfaces = {"eth0:1"};
       }),
       "priority is not supported in redundant mode"},
      {"bonding with priority", base([](auto& c) { c.Interfaces = {"eth0:1"}; }), ""},
      {"disable crypto 2", base([](auto& c) { c.DisableCrypto = 2; }),
       "value must be set to 1 if you want to disable crypto"},
      {"flow interval -1", base([](auto& c) { c.FlowStatisticsInterval = -1; }),
       "flowStatisticsInterval value must be more than 0"},
      {"max delay -1", base([](auto& c) { c.MaxDelayUntilFailed = -1; }),
       "maxDelayUntilFailed value must be more than 0"},
      {"max rtt dis -1", base([](auto& c) { c.MaxRttDisableAggregation = -1; }),
       "maxRttDisableAggregation value must be more than 0"},
      {"max rtt -1", base([](auto& c) { c.MaxRttThreshold = -1; }),
       "maxRttThreshold value must be more than 0"},
      {"min switch -1", base([](auto& c) { c.MinSwitchRTT = -1; }), "minSwitchRTT value must be more than 0"},
      {"cc bbr2", base([](auto& c) { c.CCAlgorithm = "bbr2"; }),
       "client.CCAlgorithm must specified and in [bbr,bbr-normal,cubic,olia]"},
      {"cc bbr-normal", base([](auto& c) { c.CCAlgorithm = "bbr-normal"; }), ""},
      // Values that would reach the core's command line or environment.
      {"data key with blanks", base([](auto& c) { c.DataKey = "k -c 203.0.113.9:443"; }),
       "dataKey must not contain blanks or begin with \"-\""},
      {"data key with dash", base([](auto& c) { c.DataKey = "-acc"; }),
       "dataKey must not contain blanks or begin with \"-\""},
      {"sn with tab", base([](auto& c) {
         // DataKey is still set by base here, so Sn is checked even when it is not needed to
         // identify the client.
         c.Vendor = "v";
         c.Sn = "s\tx";
       }),
       "sn must not contain blanks or begin with \"-\""},
      {"token part with blank", base([](auto& c) {
         c.ServiceMode = 1;
         c.SdkToken = "a b_c_d";
         c.AccGatewayDomain = "x";
       }),
       "sdkToken must not contain blanks or begin with \"-\""},
      {"uuid with blank", base([](auto& c) { c.UUID = "u -acc"; }),
       "UUID must not contain blanks or begin with \"-\""},
      {"domain with dash", base([](auto& c) {
         c.ServiceMode = 1;
         c.SdkToken = "a_b_c";
         c.AccGatewayDomain = "-x";
       }),
       "accGatewayDomain must not contain blanks or begin with \"-\""},
      {"port 8443", base([](auto& c) { c.GwPort = "8443"; }), ""},
      {"port with option", base([](auto& c) { c.GwPort = "443 -acc"; }),
       "gwPort must be a port number between 1 and 65535"},
      {"port 0", base([](auto& c) { c.GwPort = "0"; }), "gwPort must be a port number between 1 and 65535"},
      {"port 65536", base([](auto& c) { c.GwPort = "65536"; }),
       "gwPort must be a port number between 1 and 65535"},
      {"interface with blank", base([](auto& c) { c.Interfaces = {"eth0 -c"}; }),
       "interface \"eth0 -c\" is invalid"},
      {"interface with dash", base([](auto& c) { c.Interfaces = {"-eth0"}; }),
       "interface \"-eth0\" is invalid"},
      {"interface bad priority", base([](auto& c) { c.Interfaces = {"eth0:x"}; }),
       "interface \"eth0:x\" is invalid"},
      {"interface too long", base([](auto& c) { c.Interfaces = {"0123456789abcdef"}; }),
       "interface \"0123456789abcdef\" is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Validation writes into its argument, splitting tokens and dropping empty entries, so each
    // row hands over a copy of the const case.
    model::Client v = c.in;
    auto r = store_.ValidateClientParam(v);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(ConfigStoreTest, ValidateCompletesTokenModes) {
  model::Client one{
      .ServiceMode = 1, .SdkToken = "ct_sig_kid", .ScheduleMode = "rtc", .AccGatewayDomain = "d"};
  ASSERT_TRUE(store_.ValidateClientParam(one));
  EXPECT_EQ(one.CipherText, "ct");
  EXPECT_EQ(one.Signature, "sig");
  EXPECT_EQ(one.KeyID, "kid");

  // Written beforehand so the UUID part of the cipher text is "u"; otherwise it would be generated
  // from wlan0's MAC.
  tree_.Write(tree_.paths().UuidFile(), R"({"uuid":"u"})");
  model::Client two{.ServiceMode = 2,
                    .SdkToken = "tok",
                    .KeyID = "x",
                    .Signature = "y",
                    .Interfaces = {"wlan0", "eth0"},
                    .ScheduleMode = "bonding"};
  ASSERT_TRUE(store_.ValidateClientParam(two));
  // UUID, token and addresses are joined by "_", and the addresses by ";" in the order of
  // Interfaces. eth0's fe80::1 does not appear.
  EXPECT_EQ(two.CipherText, "u_tok_192.0.2.10;198.51.100.7");
  // The "x" and "y" given above are wiped: in mode 2 neither value survives validation.
  EXPECT_EQ(two.KeyID, "");
  EXPECT_EQ(two.Signature, "");

  // A list with nothing but an empty name counts as no interfaces and comes back empty.
  model::Client single{.DataKey = "k", .Interfaces = {""}, .ScheduleMode = "bonding"};
  ASSERT_TRUE(store_.ValidateClientParam(single));
  EXPECT_TRUE(single.Interfaces.empty());
}

TEST_F(ConfigStoreTest, StoreAndReadBack) {
  EXPECT_FALSE(store_.GetClientConfig());
  EXPECT_FALSE(store_.ConfigFileExists());
  model::Client c{.DataKey = "a<b", .Interfaces = {"eth0:10", "wlan0"}, .ScheduleMode = "bonding"};
  ASSERT_TRUE(store_.UpdateClientConfig(c));
  EXPECT_EQ(tree_.Read(tree_.paths().ClientConfigFile()),
            "{\"serviceMode\":0,\"dataKey\":\"a\\u003cb\",\"interfaces\":[\"eth0:10\",\"wlan0\"],"
            "\"scheduleMode\":\"bonding\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(tree_.paths().ClientConfigFile().c_str(), &st), 0);
  // The file holds the data key, so just its owner may read or write it; the mask drops the file
  // type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store_.ManagedInterfaces(), (std::vector<std::string>{"eth0", "wlan0"}));
  auto back = store_.GetClientConfig();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // Trailing garbage after the first value still reads; a broken file does not.
  tree_.Write(tree_.paths().ClientConfigFile(), R"({"dataKey":"k"} garbage)");
  ASSERT_TRUE(store_.GetClientConfig());
  tree_.Write(tree_.paths().ClientConfigFile(), R"({"dataKey":)");
  auto broken = store_.GetClientConfig();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("failed to decode config file "))
      << broken.error().message();
}

TEST_F(ConfigStoreTest, UuidGeneratedFromIdentityInterfaceAndKept) {
  auto uuid = store_.ReadClientUUID();
  ASSERT_TRUE(uuid) << uuid.error().message();
  EXPECT_EQ(*uuid, "4a707468-8ea4a32c-d257f7c6-72d56365");  // wlan0's MAC
  EXPECT_EQ(tree_.Read(tree_.paths().IfNameFile()), "{\"ifName\":\"wlan0\"}\n");
  EXPECT_EQ(tree_.Read(tree_.paths().UuidFile()), "{\"uuid\":\"4a707468-8ea4a32c-d257f7c6-72d56365\"}\n");
  // With the UUID file in place a new MAC no longer matters, so the device keeps its identity when
  // its hardware changes.
  net_.ifs["wlan0"].mac = "66:66:66:66:66:66";
  EXPECT_EQ(*store_.ReadClientUUID(), "4a707468-8ea4a32c-d257f7c6-72d56365");
}

TEST_F(ConfigStoreTest, UuidFileWithoutUuidIsGeneratedAgain) {
  tree_.Write(tree_.paths().UuidFile(), "{}");
  auto uuid = store_.ReadClientUUID();
  ASSERT_TRUE(uuid);
  EXPECT_EQ(*uuid, "4a707468-8ea4a32c-d257f7c6-72d56365");
  // JSON that cannot be parsed is an error, unlike the valid "{}" above, which merely lacks the
  // value and leads to a new one.
  tree_.Write(tree_.paths().UuidFile(), "{broken");
  EXPECT_FALSE(store_.ReadClientUUID());
}

TEST_F(ConfigStoreTest, UuidOfInterfaceWithoutHardwareAddress) {
  // The stored interface name goes before the usual choice: wlan0 is there too, but tun9 is used.
  tree_.Write(tree_.paths().IfNameFile(), R"({"ifName":"tun9"})");
  net_.ifs["tun9"] = {"", {}};
  EXPECT_EQ(*store_.ReadClientUUID(), "d41d8cd9-8f00b204-e9800998-ecf8427e");
}

TEST_F(ConfigStoreTest, UuidFallsBackToEthAndFailsWithoutCandidates) {
  tree_.Write(tree_.paths().IfNameFile(), R"({"ifName":"wwan9"})");
  // The stored wwan9 does not exist, and the MAC taken is eth0's although wlan0 is present as
  // well.
  EXPECT_EQ(*store_.ReadClientUUID(), UuidOfMac("aa:bb:cc:dd:ee:ff"));  // eth0
  // The first read has left a UUID file, which would answer again and hide that no interface is
  // left.
  std::filesystem::remove(tree_.paths().UuidFile());
  std::filesystem::remove(tree_.paths().IfNameFile());
  net_.ifs.clear();
  auto r = store_.ReadClientUUID();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("there is no wlan1/wifi0/wlan0"), std::string::npos);
}

TEST_F(ConfigStoreTest, AccRunningFunc) {
  // The function is fetched once and asked twice. The second answer follows the update, so the
  // configuration is looked at on each call.
  auto running = GetAccRunningFunc(store_);
  EXPECT_FALSE(running());
  ASSERT_TRUE(store_.UpdateClientConfig({.DataKey = "k", .ScheduleMode = "bonding", .AccRunning = true}));
  EXPECT_TRUE(running());
}

TEST_F(ConfigStoreTest, ClientModeTable) {
  // A missing configuration file and an unknown mode both give Global with 0. The row "x" also
  // shows that storing does not validate the mode.
  EXPECT_EQ(store_.GetClientMode(), (std::pair<std::string, int>{"Global", 0}));
  const std::pair<const char*, std::pair<std::string, int>> cases[] = {{"bonding", {"Bonding", 2}},
                                                                       {"rtc", {"FastSwitching", 3}},
                                                                       {"redundant", {"Redundant", 4}},
                                                                       {"x", {"Global", 0}}};
  for (const auto& [mode, want] : cases) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(store_.UpdateClientConfig({.DataKey = "k", .ScheduleMode = mode}));
    EXPECT_EQ(store_.GetClientMode(), want);
  }
}

}  // namespace
}  // namespace pkg::client
