/*
 * Checks the JSON text helpers: reading the first value of a text, masking credential values,
 * escaping HTML characters and compact dumping. Masking and escaping take text and return text, so
 * the cases compare whole strings.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

namespace common {
namespace {

// Two outcomes are kept apart: blank input succeeds without a value, while broken or too deeply
// nested input is an error. Brackets inside a string do not count as nesting.
TEST(JsonTextTest, FirstValueAndDepthLimits) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    bool has_value;
  };
  const Case cases[] = {
      {"empty", "", true, false},
      {"white space", " \r\n\t", true, false},
      {"value with trailing text", R"({"a":1} junk)", true, true},
      {"broken", "{oops", false, false},
      {"deep", std::string(200, '[') + std::string(200, ']'), false, false},
      {"deep inside a string is fine", "\"" + std::string(200, '[') + "\"", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseFirstJsonValue(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(r->has_value(), c.has_value);
    }
  }
  // ParseJson, unlike ParseFirstJsonValue, refuses text after the value.
  EXPECT_FALSE(ParseJson(R"({"a":1} junk)"));
}

// Keys match in any letter case, and an escaped quote does not end the value. Numbers stay, as
// does "dataKey" used as a value. Broken JSON is masked too, even when the string is left open.
TEST(JsonTextTest, MaskSecretsHidesCredentialValuesOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"dataKey":"abc","sn":"x"})", R"({"dataKey":"******","sn":"x"})"},
      {R"({"DATAKEY" : "a\"b", "sdkToken":"t","keyID":"k","cipherText":"c","signature":"s"})",
       R"({"DATAKEY" : "******", "sdkToken":"******","keyID":"******","cipherText":"******","signature":"******"})"},
      {R"([{"nested":{"dataKey":"n"}}])", R"([{"nested":{"dataKey":"******"}}])"},
      {R"({"dataKey":5,"note":"dataKey"})", R"({"dataKey":5,"note":"dataKey"})"},
      {R"(broken "dataKey":"open)", R"(broken "dataKey":"******")"},
      {"no json at all", "no json at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskSecrets(c.in), c.out);
  }
}

TEST(JsonTextTest, EscapeHtmlCharsRewritesOnlyAngleBracketsAndAmpersand) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {.name = "empty", .in = "", .out = ""},
      {.name = "plain", .in = R"({"a":[1,2]})", .out = R"({"a":[1,2]})"},
      {.name = "all three", .in = R"({"k":"<a&b>"})", .out = R"({"k":"\u003ca\u0026b\u003e"})"},
      {.name = "indented", .in = "[\n  \"x>y\"\n]", .out = "[\n  \"x\\u003ey\"\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeHtmlChars(c.in), c.out);
  }
  OrderedJson v = {{"k", "<&>"}};
  // The flag gives the same text as escaping afterwards.
  EXPECT_EQ(DumpCompact(v, true), EscapeHtmlChars(DumpCompact(v, false)));
}

TEST(JsonTextTest, InvalidUtf8IsReplacedNotThrown) {
  // The byte FF cannot occur in UTF-8; it is dumped as U+FFFD, the bytes EF BF BD.
  OrderedJson v = std::string("a\xff");
  EXPECT_EQ(DumpCompact(v, true), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace common
