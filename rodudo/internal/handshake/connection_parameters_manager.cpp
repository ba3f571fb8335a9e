/*
 * Keeps a connection's transport parameters behind a shared mutex, starting from the constructor's
 * arguments and merging in what a peer's tag map supplies. SetFromMap decodes and stores values
 * under the exclusive lock; getters copy fields out under a shared lock, and several replace an
 * unset value with a default. GetHelloMap goes the other way and encodes local values as tags. The
 * path-checking and fast-switching groups arrive as JSON text, so readers, writers and number
 * formatting for them sit beside the class.
 */
#include "rodudo/internal/handshake/connection_parameters_manager.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "common/log.h"
#include "common/text.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::handshake {

using common::Fail;
using common::Result;
using namespace std::chrono_literals;

// Zero means "not set" here, so a caller cannot ask for a real zero in these fields: a LossRate of
// 0 becomes 0.3, while 0.1 is kept. OuterCwndGain has no default and passes through unchanged. The
// argument is a copy, so the caller's struct is not modified.
CheckPathParams PopulateCheckPathConfig(CheckPathParams c) {
  if (c.MaxRttThreshold == 0ns) c.MaxRttThreshold = 460ms;
  if (c.MinRttFactor == 0) c.MinRttFactor = 15;
  if (c.LatestRttFactor == 0) c.LatestRttFactor = 5;
  if (c.LossRate == 0) c.LossRate = 0.3;
  if (c.MaxRttDisableAggregation == 0ns) c.MaxRttDisableAggregation = 460ms;
  if (c.LatestRttSampleInterval == 0ns) c.LatestRttSampleInterval = 3s;
  if (c.MinWaitingWhenPathFailed == 0ns) c.MinWaitingWhenPathFailed = 500ms;
  if (c.MaxWaitingWhenPathFailed == 0ns) c.MaxWaitingWhenPathFailed = 60s;
  return c;
}

namespace {

// Writes the fewest digits that read back to the same value, in fixed notation for decimal
// exponents -4 to 5 and in scientific notation otherwise. So 123456 stays "123456" and 1234567
// becomes "1.234567e+06".
template <typename F>
std::string FormatShortest(F v) {
  // NaN and infinity must leave before the exponent is parsed: their text has no 'e', and
  // std::stoi would throw on it.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const std::string s(buf, sci.ptr);
  // The scientific form is produced first because it shows the decimal exponent directly:
  // "1.5e-03" gives -3.
  const int exp = std::stoi(s.substr(s.find('e') + 1));
  if (v == 0 || (exp >= -4 && exp <= 5)) {
    // Reusing buf is fine because s already holds its own copy of the scientific text.
    auto fixed = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
  }
  return s;
}

// A float64 as a JSON number: the shortest round-trip digits, in plain notation from 1e-6 up to
// (not including) 1e21 and in exponent notation outside, without a leading zero in the exponent
// ("1e-7", not "1e-07").
Result<std::string> JsonFloat(double v) {
  // JSON has no notation for NaN or infinity, so these are errors rather than text.
  if (std::isnan(v)) return Fail("json: unsupported value: NaN");
  if (std::isinf(v)) return Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  const double a = std::fabs(v);
  // Comparing the magnitude gives negative numbers the same limits. Zero is excluded because it
  // would otherwise count as smaller than 1e-6.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // e-07 -> e-7
    const size_t e = s.find('e');
    // to_chars writes at least two exponent digits, so only a padded one starts with '0'. "1e-07"
    // loses that zero, "1e+21" is left alone.
    if (e != std::string::npos && s.size() >= e + 4 && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  // Values here lie between 1e-6 and 1e21 in magnitude, or are zero, so the plain form fits easily
  // in 64 characters.
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// A missing or null key succeeds and leaves out untouched, which lets the unmarshal functions
// merge partial objects. The number is a count of nanoseconds and must be a JSON integer; 1.5 and
// even 1.0 are rejected.
Result<void> ReadDuration(const nlohmann::json& j, const char* key, Duration& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    // The JSON library stores large positive integers as unsigned, and one above the int64 maximum
    // would turn into a negative duration.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return Fail(std::string("json: value out of range for ") + key);
    }
    out = Duration(it->get<int64_t>());
    return {};
  }
  return Fail(std::string("json: cannot unmarshal into duration field ") + key);
}

// Follows the same rule for missing and null keys as ReadDuration, but takes any JSON number, so
// 15 is read as 15.0.
Result<void> ReadFloat(const nlohmann::json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number()) return Fail(std::string("json: cannot unmarshal into float field ") + key);
  out = it->get<double>();
  return {};
}

