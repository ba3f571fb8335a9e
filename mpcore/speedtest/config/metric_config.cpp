/*
 * Holds the tuning of the speed-test modes and brings new settings in from JSON.
 * ParseMetricConfigFile reads entries in file units, and SetMetricConfig then checks, converts and
 * stores one of them in a MetricConfigStore, where the getters find it by mode name. The same
 * MetricUserConfig type serves both sides: in file units a Duration counts milliseconds and the
 * loss rate is a percentage, in stored units they are nanoseconds and a fraction. Checking and
 * conversion must therefore run once each, in that order. Built-in settings are written in stored
 * units and skip both steps. Two helpers at the end add and delete system rules for a port.
 */
#include "mpcore/speedtest/config/metric_config.h"

#include <fmt/format.h>

#include "common/json_text.h"
#include "common/log.h"
#include "common/text.h"

namespace mpcore::speedtest::config {
namespace {

using std::chrono::milliseconds;
using common::RecordText;
using common::V;

// Gives a Duration in stored units: Ms(200) holds 200,000,000. Values in file units are made with
// Duration(n) instead, which keeps the plain count.
Duration Ms(int64_t n) { return milliseconds(n); }

std::string ProbeV(const MsgProbeConfig& p) {
  return RecordText()
      .Field("FastProbeInterval", V(p.FastProbeInterval))
      .Field("NormalProbeInterval", V(p.NormalProbeInterval))
      .Field("MinTimeForSelectProbePoint", V(p.MinTimeForSelectProbePoint))
      .PlusV();
}
std::string CheckV(const MsgCheckConfig& c) {
  return RecordText()
      .Field("QuicDetectTime", V(c.QuicDetectTime))
      .Field("PrimaryDetectTime", V(c.PrimaryDetectTime))
      .Field("SecondaryDetectTime", V(c.SecondaryDetectTime))
      .Field("IQRAlpha", V(c.IQRAlpha))
      .Field("MinDetectCount", V(c.MinDetectCount))
      .Field("MaxDetectRTT", V(c.MaxDetectRTT))
      .Field("DetectTimeout", V(c.DetectTimeout))
      .PlusV();
}
std::string EnableV(const EnableAccConfig& e) {
  return RecordText()
      .Field("LossRate", V(e.LossRate))
      .Field("QuicRTT", V(e.QuicRTT))
      .Field("AvgRTT", V(e.AvgRTT))
      .Field("JitterRTT", V(e.JitterRTT))
      .Field("MdevRTT", V(e.MdevRTT))
      .Field("MaxRTT", V(e.MaxRTT))
      .Field("DisableQuicWndDetect", V(e.DisableQuicWndDetect))
      .Field("DisableAvgRTTDetect", V(e.DisableAvgRTTDetect))
      .Field("DisableJitterDetect", V(e.DisableJitterDetect))
      .Field("DisableLossDetect", V(e.DisableLossDetect))
      .PlusV();
}
std::string DisableV(const DisableAccConfig& d) {
  return RecordText()
      .Field("LossCount", V(d.LossCount))
      .Field("MaxRTTCount", V(d.MaxRTTCount))
      .Field("AvgRTT", V(d.AvgRTT))
      .Field("ToleranceRate", V(d.ToleranceRate))
      .Field("MinAvgRTT", V(d.MinAvgRTT))
      .Field("SecondaryToleranceRate", V(d.SecondaryToleranceRate))
      .Field("SecondaryJitterRate", V(d.SecondaryJitterRate))
      .Field("EnableLossDetect", V(d.EnableLossDetect))
      .Field("EnableMaxRTTDetect", V(d.EnableMaxRTTDetect))
      .Field("EnablePrimaryAvgRTTDetect", V(d.EnablePrimaryAvgRTTDetect))
      .Field("EnablePrimaryDetect", V(d.EnablePrimaryDetect))
      .Field("EnableSecondaryDetect", V(d.EnableSecondaryDetect))
      .Field("EnableSlaveLossDetect", V(d.EnableSlaveLossDetect))
      .PlusV();
}

// The tuning every mode shares, in stored units, with the enable and disable groups of Bonding.
MetricUserConfig Common() {
  MetricUserConfig u;
  // Filled by position, so the three values depend on the member order of MsgProbeConfig.
  u.ProbeCfg = {Ms(200), Ms(1000), Ms(3000)};
  u.CheckCfg = {.QuicDetectTime = std::chrono::seconds(10), .PrimaryDetectTime = std::chrono::seconds(60),
                .SecondaryDetectTime = std::chrono::seconds(300), .IQRAlpha = 0.75, .MinDetectCount = 4,
                .MaxDetectRTT = Ms(400), .DetectTimeout = Ms(2000)};
  // The loss rate here is already a fraction: 0.1 is what a file expresses as 10.
  u.EnableAcc = {.LossRate = 0.1, .QuicRTT = Ms(100), .AvgRTT = Ms(70), .JitterRTT = Ms(20), .MdevRTT = Ms(20),
                 .MaxRTT = Ms(300)};
  u.DisableAcc = {.LossCount = 4, .MaxRTTCount = 4, .AvgRTT = Ms(110), .ToleranceRate = 1.1};
  return u;
}

}  // namespace

// These names are also the keys of the store and the input of the lookups by name below, so
// changing a spelling here means changing it there. Unknown modes share the name "Unspec".
std::string ModeName(int mode) {
  switch (mode) {
    case kModeGlobal: return "Global";
    case kModeBonding: return "Bonding";
    case kModeRedundant: return "Redundant";
    case kModeFastSwitching: return "FastSwitching";
    case kModeDirect: return "Direct";
    case kModeT2Acc: return "T2ACC";
    default: return "Unspec";
  }
}

// Inverse of ModeName, found by trying the known modes, so the two can't drift apart. The match is
// exact, and other text, "Unspec" included, gives -1.
int ModeNumber(std::string_view name) {
  for (int m : {kModeGlobal, kModeBonding, kModeRedundant, kModeFastSwitching, kModeDirect, kModeT2Acc})
    if (ModeName(m) == name) return m;
  return -1;
}

// The action numbers are written out here and not derived from the kMode constants, so the two
// must not be mixed. Names without an action, such as "Global", give 0.
int RuleActionOf(std::string_view name) {
  if (name == "Direct") return 1;
  if (name == "Bonding") return 2;
  if (name == "FastSwitching") return 3;
  if (name == "Redundant") return 4;
  return 0;
}

// The port becomes BindSrcPort when the store is built. "Direct" and unknown names have no fixed
// port and give 0.
uint16_t FixedProbePort(std::string_view name) {
  if (name == "Bonding") return 1011;
  if (name == "FastSwitching") return 1012;
  if (name == "Redundant") return 1013;
  return 0;
}

// Two values select a mode of their own; every other number, known or not, ends up as "Bonding".
std::string DefaultAccMode(int sch_mode) {
  if (sch_mode == 6) return "FastSwitching";
  if (sch_mode == 255) return "Redundant";
  return "Bonding";
}

// Nests the text of the four groups in one record. SetMetricConfig logs it before and after
// conversion, so the same field appears once in file units and once in stored units.
std::string MetricUserConfig::PlusV() const {
  return RecordText()
      .Field("ProbeCfg", ProbeV(ProbeCfg))
      .Field("CheckCfg", CheckV(CheckCfg))
      .Field("EnableAcc", EnableV(EnableAcc))
      .Field("DisableAcc", DisableV(DisableAcc))
      .PlusV();
}

// Expects file units and stops at the first bad value, so one call reports one problem. The
// message names the field but not its group: "avgRTT" can come from either the enable or the
// disable group.
common::Result<void> CheckUserCfg(const MetricUserConfig& u) {
  // In file units the raw count is the number of milliseconds. A duration_cast would take it for
  // nanoseconds and divide it by a million.
  const auto ms = [](Duration d) { return d.count(); };
  const auto bad = [](std::string text) { return common::Fail(std::move(text)); };
  const auto& p = u.ProbeCfg;
  const auto& c = u.CheckCfg;
  const auto& e = u.EnableAcc;
  const auto& d = u.DisableAcc;
  if (ms(p.FastProbeInterval) <= 0) return bad(fmt::format("fastProbeInterval {} is invalid", ms(p.FastProbeInterval)));
  if (ms(p.NormalProbeInterval) <= 0) return bad(fmt::format("normalProbeInterval {} is invalid", ms(p.NormalProbeInterval)));
  if (ms(p.MinTimeForSelectProbePoint) <= 0)
    return bad(fmt::format("minTimeForSelectProbePoint {} is invalid", ms(p.MinTimeForSelectProbePoint)));
  if (ms(c.QuicDetectTime) <= 0) return bad(fmt::format("quicDetectTime {} is invalid", ms(c.QuicDetectTime)));
  if (ms(c.PrimaryDetectTime) <= 0) return bad(fmt::format("primaryDetectTime {} is invalid", ms(c.PrimaryDetectTime)));
  if (ms(c.SecondaryDetectTime) <= 0) return bad(fmt::format("secondaryDetectTime {} is invalid", ms(c.SecondaryDetectTime)));
  if (c.IQRAlpha <= 0) return bad(fmt::format("iQRAlpha {:f} is invalid", c.IQRAlpha));
  if (ms(c.MaxDetectRTT) <= 0) return bad(fmt::format("maxDetectRTT {} is invalid", ms(c.MaxDetectRTT)));
  if (ms(c.DetectTimeout) <= 0) return bad(fmt::format("detectTimeout {} is invalid", ms(c.DetectTimeout)));
  if (e.LossRate <= 0) return bad(fmt::format("lossRate {:f} is invalid", e.LossRate));
  if (ms(e.QuicRTT) <= 0) return bad(fmt::format("quicRTT {} is invalid", ms(e.QuicRTT)));
  if (ms(e.AvgRTT) <= 0) return bad(fmt::format("avgRTT {} is invalid", ms(e.AvgRTT)));
  if (ms(e.JitterRTT) <= 0) return bad(fmt::format("jitterRTT {} is invalid", ms(e.JitterRTT)));
  if (d.LossCount == 0) return bad(fmt::format("lossCount {} is invalid", d.LossCount));
  if (d.MaxRTTCount == 0) return bad(fmt::format("maxRTTCount {} is invalid", d.MaxRTTCount));
  if (ms(d.AvgRTT) <= 0) return bad(fmt::format("avgRTT {} is invalid", ms(d.AvgRTT)));
  if (d.ToleranceRate <= 0) return bad(fmt::format("toleranceRate {:f} is invalid", d.ToleranceRate));
  if (ms(d.MinAvgRTT) <= 0) return bad(fmt::format("minAvgRTT {} is invalid", ms(d.MinAvgRTT)));
  // The rates are decimals: they print as such, not as whole numbers.
  if (d.SecondaryToleranceRate < 0)
    return bad(fmt::format("SecondaryToleranceRate {} is invalid", common::FormatFloat(d.SecondaryToleranceRate)));
  if (d.SecondaryJitterRate < 0)
    return bad(fmt::format("SecondaryJitterRate {} is invalid", common::FormatFloat(d.SecondaryJitterRate)));
  // Every duration must keep its value in nanoseconds.
  const std::pair<const char*, Duration> durations[] = {
      {"fastProbeInterval", p.FastProbeInterval}, {"normalProbeInterval", p.NormalProbeInterval},
      {"minTimeForSelectProbePoint", p.MinTimeForSelectProbePoint}, {"quicDetectTime", c.QuicDetectTime},
      {"primaryDetectTime", c.PrimaryDetectTime}, {"secondaryDetectTime", c.SecondaryDetectTime},
      {"maxDetectRTT", c.MaxDetectRTT}, {"detectTimeout", c.DetectTimeout}, {"quicRTT", e.QuicRTT},
      {"avgRTT", e.AvgRTT}, {"jitterRTT", e.JitterRTT}, {"mdevRTT", e.MdevRTT}, {"maxRTT", e.MaxRTT},
      {"avgRTT", d.AvgRTT}, {"minAvgRTT", d.MinAvgRTT}};
  for (const auto& [name, v] : durations) {
    if (ms(v) > kMaxConfigMs || ms(v) < -kMaxConfigMs)
      return bad(fmt::format("{} {} is out of range: at most {} ms", name, ms(v), kMaxConfigMs));
  }
  return {};
}

// Turns file units into stored units on a copy. It must not be applied twice: a second pass would
// scale the durations by a million again and divide the loss rate by 100 again.
MetricUserConfig ConvertUserCfg(const MetricUserConfig& in) {
  MetricUserConfig u = in;
  if (u.DisableAcc.SecondaryJitterRate == 0) u.DisableAcc.SecondaryJitterRate = 0.8;
  if (u.DisableAcc.SecondaryToleranceRate == 0) u.DisableAcc.SecondaryToleranceRate = 1.0;
  auto& c = u.CheckCfg;
  const Duration normal = u.ProbeCfg.NormalProbeInterval;
  // This step and the next still compare plain millisecond counts, so Duration(500) means 500 ms
  // and both have to come before the scaling. No detection time may be shorter than the normal
  // probe interval: a QuicDetectTime of 300 with an interval of 1000 goes to 500, then to 1000,
  // and is stored as 1,000,000,000 ns.
  if (c.QuicDetectTime < Duration(500)) c.QuicDetectTime = Duration(500);
  for (Duration* t : {&c.QuicDetectTime, &c.PrimaryDetectTime, &c.SecondaryDetectTime})
    if (*t < normal) *t = normal;
  const auto conv = [](Duration& d) { d = Duration(d.count() * 1'000'000); };
  // Each duration of the configuration has to be in this list. One left out would keep its
  // millisecond count and be read as that many nanoseconds. A new duration field belongs here and
  // in the range table of CheckUserCfg.
  for (Duration* d : {&u.ProbeCfg.FastProbeInterval, &u.ProbeCfg.NormalProbeInterval,
                      &u.ProbeCfg.MinTimeForSelectProbePoint, &c.QuicDetectTime, &c.PrimaryDetectTime,
                      &c.SecondaryDetectTime, &c.MaxDetectRTT, &c.DetectTimeout, &u.EnableAcc.QuicRTT,
                      &u.EnableAcc.AvgRTT, &u.EnableAcc.JitterRTT, &u.EnableAcc.MdevRTT, &u.EnableAcc.MaxRTT,
                      &u.DisableAcc.AvgRTT, &u.DisableAcc.MinAvgRTT})
    conv(*d);
  // A percentage becomes a fraction: 10 in the file is stored as 0.1.
  u.EnableAcc.LossRate = in.EnableAcc.LossRate / 100.0;
  return u;
}

// Returns stored units. "Direct" keeps the probe and check tuning but resets both acceleration
// groups to their member defaults. "Bonding" and unknown names get the shared values unchanged.
MetricUserConfig BuiltinUserConfig(std::string_view name) {
  MetricUserConfig u = Common();
  if (name == "Direct") {
    u.EnableAcc = {};
    u.DisableAcc = {};
  } else if (name == "FastSwitching" || name == "Redundant") {
    u.DisableAcc.MinAvgRTT = Ms(66);
  }
  return u;
}

// Used by GetUserConfig for a name without an entry. The secondary rates are set by hand because
// this value doesn't pass through ConvertUserCfg; they equal the defaults filled in there.
MetricUserConfig FallbackUserConfig() {
  MetricUserConfig u = Common();
  u.DisableAcc.AvgRTT = Ms(130);
  u.DisableAcc.MinAvgRTT = Ms(66);
  u.DisableAcc.SecondaryToleranceRate = 1.0;
  u.DisableAcc.SecondaryJitterRate = 0.8;
  return u;
}

// Four modes have an entry from the start. Others, such as "Global" or "T2ACC", get the fallback
// settings and port 0 from the getters.
MetricConfigStore::MetricConfigStore() {
  for (const char* name : {"Direct", "Bonding", "FastSwitching", "Redundant"})
    entries_[name] = MetricConfig{FixedProbePort(name), BuiltinUserConfig(name)};
}

// Takes settings already in stored units and does not check their values. The enhanced flag is
// recorded before the mode is looked at, so it changes even when the call fails for an unsupported
// mode.
common::Result<void> MetricConfigStore::SetMetricCfg(int mode, const MetricUserConfig& stored, bool enhanced) {
  std::lock_guard lock(mu_);
  enhanced_ = enhanced;
  if (mode != kModeBonding && mode != kModeRedundant && mode != kModeFastSwitching && mode != kModeDirect)
    return common::Fail(fmt::format("unsupport mode {}", mode));
  // Replaces the settings only; the entry keeps the source port it got at construction.
  entries_[ModeName(mode)].UserCfg = stored;
  return {};
}

bool MetricConfigStore::GetIsEnhancedVersion() const {
  std::lock_guard lock(mu_);
  return enhanced_;
}

// Returns a copy made under the lock, so the caller can use it while another thread stores new
// settings.
MetricUserConfig MetricConfigStore::GetUserConfig(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  return it == entries_.end() ? FallbackUserConfig() : it->second.UserCfg;
}
// These shortcuts lock anew through GetUserConfig on each call. A caller that needs several groups
// to belong together should take one GetUserConfig copy, since a store between two calls could mix
// old and new.
MsgProbeConfig MetricConfigStore::GetMsgProbeConfig(std::string_view name) const { return GetUserConfig(name).ProbeCfg; }
MsgCheckConfig MetricConfigStore::GetMsgCheckConfig(std::string_view name) const { return GetUserConfig(name).CheckCfg; }
EnableAccConfig MetricConfigStore::GetEnableAccConfig(std::string_view name) const {
  return GetUserConfig(name).EnableAcc;
}
int MetricConfigStore::GetSpeedModeBindPort(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  return it == entries_.end() ? 0 : it->second.BindSrcPort;
}

// Keeps the lock for the whole loop, so the text shows all entries at one moment.
std::string MetricConfigStore::GetMetricConfig() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, cfg] : entries_) {
    out += name + " Config:\n";
    out += RecordText().Field("BindSrcPort", V(cfg.BindSrcPort)).Field("UserCfg", cfg.UserCfg.PlusV()).PlusV();
    out += "\n\n";
  }
  return out;
}

