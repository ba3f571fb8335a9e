/*
 * Pins down how a client configuration is completed with defaults, how it is written out as one
 * line of text, and how scheduler policies are named. The population tests compare single fields
 * of the returned copy, while the text test compares the whole line, so a renamed, moved or added
 * field shows up there.
 */
#include "rodudo/config.h"

#include <gtest/gtest.h>

namespace rodudo {
namespace {

using namespace std::chrono_literals;

// A null record is valid input and means defaults throughout.
TEST(PopulateClientConfigTest, AbsentRecordGetsEveryDefault) {
  const Config c = PopulateClientConfig(nullptr);
  EXPECT_EQ(c.Versions, protocol::SupportedVersions());
  EXPECT_EQ(c.HandshakeTimeout, 10s);
  EXPECT_EQ(c.IdleTimeout, 30s);
  // 16 MiB for a stream, and 24 MiB for the whole connection on the next line.
  EXPECT_EQ(c.MaxReceiveStreamFlowControlWindow, 16777216u);
  EXPECT_EQ(c.MaxReceiveConnectionFlowControlWindow, 25165824u);
  // Compared in marshalled form, against what an empty path-check record becomes when populated by
  // itself.
  EXPECT_EQ(handshake::MarshalCheckPathParams(c.CheckPathConfig).value(),
            handshake::MarshalCheckPathParams(handshake::PopulateCheckPathConfig({})).value());
  // One check for five switches: it fails if at least one is on, without telling which.
  EXPECT_FALSE(c.KeepAlive || c.CreatePaths || c.DisablePacing || c.EnableRecreatePathPconn);
  EXPECT_FALSE(c.AcceptCookie);
}

// Mixes set, negative and zero fields to show which of them a default may overwrite.
TEST(PopulateClientConfigTest, OnlyExactZerosAreReplacedAndTheCallersRecordStays) {
  Config in;
  in.Versions = {protocol::Version39};
  // Negative, yet not zero, so it has to come through unchanged; a test for "not positive" would
  // wrongly replace it.
  in.HandshakeTimeout = -1s;
  in.IdleTimeout = 5s;
  in.MaxReceiveStreamFlowControlWindow = 1000;
  in.EnableRecreatePathPconn = true;
  // Stays zero even with the feature switched on, so this field gets no default here.
  in.PathRecreatePconnInterval = 0s;
  in.AcceptCookie = [](const std::string&, const handshake::Cookie*) { return true; };
  in.SchMode = SchPolicy::kRedundant;
  const Config c = PopulateClientConfig(&in);
  EXPECT_EQ(c.Versions, std::vector<protocol::VersionNumber>{protocol::Version39});
  EXPECT_EQ(c.HandshakeTimeout, -1s);
  EXPECT_EQ(c.IdleTimeout, 5s);
  EXPECT_EQ(c.MaxReceiveStreamFlowControlWindow, 1000u);
  // Left at zero in the input, so the default fills it, although the stream window beside it was
  // set.
  EXPECT_EQ(c.MaxReceiveConnectionFlowControlWindow, 25165824u);
  EXPECT_TRUE(c.EnableRecreatePathPconn);
  EXPECT_EQ(c.PathRecreatePconnInterval, 0s);
  EXPECT_EQ(c.SchMode, SchPolicy::kRedundant);
  EXPECT_FALSE(c.AcceptCookie);  // never carried into the copy
  EXPECT_TRUE(in.AcceptCookie);
  // The default went into the copy only; the caller's field is still zero.
  EXPECT_EQ(in.MaxReceiveConnectionFlowControlWindow, 0u);
}

// The dial's "Client config" record: every field by name in declaration order, nested records
// and list entries with their field names, maps in key order, the cookie check only as set.
TEST(ConfigRecordTextTest, EveryFieldByName) {
  // Not passed through PopulateClientConfig, so fields left alone print as plain zeros, such as
  // IdleTimeout:0s.
  Config c;
  c.ClientVersion = "sdk 2.1";
  c.Versions = {protocol::VersionQuorvel, protocol::VersionTLS};
  // Durations print in mixed units: 1500ms becomes 1.5s and 5min becomes 5m0s, while 800ms stays
  // as it is.
  c.HandshakeTimeout = 1500ms;
  c.AcceptCookie = [](const std::string&, const handshake::Cookie*) { return true; };
  // Given with wlan0 first but expected with eth0 first, which proves the sorting.
  c.AggregatedIfaces = {{"wlan0", {2}}, {"eth0", {1}}};
  c.SchMode = SchPolicy::kRedundant;
  c.CheckPathConfig.MaxRttThreshold = 800ms;
  c.CongestionControl = "bbr2";
  // A float must print in its short form, 0.1, without the extra digits that widening to double
  // would bring out.
  c.DelayFactor = 0.1f;
  c.RemoteAddrsWeight = {{"10.0.0.2:443", 0.5f}, {"10.0.0.1:443", 2}};
  c.PathRecreatePconnInterval = 5min;
  // Expected word for word in the output, with its quotes neither escaped nor wrapped.
  c.ExtendedConfig = R"({"B2S2":true})";
  c.RemoteAddrList = {{"10.0.0.1", 1, 443, 3}};
  // Lists keep the given order, unlike the maps: wlan0 stays ahead of eth0.
  c.LinkLineInfoList = {{2, "wlan0", 1}, {1, "eth0", 0}};
  const std::string want =
      "{ClientVersion:sdk 2.1 Versions:[Quorvel version TLS dev version (WIP)] RequestConnectionIDTruncation:false "
      "HandshakeTimeout:1.5s IdleTimeout:0s AcceptCookie:<set> MaxReceiveStreamFlowControlWindow:0 "
      "MaxReceiveConnectionFlowControlWindow:0 KeepAlive:false CacheHandshake:false HandshakeCacheDir: "
      "CreatePaths:false AggregatedIfaces:map[eth0:{Priority:1} wlan0:{Priority:2}] SchMode:Redundant "
      "DisableEncryption:false CheckLatestRTT:false CheckPathConfig:{MaxRttThreshold:800ms MinRttFactor:0 "
      "LatestRttFactor:0 OuterCwndGain:0 LossRate:0 MaxRttDisableAggregation:0s LatestRttSampleInterval:0s "
      "MinWaitingWhenPathFailed:0s MaxWaitingWhenPathFailed:0s} CongestionControl:bbr2 "
      "DisableConnectionFlowControl:false DisablePacing:false DisableReinject:false EnableEnhancedDatagram:false "
      "EnableSinglePathSmoothing:false DelayFactor:0.1 JitterDelay:0 PathIdleTimeout:0 IgnorePotentiallyFailed:false "
      "EnableStreamDatagramFlowPathStats:false MaxDelayUntilFailed:0s MinDelayUntilLost:0s TimeReorderingFraction:0 "
      "FastSwitchingConfig:{MinSwitchRTT:0s SwitchTolerance:0 DisableAutoSwitch:false} "
      "RemoteAddrsWeight:map[10.0.0.1:443:2 10.0.0.2:443:0.5] EnableMultipathHandshake:false "
      "EnableDatagramRetransmit:false EnableRecreatePathPconn:false PathRecreatePconnInterval:5m0s "
      "ExtendedConfig:{\"B2S2\":true} EnableFullmeshPath:false "
      "RemoteAddrList:[{IP:10.0.0.1 LineType:1 Port:443 Weight:3}] "
      "LinkLineInfoList:[{LinkType:2 LinkName:wlan0 LineType:1} {LinkType:1 LinkName:eth0 LineType:0}]}";
  EXPECT_EQ(ConfigRecordText(c), want);
  Config empty;
  // The searches include the neighbouring spaces or the closing brace, so a match covers the
  // complete field. The last one also proves that LinkLineInfoList ends the record.
  const std::string text = ConfigRecordText(empty);
  EXPECT_NE(text.find(" Versions:[] "), std::string::npos) << text;
  EXPECT_NE(text.find(" AcceptCookie:<nil> "), std::string::npos) << text;
  EXPECT_NE(text.find(" AggregatedIfaces:map[] "), std::string::npos) << text;
  EXPECT_NE(text.find(" LinkLineInfoList:[]}"), std::string::npos) << text;
}

// The values have gaps, and a number without a policy, such as 7 or -1, gets the name of policy 0.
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
