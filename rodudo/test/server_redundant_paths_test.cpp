// The gateway's paths take redundant copies exactly when the client asked for redundant mode.
#include <gtest/gtest.h>

#include "rodudo/server_paths.h"

namespace rodudo {
namespace {

TEST(ServerRedundantPathsTest, OnlyRedundantModeMakesCopyingPaths) {
  const std::pair<handshake::SchRunningMode, bool> cases[] = {
      {handshake::Redundant, true},
      {handshake::LowRTTFirst, false},
      {handshake::CheckLatestRTT, false},
      {handshake::ECF, false},
      {handshake::BLEST, false},
      {handshake::FastSwitching, false},
      {handshake::FastSwitchingCheckLatestRTT, false},
      {handshake::BondingPriorityBased, false},
      {handshake::FastSwitchingPriorityBased, false},
      {42, false},
  };
  for (const auto& [mode, want] : cases) {
    SCOPED_TRACE(mode);
    const ServerPathModes m = ModesFromClient(mode, "olia");
    EXPECT_EQ(m.redundant, want);
    // The copies follow the policy: a redundant policy on paths without the flag sends no copies.
    EXPECT_EQ(m.redundant, m.sch_mode == SchPolicy::kRedundant);
  }
}

}  // namespace
}  // namespace rodudo
