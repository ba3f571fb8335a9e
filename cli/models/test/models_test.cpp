/*
 * Pins down how the model structs turn into JSON and back, how they are validated, and how they
 * print for debugging. Encoding and decoding walk tables of named cases; the other tests assert
 * directly on small values. Decoding takes two steps, ParseJson from text to a tree and FromJson
 * from the tree to a struct, so malformed text and a wrong type are separate failures. Neither
 * encoding nor decoding demands a complete record: a rule without a speed mode passes both, and
 * only Validate reports it.
 */
#include <gtest/gtest.h>

#include "cli/models/models.h"

namespace cli::models {
namespace {

// The exact text is compared, so key order and spacing count. An unset speedMode, interfaces,
// scheduleMode or ready is written as null, while other empty strings and zero numbers are left
// out: a rule with only SpeedMode 0 gives {"speedMode":0}, without a priority.
TEST(ModelsTest, EncodingFollowsFieldOrderAndPresence) {
  struct Case {
    const char* name;
    std::string json;
    const char* expected;
  };
  // The list is present but empty and must encode as [], whereas Client{} has no list and encodes
  // as null.
  Client with_empty_list{.Interfaces = std::vector<std::string>{}, .ScheduleMode = "rtc"};
  // Ready is false on purpose: being set, not being true, decides whether the value is written.
  Status status{.Interfaces = std::vector<std::string>{"eth0"}, .Ready = false, .SwVersion = "2.0"};
  const Case cases[] = {
      {"rule without speed mode", StandardEncoding(SpeedModeRule{.DstIP = "a"}),
       R"({"dstIP":"a","speedMode":null})"},
      {"rule with speed mode 0 and priority 0", StandardEncoding(SpeedModeRule{.SpeedMode = 0}),
       R"({"speedMode":0})"},
      {"rule in full",
       StandardEncoding(SpeedModeRule{"d", "80", 64, "UDP", 2, "s", "1000-2000"}),
       R"({"dstIP":"d","dstPorts":"80","priority":64,"protocol":"UDP","speedMode":2,"srcIP":"s","srcPorts":"1000-2000"})"},
      {"client with nothing", StandardEncoding(Client{}), R"({"interfaces":null,"scheduleMode":null})"},
      {"client with an empty list", StandardEncoding(with_empty_list),
       R"({"interfaces":[],"scheduleMode":"rtc"})"},
      {"status", StandardEncoding(status), R"({"interfaces":["eth0"],"ready":false,"swVersion":"2.0"})"},
      {"route key order", StandardEncoding(BusinessRoute{"d", "dp", "tcp", "s", "sp"}),
       R"({"dstIP":"d","dstPorts":"dp","protocol":"tcp","srcIP":"s","srcPorts":"sp"})"},
      {"empty message", StandardEncoding(UserError{}), "{}"},
      {"html escaped when printed", StandardEncoding(UserError{"<a & b>"}),
       R"({"message":"\u003ca \u0026 b\u003e"})"},
      {"absent list", StandardEncoding(std::optional<std::vector<BusinessRoute>>{}), "null"},
      {"empty list", StandardEncoding(std::optional<std::vector<BusinessRoute>>(std::vector<BusinessRoute>{})), "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json, c.expected);
  }
}

// A null record or field counts as unset rather than as an error, but a value of the wrong type is
// refused. A whole number written as 2.0 is refused for int32 too, and the message quotes it as it
// was spelled.
TEST(ModelsTest, DecodingIsLenientButTyped) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<SpeedModeRule> expected;  // nullopt: fails
    const char* error;
  };
  const Case cases[] = {
      {"keys in any case, unknown keys ignored", R"({"DSTIP":"a","speedmode":3,"x":[1]})",
       SpeedModeRule{.DstIP = "a", .SpeedMode = 3}, ""},
      {"null leaves fields empty", R"({"dstIP":null,"speedMode":null})", SpeedModeRule{}, ""},
      {"null record", "null", SpeedModeRule{}, ""},
      {"int32 limits", R"({"priority":-2147483648,"speedMode":2147483647})",
       SpeedModeRule{.Priority = INT32_MIN, .SpeedMode = INT32_MAX}, ""},
      {"int32 overflow", R"({"priority":2147483648})", std::nullopt,
       "json: cannot unmarshal number 2147483648 into field SpeedModeRule.priority of type int32"},
      {"fraction", R"({"speedMode":2.0})", std::nullopt,
       "json: cannot unmarshal number 2.0 into field SpeedModeRule.speedMode of type int32"},
      {"string for number", R"({"speedMode":"2"})", std::nullopt,
       "json: cannot unmarshal string into field SpeedModeRule.speedMode of type int32"},
      {"number for string", R"({"dstIP":5})", std::nullopt,
       "json: cannot unmarshal number 5 into field SpeedModeRule.dstIP of type string"},
      {"array for record", "[]", std::nullopt,
       "json: cannot unmarshal array into value of type models.SpeedModeRule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = common::ParseJson(c.json);
    // These cases are about types, so the text itself must parse; stopping here also protects the
    // dereference below.
    ASSERT_TRUE(parsed) << parsed.error().Text();
    auto rule = FromJson<SpeedModeRule>(*parsed);
    if (c.expected) {
      ASSERT_TRUE(rule) << rule.error().Text();
      // Comparing whole structs also catches a field that was set though the JSON never named it.
      EXPECT_EQ(*rule, *c.expected);
    } else {
      ASSERT_FALSE(rule);
      EXPECT_EQ(rule.error().Text(), c.error);
    }
  }
}

// Validate returns a value only when something is wrong, so EXPECT_TRUE here means "rejected".
TEST(ModelsTest, ValidateCollectsFailuresInCheckOrder) {
  auto client = Validate(Client{.Vendor = "x"});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->code, 422);
  EXPECT_EQ(client->message, "validation failure list");
  EXPECT_EQ(client->failures,
            (std::vector<std::string>{"interfaces in body is required",
                                      "scheduleMode in body is required",
                                      "vendor in body should be one of [rk-tm520 po-lw3300]"}));
  // An empty list satisfies the required check, since only an absent one fails it. Enum values
  // match by exact case, so "Bonding" is refused.
  EXPECT_FALSE(Validate(Client{.Interfaces = std::vector<std::string>{}, .ScheduleMode = "bonding"}));
  EXPECT_TRUE(Validate(Client{.Interfaces = std::vector<std::string>{}, .ScheduleMode = "Bonding"}));

