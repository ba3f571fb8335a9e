/*
 * Checks how the route configuration is decoded from JSON text, and that malformed text, wrong
 * value types and a missing file are refused.
 */
#include "pkg/route/business/route_config.h"

#include <gtest/gtest.h>

namespace pkg::route::business {
namespace {

TEST(RouteInternalConfig, DecodesIntegersAndDefaultsMissingKeysToZero) {
  // The mask's key is written in capitals and still has to match, while the unknown key "other"
  // must not fail the decoding.
  auto c = DecodeRouteInternalConfig(
      R"({"bizRouteFWMark":4096,"BIZROUTEFWMASK":61440,"bizRoutePrio":100,"bizRouteTable":200,"other":"x"})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->BizRouteFWMark, 4096);
  EXPECT_EQ(c->BizRouteFWMask, 61440);
  EXPECT_EQ(c->BizRoutePrio, 100);
  EXPECT_EQ(c->BizRouteTable, 200);
  EXPECT_EQ(c->PolicyRouteTableStart, 0);
  EXPECT_EQ(Describe(*c).substr(0, 36), "{BizRouteFWMark:4096 BizRouteFWMask:");
}

TEST(RouteInternalConfig, BadInput) {
  for (const char* text : {"", "{", "[1]", R"({"bizRouteTable":"200"})", R"({"bizRouteTable":1.5})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeRouteInternalConfig(text));
  }
  EXPECT_FALSE(ParseRouteInternalConfig("/nonexistent/mp_route.json"));
}

}  // namespace
}  // namespace pkg::route::business