// The shared instance is built on the first call; the language guarantees that this happens once
// even when threads race for it.
MetricConfigStore& Store() {
  static MetricConfigStore store;
  return store;
}

// The way in for settings in file units. If the check fails, the error is logged, sent to the sink
// when there is one, and returned, with the store left as it was. An unsupported mode is found
// later by SetMetricCfg, and that error is returned without notifying the sink.
common::Result<void> SetMetricConfig(MetricConfigStore& store, int mode, const MetricUserConfig& file_units,
                                     bool enhanced, StatusSink* sink) {
  LOG_INFO("[Metric] SetMetricConfig mode:{}, original config:{}", mode, file_units.PlusV());
  if (auto ok = CheckUserCfg(file_units); !ok) {
    LOG_ERROR("[Metric] SetMetricConfig mode:{}, check err: {}", mode, ok.error().message());
    if (sink) sink->Notify(-1, ok.error().message());
    return ok;
  }
  const MetricUserConfig stored = ConvertUserCfg(file_units);
  LOG_INFO("[Metric] SetMetricConfig mode:{}, post-conversion config:{}", mode, stored.PlusV());
  return store.SetMetricCfg(mode, stored, enhanced);
}

namespace {

using common::Json;

// A value that is not an object counts as having no keys.
const Json* Key(const Json& o, std::string_view key) { return o.is_object() ? common::FindKey(o, key) : nullptr; }

common::Result<void> TypeError(std::string_view field, const Json& v, std::string_view want) {
  return common::Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", common::JsonTypeName(v), field, want));
}

// Reads a millisecond count into file units. A missing or null field succeeds and leaves the
// output alone, so the caller's default stays; the other Read functions do the same. A decimal
// such as 200.0 is refused, as it is not stored as an integer.
common::Result<void> ReadMs(const Json& g, std::string_view field, Duration& out) {
  const Json* v = Key(g, field);
  if (!v || v->is_null()) return {};
  if (!v->is_number_integer()) return TypeError(field, *v, "int64");
  // Has to come before the signed read below, where a larger unsigned number would turn negative
  // and could pass the range test.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return TypeError(field, *v, "int64");
  const int64_t n = v->get<int64_t>();
  if (n > kMaxConfigMs || n < -kMaxConfigMs)
    return common::Fail(fmt::format("json: {} {} is out of range: at most {} ms", field, n, kMaxConfigMs));
  out = Duration(n);
  return {};
}
common::Result<void> ReadF(const Json& g, std::string_view field, double& out) {
  const Json* v = Key(g, field);
  if (!v || v->is_null()) return {};
  // Whole numbers are welcome here: 10 is read as 10.0.
  if (!v->is_number()) return TypeError(field, *v, "float64");
  out = v->get<double>();
  return {};
}
common::Result<void> ReadU(const Json& g, std::string_view field, uint32_t& out) {
  const Json* v = Key(g, field);
  if (!v || v->is_null()) return {};
  // A negative number is not unsigned and gets the same type error as one above the 32-bit range,
  // instead of wrapping around.
  if (!v->is_number_unsigned() || v->get<uint64_t>() > UINT32_MAX) return TypeError(field, *v, "uint32");
  out = uint32_t(v->get<uint64_t>());
  return {};
}
common::Result<void> ReadB(const Json& g, std::string_view field, bool& out) {
  const Json* v = Key(g, field);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return TypeError(field, *v, "bool");
  out = v->get<bool>();
  return {};
}

// Returns from the enclosing function at the first error, passing it on in that function's own
// result type. The do-while wrapper makes each use a single statement.
#define MPS_CFG_TRY(expr)                                          \
  do {                                                             \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

// Starts from the member defaults and overwrites what the entry contains, so an omitted field does
// not keep the value now in the store. The result is in file units and has only been checked for
// types and millisecond range; CheckUserCfg judges the rest.
common::Result<MetricUserConfig> ReadEntry(const Json& e) {
  if (!e.is_object()) return common::Fail(fmt::format("json: cannot unmarshal {} into MetricUserConfig", common::JsonTypeName(e)));
  MetricUserConfig u;
  // Static because group returns a reference that may point to it, which has to stay valid after
  // the lambda ends.
  static const Json kEmpty = Json::object();
  const auto group = [&](std::string_view name) -> const Json& {
    const Json* g = Key(e, name);
    return g && g->is_object() ? *g : kEmpty;
  };
  // Rejects a group of the wrong type up front. After this loop the empty object stands in just
  // for groups that are missing or null.
  for (const char* name : {"ProbeCfg", "CheckCfg", "EnableAcc", "DisableAcc"}) {
    const Json* g = Key(e, name);
    if (g && !g->is_null() && !g->is_object()) return common::Fail(fmt::format("json: cannot unmarshal {} into field {}", common::JsonTypeName(*g), name));
  }
  const Json& p = group("ProbeCfg");
  MPS_CFG_TRY(ReadMs(p, "FastProbeInterval", u.ProbeCfg.FastProbeInterval));
  MPS_CFG_TRY(ReadMs(p, "NormalProbeInterval", u.ProbeCfg.NormalProbeInterval));
  MPS_CFG_TRY(ReadMs(p, "MinTimeForSelectProbePoint", u.ProbeCfg.MinTimeForSelectProbePoint));
  const Json& c = group("CheckCfg");
  MPS_CFG_TRY(ReadMs(c, "QuicDetectTime", u.CheckCfg.QuicDetectTime));
  MPS_CFG_TRY(ReadMs(c, "PrimaryDetectTime", u.CheckCfg.PrimaryDetectTime));
  MPS_CFG_TRY(ReadMs(c, "SecondaryDetectTime", u.CheckCfg.SecondaryDetectTime));
  MPS_CFG_TRY(ReadF(c, "IQRAlpha", u.CheckCfg.IQRAlpha));
  MPS_CFG_TRY(ReadU(c, "MinDetectCount", u.CheckCfg.MinDetectCount));
  MPS_CFG_TRY(ReadMs(c, "MaxDetectRTT", u.CheckCfg.MaxDetectRTT));
  MPS_CFG_TRY(ReadMs(c, "DetectTimeout", u.CheckCfg.DetectTimeout));
  const Json& en = group("EnableAcc");
  MPS_CFG_TRY(ReadF(en, "LossRate", u.EnableAcc.LossRate));
  MPS_CFG_TRY(ReadMs(en, "QuicRTT", u.EnableAcc.QuicRTT));
  MPS_CFG_TRY(ReadMs(en, "AvgRTT", u.EnableAcc.AvgRTT));
  MPS_CFG_TRY(ReadMs(en, "JitterRTT", u.EnableAcc.JitterRTT));
  MPS_CFG_TRY(ReadMs(en, "MdevRTT", u.EnableAcc.MdevRTT));
  MPS_CFG_TRY(ReadMs(en, "MaxRTT", u.EnableAcc.MaxRTT));
  MPS_CFG_TRY(ReadB(en, "DisableQuicWndDetect", u.EnableAcc.DisableQuicWndDetect));
  MPS_CFG_TRY(ReadB(en, "DisableAvgRTTDetect", u.EnableAcc.DisableAvgRTTDetect));
  MPS_CFG_TRY(ReadB(en, "DisableJitterDetect", u.EnableAcc.DisableJitterDetect));
  MPS_CFG_TRY(ReadB(en, "DisableLossDetect", u.EnableAcc.DisableLossDetect));
  const Json& d = group("DisableAcc");
  MPS_CFG_TRY(ReadU(d, "LossCount", u.DisableAcc.LossCount));
  MPS_CFG_TRY(ReadU(d, "MaxRTTCount", u.DisableAcc.MaxRTTCount));
  MPS_CFG_TRY(ReadMs(d, "AvgRTT", u.DisableAcc.AvgRTT));
  MPS_CFG_TRY(ReadF(d, "ToleranceRate", u.DisableAcc.ToleranceRate));
  MPS_CFG_TRY(ReadMs(d, "MinAvgRTT", u.DisableAcc.MinAvgRTT));
  MPS_CFG_TRY(ReadF(d, "SecondaryToleranceRate", u.DisableAcc.SecondaryToleranceRate));
  MPS_CFG_TRY(ReadF(d, "SecondaryJitterRate", u.DisableAcc.SecondaryJitterRate));
  MPS_CFG_TRY(ReadB(d, "EnableLossDetect", u.DisableAcc.EnableLossDetect));
  MPS_CFG_TRY(ReadB(d, "EnableMaxRTTDetect", u.DisableAcc.EnableMaxRTTDetect));
  MPS_CFG_TRY(ReadB(d, "EnablePrimaryAvgRTTDetect", u.DisableAcc.EnablePrimaryAvgRTTDetect));
  MPS_CFG_TRY(ReadB(d, "EnablePrimaryDetect", u.DisableAcc.EnablePrimaryDetect));
  MPS_CFG_TRY(ReadB(d, "EnableSecondaryDetect", u.DisableAcc.EnableSecondaryDetect));
  MPS_CFG_TRY(ReadB(d, "EnableSlaveLossDetect", u.DisableAcc.EnableSlaveLossDetect));
  return u;
}

}  // namespace

// Returns one entry for each mode present, in the order of the table below and not that of the
// text. Missing and null modes are skipped, other top-level keys are ignored, and an empty object
// gives an empty list. One bad entry fails the whole call, so the caller never gets part of a
// file.
common::Result<std::vector<FileEntry>> ParseMetricConfigFile(std::string_view text) {
  auto j = common::ParseJson(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return common::Fail(fmt::format("json: cannot unmarshal {} into metric configuration", common::JsonTypeName(*j)));
  std::vector<FileEntry> out;
  const std::pair<const char*, int> keys[] = {
      {"bonding", kModeBonding}, {"redundant", kModeRedundant}, {"fastSwitching", kModeFastSwitching}, {"direct", kModeDirect}};
  for (auto [key, mode] : keys) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    auto entry = ReadEntry(*it);
    // The mode key is added to the error because the same field names occur under every mode.
    if (!entry) return std::unexpected(entry.error().Wrap(key));
    out.push_back({mode, std::move(*entry)});
  }
  return out;
}

// A failure is logged and not returned, so the caller can't tell whether the rule is in place. A
// name unknown to RuleActionOf is still passed on, with action 0.
void AddAccSystemRule(SystemRuleTable& rules, std::string_view mode_name, const std::string& port) {
  if (auto r = rules.AddSystemRule(port, RuleActionOf(mode_name)); !r)
    LOG_ERROR("[Metric] Add SYSTEM rule {{SrcPortRange:{} Proto:UDP Action:{}}} failed: {}", port, RuleActionOf(mode_name),
              r.error().message());
}

// The rule is found by its port alone; the mode name only serves the log text.
void DeleteAccSystemRule(SystemRuleTable& rules, std::string_view mode_name, const std::string& port) {
  if (auto r = rules.DeleteSystemRule(port); !r)
    LOG_ERROR("[Metric] Delete SYSTEM rule {{SrcPortRange:{} Proto:UDP Action:{}}} failed: {}", port,
              RuleActionOf(mode_name), r.error().message());
}

}  // namespace mpcore::speedtest::config
