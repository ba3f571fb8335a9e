// The path metric service's vocabulary and tuning: acceleration modes, fixed probe ports, the
// per-mode tuning record with its check and unit conversion, the metric configuration file,
// the process-wide store of the tuning of every mode, and the system rules that steer a probe
// socket's source port into a mode.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace mpcore::speedtest::config {

using common::Duration;

// Mode numbers of the metric service (not the rule speed modes).
inline constexpr int kModeGlobal = 0;
inline constexpr int kModeBonding = 1;
inline constexpr int kModeRedundant = 2;
inline constexpr int kModeFastSwitching = 3;
inline constexpr int kModeDirect = 100;
inline constexpr int kModeT2Acc = 101;

// "Global", "Bonding", "Redundant", "FastSwitching", "Direct", "T2ACC"; "Unspec" otherwise.
std::string ModeName(int mode);
// The number of an exact mode name; -1 otherwise.
int ModeNumber(std::string_view name);
// The rule speed mode of a mode name: Direct 1, Bonding 2, FastSwitching 3, Redundant 4, else 0.
int RuleActionOf(std::string_view name);
// 1011 Bonding, 1012 FastSwitching, 1013 Redundant; 0 (any port) for every other mode.
uint16_t FixedProbePort(std::string_view name);
// The default acceleration mode of a scheduler policy number: 6 FastSwitching, 255 Redundant,
// else Bonding.
std::string DefaultAccMode(int sch_mode);

struct MsgProbeConfig {
  Duration FastProbeInterval{0};
  Duration NormalProbeInterval{0};
  Duration MinTimeForSelectProbePoint{0};
  bool operator==(const MsgProbeConfig&) const = default;
};
struct MsgCheckConfig {
  Duration QuicDetectTime{0};
  Duration PrimaryDetectTime{0};
  Duration SecondaryDetectTime{0};
  double IQRAlpha = 0;
  uint32_t MinDetectCount = 0;
  Duration MaxDetectRTT{0};
  Duration DetectTimeout{0};
  bool operator==(const MsgCheckConfig&) const = default;
};
struct EnableAccConfig {
  double LossRate = 0;  // a fraction once stored
  Duration QuicRTT{0};
  Duration AvgRTT{0};
  Duration JitterRTT{0};
  Duration MdevRTT{0};
  Duration MaxRTT{0};
  bool DisableQuicWndDetect = false;
  bool DisableAvgRTTDetect = false;
  bool DisableJitterDetect = false;
  bool DisableLossDetect = false;
  bool operator==(const EnableAccConfig&) const = default;
};
struct DisableAccConfig {
  uint32_t LossCount = 0;
  uint32_t MaxRTTCount = 0;
  Duration AvgRTT{0};
  double ToleranceRate = 0;
  Duration MinAvgRTT{0};
  double SecondaryToleranceRate = 0;
  double SecondaryJitterRate = 0;
  bool EnableLossDetect = false;
  bool EnableMaxRTTDetect = false;
  bool EnablePrimaryAvgRTTDetect = false;
  bool EnablePrimaryDetect = false;
  bool EnableSecondaryDetect = false;
  bool EnableSlaveLossDetect = false;
  bool operator==(const DisableAccConfig&) const = default;
};

// One mode's tuning. In file units the Duration fields hold whole milliseconds as their count
// (Duration(200) means 200 ms) and LossRate a percentage; in stored units they are real
// durations and LossRate a fraction.
struct MetricUserConfig {
  MsgProbeConfig ProbeCfg;
  MsgCheckConfig CheckCfg;
  EnableAccConfig EnableAcc;
  DisableAccConfig DisableAcc;
  bool operator==(const MetricUserConfig&) const = default;
  // "{ProbeCfg:{FastProbeInterval:200ms ...} CheckCfg:{...} EnableAcc:{...} DisableAcc:{...}}".
  std::string PlusV() const;
};

struct MetricConfig {
  int BindSrcPort = 0;
  MetricUserConfig UserCfg;
};

