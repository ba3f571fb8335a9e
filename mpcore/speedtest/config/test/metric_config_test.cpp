/*
 * Pins the mode tables, the check and conversion of file-unit tunings, the store, the file parser
 * and the system rules of the metric configuration. ValidFile supplies a passing file-unit record,
 * and tests break or vary single fields of it, so a failure points at that field. Values before
 * conversion are raw millisecond counts, values read from a store are real durations. Each store
 * test builds its own MetricConfigStore, so the process-wide one is never touched and test order
 * does not matter.
 */
#include "mpcore/speedtest/config/metric_config.h"

#include <gtest/gtest.h>

#include <functional>

namespace mpcore::speedtest::config {
namespace {

using std::chrono::milliseconds;

// A file-unit entry that passes every check (durations count milliseconds).
MetricUserConfig ValidFile() {
  MetricUserConfig u;
  // Duration(200) is a bare count meaning 200 ms. Writing milliseconds(200) here would hold the
  // nanosecond count and be scaled a second time by the conversion.
  u.ProbeCfg = {Duration(200), Duration(1000), Duration(3000)};
  u.CheckCfg = {.QuicDetectTime = Duration(10000), .PrimaryDetectTime = Duration(60000),
                .SecondaryDetectTime = Duration(300000), .IQRAlpha = 0.75, .MinDetectCount = 4,
                .MaxDetectRTT = Duration(400), .DetectTimeout = Duration(2000)};
  // LossRate is a percentage here, so 10 becomes 0.1 when stored. MdevRTT and MaxRTT stay zero,
  // which the check accepts.
  u.EnableAcc = {.LossRate = 10, .QuicRTT = Duration(100), .AvgRTT = Duration(70), .JitterRTT = Duration(20)};
  // The secondary rates are left at 0: the check refuses negative ones only, and the conversion
  // replaces 0 with defaults.
  u.DisableAcc = {.LossCount = 4, .MaxRTTCount = 4, .AvgRTT = Duration(110), .ToleranceRate = 1.1,
                  .MinAvgRTT = Duration(66)};
  return u;
}

TEST(MetricConfig, ModeNames) {
  struct Case {
    int mode;
    const char* name;
    int action;
    uint16_t port;
  };
  // Mode numbers and rule actions are separate numberings: Bonding is mode 1 but action 2, Direct
  // is mode 100 but action 1. Modes without a rule action or a fixed port expect 0.
  const Case cases[] = {{0, "Global", 0, 0},          {1, "Bonding", 2, 1011},   {2, "Redundant", 4, 1013},
                        {3, "FastSwitching", 3, 1012}, {100, "Direct", 1, 0},    {101, "T2ACC", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModeName(c.mode), c.name);
    EXPECT_EQ(ModeNumber(c.name), c.mode);
    EXPECT_EQ(RuleActionOf(c.name), c.action);
    EXPECT_EQ(FixedProbePort(c.name), c.port);
  }
  EXPECT_EQ(ModeName(7), "Unspec");
  // Names match exactly; the lower-case spelling is a key of the configuration file, not a mode
  // name.
  EXPECT_EQ(ModeNumber("bonding"), -1);
  EXPECT_EQ(DefaultAccMode(6), "FastSwitching");
  EXPECT_EQ(DefaultAccMode(255), "Redundant");
  EXPECT_EQ(DefaultAccMode(0), "Bonding");
}

TEST(MetricConfig, CheckRefusesTheFirstBadField) {
  struct Case {
    const char* name;
    std::function<void(MetricUserConfig&)> change;
    const char* error;  // nullptr: accepted
  };
  // The first refusal breaks two fields at once to fix the order of the tests. The range cases sit
  // on the edge of 64-bit nanoseconds: 9223372036854 ms still fits, one more millisecond does not.
  // The range test also covers MaxRTT, a field that may otherwise be zero.
  const Case cases[] = {
      {"valid", [](auto&) {}, nullptr},
      {"fast interval 0 decides before others",
       [](auto& u) { u.ProbeCfg.FastProbeInterval = Duration(0); u.DisableAcc.LossCount = 0; },
       "fastProbeInterval 0 is invalid"},
      {"negative normal interval", [](auto& u) { u.ProbeCfg.NormalProbeInterval = Duration(-5); }, "normalProbeInterval -5 is invalid"},
      {"alpha", [](auto& u) { u.CheckCfg.IQRAlpha = 0; }, "iQRAlpha 0.000000 is invalid"},
      {"loss rate", [](auto& u) { u.EnableAcc.LossRate = -1.5; }, "lossRate -1.500000 is invalid"},
      {"enable avg", [](auto& u) { u.EnableAcc.AvgRTT = Duration(0); }, "avgRTT 0 is invalid"},
      {"loss count 0", [](auto& u) { u.DisableAcc.LossCount = 0; }, "lossCount 0 is invalid"},
      {"max rtt count 0", [](auto& u) { u.DisableAcc.MaxRTTCount = 0; }, "maxRTTCount 0 is invalid"},
      {"min avg", [](auto& u) { u.DisableAcc.MinAvgRTT = Duration(0); }, "minAvgRTT 0 is invalid"},
      {"secondary tolerance prints as a decimal", [](auto& u) { u.DisableAcc.SecondaryToleranceRate = -0.5; },
       "SecondaryToleranceRate -0.5 is invalid"},
      {"secondary jitter", [](auto& u) { u.DisableAcc.SecondaryJitterRate = -2; }, "SecondaryJitterRate -2 is invalid"},
      {"a duration whose nanoseconds overflow",
       [](auto& u) { u.CheckCfg.DetectTimeout = Duration(kMaxConfigMs + 1); },
       "detectTimeout 9223372036855 is out of range: at most 9223372036854 ms"},
      {"an unchecked duration far below zero", [](auto& u) { u.EnableAcc.MaxRTT = Duration(INT64_MIN / 2); },
       "maxRTT -4611686018427387904 is out of range: at most 9223372036854 ms"},
      {"the largest duration", [](auto& u) { u.CheckCfg.DetectTimeout = Duration(kMaxConfigMs); }, nullptr},
      {"untested fields may be zero",
       [](auto& u) { u.EnableAcc.MdevRTT = Duration(0); u.EnableAcc.MaxRTT = Duration(0); u.CheckCfg.MinDetectCount = 0; },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record per case keeps one case's change from deciding the next.
    MetricUserConfig u = ValidFile();
    c.change(u);
    auto r = CheckUserCfg(u);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    // Stops before error() is read from a result that unexpectedly succeeded.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(MetricConfig, Convert) {
  MetricUserConfig u = ValidFile();
  u.EnableAcc.LossRate = 5;
  // 300 ms is first raised to the 500 ms floor, then to the 1000 ms normal probe interval. The 700
  // ms below clears the floor but is still raised to 1000, while the secondary time of 300000 is
  // already larger and stays.
  u.CheckCfg.QuicDetectTime = Duration(300);
  u.CheckCfg.PrimaryDetectTime = Duration(700);
  u.ProbeCfg.NormalProbeInterval = Duration(1000);
  const MetricUserConfig s = ConvertUserCfg(u);
  EXPECT_DOUBLE_EQ(s.EnableAcc.LossRate, 0.05);
  EXPECT_EQ(s.CheckCfg.QuicDetectTime, milliseconds(1000));
  EXPECT_EQ(s.CheckCfg.PrimaryDetectTime, milliseconds(1000));
  EXPECT_EQ(s.CheckCfg.SecondaryDetectTime, milliseconds(300000));
  EXPECT_EQ(s.ProbeCfg.FastProbeInterval, milliseconds(200));
  EXPECT_EQ(s.DisableAcc.SecondaryToleranceRate, 1.0);
  EXPECT_EQ(s.DisableAcc.SecondaryJitterRate, 0.8);
  EXPECT_EQ(s.EnableAcc.MdevRTT, Duration(0));

  // With an interval of 100 ms only the floor acts, so the 300 ms still held in u becomes 500.
  u.ProbeCfg.NormalProbeInterval = Duration(100);
  EXPECT_EQ(ConvertUserCfg(u).CheckCfg.QuicDetectTime, milliseconds(500));
}

// Keeps every notification in order, so a test can check how many were sent as well as their
// content.
class StatusRecorder final : public StatusSink {
 public:
  std::vector<std::pair<int, std::string>> got;
  void Notify(int status, const std::string& message) override { got.emplace_back(status, message); }
};

// The steps build on one store: built-in values first, then a refused entry that must change
// nothing, then an accepted one, then a refused mode number.
TEST(MetricConfig, StoreKeepsBuiltinsUntilAValidEntry) {
  MetricConfigStore store;
  EXPECT_EQ(store.GetSpeedModeBindPort("Bonding"), 1011);
  EXPECT_EQ(store.GetSpeedModeBindPort("T2ACC"), 0);
  // T2ACC has no entry of its own, so the store answers with the fallback tuning and, above, port
  // 0.
  const MetricUserConfig t2 = store.GetUserConfig("T2ACC");
  EXPECT_EQ(t2.DisableAcc.AvgRTT, milliseconds(130));
  EXPECT_EQ(t2.DisableAcc.SecondaryToleranceRate, 1.0);
  EXPECT_EQ(t2.DisableAcc.SecondaryJitterRate, 0.8);
  EXPECT_EQ(store.GetUserConfig("Direct").EnableAcc, EnableAccConfig{});
  EXPECT_EQ(store.GetUserConfig("Redundant").DisableAcc.MinAvgRTT, milliseconds(66));

  StatusRecorder sink;
  MetricUserConfig bad = ValidFile();
  bad.DisableAcc.LossCount = 0;
  EXPECT_FALSE(SetMetricConfig(store, kModeBonding, bad, true, &sink));
  // The call asked for enhanced checks, but a refused entry never reaches the store, so the flag
  // keeps its initial false.
  EXPECT_FALSE(store.GetIsEnhancedVersion());
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0], (std::pair<int, std::string>{-1, "lossCount 0 is invalid"}));
  EXPECT_EQ(store.GetUserConfig("Bonding"), BuiltinUserConfig("Bonding"));

  ASSERT_TRUE(SetMetricConfig(store, kModeBonding, ValidFile(), true, &sink));
  EXPECT_TRUE(store.GetIsEnhancedVersion());
  // The built-in Bonding tuning has a MinAvgRTT of 0, so 66 ms shows that the entry was really
  // replaced. The port is not part of the user tuning and survives.
  EXPECT_EQ(store.GetUserConfig("Bonding").DisableAcc.MinAvgRTT, milliseconds(66));
  EXPECT_EQ(store.GetSpeedModeBindPort("Bonding"), 1011);

  // Calling the store directly skips the field check. The flag is stored before the mode number is
  // tested, so even this refused call turns it from true to false.
  auto r = store.SetMetricCfg(0, ConvertUserCfg(ValidFile()), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupport mode 0");
  EXPECT_FALSE(store.GetIsEnhancedVersion());
}

TEST(MetricConfig, Dump) {
  MetricConfigStore store;
  const std::string dump = store.GetMetricConfig();
  // Durations print in mixed units, 60000 ms as 1m0s, and LossRate as the stored fraction. The
  // secondary rates show 0 because the built-in entry holds them unconverted; conversion would
  // have made them 1.0 and 0.8.
  const std::string bonding =
      "Bonding Config:\n{BindSrcPort:1011 UserCfg:{ProbeCfg:{FastProbeInterval:200ms NormalProbeInterval:1s "
      "MinTimeForSelectProbePoint:3s} CheckCfg:{QuicDetectTime:10s PrimaryDetectTime:1m0s SecondaryDetectTime:5m0s "
      "IQRAlpha:0.75 MinDetectCount:4 MaxDetectRTT:400ms DetectTimeout:2s} EnableAcc:{LossRate:0.1 QuicRTT:100ms "
      "AvgRTT:70ms JitterRTT:20ms MdevRTT:20ms MaxRTT:300ms DisableQuicWndDetect:false DisableAvgRTTDetect:false "
      "DisableJitterDetect:false DisableLossDetect:false} DisableAcc:{LossCount:4 MaxRTTCount:4 AvgRTT:110ms "
      "ToleranceRate:1.1 MinAvgRTT:0s SecondaryToleranceRate:0 SecondaryJitterRate:0 EnableLossDetect:false "
      "EnableMaxRTTDetect:false EnablePrimaryAvgRTTDetect:false EnablePrimaryDetect:false EnableSecondaryDetect:false "
      "EnableSlaveLossDetect:false}}}\n\n";
  EXPECT_NE(dump.find(bonding), std::string::npos) << dump;
  for (const char* name : {"Direct Config:\n", "FastSwitching Config:\n", "Redundant Config:\n"})
    EXPECT_NE(dump.find(name), std::string::npos) << name;
}

TEST(MetricConfig, File) {
  // Top-level keys are exact, so "Bonding" is ignored and its interval of 1 must not win over the
  // 100 under "bonding". Inside an entry case does not matter. An empty "direct" still yields an
  // entry with all fields zero, since parsing does not run the field check.
  auto entries = ParseMetricConfigFile(R"({
    "Bonding": {"probecfg": {"fastprobeinterval": 1}},
    "bonding": {"PROBECFG": {"FastProbeInterval": 100, "unknown": 1}, "DisableAcc": {"lossCount": 3}},
    "direct": {},
    "t2acc": {"ProbeCfg": {"FastProbeInterval": 5}}
  })");
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].mode, kModeBonding);
  EXPECT_EQ((*entries)[0].file_units.ProbeCfg.FastProbeInterval, Duration(100));
  EXPECT_EQ((*entries)[0].file_units.DisableAcc.LossCount, 3u);
  EXPECT_EQ((*entries)[0].file_units.ProbeCfg.NormalProbeInterval, Duration(0));
  EXPECT_EQ((*entries)[1].mode, kModeDirect);