Result<nlohmann::json> ParseObject(const std::string& text) {
  // The last argument turns exceptions off; bad text comes back as a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("json: invalid JSON text");
  // JSON null is let through, and both callers treat it as "change nothing".
  if (!j.is_object() && !j.is_null()) return Fail("json: cannot unmarshal non-object");
  return j;
}

}  // namespace

std::string FormatFloat32(float v) { return FormatShortest(v); }
std::string FormatFloat64(double v) { return FormatShortest(v); }

// Converts the floating-point fields first, since only they can fail, and then writes the object
// in a fixed key order. Durations become integer nanoseconds, so 460 ms is written as 460000000.
Result<std::string> MarshalCheckPathParams(const CheckPathParams& c) {
  const auto min_rtt = JsonFloat(c.MinRttFactor), latest_rtt = JsonFloat(c.LatestRttFactor),
             outer = JsonFloat(c.OuterCwndGain), loss = JsonFloat(c.LossRate);
  // Pointers avoid copying the results; the first failure in this order is the one returned.
  for (const auto* f : {&min_rtt, &latest_rtt, &outer, &loss}) {
    if (!*f) return Fail(f->error());
  }
  // These keys must stay identical to the ones UnmarshalCheckPathParams looks up, because a key it
  // does not know is silently skipped there.
  return "{\"max_rtt_threshold\":" + std::to_string(c.MaxRttThreshold.count()) + ",\"min_rtt_factor\":" + *min_rtt +
         ",\"latest_rtt_factor\":" + *latest_rtt + ",\"outer_cwnd_gain\":" + *outer + ",\"loss_rate\":" + *loss +
         ",\"max_rtt_disable_aggregation\":" + std::to_string(c.MaxRttDisableAggregation.count()) +
         ",\"latest_rtt_sample_interval\":" + std::to_string(c.LatestRttSampleInterval.count()) +
         ",\"min_waiting_when_path_failed\":" + std::to_string(c.MinWaitingWhenPathFailed.count()) +
         ",\"max_waiting_when_path_failed\":" + std::to_string(c.MaxWaitingWhenPathFailed.count()) + "}";
}

Result<std::string> MarshalFastSwitchingParams(const FastSwitchingParams& f) {
  const auto tolerance = JsonFloat(f.SwitchTolerance);
  if (!tolerance) return Fail(tolerance.error());
  // This object uses the field names themselves as keys, unlike the lower-case keys of the
  // path-checking object. UnmarshalFastSwitchingParams expects the same spelling.
  return "{\"MinSwitchRTT\":" + std::to_string(f.MinSwitchRTT.count()) + ",\"SwitchTolerance\":" + *tolerance +
         ",\"DisableAutoSwitch\":" + (f.DisableAutoSwitch ? "true" : "false") + "}";
}

// Builds the text that RecordString embeds. It takes no lock, so the caller must keep the struct
// from changing meanwhile.
std::string CheckPathParamsText(const CheckPathParams& c) {
  using common::V;
  return common::RecordText()
      .Field("MaxRttThreshold", V(c.MaxRttThreshold))
      .Field("MinRttFactor", V(c.MinRttFactor))
      .Field("LatestRttFactor", V(c.LatestRttFactor))
      .Field("OuterCwndGain", V(c.OuterCwndGain))
      .Field("LossRate", V(c.LossRate))
      .Field("MaxRttDisableAggregation", V(c.MaxRttDisableAggregation))
      .Field("LatestRttSampleInterval", V(c.LatestRttSampleInterval))
      .Field("MinWaitingWhenPathFailed", V(c.MinWaitingWhenPathFailed))
      .Field("MaxWaitingWhenPathFailed", V(c.MaxWaitingWhenPathFailed))
      .PlusV();
}

