// Option parsing into ClientConfig, credentials from the environment, the priority switch and the
// enhanced modes, and the configuration files.
#include "mpcore/cmd/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace mpcore::cmd {
namespace {

// Runs both stages of option handling. The CliParser is set up on the flag set first, then the
// arguments are parsed, then Collect builds the options. An error from either stage comes back the
// same way, so a test need not know which one refused a value.
common::Result<CliOptions> Parse(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                                 bool profiling = false) {
  common::FlagSet flags("mp-strandway");
  CliParser parser(flags, profiling);
  if (auto r = flags.Parse(args); !r) return common::Fail(r.error());
  // A map takes the place of the process environment, so these tests neither read nor change real
  // variables. A missing key gives nullopt, which keeps "not set" apart from "set to an empty
  // string".
  return parser.Collect([&](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(std::string(k));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Options, DefaultsAndValues) {
  // Mixes the accepted spellings: value as the next argument, value after "=", a bare switch
  // meaning true, a duration with its unit, and a hexadecimal number (0x10 is read as 16). A
  // switch is turned off with "=false" in the same argument.
  auto o = Parse(
      {"-m", "1", "-c=1.2.3.4:443", "-block-ip=false", "-acc", "-maxRTT", "1s", "-jitterDelay", "0x10"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->config.ServiceMode, 1);
  EXPECT_EQ(o->config.Server, "1.2.3.4:443");
  EXPECT_FALSE(o->config.BlockPrivateAddr);
  EXPECT_TRUE(o->config.EnableAcc);
  EXPECT_EQ(o->config.MaxRttThreshold, std::chrono::seconds(1));
  EXPECT_EQ(o->config.JitterDelay, 16u);
  // From here down no option was given, so the values are defaults. A changed default has to be
  // changed here too.
  EXPECT_EQ(o->config.UUID, "test-uuid");
  EXPECT_EQ(o->config.CongestionControl, "bbr");
  EXPECT_EQ(o->config.TunMTU, 1300);
  EXPECT_EQ(o->config.MultiModeServicePort, 9198);
  EXPECT_EQ(o->config.PathRecreatePconnInterval, std::chrono::minutes(5));
  EXPECT_TRUE(o->config.KeepRetry);
  EXPECT_TRUE(o->config.DisableConnectionFlowControl);
  EXPECT_EQ(o->config.DataKey, "mock-devcode");
  EXPECT_FALSE(o->config.EnablePprof);
}

TEST(Options, ProfilingAddsP) {
  // Without profiling the flag is not defined, so -P fails as an unknown flag and not because of
  // its value.
  EXPECT_FALSE(Parse({"-P", "1"}));
  auto o = Parse({"-P", "7000"}, {}, true);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->config.EnablePprof);
  EXPECT_EQ(o->config.PprofBasePort, 7000);
}

// 4294967296 is 2^32, and cut to 32 bits it would become 0. Zero is a usable number of TUN
// devices, so a wrapped value would start the daemon without any and no error.
TEST(Options, OutOfRangeIntegerIsRefused) { EXPECT_FALSE(Parse({"-multiTun", "4294967296"})); }

// Values the consumers cannot act on are refused when the options are read, each naming its flag.
TEST(Options, ValuesNoConsumerCanActOnAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  // Limits are tested on both sides where that matters: 67 is refused and 68 accepted for -mtu, 0
  // refused and 1 accepted for -udp-maxdist. For -probePort the range is judged before the "only
  // 8888" rule, so 65536 gets the range message and 9000 the other. The -tcp-sndbuf case names no
  // stack and is still refused for "system", which is therefore the default.
  const std::vector<Case> cases = {
      {{"-n", "0"}, "invalid value \"0\" for flag -n: at least one session"},
      {{"-maxRetryTimes", "-1"}, "invalid value \"-1\" for flag -maxRetryTimes: 0 (no limit) or a number of attempts"},
      {{"-maxRetryTimes", "0"}, ""},
      {{"-udp-maxdist", "0"}, "invalid value \"0\" for flag -udp-maxdist: at least one datagram"},
      {{"-udp-maxdist", "1"}, ""},
      {{"-udp-sndbuf", "-1"}, "invalid value \"-1\" for flag -udp-sndbuf: a number of bytes, 0 or more"},
      {{"-udp-timeout", "-5"}, "invalid value \"-5\" for flag -udp-timeout: milliseconds, 0 or more"},
      {{"-udp-timeout", "0"}, ""},
      {{"-reportSessionInterval", "-1"},
       "invalid value \"-1\" for flag -reportSessionInterval: seconds, 0 (off) or more"},
      {{"-stackUDPTimeout", "-30"}, "invalid value \"-30\" for flag -stackUDPTimeout: seconds, 0 or more"},
      {{"-mtu", "67"}, "invalid value \"67\" for flag -mtu: an MTU from 68 to 65535"},
      {{"-mtu", "65536"}, "invalid value \"65536\" for flag -mtu: an MTU from 68 to 65535"},
      {{"-mtu", "68"}, ""},
      {{"-qlen", "-1"}, "invalid value \"-1\" for flag -qlen: a queue length, 0 or more"},
      {{"-probePort", "65536"}, "invalid value \"65536\" for flag -probePort: a port from 0 to 65535"},
      {{"-probePort", "9000"},
       "invalid value \"9000\" for flag -probePort: nothing in this daemon reads it, only 8888 is accepted"},
      {{"-probePort", "8888"}, ""},
      {{"-qoltPort", "-1"}, "invalid value \"-1\" for flag -qoltPort: a port from 0 to 65535"},
      {{"-tcp-wait-timeout", "2s"},
       "invalid value \"2s\" for flag -tcp-wait-timeout: nothing in this daemon waits on it, only 0 is accepted"},
      {{"-tcp-wait-timeout", "0s"}, ""},
      {{"-tcp-sndbuf", "4m"}, "flag -tcp-sndbuf acts only with -stack userspace, not with -stack system"},
      {{"-tcp-auto-tuning=true", "-m=0"}, "flag -tcp-auto-tuning acts only with -stack userspace, not with -stack system"},
      {{"-stack", "userspace", "-tcp-rcvbuf", "4m"}, ""},
  };
  for (const auto& c : cases) {
    // The trace reads args[1] without a check, so a case needs at least two arguments. That is why
    // "-tcp-auto-tuning=true" is followed by "-m=0".
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    auto o = Parse(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(o) << o.error().message();
    } else {
      ASSERT_FALSE(o);
      // The whole message is compared, since it is what tells the user which flag to correct.
      EXPECT_EQ(o.error().message(), c.error);
    }
  }
}

TEST(Options, CredentialsFromEnvironmentAndOptionWins) {
  const std::map<std::string, std::string> env = {
      {"MPS_DATA_KEY", "env-dk"},      {"MPS_KEY_ID", "env-kid"},  {"MPS_CIPHER_TEXT", "env-ct"},
      {"MPS_SIGNATURE", "env-sig"},    {"MPS_TOKEN", "env-tok"},   {"MPS_SOCKS5_PASS", "env-sp"},
      {"MPS_RIMGATE_TOKEN", "env-rt"}, {"MPS_AUTH_CODE", "env-ac"}};
  // Token is the one value given both ways, so it alone shows that the option wins. The others can
  // come only from the environment.
  auto o = Parse({"-token", "opt-tok"}, env);
  ASSERT_TRUE(o);
  // With an empty environment this field holds a built-in default, so the variable has to replace
  // that default as well.
  EXPECT_EQ(o->config.DataKey, "env-dk");
  EXPECT_EQ(o->config.KeyID, "env-kid");
  EXPECT_EQ(o->config.CipherText, "env-ct");
  EXPECT_EQ(o->config.Signature, "env-sig");
  EXPECT_EQ(o->config.Token, "opt-tok");
  EXPECT_EQ(o->config.Socks5Pass, "env-sp");
  EXPECT_EQ(o->config.RimgateToken, "env-rt");
  EXPECT_EQ(o->config.AuthCode, "env-ac");
}

TEST(Options, PrioritySwitch) {
  // The rule is more than "the priorities differ": "eth0:5,eth1:0" switches it on, but
  // "eth0:0,eth1:5" does not. An entry without a number can take part, as "eth0,eth1:10" shows.
  // Equal priorities, a list without numbers and an empty list leave it off.
  struct Case {
    const char* list;
    bool want;
  } cases[] = {
      {"eth0,eth1:10", true},     {"eth0:5,eth1:0", true},     {"eth0:10,eth1:10", false},
      {"eth0:0,eth1:5", false},   {"eth0,eth1", false},        {"", false},
      {"eth0:1:2,eth1:7", false}, {"eth0:abc,eth1:64", false}, {"eth0:99999,eth1:32767", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(IsEnablePathPriority(c.list), c.want);
  }
}

TEST(Options, EnhancedModes) {
  // The same mode can give another schedule once priorities are present: mode 4 gives 0 for an
  // empty list and 200 for "eth0:1,eth1:2". Modes 2 and 3 refuse priorities, and mode 1 accepts
  // them and gives 255.
  struct Case {
    const char* name;
    int mode;
    const char* ifaces;
    bool ok;
    int sch;
    bool latest;
    bool enhancedDatagram;
    bool prio;
  } cases[] = {
      {"mode 2 with priorities", 2, "eth0:10,eth1:20", false, 3, false, false, true},
      {"mode 2 plain", 2, "eth0,eth1", true, 3, false, false, false},
      {"none with priorities", 0, "eth0,eth1:10", true, 200, false, true, true},
      {"none plain", 0, "", true, 0, false, true, false},
      {"mode 1 keeps 255", 1, "eth0:1,eth1:2", true, 255, false, false, true},
      {"mode 3 with priorities", 3, "eth0:1,eth1:2", false, 5, false, false, true},
      {"mode 4 plain", 4, "", true, 0, true, true, false},
      {"mode 4 with priorities", 4, "eth0:1,eth1:2", true, 200, true, true, true},
      {"mode 5 with priorities", 5, "eth0:1,eth1:2", true, 201, false, false, true},
      {"mode 6 plain", 6, "", true, 6, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig cfg;
    // The interface list is an input of ParseEnhancedMode: the priorities in it decide
    // EnablePrioritySched, which comes back in the same object.
    cfg.AggregatedIfNames = c.ifaces;
    auto r = ParseEnhancedMode(c.mode, cfg);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "enhancedMode " + std::to_string(c.mode) + " does not support priority-based schedule");
    }
    // These checks run for refused modes too. Mode 2 with priorities fails, yet SchMode is already
    // 3 and EnablePrioritySched true, so a caller must not take the config as untouched after an
    // error.
    EXPECT_EQ(cfg.SchMode, c.sch);
    EXPECT_EQ(cfg.CheckLatestRTT, c.latest);
    EXPECT_EQ(cfg.EnableEnhancedDatagram, c.enhancedDatagram);
    EXPECT_EQ(cfg.EnablePrioritySched, c.prio);
  }
}

TEST(Options, CongestionControlNames) {
  for (const char* ok : {"", "bbr", "bbr2", "none", "olia", "cubic", "bbr-normal", "bbr2-normal"})
    EXPECT_TRUE(IsValidCongestionControl(ok)) << ok;
  // Names are compared exactly: another case or a trailing blank makes a known name invalid.
  for (const char* bad : {"reno", "BBR", "bbr "}) EXPECT_FALSE(IsValidCongestionControl(bad)) << bad;
}

// Gives each test an empty directory for its configuration files. The name holds only the process
// id, so tests of one process use the same path in turn and depend on TearDown clearing it.
class ConfigFiles : public ::testing::Test {
 protected:
  // Returns the path of a new file holding the text. The counter gives each file its own name, so
  // a second Write in a test does not replace the first.
  std::string Write(const std::string& text) {
    const auto p = dir_ / ("f" + std::to_string(n_++));
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is handed out.
    std::ofstream(p) << text;
    return p.string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_ = [] {
    auto p = std::filesystem::temp_directory_path() / ("cmdcfg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  int n_ = 0;
};

TEST_F(ConfigFiles, ExtendedConfigOnlyObjectsPassedOnByteForByte) {
  ClientConfig c;
  // Valid JSON that is not an object is no error: the call succeeds and the config stays empty. A
  // missing file is treated the same way.
  EXPECT_TRUE(ParseExtendedConfig(Write("[1,2]"), c));
  EXPECT_EQ(c.ExtendedConfig, "");
  EXPECT_TRUE(ParseExtendedConfig((dir_ / "missing").string(), c));
  EXPECT_EQ(c.ExtendedConfig, "");
  // Keys the daemon does not know, spacing and order stay as written.
  const std::string obj =
      "{ \"other\" : [ 1, \"x\" ],\n  \"connectionOptions\" : { \"A\" : true },\"clientConnectionOptions\":null }\n";
  // A null in place of the whole "clientConnectionOptions" object is accepted here, while a null
  // for a single option inside such an object is refused.
  EXPECT_TRUE(ParseExtendedConfig(Write(obj), c));
  // Comparing with the written text, not with parsed JSON, is what catches a rewrite of the file's
  // content, down to the final newline.
  EXPECT_EQ(c.ExtendedConfig, obj);
}

// Connection options of the wrong JSON type would reach the session as no options at all: the
// file is refused, naming the option.
TEST_F(ConfigFiles, ExtendedConfigWithConnectionOptionsOfTheWrongTypeIsRefused) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"clientConnectionOptions":{"B2S1":true,"B2PB":false}})", ""},
      {R"({"connectionOptions":{}})", ""},
      {R"({"connectionOptions":["A"]})", R"("connectionOptions" must be an object of true/false options, not array)"},
      {R"({"clientConnectionOptions":"B2S1"})",
       R"("clientConnectionOptions" must be an object of true/false options, not string)"},
      {R"({"clientConnectionOptions":{"B2S1":"true"}})",
       R"(option "B2S1" of "clientConnectionOptions" must be true or false, not string)"},
      {R"({"connectionOptions":{"BBR4":true,"BBR5":1}})",
       R"(option "BBR5" of "connectionOptions" must be true or false, not number)"},
      {R"({"connectionOptions":{"BBR4":null}})", R"(option "BBR4" of "connectionOptions" must be true or false, not null)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    // A fresh config for each case, so text kept by an accepted case cannot show up in a refused
    // one.
    ClientConfig c;
    const std::string path = Write(k.text);
    auto r = ParseExtendedConfig(path, c);
    if (*k.error == '\0') {
      EXPECT_TRUE(r);
      EXPECT_EQ(c.ExtendedConfig, k.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "extended config file '" + path + "': " + k.error);
      // A refused file leaves nothing behind in the config.
      EXPECT_EQ(c.ExtendedConfig, "");
    }
  }
}

TEST_F(ConfigFiles, MetricConfigKeepsEntries) {
  ClientConfig c;
  // An array adds no entries and leaves the map empty, so the two entries counted below come from
  // the second call alone.
  ParseMetricConfig(Write("[]"), c);
  EXPECT_TRUE(c.MetricConfig.empty());
  ParseMetricConfig(Write(R"({"bonding":{"a":1},"other":{"b":2}})"), c);
  EXPECT_EQ(c.MetricConfig.size(), 2u);
  EXPECT_TRUE(c.MetricConfig.count("bonding"));
  // An entry under a name other than "bonding" is kept as well; reading the file does not filter
  // by name.
  EXPECT_TRUE(c.MetricConfig.count("other"));
}

}  // namespace
}  // namespace mpcore::cmd