  EXPECT_TRUE(Validate(BusinessRoute{.Protocol = "Tcp"}));
  EXPECT_FALSE(Validate(BusinessRoute{.Protocol = "tcp"}));
  EXPECT_FALSE(Validate(BusinessRoute{}));

  // Rules take protocols in capitals and routes in small letters, so "tcp" passes for a route but
  // fails here.
  auto rule = Validate(SpeedModeRule{.Protocol = "tcp"});
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->failures, (std::vector<std::string>{"protocol in body should be one of [TCP UDP ANY]",
                                                      "speedMode in body is required"}));
  // The speed mode's upper limit is 4: 5 is refused and 4 accepted.
  EXPECT_TRUE(Validate(SpeedModeRule{.SpeedMode = 5}));
  EXPECT_FALSE(Validate(SpeedModeRule{.Protocol = "ANY", .SpeedMode = 4}));

  EXPECT_TRUE(Validate(Status{}));
  // Ready only has to be present, so false is enough.
  EXPECT_FALSE(Validate(Status{.Ready = false}));
  EXPECT_FALSE(Validate(UserError{}));
}

TEST(ModelsTest, BinaryFormReplacesTheTargetWholeOrNotAtAll) {
  // A null pointer gives empty text, not the JSON word null.
  EXPECT_EQ(MarshalBinary<Status>(nullptr).value(), "");
  UserError message{"m"};
  EXPECT_EQ(MarshalBinary(&message).value(), R"({"message":"m"})");

  // Ready and Sn start out filled, so a decode that merged into the target would leave them
  // behind.
  Status target{.Ready = true, .Sn = "old"};
  ASSERT_TRUE(UnmarshalBinary(R"({"swVersion":"1"})", target));
  EXPECT_FALSE(target.Ready.has_value());
  EXPECT_EQ(target.Sn, "");
  EXPECT_EQ(target.SwVersion, "1");

  // The first input fails on a type and the second on syntax; neither may touch the target.
  Status kept{.Sn = "keep"};
  EXPECT_FALSE(UnmarshalBinary(R"({"ready":"no"})", kept));
  EXPECT_FALSE(UnmarshalBinary("{", kept));
  EXPECT_EQ(kept.Sn, "keep");
}

TEST(ModelsTest, DebugTextMasksCredentials) {
  EXPECT_EQ(DebugText(Client{.DataKey = "secret"}).find("secret"), std::string::npos);
}

TEST(ModelsTest, DebugTextShowsFieldNamesAndReferencesAsAddresses) {
  // Debug text keeps < and > as they are, unlike the JSON encoding.
  EXPECT_EQ(DebugText(UserError{.Message = "bad <x>"}), "&{Message:bad <x>}");
  EXPECT_EQ(DebugText(Status{}),
            "&{UUID: AccGateway: DataKey: GatewayPort: Interfaces:[] Ready:<nil> RegisterEnv:0 "
            "ScheduleMode: Sn: SwVersion: Vendor:}");
  // A set Ready prints as an address that differs between runs, so only its 0x start is matched.
  const std::string ready = DebugText(Status{.Interfaces = std::vector<std::string>{"eth0", "wwan0"},
                                             .Ready = true, .SwVersion = "1.2"});
  EXPECT_NE(ready.find("Interfaces:[eth0 wwan0] Ready:0x"), std::string::npos) << ready;
  EXPECT_NE(ready.find(" SwVersion:1.2 "), std::string::npos) << ready;
}

}  // namespace
}  // namespace cli::models