std::string FastSwitchingParamsText(const FastSwitchingParams& f) {
  using common::V;
  return common::RecordText()
      .Field("MinSwitchRTT", V(f.MinSwitchRTT))
      .Field("SwitchTolerance", V(f.SwitchTolerance))
      .Field("DisableAutoSwitch", V(f.DisableAutoSwitch))
      .PlusV();
}

// Merges a JSON object into out: {"loss_rate":0.1} changes LossRate and keeps the rest. Either all
// the values found are applied or, on an error, out stays as it was.
Result<void> UnmarshalCheckPathParams(const std::string& json, CheckPathParams& out) {
  auto j = ParseObject(json);
  if (!j) return Fail(j.error());
  if (j->is_null()) return {};
  CheckPathParams c = out;
  // The list is built before the loop starts, so all the readers have run by the time the first
  // result is checked. The loop then returns the first error in list order.
  for (auto r : {ReadDuration(*j, "max_rtt_threshold", c.MaxRttThreshold), ReadFloat(*j, "min_rtt_factor", c.MinRttFactor),
                 ReadFloat(*j, "latest_rtt_factor", c.LatestRttFactor), ReadFloat(*j, "outer_cwnd_gain", c.OuterCwndGain),
                 ReadFloat(*j, "loss_rate", c.LossRate),
                 ReadDuration(*j, "max_rtt_disable_aggregation", c.MaxRttDisableAggregation),
                 ReadDuration(*j, "latest_rtt_sample_interval", c.LatestRttSampleInterval),
                 ReadDuration(*j, "min_waiting_when_path_failed", c.MinWaitingWhenPathFailed),
                 ReadDuration(*j, "max_waiting_when_path_failed", c.MaxWaitingWhenPathFailed)}) {
    if (!r) return r;
  }
  // Committing only here keeps a half-filled copy from reaching the caller.
  out = c;
  return {};
}

// Works like UnmarshalCheckPathParams: edits a copy and stores it only after the last field has
// been accepted.
Result<void> UnmarshalFastSwitchingParams(const std::string& json, FastSwitchingParams& out) {
  auto j = ParseObject(json);
  if (!j) return Fail(j.error());
  if (j->is_null()) return {};
  FastSwitchingParams f = out;
  if (auto r = ReadDuration(*j, "MinSwitchRTT", f.MinSwitchRTT); !r) return r;
  if (auto r = ReadFloat(*j, "SwitchTolerance", f.SwitchTolerance); !r) return r;
  if (auto it = j->find("DisableAutoSwitch"); it != j->end() && !it->is_null()) {
    // Only true and false are accepted; the numbers 0 and 1 are type errors.
    if (!it->is_boolean()) return Fail("json: cannot unmarshal into DisableAutoSwitch");
    f.DisableAutoSwitch = it->get<bool>();
  }
  out = f;
  return {};
}

namespace {

// Parses decimal text such as "0.25" and succeeds only if the whole value is consumed. Empty text,
// trailing characters and values outside the range of F give nullopt.
template <typename F>
std::optional<F> ParseFloatText(const Bytes& v) {
  std::string s(v.begin(), v.end());
  // std::from_chars does not accept a leading plus sign, so one is skipped by hand.
  size_t start = (!s.empty() && s[0] == '+') ? 1 : 0;
  // Without this check "+-1" would pass, because the text left after the plus is a valid "-1".
  if (start < s.size() && s[start] == '-' && start == 1) return std::nullopt;
  F out{};
  const char* b = s.data() + start;
  const char* e = s.data() + s.size();
  if (b == e) return std::nullopt;
  auto r = std::from_chars(b, e, out, std::chars_format::general);
  // Reaching the end matters as much as the error code: for "0.2x" from_chars succeeds but stops
  // at the 'x'.
  if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  return out;
}

// After construction only SetFromMap changes the fields, and mutex_ guards them. Each getter locks
// for itself, so two getter calls in a row may see values from before and after an update;
// RecordString reads everything under one lock.
class Manager final : public ConnectionParametersManager {
 public:
  // Path-checking defaults are filled in here, while the fast-switching values and the delay
  // factor are stored as passed and get their fallbacks in the getters.
  Manager(protocol::Perspective pers, protocol::VersionNumber v, protocol::ByteCount max_stream,
          protocol::ByteCount max_conn, Duration idle, const CheckPathParams& cp, const FastSwitchingParams& fs,
          bool eed, bool spsm, float df, uint32_t jd, uint32_t pit, bool ipf, bool edr, bool dcfc)
      : version_(v),
        perspective_(pers),
        checkPathConfig_(PopulateCheckPathConfig(cp)),
        disableConnectionFlowControl_(dcfc),
        enableEnhancedDatagram_(eed),
        enableSinglePathSmoothing_(spsm),
        delayFactor_(df),
        jitterDelay_(jd),
        pathIdleTimeout_(pit),
        ignorePotentiallyFailed_(ipf),
        enableDatagramRetransmit_(edr),
        fastSwitchingConfig_(fs),
        idleConnectionStateLifetime_(idle),
        maxReceiveStreamFlowControlWindow_(max_stream),
        maxReceiveConnectionFlowControlWindow_(max_conn) {}