// The first failing test of a file-unit record, in the fixed order ("fastProbeInterval 0 is
// invalid", ...); success when every tested field passes. Factors print as decimals ("-0.5").
[[nodiscard]] common::Result<void> CheckUserCfg(const MetricUserConfig& file_units);

// The largest duration of a configuration, in milliseconds, whose nanosecond form fits 64 bits;
// larger ones (and their negatives) are refused.
inline constexpr int64_t kMaxConfigMs = INT64_MAX / 1'000'000;
// File units to stored units (secondary rates 0 become 1.0 and 0.8, detect times raised to
// 500 ms and to the normal probe interval, ms to ns, percent to fraction).
MetricUserConfig ConvertUserCfg(const MetricUserConfig& file_units);

// The built-in tuning of a stored mode name, and the fallback for names without an entry.
MetricUserConfig BuiltinUserConfig(std::string_view mode_name);
MetricUserConfig FallbackUserConfig();

// Where the configuration check reports a refused entry (status -1 and the message).
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void Notify(int status, const std::string& message) = 0;
};

// The tuning of every mode: always "Direct", "Bonding", "FastSwitching" and "Redundant", plus
// the enhanced-checks flag. One lock, held for every whole operation and never with another.
class MetricConfigStore {
 public:
  MetricConfigStore();

  // Stores the flag, then replaces the entry of mode 1, 2, 3 or 100 (its port stays);
  // "unsupport mode %d" for any other number.
  [[nodiscard]] common::Result<void> SetMetricCfg(int mode, const MetricUserConfig& stored, bool enhanced);
  bool GetIsEnhancedVersion() const;
  MsgProbeConfig GetMsgProbeConfig(std::string_view mode_name) const;
  MsgCheckConfig GetMsgCheckConfig(std::string_view mode_name) const;
  EnableAccConfig GetEnableAccConfig(std::string_view mode_name) const;
  int GetSpeedModeBindPort(std::string_view mode_name) const;
  MetricUserConfig GetUserConfig(std::string_view mode_name) const;
  // "<name> Config:\n{BindSrcPort:... UserCfg:{...}}\n\n" per entry, in name order.
  std::string GetMetricConfig() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, MetricConfig, std::less<>> entries_;
  bool enhanced_ = false;
};

// The process-wide store.
MetricConfigStore& Store();

// Checks, converts and stores one mode's file-unit values; a refused entry is logged, reported
// to `sink` (when given) as -1 and its message, and leaves the store as it was.
[[nodiscard]] common::Result<void> SetMetricConfig(MetricConfigStore& store, int mode,
                                                   const MetricUserConfig& file_units, bool enhanced,
                                                   StatusSink* sink = nullptr);

// The recognised entries of a metric configuration file: keys "direct", "bonding", "redundant",
// "fastSwitching" (exact), in that order of mode number; below them group and field names match
// without regard to case, unknown keys are ignored, missing fields are zero. Fails on text that is
// not a JSON object or on a value of the wrong type.
struct FileEntry {
  int mode = 0;
  MetricUserConfig file_units;
};
[[nodiscard]] common::Result<std::vector<FileEntry>> ParseMetricConfigFile(std::string_view text);

// The rule tables as the probe sockets' system rules need them: one SYSTEM rule per probe source
// port, protocol "UDP", with the mode's rule action. An existing equal rule counts as added.
class SystemRuleTable {
 public:
  virtual ~SystemRuleTable() = default;
  [[nodiscard]] virtual common::Result<void> AddSystemRule(const std::string& src_port, int action) = 0;
  [[nodiscard]] virtual common::Result<void> DeleteSystemRule(const std::string& src_port) = 0;
};

// Adds or removes the system rule of a probe socket's port; failures are logged only.
void AddAccSystemRule(SystemRuleTable& rules, std::string_view mode_name, const std::string& port);
void DeleteAccSystemRule(SystemRuleTable& rules, std::string_view mode_name, const std::string& port);

}  // namespace mpcore::speedtest::config
