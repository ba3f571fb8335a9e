/*
 * Checks three small helpers on their own: the names of the scheduler running modes, the
 * connection options read from JSON, and the cached ephemeral key exchange. The first two are
 * plain lookups where unknown or malformed input gives a default or no option instead of an error.
 * The cache is shared state that depends on the time passed in, so its test resets it first and
 * moves the clock by hand.
 */
#include "rodudo/internal/handshake/extended_config.h"

#include <gtest/gtest.h>

namespace rodudo::handshake {
namespace {

using protocol::PerspectiveClient;
using protocol::PerspectiveServer;

TEST(RunModeTest, Names) {
  struct Case {
    SchRunningMode mode;
    const char* name;
  } cases[] = {{0, "LowRTTFirst"}, {1, "Redundant"}, {2, "ECF"}, {3, "BLEST"}, {4, "CheckLatestRTT"},
               {5, "FastSwitching"}, {100, "FastSwitching-CheckLatestRTT"}, {200, "Bonding-PriorityBased"},
               {201, "FastSwitching-PriorityBased"}, {7, "LowRTTFirst"}, {-1, "LowRTTFirst"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(String(c.mode), c.name);
  }
  EXPECT_EQ(SchRunningModeFromName("ECF"), ECF);
  // The two directions are not symmetric: LowRTTFirst is also the text for unknown modes such as 7
  // and -1, and looking it up by name yields nothing.
  EXPECT_FALSE(SchRunningModeFromName("LowRTTFirst").has_value());
}

TEST(ExtendedConfigTest, Unmarshal) {
  const auto c = ExtendedConfig::Unmarshal(R"({"clientConnectionOptions":{"B2S1":true,"B2PB":false}})");
  EXPECT_TRUE(c.HasClientRequestedIndependentOption("B2S1", PerspectiveClient));
  // An option set to false counts the same as one that is absent.
  EXPECT_FALSE(c.HasClientRequestedIndependentOption("B2PB", PerspectiveClient));
  EXPECT_FALSE(c.HasClientRequestedIndependentOption("OTHR", PerspectiveClient));
  // The perspective selects the JSON object: clientConnectionOptions for the client,
  // connectionOptions for the server.
  EXPECT_FALSE(c.HasClientRequestedIndependentOption("B2S1", PerspectiveServer));
  const auto s = ExtendedConfig::Unmarshal(R"({"connectionOptions":{"BBR4":true},"other":1})");
  EXPECT_TRUE(s.HasClientRequestedIndependentOption("BBR4", PerspectiveServer));
  EXPECT_FALSE(s.HasClientRequestedIndependentOption("BBR4", PerspectiveClient));
  // Empty text, a wrong top-level type, cut-off JSON, a list for the options and a non-boolean
  // value all leave the option unset.
  for (const char* text : {"", "[1]", "{", R"({"clientConnectionOptions":[1]})",
                           R"({"clientConnectionOptions":{"B2S1":"yes"}})"}) {
    SCOPED_TRACE(text);
    const auto e = ExtendedConfig::Unmarshal(text);
    EXPECT_FALSE(e.HasClientRequestedIndependentOption("B2S1", PerspectiveClient));
    EXPECT_FALSE(e.HasClientRequestedIndependentOption("B2S1", PerspectiveServer));
  }
}

TEST(EphemeralKexTest, ReplacedAfterSixtySeconds) {
  WallTime now{std::chrono::hours(1)};
  ResetEphemeralKEXForTest();
  auto first = getEphermalKEX(now);
  ASSERT_NE(first, nullptr);
  now += std::chrono::seconds(10);
  EXPECT_EQ(getEphermalKEX(now), first);
  // 10 + 50 seconds makes the key exactly 60 seconds old, which already counts as expired.
  now += std::chrono::seconds(50);
  auto second = getEphermalKEX(now);
  EXPECT_NE(second, first);
  EXPECT_EQ(getEphermalKEX(now), second);
  // A clock set back by more than the lifetime makes a new key too; a little back does not.
  EXPECT_EQ(getEphermalKEX(now - std::chrono::seconds(5)), second);
  // The second key was made at one hour and 60 seconds, so this time lies 61 seconds before its
  // creation.
  auto third = getEphermalKEX(now - std::chrono::seconds(61));
  EXPECT_NE(third, second);
}

}  // namespace
}  // namespace rodudo::handshake