  // Covers a non-object root, a non-object entry, a string for a number, a negative unsigned
  // count, truncated text, and durations out of range: one millisecond past the limit in either
  // direction, and 2^64 - 1, which no signed 64-bit value holds.
  for (const char* bad : {"[]", "{\"bonding\": 3}", R"({"bonding":{"ProbeCfg":{"FastProbeInterval":"1"}}})",
                          R"({"bonding":{"DisableAcc":{"LossCount":-1}}})", "{",
                          R"({"bonding":{"CheckCfg":{"DetectTimeout":9223372036855}}})",
                          R"({"bonding":{"ProbeCfg":{"FastProbeInterval":18446744073709551615}}})",
                          R"({"bonding":{"EnableAcc":{"MaxRTT":-9223372036855}}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseMetricConfigFile(bad));
  }
}

// Adding succeeds and deleting fails, each after recording its arguments, so both outcomes of the
// callers are exercised.
class FakeRules final : public SystemRuleTable {
 public:
  std::vector<std::pair<std::string, int>> added;
  std::vector<std::string> deleted;
  common::Result<void> AddSystemRule(const std::string& port, int action) override {
    added.emplace_back(port, action);
    return {};
  }
  common::Result<void> DeleteSystemRule(const std::string& port) override {
    deleted.push_back(port);
    return common::Fail("not found such rule");
  }
};

TEST(MetricConfig, SystemRules) {
  FakeRules rules;
  AddAccSystemRule(rules, "Bonding", "1011");
  // A mode without a rule action still gets its rule, with action 0.
  AddAccSystemRule(rules, "T2ACC", "40000");
  DeleteAccSystemRule(rules, "Bonding", "1011");  // a failure is logged only
  EXPECT_EQ(rules.added, (std::vector<std::pair<std::string, int>>{{"1011", 2}, {"40000", 0}}));
  EXPECT_EQ(rules.deleted, std::vector<std::string>{"1011"});
}

}  // namespace
}  // namespace mpcore::speedtest::config