  // The stored flag says "disable", so the answer is its negation.
  bool AutoSwitch() const override { return !Read(&Manager::fastSwitchingConfig_).DisableAutoSwitch; }
  bool DisableConnectionFlowControl() const override { return Read(&Manager::disableConnectionFlowControl_); }
  bool DisablePacing() const override { return Read(&Manager::disablePacing_); }
  bool DisableReinject() const override { return Read(&Manager::disableReinject_); }
  bool EnableDatagramRetransmit() const override { return Read(&Manager::enableDatagramRetransmit_); }
  bool EnableEnhancedDatagram() const override { return Read(&Manager::enableEnhancedDatagram_); }
  bool EnableSinglePathSmoothing() const override { return Read(&Manager::enableSinglePathSmoothing_); }
  // Returns a copy of the whole struct taken under one lock, so its fields belong together.
  CheckPathParams GetCheckPathConfiguration() const override { return Read(&Manager::checkPathConfig_); }
  std::string GetClientVersion() const override { return Read(&Manager::clientVersion_); }
  std::string GetCongestionRunMode() const override { return Read(&Manager::congRunMode_); }
  float GetDelayFactor() const override {
    const float f = Read(&Manager::delayFactor_);
    // Testing for "greater than zero" sends zero, negative values and NaN to the default alike.
    return f > 0 ? f : 0.125f;
  }
  // Holds no lock of its own because the getters it calls take one each, and a thread must not
  // lock a std::shared_mutex it already holds.
  std::map<Tag, Bytes> GetHelloMap() const override {
    // Little-endian, lowest byte first: 32768 becomes 00 80 00 00. The u32 reader in SetFromMap
    // reverses this.
    auto u32 = [](uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
    // The flow control tags announce this side's receive windows, which a peer stores as its send
    // windows. TagMIDS carries the fixed default, not the value negotiated from the peer. The idle
    // lifetime is sent in whole seconds, so 1.5 s goes out as 1.
    return {
        {TagSFCW, u32(uint32_t(GetReceiveStreamFlowControlWindow()))},
        {TagCFCW, u32(uint32_t(GetReceiveConnectionFlowControlWindow()))},
        {TagMSPC, u32(Read(&Manager::maxStreamsPerConnection_))},
        {TagMIDS, u32(protocol::DefaultMaxIncomingStreams)},
        {TagICSL, u32(uint32_t(GetIdleConnectionStateLifetime().count() / 1000000000))},
    };
  }
  Duration GetIdleConnectionStateLifetime() const override { return Read(&Manager::idleConnectionStateLifetime_); }
  uint32_t GetJitterDelay() const override { return Read(&Manager::jitterDelay_); }
  Duration GetMaxDelayUntilFailed() const override {
    const Duration d = Read(&Manager::maxDelayUntilFailed_);
    // The field starts at zero, so 460 ms applies until a positive value arrives in TagMDLF.
    return d > 0ns ? d : Duration(460ms);
  }
  uint32_t GetMaxIncomingStreams() const override {
    const uint32_t m = protocol::DefaultMaxStreamsPerConnection;
    // Takes the larger of a margin of 10 streams and one of 10 percent. A base of 50 would give 60
    // from the first, a base of 200 would give 220 from the second. The base is a constant, so
    // negotiation does not affect the result.
    return std::max(m + 10, uint32_t(double(m) * 1.1));
  }
  // The field holds the peer's TagMIDS value, capped in SetFromMap: the number of streams the peer
  // accepts is the number this side may open.
  uint32_t GetMaxOutgoingStreams() const override { return Read(&Manager::maxIncomingDynamicStreamsPerConnection_); }
  protocol::ByteCount GetMaxReceiveConnectionFlowControlWindow() const override {
    return Read(&Manager::maxReceiveConnectionFlowControlWindow_);
  }
  protocol::ByteCount GetMaxReceiveStreamFlowControlWindow() const override {
    return Read(&Manager::maxReceiveStreamFlowControlWindow_);
  }
  Duration GetMinDelayUntilLost() const override {
    const Duration d = Read(&Manager::minDelayUntilLost_);
    // As with the failure delay, zero means that no TagMDLY value was set.
    return d > 0ns ? d : Duration(150ms);
  }
  Duration GetMinSwitchPathRTT() const override {
    const Duration d = Read(&Manager::fastSwitchingConfig_).MinSwitchRTT;
    // The fallback is applied on reading, so the stored configuration and RecordString still show
    // the raw value.
    return d > 0ns ? d : Duration(20ms);
  }
  uint32_t GetPathIdleTimeout() const override {
    const uint32_t t = Read(&Manager::pathIdleTimeout_);
    // Callers do not see a zero timeout; the smallest value returned is 1.
    return t == 0 ? 1 : t;
  }
  protocol::ByteCount GetReceiveConnectionFlowControlWindow() const override {
    return Read(&Manager::receiveConnectionFlowControlWindow_);
  }
  protocol::ByteCount GetReceiveStreamFlowControlWindow() const override {
    return Read(&Manager::receiveStreamFlowControlWindow_);
  }
  SchRunningMode GetSchedulerRunMode() const override { return Read(&Manager::schRunMode_); }
  protocol::ByteCount GetSendConnectionFlowControlWindow() const override {
    return Read(&Manager::sendConnectionFlowControlWindow_);
  }
  protocol::ByteCount GetSendStreamFlowControlWindow() const override {
    return Read(&Manager::sendStreamFlowControlWindow_);
  }
  double GetSwitchPathTolerance() const override {
    const double t = Read(&Manager::fastSwitchingConfig_).SwitchTolerance;
    return t > 0 ? t : 1.125;
  }
  double GetTimeReorderingFraction() const override {
    const double f = Read(&Manager::timeReorderingFraction_);
    return f > 0 ? f : 1.25;
  }
  bool IgnorePotentiallyFailed() const override { return Read(&Manager::ignorePotentiallyFailed_); }
  bool TruncateConnectionID() const override {
    // A client does not evaluate TagTCID in SetFromMap. The perspective is const, so it can be
    // read without the lock.
    if (perspective_ == protocol::PerspectiveClient) return false;
    return Read(&Manager::truncateConnectionID_);
  }

  // Reads the fields directly under a single lock, which gives one consistent snapshot and avoids
  // locking again through the getters. It therefore shows raw values: a delay factor of 0 appears
  // as 0 although GetDelayFactor returns 0.125.
  std::string RecordString() const override {
    using common::V;
    std::shared_lock lock(mutex_);
    const std::string check_path = CheckPathParamsText(checkPathConfig_);
    const std::string fast_switching = FastSwitchingParamsText(fastSwitchingConfig_);
    return common::RecordText(true)
        .Field("clientVersion", clientVersion_)
        .Field("version", V(version_))
        .Field("perspective", perspective_ == protocol::PerspectiveServer ? "Server" : "Client")
        .Field("flowControlNegotiated", V(flowControlNegotiated_))
        .Field("schRunMode", String(schRunMode_))
        .Field("congRunMode", congRunMode_)
        .Field("checkPathConfig", check_path)
        .Field("disableConnectionFlowControl", V(disableConnectionFlowControl_))
        .Field("disablePacing", V(disablePacing_))
        .Field("disableReinject", V(disableReinject_))
        .Field("enableEnhancedDatagram", V(enableEnhancedDatagram_))
        .Field("enableSinglePathSmoothing", V(enableSinglePathSmoothing_))
        .Field("delayFactor", V(delayFactor_))
        .Field("jitterDelay", V(jitterDelay_))
        .Field("pathIdleTimeout", V(pathIdleTimeout_))
        .Field("ignorePotentiallyFailed", V(ignorePotentiallyFailed_))
        .Field("enableDatagramRetransmit", V(enableDatagramRetransmit_))
        .Field("truncateConnectionID", V(truncateConnectionID_))
        .Field("maxStreamsPerConnection", V(maxStreamsPerConnection_))
        .Field("maxIncomingDynamicStreamsPerConnection", V(maxIncomingDynamicStreamsPerConnection_))
        .Field("timeReorderingFraction", V(timeReorderingFraction_))
        .Field("minDelayUntilLost", V(minDelayUntilLost_))
        .Field("maxDelayUntilFailed", V(maxDelayUntilFailed_))
        .Field("fastSwitchingConfig", fast_switching)
        .Field("idleConnectionStateLifetime", V(idleConnectionStateLifetime_))
        .Field("sendStreamFlowControlWindow", V(sendStreamFlowControlWindow_))
        .Field("sendConnectionFlowControlWindow", V(sendConnectionFlowControlWindow_))
        .Field("receiveStreamFlowControlWindow", V(receiveStreamFlowControlWindow_))
        .Field("receiveConnectionFlowControlWindow", V(receiveConnectionFlowControlWindow_))
        .Field("maxReceiveStreamFlowControlWindow", V(maxReceiveStreamFlowControlWindow_))
        .Field("maxReceiveConnectionFlowControlWindow", V(maxReceiveConnectionFlowControlWindow_))
        .PlusV();
  }

  // Applies the peer's tags in a fixed order under the exclusive lock, so readers wait until the
  // whole call is over. Absent tags leave their fields alone and unknown tags are ignored. An
  // error returns at once, and tags handled before it keep their new values.
  Result<void> SetFromMap(const std::map<Tag, Bytes>& params) override {
    std::unique_lock lock(mutex_);
    // The pointer refers into params and is valid only as long as that map is unchanged; nullptr
    // means the tag is absent.
    auto find = [&](Tag t) -> const Bytes* {
      auto it = params.find(t);
      return it == params.end() ? nullptr : &it->second;
    };
    auto malformed = [] { return qerr::Fail(qerr::InvalidCryptoMessageParameter, "malformed Tag value"); };
    auto u32 = [](const Bytes& v) -> std::optional<uint32_t> {
      // Shorter values are malformed; bytes beyond the fourth are ignored.
      if (v.size() < 4) return std::nullopt;
      return uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 | uint32_t(v[3]) << 24;
    };
    auto u64 = [](const Bytes& v) -> std::optional<uint64_t> {
      if (v.size() < 8) return std::nullopt;
      uint64_t x = 0;
      // Each byte is widened before the shift, since shifts of up to 56 bits do not fit in an int.
      for (int i = 0; i < 8; ++i) x |= uint64_t(v[size_t(i)]) << (8 * i);
      return x;
    };
    auto text = [](const Bytes& v) { return std::string(v.begin(), v.end()); };

    if (perspective_ == protocol::PerspectiveServer) {
      if (const Bytes* v = find(TagTCID)) {
        auto x = u32(*v);
        if (!x) return malformed();
        // Zero from the client asks for the connection ID to be left out; any other length keeps
        // it.
        truncateConnectionID_ = *x == 0;
      }
    }
    if (const Bytes* v = find(TagMSPC)) {
      auto x = u32(*v);
      if (!x) return malformed();
      // The peer can lower the limit but not raise it above the local default.
      maxStreamsPerConnection_ = std::min<uint32_t>(*x, protocol::DefaultMaxStreamsPerConnection);
    }
    if (const Bytes* v = find(TagMIDS)) {
      auto x = u32(*v);
      if (!x) return malformed();
      maxIncomingDynamicStreamsPerConnection_ = std::min<uint32_t>(*x, protocol::DefaultMaxIncomingStreams);
    }
    if (const Bytes* v = find(TagICSL)) {
      auto x = u32(*v);
      if (!x) return malformed();
      // The shorter lifetime wins. The tag is in seconds, and even the largest 32-bit value times
      // 1000000000 is about 4.29e18, which fits in an int64.
      idleConnectionStateLifetime_ = std::min(idleConnectionStateLifetime_, Duration(int64_t(*x) * 1000000000));
    }
    const Bytes* sfcw = find(TagSFCW);
    const Bytes* cfcw = find(TagCFCW);
    // Pairs each tag with the member it fills. The peer announces its receive windows, and these
    // limit what this side may send.
    for (auto [v, field] : {std::pair{sfcw, &Manager::sendStreamFlowControlWindow_},
                            std::pair{cfcw, &Manager::sendConnectionFlowControlWindow_}}) {
      if (v == nullptr) continue;
      // The flag is set only after the loop, so one map may carry both tags. A later map with
      // either of them is refused.
      if (flowControlNegotiated_) {
        return qerr::Fail(qerr::InvalidCryptoMessageParameter, "renegotiation of flow control parameters not supported");
      }
      auto x = u32(*v);
      if (!x) return malformed();
      this->*field = *x;
    }
    if (sfcw != nullptr || cfcw != nullptr) flowControlNegotiated_ = true;
    // A flag can only be switched on: the text must match exactly, and any other value is ignored.
    // A setting already true from the constructor therefore stays true.
    auto flag = [&](Tag t, const char* expected, bool& field) {
      if (const Bytes* v = find(t); v != nullptr && text(*v) == expected) field = true;
    };
    flag(TagNCFC, "DisableConnectionFlowControl", disableConnectionFlowControl_);
    if (const Bytes* v = find(TagMODE)) {
      auto mode = SchRunningModeFromName(text(*v));
      // An unknown mode name fails the whole call, unlike the flags around it, and leaves
      // schRunMode_ unchanged.
      if (!mode) return qerr::Fail(qerr::InvalidCryptoMessageParameter, "invalid mode");
      schRunMode_ = *mode;
    }
    if (const Bytes* v = find(TagCONG)) congRunMode_ = text(*v);
    if (const Bytes* v = find(TagCPTH)) {
      // Bad JSON is logged and otherwise ignored; processing goes on with the previous
      // configuration, which the unmarshal function leaves intact on failure.
      if (auto r = UnmarshalCheckPathParams(text(*v), checkPathConfig_); !r) {
        LOG_ERROR("unmarshal value {} err: {}", text(*v), r.error().message());
      }
    }
    flag(TagPCNG, "DisablePacing", disablePacing_);
    flag(TagRJET, "DisableReinject", disableReinject_);
    flag(TagEDG, "EnableEnhancedDatagram", enableEnhancedDatagram_);
    flag(TagSPS, "EnableSinglePathSmoothing", enableSinglePathSmoothing_);
    flag(TagIPF, "IgnorePotentiallyFailed", ignorePotentiallyFailed_);
    flag(TagEDR, "EnableDatagramRetransmit", enableDatagramRetransmit_);
    if (const Bytes* v = find(TagDAF)) {
      // Sent as decimal text, not as binary. Zero or a negative number is accepted here, and
      // GetDelayFactor then answers with its default.
      auto f = ParseFloatText<float>(*v);
      if (!f) return malformed();
      delayFactor_ = *f;
    }
    if (const Bytes* v = find(TagJTD)) {
      // This tag and the next three are eight bytes wide, so a four-byte integer is malformed
      // here.
      auto x = u64(*v);
      if (!x) return malformed();
      jitterDelay_ = uint32_t(*x);
    }
    if (const Bytes* v = find(TagPIT)) {
      auto x = u64(*v);
      if (!x) return malformed();
      pathIdleTimeout_ = uint32_t(*x);
    }
    if (const Bytes* v = find(TagMDLF)) {
      auto x = u64(*v);
      if (!x) return malformed();
      // Nanoseconds: 460000000 stands for 460 ms. A value above the int64 maximum becomes
      // negative, and the getter then returns its default.
      maxDelayUntilFailed_ = Duration(int64_t(*x));
    }
    if (const Bytes* v = find(TagMDLY)) {
      auto x = u64(*v);
      if (!x) return malformed();
      minDelayUntilLost_ = Duration(int64_t(*x));
    }
    if (const Bytes* v = find(TagFRCT)) {
      auto f = ParseFloatText<double>(*v);
      if (!f) return malformed();
      timeReorderingFraction_ = *f;
    }
    if (const Bytes* v = find(TagFSWC)) {
      // Stricter than the path-checking tag above: invalid JSON is logged and also fails the call.
      if (auto r = UnmarshalFastSwitchingParams(text(*v), fastSwitchingConfig_); !r) {
        LOG_ERROR("unmarshal value {} err: {}", text(*v), r.error().message());
        return malformed();
      }
    }
    if (const Bytes* v = find(TagSDK)) clientVersion_ = text(*v);
    return {};
  }

 private:
  // Copies one field under a shared lock that is released on return. It must not be called while
  // this thread holds mutex_, which rules it out inside SetFromMap and RecordString.
  template <typename T>
  T Read(T Manager::*field) const {
    std::shared_lock lock(mutex_);
    return this->*field;
  }

  // Mutable because the const getters have to lock it.
  mutable std::shared_mutex mutex_;
  std::string clientVersion_;
  const protocol::VersionNumber version_;
  const protocol::Perspective perspective_;
  // Turns true once a map with a flow control tag has been accepted up to that point, and is not
  // reset.
  bool flowControlNegotiated_ = false;
  SchRunningMode schRunMode_ = LowRTTFirst;
  std::string congRunMode_;
  CheckPathParams checkPathConfig_;
  bool disableConnectionFlowControl_;
  bool disablePacing_ = false;
  bool disableReinject_ = false;
  bool enableEnhancedDatagram_;
  bool enableSinglePathSmoothing_;
  float delayFactor_;
  uint32_t jitterDelay_;
  uint32_t pathIdleTimeout_;
  bool ignorePotentiallyFailed_;
  bool enableDatagramRetransmit_;
  bool truncateConnectionID_ = false;
  uint32_t maxStreamsPerConnection_ = protocol::DefaultMaxStreamsPerConnection;
  uint32_t maxIncomingDynamicStreamsPerConnection_ = protocol::DefaultMaxIncomingStreams;
  // This and the two delays below use zero for "not set"; their getters supply the defaults.
  double timeReorderingFraction_ = 0;
  Duration minDelayUntilLost_{0};
  Duration maxDelayUntilFailed_{0};
  FastSwitchingParams fastSwitchingConfig_;
  Duration idleConnectionStateLifetime_;
  // The send windows hold these initial values until the peer's tags replace them. The receive
  // windows below keep theirs and are what GetHelloMap announces.
  protocol::ByteCount sendStreamFlowControlWindow_ = protocol::InitialStreamSendWindow;
  protocol::ByteCount sendConnectionFlowControlWindow_ = protocol::InitialConnectionSendWindow;
  protocol::ByteCount receiveStreamFlowControlWindow_ = protocol::InitialStreamReceiveWindow;
  protocol::ByteCount receiveConnectionFlowControlWindow_ = protocol::InitialConnectionReceiveWindow;
  protocol::ByteCount maxReceiveStreamFlowControlWindow_;
  protocol::ByteCount maxReceiveConnectionFlowControlWindow_;
};

}  // namespace

// The only way to create a Manager from outside, since the class is local to this source. Several
// neighbouring parameters share a type, such as the two window sizes and the last three bools, so
// swapped arguments would still compile; keep the order in step with the constructor.
std::shared_ptr<ConnectionParametersManager> NewConnectionParamatersManager(
    protocol::Perspective pers, protocol::VersionNumber v, protocol::ByteCount max_receive_stream_window,
    protocol::ByteCount max_receive_connection_window, Duration idle_timeout, const CheckPathParams& check_path,
    const FastSwitchingParams& fast_switching, bool enable_enhanced_datagram, bool enable_single_path_smoothing,
    float delay_factor, uint32_t jitter_delay, uint32_t path_idle_timeout, bool ignore_potentially_failed,
    bool enable_datagram_retransmit, bool disable_connection_flow_control) {
  return std::make_shared<Manager>(pers, v, max_receive_stream_window, max_receive_connection_window, idle_timeout,
                                   check_path, fast_switching, enable_enhanced_datagram, enable_single_path_smoothing,
                                   delay_factor, jitter_delay, path_idle_timeout, ignore_potentially_failed,
                                   enable_datagram_retransmit, disable_connection_flow_control);
}

}  // namespace rodudo::handshake
