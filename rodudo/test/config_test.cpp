#include "rodudo/config.h"

#include <gtest/gtest.h>

namespace rodudo {
namespace {

using namespace std::chrono_literals;

TEST(PopulateClientConfigTest, AbsentRecordGetsEveryDefault) {
  const Config c = PopulateClientConfig(nullptr);
  EXPECT_EQ(c.Versions, protocol::SupportedVersions());
  EXPECT_EQ(c.HandshakeTimeout, 10s);
  EXPECT_EQ(c.IdleTimeout, 30s);
  EXPECT_EQ(c.MaxReceiveStreamFlowControlWindow, 16777216u);
  EXPECT_EQ(c.MaxReceiveConnectionFlowControlWindow, 25165824u);
  EXPECT_EQ(handshake::MarshalCheckPathParams(c.CheckPathConfig).value(),
            handshake::MarshalCheckPathParams(handshake::PopulateCheckPathConfig({})).value());
  EXPECT_FALSE(c.KeepAlive || c.CreatePaths || c.DisablePacing || c.EnableRecreatePathPconn);
  EXPECT_FALSE(c.AcceptCookie);
}

TEST(PopulateClientConfigTest, OnlyExactZerosAreReplacedAndTheCallersRecordStays) {
  Config in;
  in.Versions = {protocol::Version39};
  in.HandshakeTimeout = -1s;
  in.IdleTimeout = 5s;
  in.MaxReceiveStreamFlowControlWindow = 1000;
  in.EnableRecreatePathPconn = true;
  in.PathRecreatePconnInterval = 0s;
  in.AcceptCookie = [](const std::string&, const handshake::Cookie*) { return true; };
  in.SchMode = SchPolicy::kRedundant;
  const Config c = PopulateClientConfig(&in);
  EXPECT_EQ(c.Versions, std::vector<protocol::VersionNumber>{protocol::Version39});
  EXPECT_EQ(c.HandshakeTimeout, -1s);
  EXPECT_EQ(c.IdleTimeout, 5s);
  EXPECT_EQ(c.MaxReceiveStreamFlowControlWindow, 1000u);
  EXPECT_EQ(c.MaxReceiveConnectionFlowControlWindow, 25165824u);
  EXPECT_TRUE(c.EnableRecreatePathPconn);
  EXPECT_EQ(c.PathRecreatePconnInterval, 0s);
  EXPECT_EQ(c.SchMode, SchPolicy::kRedundant);
  EXPECT_FALSE(c.AcceptCookie);  // never carried into the copy
  EXPECT_TRUE(in.AcceptCookie);
  EXPECT_EQ(in.MaxReceiveConnectionFlowControlWindow, 0u);
}

TEST(SchPolicyTest, Names) {
  const std::pair<int, const char*> cases[] = {
      {0, "LowerRTTFirst"}, {1, "RR"}, {2, "HighRemain"}, {3, "ECF"}, {4, "WRR"}, {5, "BLEST"},
      {6, "FastSwitching"}, {200, "PriorityBasedBonding"}, {201, "PriorityBasedFastSwitching"},
      {255, "Redundant"}, {7, "LowerRTTFirst"}, {-1, "LowerRTTFirst"},
  };
  for (const auto& [n, name] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ToString(static_cast<SchPolicy>(n)), name);
  }
}

}  // namespace
}  // namespace rodudo
