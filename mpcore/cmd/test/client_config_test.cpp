// The hand-over text of ClientConfig: every key in order, the null forms, exact durations, and
// decoding that never invents defaults.
#include "mpcore/cmd/client_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mpcore::cmd {
namespace {

using namespace std::chrono_literals;

TEST(ClientConfig, EncodesAll116KeysInOrderWithNullListsAndIntegerDurations) {
  ClientConfig c;
  c.PathRecreatePconnInterval = 5min;
  c.MaxRttThreshold = 460ms;
  c.UUID = "test-uuid";
  auto text = EncodeClientConfig(c);
  ASSERT_TRUE(text) << text.error().message();
  // Parsed as ordered_json because plain nlohmann::json sorts object keys, which would hide a
  // wrong order in the text.
  const auto j = nlohmann::ordered_json::parse(*text);
  ASSERT_EQ(j.size(), kClientConfigKeyCount);
  size_t i = 0;
  for (const auto& [key, value] : j.items()) {
    // Ends the test before the index below could run past the key list.
    ASSERT_LT(i, ClientConfigKeys().size());
    EXPECT_EQ(key, ClientConfigKeys()[i]) << i;
    ++i;
  }
  EXPECT_EQ(j.begin().key(), "service_mode");
  EXPECT_EQ((--j.end()).key(), "disable_log_file");
  EXPECT_NE(text->find("\"RemoteAddrList\":null"), std::string::npos);
  EXPECT_NE(text->find("\"LinkLineInfoList\":null"), std::string::npos);
  EXPECT_NE(text->find("\"metric_config\":null"), std::string::npos);
  // Durations are written as whole nanoseconds: 5 min is 300 s, so 300 * 10^9, and 460 ms is 460 *
  // 10^6.
  EXPECT_NE(text->find("\"path_recreate_pconn_interval\":300000000000"), std::string::npos);
  EXPECT_NE(text->find("\"max_rtt_threshold\":460000000"), std::string::npos);
}

TEST(ClientConfig, RoundTripKeepsEveryValue) {
  ClientConfig c;
  c.ServiceMode = 1;
  c.Server = "1.2.3.4:443:2.5";
  c.TunNum = 3;
  // Above the signed 32-bit maximum of 2147483647 but within the unsigned one, so a detour through
  // int would change it.
  c.JitterDelay = 4000000000u;
  c.DelayFactor = 0.05;
  // A single negative nanosecond count: rounding to a coarser unit or dropping the sign would
  // change it.
  c.TCPWaitTimeout = -3ns;
  c.MetricConfig["bonding"] = nlohmann::json{{"windowSize", 10}};
  c.RemoteAddrList = {{"10.0.0.1", 1, 443, 3}};
  c.LinkLineInfoList = {{2, "eth0", 1}};
  c.Token = "secret";
  auto text = EncodeClientConfig(c);
  ASSERT_TRUE(text);
  auto back = DecodeClientConfig(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(ClientConfig, MissingKeyDecodesAsZeroAndNullAsEmpty) {
  // The unknown key must be skipped without an error, and null for a boolean must read like a
  // missing key.
  auto c = DecodeClientConfig(R"({"uuid":"x","keep_retry":null,"RemoteAddrList":null,"unknown":[1,2]})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->UUID, "x");
  EXPECT_FALSE(c->KeepRetry);           // the option default is true; the text has none
  EXPECT_EQ(c->TunMTU, 0);              // not 1300
  EXPECT_EQ(c->CongestionControl, "");  // not "bbr"
  EXPECT_TRUE(c->RemoteAddrList.empty());
  EXPECT_TRUE(c->MetricConfig.empty());
}

TEST(ClientConfig, BadTextsAreErrors) {
  // The two range cases catch a plain cast: 4294967296 is 2^32 and would wrap to 0 in 32 bits, and
  // -1 would become 4294967295.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not json", "{"},
      {"array", "[]"},
      {"string for int", R"({"tun_num":"3"})"},
      {"int out of range", R"({"tun_num":4294967296})"},
      {"negative uint", R"({"jitter_delay":-1})"},
      {"bool for string", R"({"server":true})"},
      {"list of numbers", R"({"RemoteAddrList":[1]})"},
      {"oversized", std::string(kMaxHandOverBytes + 1, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeClientConfig(c.text));
  }
}

TEST(ClientConfig, LogFormLeavesCredentialsOut) {
  // Each credential's value contains "secret", so the one search at the end covers them all; a new
  // credential field needs such a value here to be covered. The UUID shows that the text is not
  // simply empty.
  ClientConfig c;
  c.DataKey = "dk-secret";
  c.Token = "tok-secret";
  c.Socks5Pass = "pass-secret";
  c.KeyID = "kid-secret";
  c.CipherText = "ct-secret";
  c.Signature = "sig-secret";
  c.RimgateToken = "rt-secret";
  c.AuthCode = "ac-secret";
  c.QOLTAuthCode = "qac-secret";
  c.UUID = "visible-uuid";
  const std::string text = FormatForLog(c);
  EXPECT_NE(text.find("UUID:visible-uuid"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

}  // namespace
}  // namespace mpcore::cmd
