/*
 * Pins the JSON texts of the model records and the behaviour of a few helpers beside them. Most
 * tests encode a record and compare the whole text, so key order, key spelling and the choice
 * between omitting an empty value and writing it are all fixed here. Others decode hand-written
 * text or the encoder's own output and check fields or a fragment of the error. The rest cover
 * rule text, callback URL checks and speed mode names.
 */
#include "pkg/model/models.h"

#include <gtest/gtest.h>

namespace pkg::model {
namespace {

TEST(ClientJson, WritesOnlySetKeysInOrderWithServiceModeAlways) {
  Client c;
  c.DataKey = "k1";
  // Unset optional keys are left out, but serviceMode is written even at 0, so the text opens with
  // it.
  EXPECT_EQ(Encode(c), R"({"serviceMode":0,"dataKey":"k1"})");
  c.Interfaces = {"eth0:1", "wlan0"};
  // AccRunning is assigned before MinSwitchRTT yet comes after it in the text: the output order
  // does not follow the order of assignment.
  c.AccRunning = true;
  c.MinSwitchRTT = 30;
  EXPECT_EQ(
      Encode(c),
      R"({"serviceMode":0,"dataKey":"k1","interfaces":["eth0:1","wlan0"],"minSwitchRTT":30,"accRunning":true})");
}

TEST(ClientJson, RoundTripsEveryField) {
  // The values differ from those of an empty record, because a field left at its default would
  // compare equal even if the codec dropped it. A new field needs a non-default value here too.
  Client c{.ServiceMode = 1,
           .DataKey = "d",
           .Vendor = "v",
           .Sn = "s",
           .SdkToken = "a_b_c",
           .KeyID = "c",
           .CipherText = "a",
           .Signature = "b",
           .Interfaces = {"eth0"},
           .ScheduleMode = "rtc",
           .AccGatewayDomain = "gw.example",
           .AccGateway = "192.0.2.1",
           .GwPort = "8443",
           .UUID = "u",
           .RegisterEnv = -1,
           .DisableCrypto = 1,
           .FlowStatisticsInterval = 5,
           .MaxRttDisableAggregation = 6,
           .MaxRttThreshold = 7,
           .MinSwitchRTT = 8,
           .MaxDelayUntilFailed = 9,
           .Parameters = "-x 1",
           .CCAlgorithm = "bbr",
           .EnableRecreatePathPconn = true,
           .AccRunning = true};
  auto back = Decode<Client>(Encode(c));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(ClientJson, LenientReading) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    // Read for rows with ok set; failing rows leave it null and fill error_part instead, which is
    // a fragment of the expected message.
    const char* data_key;
    const char* error_part;
  };
  // A null is accepted and leaves the default, while a value of the wrong type is refused rather
  // than converted. The out-of-range row uses 2147483648, one more than the largest int32.
  const Case cases[] = {
      {.name = "keys in other letter case",
       .text = R"({"DATAKEY":"k","SERVICEMODE":0})",
       .ok = true,
       .data_key = "k"},
      {.name = "unknown keys ignored",
       .text = R"({"dataKey":"k","nope":[1,2,{}]})",
       .ok = true,
       .data_key = "k"},
      {.name = "null leaves the field", .text = R"({"dataKey":null})", .ok = true, .data_key = ""},
      {.name = "number for a text", .text = R"({"gwPort":443})", .ok = false, .error_part = "Client.gwPort"},
      {.name = "text for a number",
       .text = R"({"serviceMode":"0"})",
       .ok = false,
       .error_part = "Client.serviceMode"},
      {.name = "fraction for an integer",
       .text = R"({"minSwitchRTT":1.5})",
       .ok = false,
       .error_part = "minSwitchRTT"},
      {.name = "int32 out of range",
       .text = R"({"minSwitchRTT":2147483648})",
       .ok = false,
       .error_part = "minSwitchRTT"},
      {.name = "bool as text", .text = R"({"accRunning":"true"})", .ok = false, .error_part = "accRunning"},
      {.name = "list of numbers", .text = R"({"interfaces":[1]})", .ok = false, .error_part = "interfaces"},
      {.name = "array body", .text = R"([1,2])", .ok = false, .error_part = "an object"},
      {.name = "broken json", .text = R"({"dataKey":)", .ok = false, .error_part = "json: "},
      {.name = "empty body", .text = "", .ok = false, .error_part = "json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode<Client>(c.text);
    // The assertion must stop the test on a mismatch, since the lines below read either the value
    // or the error. The message asks r first because a mismatch can go both ways.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->DataKey, c.data_key);
    } else {
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    }
  }
}

TEST(ClientJson, FirstValueOnlyIgnoresTrailingGarbage) {
  auto r = Decode<Client>(R"({"dataKey":"k"} trailing garbage)", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DataKey, "k");
  // Without the second argument the whole text must be one JSON value, so the input accepted above
  // is refused.
  EXPECT_FALSE(Decode<Client>(R"({"dataKey":"k"} trailing garbage)"));
}

TEST(JsonWriting, EscapesHtmlCharactersInTexts) {
  // The three characters become unicode escapes inside the string; a JSON reader still gets the
  // original text back.
  EXPECT_EQ(Encode(UserError{"a<b>&c"}), R"({"message":"a\u003cb\u003e\u0026c"})");
  // An empty message drops its key, leaving an empty object.
  EXPECT_EQ(Encode(UserError{""}), "{}");
}

TEST(SpeedModeRuleJson, SpeedModeAlwaysPriorityOmittedWhenZero) {
  // Mode 0 has a name of its own, Global, so it is written out, while a zero priority is dropped.
  EXPECT_EQ(Encode(SpeedModeRule{}), R"({"speedMode":0})");
  SpeedModeRule rule{.Priority = 3, .DstIP = "10.0.0.1", .SpeedMode = 2};
  EXPECT_EQ(Encode(rule), R"({"priority":3,"dstIP":"10.0.0.1","speedMode":2})");
}

TEST(SpeedModeRule, ToStringTrimsTexts) {
  SpeedModeRule r{
      .Priority = 64, .SrcIP = " 10.0.0.0/8 ", .Protocol = "UDP", .SrcPorts = "1000-2000", .SpeedMode = 2};
  // Seven parts are joined by six colons, and an unset part stays as empty text between them so
  // that positions hold. Spaces around the source address go; the letter case of UDP stays.
  EXPECT_EQ(r.ToString(), "64:10.0.0.0/8::UDP:1000-2000::2");
  SpeedModeRule bonding{.SpeedMode = 2};
  EXPECT_EQ(bonding.ToString(), "0::::::2");
}

TEST(PathFlowStatisticsJson, AllKeysAlways) {
  // Nothing is omitted in this record: empty text and zeros are written as they are.
  EXPECT_EQ(
      Encode(PathFlowStatistics{}),
      R"({"interface":"","totalReceivedBytes":0,"totalSendBytes":0,"receivedRate":0,"sendRate":0,"loss":0,"rtt":0,"state":0})");
}

// Rates and loss are 32-bit floats: each is written as the shortest text that reads back as the
// same 32-bit float.
TEST(PathFlowStatisticsJson, FloatsAsTheirShortestText) {
  struct Case {
    float value;
    const char* text;
  };
  // Whole numbers carry no decimal point (1, not 1.0), and small ones use a two-digit exponent
  // (1e-07).
  const Case cases[] = {
      {0.1f, "0.1"}, {0.3f, "0.3"}, {1.0f, "1"}, {1234.5f, "1234.5"}, {1e-07f, "1e-07"}, {0.015625f, "0.015625"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string json = Encode(PathFlowStatistics{.ReceivedRate = c.value, .SendRate = c.value, .Lost = c.value});
    // The trailing comma makes the match exact. Written as a double, 0.1f would come out as
    // 0.10000000149011612, which also begins with 0.1.
    EXPECT_NE(json.find(std::string("\"loss\":") + c.text + ","), std::string::npos) << json;
    EXPECT_NE(json.find(std::string("\"sendRate\":") + c.text + ","), std::string::npos) << json;
    auto back = Decode<PathFlowStatistics>(json);
    ASSERT_TRUE(back) << back.error().message();
    // Exact equality is intended, because the text must restore the same float; a tolerance would
    // hide a lost digit.
    EXPECT_EQ(back->Lost, c.value);
  }
}

TEST(StatusJson, ReadyAndAutoUploadAlways) {
  EXPECT_EQ(Encode(Status{}), R"({"ready":false,"autoUpload":false})");
  Status s{.Ready = true, .GatewayPort = "443", .Interfaces = {"eth0:1"}};
  // autoUpload keeps its place at the end even when false, after the optional keys that are set.
  EXPECT_EQ(Encode(s), R"({"ready":true,"gatewayPort":"443","interfaces":["eth0:1"],"autoUpload":false})");
}

TEST(OtherRecords, JsonForms) {
  BusinessRoute route{.SrcIP = "192.168.1.10", .Protocol = "tcp"};
  EXPECT_EQ(Encode(route), R"({"srcIP":"192.168.1.10","protocol":"tcp"})");
  EXPECT_EQ(Encode(Callback{}), R"({"callback_url":""})");
  CallBackBody body{.AccMode = "Bonding", .Mandatory = true};
  EXPECT_EQ(body.ToJSONString(), R"({"acc_mode":"Bonding","mandatory":true})");
  EXPECT_EQ(Encode(ReportLogConfig{}), R"({"autoUpload":false})");
  // An empty interface list is written as null here, whereas Client and Status leave the key out.
  EXPECT_EQ(Encode(SystemInfo{}), R"({"interfaces":null,"procRunning":false})");
  SystemInfo info{.Interfaces = {"eth0"}, .ProcRunning = true};
  EXPECT_EQ(Encode(info), R"({"interfaces":["eth0"],"procRunning":true})");
  BypassRuleRequest bypass{.Protocol = "udp", .DstPort = 53};
  // Unset ports and address are written as 0 and empty text, unlike the optional keys of
  // BusinessRoute above.
  EXPECT_EQ(Encode(bypass),
            R"({"protocol":"udp","src_port_start":0,"src_port_end":0,"dst_ip":"","dst_port":53})");
  auto batch = Decode<BypassRulesRequest>(R"({"Rules":[{"protocol":"tcp","dst_port":80}]})");
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->Rules.size(), 1u);
  EXPECT_EQ(batch->Rules[0].DstPort, 80);
}

TEST(CallbackValid, AbsoluteHttpUrlsOnly) {
  struct Case {
    const char* url;
    const char* error;  // "" when valid
  };
  // The scheme is matched in either letter case and an IPv6 host needs brackets. User information,
  // a blank in the host, a missing host and a port that is not a number are refused, and the error
  // quotes the URL as given.
  const Case cases[] = {
      {"http://192.0.2.1:8080/hook", ""},
      {"https://example.com/a?b=c", ""},
      {"HTTP://example.com", ""},
      {"http://[2001:db8::1]:80/x", ""},
      {"", "callback url is empty"},
      {"/hook", "invalid callback url: /hook"},
      {"hook", "invalid callback url: hook"},
      {"ftp://example.com/x", "invalid callback url: ftp://example.com/x"},
      {"http://", "invalid callback url: http://"},
      {"http://a b/", "invalid callback url: http://a b/"},
      {"http://user@host/", "invalid callback url: http://user@host/"},
      {"http://host:port/", "invalid callback url: http://host:port/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Callback{c.url}.Valid();
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(SpeedModeNames, ContractNumbering) {
  EXPECT_EQ(SpeedModeName(0), "Global");
  EXPECT_EQ(SpeedModeName(3), "FastSwitching");
  EXPECT_EQ(SpeedModeName(4), "Redundant");
  // 5 and -1 lie just outside the numbered modes and give empty text, not an error.
  EXPECT_EQ(SpeedModeName(5), "");
  EXPECT_EQ(SpeedModeName(-1), "");
}

}  // namespace
}  // namespace pkg::model
