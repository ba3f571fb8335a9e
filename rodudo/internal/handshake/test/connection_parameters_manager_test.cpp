/*
 * Exercises the connection parameters manager through its public getters, along with the JSON and
 * float formatting helpers. Most manager tests follow one path: Make builds a manager, Le and Text
 * encode tag values as a peer would send them, SetFromMap applies them, and the getters or
 * MessageOf show the outcome. Tests share no state, since each builds its own managers; where one
 * manager receives two maps, the second call is itself the thing under test.
 */
#include "rodudo/internal/handshake/connection_parameters_manager.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

#include "rodudo/qerr/errorcodes.h"

namespace rodudo::handshake {
namespace {

using namespace std::chrono_literals;
using protocol::PerspectiveClient;
using protocol::PerspectiveServer;

// Gives the lowest n bytes of v, least significant first: Le(30, 4) is 1E 00 00 00. The width is
// the caller's choice, which lets the error cases build values that are too short.
Bytes Le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Only the perspective and the idle lifetime vary between tests. The other settings are zero,
// empty or false, so the nonzero windows and delays expected in Defaults come from the manager
// itself.
std::shared_ptr<ConnectionParametersManager> Make(protocol::Perspective p, Duration idle = 30s) {
  return NewConnectionParamatersManager(p, protocol::VersionQuorvel, 0, 0, idle, {}, {}, false, false, 0, 0, 0, false,
                                        false, false);
}

// Converts to a QuicError first, so the tests compare its message separately from the code.
std::string MessageOf(const common::Error& e) { return qerr::ToQuicError(e).Message(); }

TEST(ConnectionParametersManagerTest, Defaults) {
  auto m = Make(PerspectiveClient);
  EXPECT_EQ(m->GetSendStreamFlowControlWindow(), 16384u);
  EXPECT_EQ(m->GetSendConnectionFlowControlWindow(), 16384u);
  EXPECT_EQ(m->GetReceiveStreamFlowControlWindow(), 32768u);
  EXPECT_EQ(m->GetReceiveConnectionFlowControlWindow(), 49152u);
  EXPECT_EQ(m->GetMaxOutgoingStreams(), 65535u);
  // The incoming limit is higher than the 65535 streams that HelloMap expects to be offered to the
  // peer.
  EXPECT_EQ(m->GetMaxIncomingStreams(), 72088u);
  EXPECT_EQ(m->GetTimeReorderingFraction(), 1.25);
  EXPECT_EQ(m->GetDelayFactor(), 0.125f);
  EXPECT_EQ(m->GetMinDelayUntilLost(), 150ms);
  EXPECT_EQ(m->GetMaxDelayUntilFailed(), 460ms);
  EXPECT_EQ(m->GetMinSwitchPathRTT(), 20ms);
  EXPECT_EQ(m->GetSwitchPathTolerance(), 1.125);
  EXPECT_EQ(m->GetPathIdleTimeout(), 1u);
  EXPECT_TRUE(m->AutoSwitch());
  EXPECT_FALSE(m->TruncateConnectionID());
  EXPECT_EQ(m->GetSchedulerRunMode(), LowRTTFirst);
}

TEST(ConnectionParametersManagerTest, RecordString) {
  auto m = Make(PerspectiveServer);
  ASSERT_TRUE(m->SetFromMap({{TagMODE, Text("ECF")}, {TagSDK, Text("v2")}}).has_value());
  const std::string s = m->RecordString();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(s.rfind("&{clientVersion:v2 version:", 0), 0u) << s;
  // The spaces around each part pin down whole fields, so 30s cannot match inside a longer value.
  // The closing brace in the last part also requires that field to end the record.
  for (const char* part : {" perspective:Server ", " schRunMode:ECF ", " checkPathConfig:{MaxRttThreshold:460ms ",
                           " idleConnectionStateLifetime:30s ", " maxReceiveConnectionFlowControlWindow:0}"}) {
    EXPECT_NE(s.find(part), std::string::npos) << part << " in " << s;
  }
}

TEST(ConnectionParametersManagerTest, HelloMap) {
  // The odd 900ms shows that ICSL carries whole seconds cut off, not rounded: 30900ms is sent as
  // 30, where rounding would give 31.
  auto m = Make(PerspectiveClient, 30900ms);
  const auto hello = m->GetHelloMap();
  // The exact count makes the test fail if the hello gains an entry that is not checked below.
  EXPECT_EQ(hello.size(), 5u);
  EXPECT_EQ(hello.at(TagICSL), Le(30, 4));
  EXPECT_EQ(hello.at(TagSFCW), Le(32768, 4));
  EXPECT_EQ(hello.at(TagCFCW), Le(49152, 4));
  EXPECT_EQ(hello.at(TagMSPC), Le(65535, 4));
  EXPECT_EQ(hello.at(TagMIDS), Le(65535, 4));
}

TEST(ConnectionParametersManagerTest, SetFromMapValues) {
  auto m = Make(PerspectiveServer);
  ASSERT_TRUE(m->SetFromMap({{TagICSL, Le(10, 4)},
                             {TagMSPC, Le(100000, 4)},
                             {TagMIDS, Le(7, 4)},
                             {TagSFCW, Le(1 << 20, 4)},
                             {TagTCID, Le(0, 4)},
                             {TagMODE, Text("FastSwitching-PriorityBased")},
                             {TagCONG, Text("bbr2")},
                             {TagNCFC, Text("DisableConnectionFlowControl")},
                             {TagPCNG, Text("DisablePacing")},
                             {TagRJET, Text("nope")},
                             {TagDAF, Text("0.25")},
                             {TagJTD, Le(0x1234567800000005ULL, 8)},
                             {TagPIT, Le(9, 8)},
                             {TagMDLF, Le(2000000000, 8)},
                             {TagMDLY, Le(5000000, 8)},
                             {TagFRCT, Text("1e-05")},
                             {TagFSWC, Text(R"({"MinSwitchRTT":30000000,"SwitchTolerance":2,"DisableAutoSwitch":true})")},
                             {TagCPTH, Text(R"({"loss_rate":0.5,"max_rtt_threshold":100})")},
                             {TagSDK, Text("v1.2")}})
                  .has_value());
  // The shorter lifetime wins: the peer's 10s replaces the local 30s here, while the 60s offered
  // further down leaves 30s in place.
  EXPECT_EQ(m->GetIdleConnectionStateLifetime(), 10s);
  EXPECT_EQ(m->GetMaxOutgoingStreams(), 7u);
  EXPECT_EQ(m->GetHelloMap().at(TagMSPC), Le(65535, 4));  // 100000 capped
  EXPECT_EQ(m->GetSendStreamFlowControlWindow(), 1u << 20);
  // The map has SFCW but no CFCW, so only the stream window moves and the connection window keeps
  // its default.
  EXPECT_EQ(m->GetSendConnectionFlowControlWindow(), 16384u);
  // The meaning of a zero TCID depends on the side: the server truncates the connection ID, but
  // the client given the same value at the end of this test does not.
  EXPECT_TRUE(m->TruncateConnectionID());
  EXPECT_EQ(m->GetSchedulerRunMode(), FastSwitchingPriorityBased);
  EXPECT_EQ(m->GetCongestionRunMode(), "bbr2");
  EXPECT_TRUE(m->DisableConnectionFlowControl());
  EXPECT_TRUE(m->DisablePacing());
  // Unknown text for RJET is no error; it simply leaves reinjection enabled.
  EXPECT_FALSE(m->DisableReinject());
  EXPECT_EQ(m->GetDelayFactor(), 0.25f);
  // JTD must be eight bytes long, yet only the low 32 bits count: 0x1234567800000005 reads back as
  // 5.
  EXPECT_EQ(m->GetJitterDelay(), 5u);
  EXPECT_EQ(m->GetPathIdleTimeout(), 9u);
  // MDLF and MDLY travel as nanoseconds, so 2000000000 is 2s and 5000000 is 5ms.
  EXPECT_EQ(m->GetMaxDelayUntilFailed(), 2s);
  EXPECT_EQ(m->GetMinDelayUntilLost(), 5ms);
  EXPECT_EQ(m->GetTimeReorderingFraction(), 1e-05);
  EXPECT_EQ(m->GetMinSwitchPathRTT(), 30ms);
  EXPECT_EQ(m->GetSwitchPathTolerance(), 2.0);
  EXPECT_FALSE(m->AutoSwitch());
  EXPECT_EQ(m->GetCheckPathConfiguration().LossRate, 0.5);
  // JSON durations are nanoseconds too, so 100 means 100ns and not 100ms. MinRttFactor is absent
  // from the JSON and is filled with its default of 15.
  EXPECT_EQ(m->GetCheckPathConfiguration().MaxRttThreshold, 100ns);
  EXPECT_EQ(m->GetCheckPathConfiguration().MinRttFactor, 15);
  EXPECT_EQ(m->GetClientVersion(), "v1.2");

  // NCFC with any other text leaves connection flow control on.
  auto ncfc = Make(PerspectiveClient);
  // The trailing space is deliberate: the text has to match exactly, without trimming.
  ASSERT_TRUE(ncfc->SetFromMap({{TagNCFC, Text("DisableConnectionFlowControl ")}}).has_value());
  EXPECT_FALSE(ncfc->DisableConnectionFlowControl());

  auto longer = Make(PerspectiveClient);
  ASSERT_TRUE(longer->SetFromMap({{TagICSL, Le(60, 4)}, {TagTCID, Le(0, 4)}}).has_value());
  EXPECT_EQ(longer->GetIdleConnectionStateLifetime(), 30s);
  EXPECT_FALSE(longer->TruncateConnectionID());
}

TEST(ConnectionParametersManagerTest, SetFromMapErrors) {
  // LowRTTFirst is a real mode but is refused by name just like an unknown one. The four-byte JTD
  // fails although four bytes are the right width for MSPC, so lengths are checked per tag.
  struct Case {
    const char* name;
    std::map<Tag, Bytes> params;
    const char* error;  // nullptr: success
  } cases[] = {
      {"short MSPC", {{TagMSPC, Le(1, 3)}}, "malformed Tag value"},
      {"LowRTTFirst by name", {{TagMODE, Text("LowRTTFirst")}}, "invalid mode"},
      {"unknown mode", {{TagMODE, Text("Fastest")}}, "invalid mode"},
      {"short JTD", {{TagJTD, Le(1, 4)}}, "malformed Tag value"},
      {"bad DAF", {{TagDAF, Text("x1")}}, "malformed Tag value"},
      {"bad FRCT", {{TagFRCT, Text("")}}, "malformed Tag value"},
      {"broken FSWC", {{TagFSWC, Text("{")}}, "malformed Tag value"},
      {"FSWC of the wrong type", {{TagFSWC, Text(R"({"MinSwitchRTT":1.5})")}}, "malformed Tag value"},
      {"broken CPTH is ignored", {{TagCPTH, Text("{")}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each case keeps values set by one case from affecting the next.
    auto m = Make(PerspectiveClient);
    auto r = m->SetFromMap(c.params);
    // Broken CPTH is the one case expected to succeed: the bad JSON is dropped and the path-check
    // settings equal the populated defaults.
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(m->GetCheckPathConfiguration(), PopulateCheckPathConfig({}));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), uint32_t(qerr::InvalidCryptoMessageParameter));
    EXPECT_EQ(MessageOf(r.error()), c.error);
  }
  // A failure keeps what earlier tags set.
  auto m = Make(PerspectiveClient);
  // SDK has the smallest tag value of the three and would come first in map order. The empty
  // version below therefore shows that it is not applied before the bad mode stops the call.
  EXPECT_FALSE(m->SetFromMap({{TagMSPC, Le(5, 4)}, {TagMODE, Text("bad")}, {TagSDK, Text("x")}}).has_value());
  EXPECT_EQ(m->GetClientVersion(), "");
  // Flow control is negotiated once.
  auto f = Make(PerspectiveClient);
  ASSERT_TRUE(f->SetFromMap({{TagCFCW, Le(100000, 4)}}).has_value());
  // The second map uses the other window tag, so the refusal has to cover flow control as a whole
  // and not just a repeated CFCW.
  auto again = f->SetFromMap({{TagSFCW, Le(1, 4)}});
  EXPECT_EQ(MessageOf(again.error()), "renegotiation of flow control parameters not supported");
}

TEST(CheckPathParamsTest, PopulateAndJson) {
  const CheckPathParams d = PopulateCheckPathConfig({});
  EXPECT_EQ(d.MaxRttThreshold, 460ms);
  EXPECT_EQ(d.MinRttFactor, 15);
  EXPECT_EQ(d.LatestRttFactor, 5);
  EXPECT_EQ(d.OuterCwndGain, 0);
  EXPECT_EQ(d.LossRate, 0.3);
  EXPECT_EQ(d.MaxRttDisableAggregation, 460ms);
  EXPECT_EQ(d.LatestRttSampleInterval, 3s);
  EXPECT_EQ(d.MinWaitingWhenPathFailed, 500ms);
  EXPECT_EQ(d.MaxWaitingWhenPathFailed, 60s);
  CheckPathParams neg;
  // Only unset fields receive defaults; a negative duration counts as set and passes through
  // unchanged.
  neg.MaxRttThreshold = -5ns;
  EXPECT_EQ(PopulateCheckPathConfig(neg).MaxRttThreshold, -5ns);

  // The exact string fixes the key order and the units: durations are written as integer
  // nanoseconds, so 460ms becomes 460000000.
  EXPECT_EQ(MarshalCheckPathParams(d),
            "{\"max_rtt_threshold\":460000000,\"min_rtt_factor\":15,\"latest_rtt_factor\":5,\"outer_cwnd_gain\":0,"
            "\"loss_rate\":0.3,\"max_rtt_disable_aggregation\":460000000,\"latest_rtt_sample_interval\":3000000000,"
            "\"min_waiting_when_path_failed\":500000000,\"max_waiting_when_path_failed\":60000000000}");
  // The target starts unpopulated, so equality with d shows that the values came back through the
  // JSON.
  CheckPathParams back;
  ASSERT_TRUE(UnmarshalCheckPathParams(MarshalCheckPathParams(d).value(), back).has_value());
  EXPECT_EQ(back, d);
  EXPECT_EQ(MarshalFastSwitchingParams({20ms, 1.125, true}),
            "{\"MinSwitchRTT\":20000000,\"SwitchTolerance\":1.125,\"DisableAutoSwitch\":true}");
  // A float without a JSON number fails the whole record.
  struct Bad {
    double v;
    const char* want;
  };
  for (const Bad b : {Bad{std::nan(""), "json: unsupported value: NaN"},
                      Bad{std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
                      Bad{-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}}) {
    SCOPED_TRACE(b.want);
    CheckPathParams c = d;
    // Every other field stays valid, so the error can come only from this one.
    c.LossRate = b.v;
    auto cp = MarshalCheckPathParams(c);
    ASSERT_FALSE(cp.has_value());
    EXPECT_EQ(cp.error().message(), b.want);
    // The same number now sits in SwitchTolerance, and both record types must report it with the
    // same message.
    auto fs = MarshalFastSwitchingParams({20ms, b.v, true});
    ASSERT_FALSE(fs.has_value());
    EXPECT_EQ(fs.error().message(), b.want);
  }
}

TEST(FloatTextTest, ShortestForms) {
  EXPECT_EQ(FormatFloat32(1.25f), "1.25");
  EXPECT_EQ(FormatFloat32(0.125f), "0.125");
  // The digits are the fewest that identify the value as a 32-bit float. Widened to double first,
  // 0.1f would print as 0.10000000149011612.
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
  // These cases pin the switch to exponent form on the small side: 0.0001 stays plain while 1e-05
  // does not. The exponent has a sign and at least two digits.
  EXPECT_EQ(FormatFloat64(1e-05), "1e-05");
  EXPECT_EQ(FormatFloat64(1e+06), "1e+06");
  EXPECT_EQ(FormatFloat64(123456), "123456");
  EXPECT_EQ(FormatFloat64(0.0001), "0.0001");
}

}  // namespace
}  // namespace rodudo::handshake
