/*
 * Checks how a client configuration and the inputs around it become the argument list and
 * environment of the core program. The main table compares both as whole ordered lists, so an
 * extra option or a changed order fails. Credentials from the configuration must end up in the
 * environment alone. Options from the extension text are parsed, merged with the configuration's
 * own and placed after "-acc"; the last test covers that parser by itself.
 */
#include "pkg/client/core_options.h"

#include <gtest/gtest.h>

namespace pkg::client {
namespace {

using Args = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

// The metric file is set here, but it does not show in the worked example: it takes a callback URL
// and extension text to bring it into the arguments.
CoreOptionInputs Inputs() {
  return {.uuid = "dev-uuid",
          .biz_route_table = 200,
          .log_level = "info",
          .metric_config_file = "/etc/mp/metric.json"};
}

TEST(CoreOptions, WorkedExampleWithKeyInEnvironmentOnly) {
  // The key contains blanks and what looks like a gateway option. It has to travel as one
  // environment value, neither split nor turned into arguments.
  model::Client c{
      .DataKey = "k -c 203.0.113.9:443", .Interfaces = {"eth0:1", "wlan0:2"}, .ScheduleMode = "bonding"};
  CoreCommand cmd = BuildCoreCommand(c, Inputs());
  EXPECT_EQ(cmd.Args(), (Args{"-enableMpHandshake", "-m", "0", "-I", "eth0:1,wlan0:2", "-enhancedMode", "4",
                              "-u", "dev-uuid", "-tunRtTable", "200", "-logLevel", "info",
                              "-reportSessionInterval", "3", "-acc"}));
  EXPECT_EQ(cmd.env, (Env{{"MPS_DATA_KEY", "k -c 203.0.113.9:443"}}));
  // The key must be absent from the command's text form as well.
  EXPECT_EQ(cmd.Text().find("203.0.113.9"), std::string::npos);
}

TEST(CoreOptions, Table) {
  struct Case {
    const char* name;
    model::Client c;
    CoreOptionInputs in;
    Args want;
    Env env;
  };
  // Route table and log level are left unset, so -tunRtTable and -logLevel drop out of the
  // expected lists.
  CoreOptionInputs plain{.uuid = "u"};
  // In the first row the empty gateway item vanishes and port 443 is added, as GwPort is empty. An
  // unset statistics interval becomes 3. UUID "cfg" from the configuration wins over the input's
  // "u". In the last row Parameters is split at blanks and tabs, and -d goes together with its
  // value "stolen", since credentials are refused as options.
  const Case cases[] = {
      {"gateways default port",
       {.AccGateway = "192.0.2.1,,192.0.2.2"},
       plain,
       {"-enableMpHandshake", "-c", "192.0.2.1:443,192.0.2.2:443", "-m", "0", "-u", "u",
        "-reportSessionInterval", "3", "-acc"},
       {}},
      {"gateways port 8443",
       {.AccGateway = "192.0.2.1,192.0.2.2", .GwPort = "8443"},
       plain,
       {"-enableMpHandshake", "-c", "192.0.2.1:8443,192.0.2.2:8443", "-m", "0", "-u", "u",
        "-reportSessionInterval", "3", "-acc"},
       {}},
      {"mode 1 credentials",
       {.ServiceMode = 1,
        .KeyID = "kid",
        .CipherText = "ct",
        .Signature = "sig",
        .AccGatewayDomain = "gw.example"},
       plain,
       {"-enableMpHandshake", "-m", "1", "-gatewayDomain", "gw.example", "-u", "u", "-reportSessionInterval",
        "3", "-acc"},
       {{"MPS_KEY_ID", "kid"}, {"MPS_CIPHER_TEXT", "ct"}, {"MPS_SIGNATURE", "sig"}}},
      {"mode 2 cipher text",
       {.ServiceMode = 2, .CipherText = "u_t_1.2.3.4", .UUID = "cfg"},
       plain,
       {"-enableMpHandshake", "-m", "2", "-u", "cfg", "-reportSessionInterval", "3", "-acc"},
       {{"MPS_CIPHER_TEXT", "u_t_1.2.3.4"}}},
      {"vendor and sn",
       {.Vendor = "v", .Sn = "s"},
       plain,
       {"-enableMpHandshake", "-m", "0", "-vendor", "v", "-sn", "s", "-u", "u", "-reportSessionInterval", "3",
        "-acc"},
       {}},
      {"thresholds and switches",
       {.RegisterEnv = -1,
        .DisableCrypto = 1,
        .FlowStatisticsInterval = 7,
        .MaxRttDisableAggregation = 2,
        .MaxRttThreshold = 300,
        .MinSwitchRTT = 4,
        .MaxDelayUntilFailed = 5,
        .CCAlgorithm = "olia",
        .EnableRecreatePathPconn = true},
       plain,
       {"-enableMpHandshake",
        "-m",
        "0",
        "-regEnv",
        "-1",
        "-disableCrypto",
        "-u",
        "u",
        "-reportSessionInterval",
        "7",
        "-maxDelayUntilFailed",
        "5ms",
        "-maxRTTDisableAggregation",
        "2ms",
        "-minSwitchRTT",
        "4ms",
        "-maxRTT",
        "300ms",
        "-cc",
        "olia",
        "-enableRecreatePathPconn",
        "-acc"},
       {}},
      {"rtc and redundant",
       {.ScheduleMode = "rtc"},
       plain,
       {"-enableMpHandshake", "-m", "0", "-datagram", "-enhancedMode", "6", "-u", "u",
        "-reportSessionInterval", "3", "-acc"},
       {}},
      {"unknown schedule mode",
       {.ScheduleMode = "turbo"},
       plain,
       {"-enableMpHandshake", "-m", "0", "-u", "u", "-reportSessionInterval", "3", "-acc"},
       {}},
      {"parameters as options",
       {.Parameters = "-foo 7  -bar\t-d stolen"},
       plain,
       {"-enableMpHandshake", "-m", "0", "-u", "u", "-reportSessionInterval", "3", "-foo", "7", "-bar",
        "-acc"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreCommand cmd = BuildCoreCommand(c.c, c.in);
    EXPECT_EQ(cmd.Args(), c.want);
    EXPECT_EQ(cmd.env, c.env);
  }
}

TEST(CoreOptions, ExtendMergeTable) {
  struct Case {
    const char* name;
    const char* extend;
    bool callback;
    Args tail;  // what follows "-acc"
  };
  // The client sets -cc to bbr, so olia from the text loses. It sets neither -regEnv nor -I, so
  // those two are taken from the text. Refused credentials lose their values too, and just -y
  // remains. Metric options need both a callback URL and a text with options: the first two rows
  // have the URL but add nothing.
  const Case cases[] = {
      {"empty file changes nothing", "", true, {}},
      {"blank file changes nothing", " \n", true, {}},
      {"configuration wins, new option added", "-cc olia -foo 7", false, {"-foo", "7"}},
      {"line break at end", "-foo 7\n", false, {"-foo", "7"}},
      {"options on several lines", "-foo 7\n-bar x\r\n", false, {"-foo", "7", "-bar", "x"}},
      {"negative number is a value", "-regEnv -2", false, {"-regEnv", "-2"}},
      {"dashes inside values", "-I wwan-0 -x a|b", false, {"-I", "wwan-0", "-x", "a|b"}},
      {"credentials refused", "-d other -keyID k -signature s -cipherText c -y", false, {"-y"}},
      {"metric options with callback",
       "-foo 7",
       true,
       {"-foo", "7", "-advancedMetric", "-metric", "-metricConfig", "/etc/mp/metric.json"}},
  };
  model::Client c{.DataKey = "k", .ScheduleMode = "bonding", .CCAlgorithm = "bbr"};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CoreOptionInputs in = Inputs();
    in.extend_text = k.extend;
    in.callback_url_set = k.callback;
    Args args = BuildCoreCommand(c, in).Args();
    auto acc = std::find(args.begin(), args.end(), "-acc");
    // Guards acc + 1 below, which would be undefined on end().
    ASSERT_NE(acc, args.end());
    EXPECT_EQ(Args(acc + 1, args.end()), k.tail);
    EXPECT_NE(std::find(args.begin(), args.end(), "bbr"), args.end());  // -cc bbr kept
  }
}

TEST(CoreOptions, InterfaceWithDashSurvivesMerge) {
  // The dash inside wwan-0 and the negative -1 must not be read as the start of new options when
  // the lists are merged.
  model::Client c{.DataKey = "k", .Interfaces = {"wwan-0"}, .ScheduleMode = "bonding", .RegisterEnv = -1};
  CoreOptionInputs in = Inputs();
  in.extend_text = "-foo 1";
  Args args = BuildCoreCommand(c, in).Args();
  EXPECT_NE(std::find(args.begin(), args.end(), "wwan-0"), args.end());
  auto reg = std::find(args.begin(), args.end(), "-regEnv");
  ASSERT_NE(reg, args.end());
  EXPECT_EQ(*(reg + 1), "-1");
}

TEST(ParseOptionText, TokensAndValues) {
  // "x" comes before any option and is dropped, as are the surplus "2" and the lone "-". -5 is a
  // number and so the value of c, while b stays without one. The second -a replaces 1 by 3 but
  // keeps the place of the first.
  EXPECT_EQ(ParseOptionText("x -a 1 2 -b -c -5 - -a 3"),
            (std::vector<CoreOption>{{"a", "3"}, {"b", ""}, {"c", "-5"}}));
  EXPECT_TRUE(ParseOptionText("").empty());
}

}  // namespace
}  // namespace pkg::client
