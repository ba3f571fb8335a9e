/*
 * Turns the command line into the client configuration record in two steps around the flag set's
 * own parse. Constructing the parser declares the flags and remembers where each parsed value will
 * sit and which configuration field it belongs to; after the parse, Collect checks the values,
 * copies them over and fills in credentials from the environment. The remaining functions work on
 * that record: two load optional JSON files into it, one derives the schedule settings from the
 * mode number and the interface list, and one checks the congestion control name. The schedule
 * step reads the interface list, so it has to run after Collect.
 */
#include "mpcore/cmd/options.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text.h"

namespace mpcore::cmd {

// Pairs a flag name with the environment variable that can stand in for it. Collect finds the
// target field by looking the flag name up among the string flags only, so a new entry must match
// the name of a flag declared with S exactly, or its variable would have no effect. The main
// process also walks this list to remove the variables from its environment.
const std::vector<CredentialOption>& CredentialOptions() {
  static const std::vector<CredentialOption> list = {
      {"d", "MPS_DATA_KEY"},
      {"token", "MPS_TOKEN"},
      {"socks5Pass", "MPS_SOCKS5_PASS"},
      {"keyID", "MPS_KEY_ID"},
      {"cipherText", "MPS_CIPHER_TEXT"},
      {"signature", "MPS_SIGNATURE"},
      {"rimgatetoken", "MPS_RIMGATE_TOKEN"},
      {"authCode", "MPS_AUTH_CODE"},
  };
  return list;
}

// Flag storage: integers are parsed 64-bit and narrowed into their field after parsing.
struct CliParser::Vars {
  // The value pointer is handed out by the flag set when the flag is declared and read only in
  // Collect, so that storage must still exist then. The member pointer names the field to fill
  // without tying the entry to one particular configuration object.
  struct IntOpt {
    std::string name;
    int64_t* value;
    int32_t ClientConfig::*field;
  };
  struct UintOpt {
    std::string name;
    uint64_t* value;
    uint32_t ClientConfig::*field;
  };
  struct StrOpt {
    std::string name;
    std::string* value;
    std::string ClientConfig::*field;
  };
  // Holds no name, unlike the integer and string entries: Collect copies booleans, durations and
  // floats by position in their list, with no per-flag message or credential lookup that would
  // need one.
  struct BoolOpt {
    bool* value;
    bool ClientConfig::*field;
  };
  struct DurOpt {
    common::Duration* value;
    common::Duration ClientConfig::*field;
  };
  struct FloatOpt {
    double* value;
    double ClientConfig::*field;
  };
  std::vector<IntOpt> ints;
  std::vector<UintOpt> uints;
  std::vector<StrOpt> strs;
  std::vector<BoolOpt> bools;
  std::vector<DurOpt> durs;
  std::vector<FloatOpt> floats;
  std::string* extConfig = nullptr;
  std::string* metricConfig = nullptr;
  int64_t* enhancedMode = nullptr;
  bool* version = nullptr;
  // Stays null unless profiling is on, because -P is declared only then. Collect may dereference
  // it only under the same condition.
  int64_t* pprofPort = nullptr;
};

namespace {

// The integer options whose values outside these bounds would fail later or act oddly.
struct Bound {
  // Both ends are allowed values. The reason text is appended to the error message after the flag
  // name, so it is worded as what the flag accepts.
  int32_t min, max;
  const char* why;
};
// Gives the allowed range of an integer flag, or nullopt for a flag that needs no more than to fit
// in 32 bits. Example: -mtu 67 is below 68 and is refused, while 68 and 65535 both pass. A name
// here must equal the declared flag name, otherwise the bound is silently never applied.
std::optional<Bound> IntBound(std::string_view name) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  static const std::map<std::string_view, Bound> kBounds = {
      {"n", {1, kMax, "at least one session"}},
      {"maxRetryTimes", {0, kMax, "0 (no limit) or a number of attempts"}},
      {"udp-maxdist", {1, kMax, "at least one datagram"}},
      {"udp-sndbuf", {0, kMax, "a number of bytes, 0 or more"}},
      {"udp-timeout", {0, kMax, "milliseconds, 0 or more"}},
      {"reportSessionInterval", {0, kMax, "seconds, 0 (off) or more"}},
      {"stackUDPTimeout", {0, kMax, "seconds, 0 or more"}},
      {"mtu", {68, 65535, "an MTU from 68 to 65535"}},
      {"qlen", {0, kMax, "a queue length, 0 or more"}},
      {"probePort", {0, 65535, "a port from 0 to 65535"}},
      {"qoltPort", {0, 65535, "a port from 0 to 65535"}},
  };
  auto it = kBounds.find(name);
  if (it == kBounds.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Must run before the flag set parses the arguments, since a flag exists only once it is declared
// here. Nothing is written to a configuration yet; the lists built here are what Collect later
// walks.
CliParser::CliParser(common::FlagSet& f, bool profiling)
    : flags_(f), profiling_(profiling), vars_(std::make_unique<Vars>()) {
  auto& v = *vars_;
  // Declares the flag and records its entry in one step, so a flag declared through one of these
  // helpers cannot be left out of the copy in Collect. The letter of the helper must suit the
  // field's type, which the member pointer parameter enforces at compile time.
  auto I = [&](const char* n, int32_t ClientConfig::*field, int64_t def, const char* help) {
    v.ints.push_back({n, f.Int(n, def, help), field});
  };
  auto U = [&](const char* n, uint32_t ClientConfig::*field, uint64_t def, const char* help) {
    v.uints.push_back({n, f.Uint(n, def, help), field});
  };
  auto S = [&](const char* n, std::string ClientConfig::*field, const char* def, const char* help) {
    v.strs.push_back({n, f.String(n, def, help), field});
  };
  auto B = [&](const char* n, bool ClientConfig::*field, bool def, const char* help) {
    v.bools.push_back({f.Bool(n, def, help), field});
  };
  auto D = [&](const char* n, common::Duration ClientConfig::*field, common::Duration def, const char* help) {
    v.durs.push_back({f.Duration(n, def, help), field});
  };
  auto F = [&](const char* n, double ClientConfig::*field, double def, const char* help) {
    v.floats.push_back({f.Float64(n, def, help), field});
  };
  using namespace std::chrono_literals;
  using C = ClientConfig;
  I("m", &C::ServiceMode, 0, "service mode, 0: public, 1: private");
  S("u", &C::UUID, "test-uuid", "uuid");
  S("c", &C::Server, "", "connecting to <host>");
  B("rec", &C::RegisterRecommend, false, "use register recommend access point");
  S("cc", &C::CongestionControl, "bbr", "congestion control algorithm, <bbr, cubic, olia>");
  B("disableCrypto", &C::DisableCrypto, false, "disable crypto");
  S("I", &C::AggregatedIfNames, "", "aggregated interface with priority, e.g. eth0,eth1 or eth0,eth1:10");
  I("n", &C::SessionNum, 1, "session number");
  I("maxRetryTimes", &C::MaxRetryTimes, 3, "max retry times");
  B("keepRetry", &C::KeepRetry, true, "keep retry always");
  S("tun", &C::TunBasename, "mp_tun", "TUN interface basename");
  I("multiTun", &C::TunNum, 1, "create multi TUN devices");
  I("tunRtTable", &C::TunDefaultRouteTable, 200, "tun device route table id");
  I("mtu", &C::TunMTU, 1300, "set tun device mtu");
  I("qlen", &C::TunQLEN, 4096, "set tun device qlen");
  S("tcp-sndbuf", &C::TCPSendBufferSize, "", "tcp send buffer size");
  S("tcp-rcvbuf", &C::TCPReceiveBufferSize, "", "tcp receive buffer size");
  B("tcp-auto-tuning", &C::TCPModerateReceiveBuffer, false, "enable TCP receive buffer auto-tuning");
  // The default has to stay zero: Collect refuses any other duration for this flag, so a different
  // default would make each start fail that does not pass 0 explicitly.
  D("tcp-wait-timeout", &C::TCPWaitTimeout, 0s, "tcp wait timeout");
  I("udp-maxdist", &C::UDPMaxDist, 8, "udp max dist");
  I("udp-sndbuf", &C::UDPSendBufferSize, 9000, "udp send buffer size");
  I("udp-timeout", &C::UDPTimeOut, 10, "udp timeout");
  // Two checks apply in turn. A value such as 70000 fails the port range in IntBound; 9000 passes
  // that but is refused later in Collect, which accepts only this default.
  I("probePort", &C::ProbePort, kAccessPointProbePort, "probe port");
  I("cliPort", &C::CLIBaseListenPort, 8188, "cli base listen port");
  I("multiModePort", &C::MultiModeServicePort, 9198, "multi mode service port");
  S("logLevel", &C::LogLevel, "info", "set log level: debug, info, warn");
  D("maxRTT", &C::MaxRttThreshold, 460ms, "check path when rtt over it");
  F("minCheckFactor", &C::MinRttFactor, 20.0, "check min rtt factor");
  F("latestCheckFactor", &C::LatestRttFactor, 3.0, "check latest rtt factor");
  F("outerGain", &C::OuterCwndGain, 0, "outer cwnd gain");
  D("rttSampleInterval", &C::LatestRttSampleInterval, 3s, "latest rtt sample interval");
  D("minDelayUntilPathAvailable", &C::MinWaitingWhenPathFailed, 500ms, "min delay until path available");
  // Has a default that is not empty, so an empty value cannot serve as the sign that the user gave
  // no key. Collect asks the flag set whether the flag was given instead.
  S("d", &C::DataKey, "mock-devcode", "data key");
  S("token", &C::Token, "", "token");
  B("block-ip", &C::BlockPrivateAddr, true, "block private ip");
  B("datagram", &C::EnableDatagram, true, "enable datagram");
  B("disablePacing", &C::DisablePacing, false, "disable pacing");
  B("tcpDirect", &C::TCPDirect, false, "tcp direct");
  B("udpDirect", &C::UDPDirect, false, "udp direct");
  B("dnsDirect", &C::DNSDirect, false, "dns direct");
  S("bindIf", &C::BindIfName, "", "bind interface name, only for direct mode");
  I("regEnv", &C::RegEnv, 0, "register environment, 0: prod, -1: test");
  B("metric", &C::EnableMetric, false, "enable general metric");
  B("advancedMetric", &C::EnableAdvancedMetric, false, "enable advanced general metric");
  B("acc", &C::EnableAcc, false, "auto enable acc");
  B("socks5", &C::EnableSocks5, false, "enable socks5");
  I("reportSessionInterval", &C::ReportSessionInterval, 3,
    "monitor collect interval, 0 means disable, unit is second");
  S("socks5User", &C::Socks5User, "", "socks5 user");
  S("socks5Pass", &C::Socks5Pass, "", "socks5 pass");
  S("socks5Addr", &C::Socks5Addr, "127.0.0.1:18080", "socks5 addr");
  B("dumpMetric", &C::DumpMetric, false, "dump metric output");
  B("disable-conn-flow-control", &C::DisableConnectionFlowControl, true, "disable connection flow control");
  D("maxRTTDisableAggregation", &C::MaxRttDisableAggregation, 0s, "max RTT disable aggregation");
  F("timeReorderingFraction", &C::TimeReorderingFraction, 0, "time reordering fraction");
  D("minDelayUntilLost", &C::MinDelayUntilLost, 0s, "min delay until lost");
  D("maxDelayUntilFailed", &C::MaxDelayUntilFailed, 0s, "max delay until path failed");
  D("minSwitchRTT", &C::MinSwitchRTT, 0s, "min threshold for fast-switching");
  F("switchTolerance", &C::SwitchTolerance, 0, "tolerance for fast-switching");
  B("disableAutoSwitch", &C::DisableAutoSwitch, false, "disable dynamic switch for fast-switching");
  S("vendor", &C::Vendor, "", "vendor");
  S("sn", &C::SN, "", "sn");
  B("enableMpHandshake", &C::EnableMultipathHandshake, false, "enable multipath handshake");
  U("jitterDelay", &C::JitterDelay, 20, "jitter delay");
  F("delayFactor", &C::DelayFactor, 0.05, "smoothed delay factor");
  U("pathIdleTimeout", &C::PathIdleTimeout, 1,
    "path idle timeout not to join enhanced datagram target delay calculation");
  B("enableSinglePathSmoothing", &C::EnableSinglePathSmoothing, false, "enable single path smoothing");
  B("ignorePotentiallyFailed", &C::IgnorePotentiallyFailed, false, "ignore potentially failed path");
  B("enableDatagramRetransmit", &C::EnableDatagramRetransmit, false, "enable datagram retransmit");
  B("enableRecreatePathPconn", &C::EnableRecreatePathPconn, false,
    "enable recreate path pconn after longtime failure");
  D("pathRecreatePconnInterval", &C::PathRecreatePconnInterval, 5min,
    "interval to recreate path pconn after longtime failure");
  S("keyID", &C::KeyID, "", "key id for private mode");
  S("cipherText", &C::CipherText, "", "cipher text for private mode");
  S("signature", &C::Signature, "", "signature for private mode");
  S("gatewayDomain", &C::GatewayDomain, "", "gateway domain for private mode to verify server");
  S("stack", &C::Stack, "system", "tun network stack, system or userspace");
  I("stackUDPTimeout", &C::StackUDPTimeout, 30, "stack UDP timeout in seconds");
  B("t2acc", &C::T2Acc, false, "t2acc");
  S("t2out", &C::T2Out, "", "specify t2 outbound");
  S("t2app", &C::T2APP, "", "specify t2 app");
  S("t2accIPPrefixBlacklist", &C::T2AccIPPrefixBlacklist, "", "t2acc ip prefix blacklist");
  S("t2accIPPrefixWhitelist", &C::T2AccIPPrefixWhitelist, "", "t2acc ip prefix whitelist");
  S("t2accDomainBlacklist", &C::T2AccDomainBlacklist, "", "t2acc domain blacklist");
  S("t2accDomainWhitelist", &C::T2AccDomainWhitelist, "", "t2acc domain whitelist");
  S("t2accDomainSuffixBlacklist", &C::T2AccDomainSuffixBlacklist, "", "t2acc domain suffix blacklist");
  S("t2accDomainSuffixWhitelist", &C::T2AccDomainSuffixWhitelist, "", "t2acc domain suffix whitelist");
  B("rimgate", &C::Rimgate, false, "enable rimgate");
  S("rimgategw", &C::RimgateGW, "", "specify the gateway of rimgate");
  S("rimgatetoken", &C::RimgateToken, "", "specify the token of rimgate");
  S("authCode", &C::AuthCode, "", "specify the auth code");
  I("qoltPort", &C::QOLTPort, 0, "QOLT node port (shared by primary and backup nodes)");
  B("ppv2", &C::PPv2, false, "enable PPv2");
  B("toa", &C::TOA, false, "enable TOA");
  // These flags have no field in the record to be copied into, so their pointers are kept one by
  // one and Collect moves the values into the options struct by hand.
  v.extConfig = f.String("extConfig", "", "JSON format configuration file");
  v.metricConfig = f.String("metricConfig", "", "JSON format metric configuration file");
  v.enhancedMode = f.Int("enhancedMode", 0, "enhanced mode, support mode 1,2,3,4,5,6");
  v.version = f.Bool("V", false, "print program build version");
  // Declared only with profiling on, so -P is not among the known flags, nor in the usage text, of
  // an ordinary run.
  if (profiling) v.pprofPort = f.Int("P", 6060, "profiling HTTP server port");
}

// Defined here and not in the class because deleting Vars through the unique_ptr needs its full
// definition, which exists only in this file.
CliParser::~CliParser() = default;

// Call it after a successful parse. It stops at the first value it refuses and returns only that
// error, so the order of the blocks decides which of several mistakes is reported. Defaults pass
// through the same checks as typed values, so a default changed in the constructor must itself be
// acceptable.
common::Result<CliOptions> CliParser::Collect(const EnvLookup& env) const {
  CliOptions out;
  auto& c = out.config;
  const auto& v = *vars_;
  // Refuses instead of wrapping around: 3000000000 is above 2147483647 and gives an error, where a
  // plain cast would have produced a negative number.
  auto narrow = [](std::string_view name, int64_t value) -> common::Result<int32_t> {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
      return common::Fail("invalid value \"" + std::to_string(value) + "\" for flag -" + std::string(name) +
                          ": value out of range");
    return static_cast<int32_t>(value);
  };
  for (const auto& o : v.ints) {
    auto n = narrow(o.name, *o.value);
    if (!n) return common::Fail(n.error());
    // Runs on the narrowed value, so a number too large for 32 bits is reported as out of range
    // and not with the reason text of the bound.
    if (auto b = IntBound(o.name); b && (*n < b->min || *n > b->max))
      return common::Fail("invalid value \"" + std::to_string(*n) + "\" for flag -" + std::string(o.name) + ": " +
                          b->why);
    c.*o.field = *n;
  }
  for (const auto& o : v.uints) {
    if (*o.value > std::numeric_limits<uint32_t>::max())
      return common::Fail("invalid value \"" + std::to_string(*o.value) + "\" for flag -" + o.name +
                          ": value out of range");
    c.*o.field = static_cast<uint32_t>(*o.value);
  }
  // Copied without checks, but before the checks below, which read the stack name and the buffer
  // sizes from the record and not from the flags.
  for (const auto& o : v.strs) c.*o.field = *o.value;
  for (const auto& o : v.bools) c.*o.field = *o.value;
  for (const auto& o : v.durs) c.*o.field = *o.value;
  // The TCP buffer settings are the user-space stack's; the kernel-socket stack leaves the
  // kernel's own to the system.
  if (c.Stack != "userspace") {
    // A setting counts as used when it differs from its default: a text that is not empty, or
    // auto-tuning turned on. So -tcp-sndbuf 65536 alone is refused, because the default stack is
    // system, while -tcp-auto-tuning=false passes. A misspelt stack name also lands here if a
    // buffer flag is given; without one it gets through to CheckStartValues.
    for (const auto& [name, set] : {std::pair<const char*, bool>{"tcp-sndbuf", !c.TCPSendBufferSize.empty()},
                                    {"tcp-rcvbuf", !c.TCPReceiveBufferSize.empty()},
                                    {"tcp-auto-tuning", c.TCPModerateReceiveBuffer}}) {
      if (set)
        return common::Fail("flag -" + std::string(name) + " acts only with -stack userspace, not with -stack " +
                            c.Stack);
    }
  }
  // Carried for the record only: a value that would change nothing is refused, not ignored.
  if (c.TCPWaitTimeout != common::Duration::zero())
    return common::Fail("invalid value \"" + common::FormatDuration(c.TCPWaitTimeout) +
                        "\" for flag -tcp-wait-timeout: nothing in this daemon waits on it, only 0 is accepted");
  // The access points' probe port is fixed (8888); this value is carried in the record only.
  if (c.ProbePort != kAccessPointProbePort)
    return common::Fail("invalid value \"" + std::to_string(c.ProbePort) +
                        "\" for flag -probePort: nothing in this daemon reads it, only " +
                        std::to_string(kAccessPointProbePort) + " is accepted");
  for (const auto& o : v.floats) c.*o.field = *o.value;
  // Credentials may come from the environment instead of the command line.
  for (const auto& cred : CredentialOptions()) {
    // The command line wins even when it gives an empty text: -token "" keeps the token empty
    // although MPS_TOKEN is set.
    if (flags_.IsSet(cred.option)) continue;
    auto value = env ? env(cred.env) : std::nullopt;
    // An empty variable counts as unset, so the flag's default stays in place.
    if (!value || value->empty()) continue;
    for (const auto& o : v.strs)
      if (o.name == cred.option) c.*o.field = *value;
  }
  c.EnableMp = true;
  // Set even without profiling, so the record holds a port in both cases; EnablePprof is what
  // decides whether the main process starts the server.
  c.PprofBasePort = 6060;
  if (profiling_) {
    auto n = narrow("P", *v.pprofPort);
    if (!n) return common::Fail(n.error());
    c.PprofBasePort = *n;
    c.EnablePprof = true;
  }
  // Only the paths are passed on. The files are read later by ParseExtendedConfig and
  // ParseMetricConfig, so a bad path does not make Collect fail.
  out.extConfig = *v.extConfig;
  out.metricConfig = *v.metricConfig;
  auto em = narrow("enhancedMode", *v.enhancedMode);
  if (!em) return common::Fail(em.error());
  // Checked for 32 bits only. A number outside 0 to 6 is kept, draws a warning in CheckStartValues
  // and then takes the default branch of ParseEnhancedMode.
  out.enhancedMode = *em;
  out.printVersion = *v.version;
  return out;
}

namespace {
// Returns the bytes unchanged, hence the binary mode. An empty file is no error here: it gives an
// empty text, which the callers' JSON parse then rejects.
common::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return common::Fail("read " + path + ": " + std::strerror(errno));
  return s.str();
}
}  // namespace

// Checks only these two keys and ignores the rest of the document. A missing or null key is fine,
// but a null option inside the object is not, since only booleans pass there. Example:
// {"connectionOptions": {"x": 1}} fails with: option "x" of "connectionOptions" must be true or
// false, not number.
common::Result<void> CheckConnectionOptionTypes(const nlohmann::json& config) {
  for (const char* key : {"clientConnectionOptions", "connectionOptions"}) {
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) continue;
    if (!it->is_object())
      return common::Fail(fmt::format("\"{}\" must be an object of true/false options, not {}", key,
                                      it->type_name()));
    for (const auto& [name, value] : it->items()) {
      if (!value.is_boolean())
        return common::Fail(fmt::format("option \"{}\" of \"{}\" must be true or false, not {}", name, key,
                                        value.type_name()));
    }
  }
  return {};
}

// Failures come in two grades. A file that cannot be read or holds no JSON object is logged and
// reported as success, leaving the record as it was, so the start goes on without it. An option of
// the wrong type returns an error, which makes the main process exit with status 1.
common::Result<void> ParseExtendedConfig(const std::string& path, ClientConfig& config) {
  if (path.empty()) return {};
  auto text = ReadFile(path);
  if (!text) {
    LOG_ERROR("[MainProcess] Failed to read extended config file '{}': {}", path, text.error().message());
    return {};
  }
  // The last argument turns exceptions off, so malformed text yields a discarded value that the
  // next line tests for.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    LOG_ERROR("[MainProcess] Unmarshal extended config failed: {}",
              parsed.is_discarded()
                  ? "invalid JSON"
                  : "json: cannot unmarshal " + std::string(parsed.type_name()) + " into an object");
    return {};
  }
  if (auto r = CheckConnectionOptionTypes(parsed); !r)
    return common::Fail("extended config file '" + path + "': " + r.error().message());
  // Keeps the file's original text, not the parsed value; the parse served only to check it. It is
  // stored last, so refused text never reaches the record.
  config.ExtendedConfig = *text;
  return {};
}

// Never stops the start: each problem is only logged. Entries are taken one by one, so with {"a":
// {}, "b": 5} the entry a is stored, b is skipped and one error is logged after the loop, however
// many entries were skipped.
void ParseMetricConfig(const std::string& path, ClientConfig& config) {
  if (path.empty()) return;
  auto text = ReadFile(path);
  if (!text) {
    LOG_ERROR("[MainProcess] Failed to read metric config file '{}': {}", path, text.error().message());
    return;
  }
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    LOG_ERROR("[MainProcess] Unmarshal metric config failed: {}",
              parsed.is_discarded()
                  ? "invalid JSON"
                  : "json: cannot unmarshal " + std::string(parsed.type_name()) + " into a map");
    return;
  }
  bool bad = false;
  for (const auto& [k, e] : parsed.items()) {
    // Null is let through along with objects; other types would not fit the map of settings.
    if (!e.is_object() && !e.is_null()) {
      bad = true;
      continue;
    }
    config.MetricConfig[k] = e;
  }
  if (bad)
    LOG_ERROR("[MainProcess] Unmarshal metric config failed: {}",
              "json: cannot unmarshal a value that is no object");
}

// Tells whether the interface list ranks its paths. Each item has a priority, 64 if it names none,
// and the answer is true once an item differs from the first priority that is not zero. Examples:
// "eth0,eth1:10" compares 64 with 10 and gives true; "eth0,eth1" and "eth0:64,eth1" give false.
bool IsEnablePathPriority(std::string_view text) {
  int reference = 0;
  size_t start = 0;
  // Runs once even for an empty text, finding one empty item that is skipped. Because start moves
  // one past the comma or the end, the loop always terminates, and a trailing comma adds only
  // another empty item.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    std::vector<std::string_view> parts;
    size_t p = 0;
    // Splits at colons and keeps empty pieces: "eth1:10" gives two parts, and "eth1:" gives a name
    // and an empty part, which leaves the priority at 64.
    while (true) {
      size_t q = item.find(':', p);
      parts.push_back(item.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p));
      if (q == std::string_view::npos) break;
      p = q + 1;
    }
    // An item with two or more colons is left out of the comparison altogether instead of being
    // read in part.
    if (parts.size() >= 3) continue;
    int priority = 64;
    if (parts.size() == 2 && !parts[1].empty()) {
      // From here on a text that is not a whole number leaves 0, not 64: "eth0:x", "eth0:12x" and
      // "eth0:-" each count as priority 0.
      priority = 0;
      bool neg = false;
      size_t i = 0;
      if (parts[1][0] == '-' || parts[1][0] == '+') {
        neg = parts[1][0] == '-';
        i = 1;
      }
      bool ok = i < parts[1].size();
      int64_t n = 0;
      for (; i < parts[1].size() && ok; ++i) {
        const char ch = parts[1][i];
        if (ch < '0' || ch > '9') {
          ok = false;
          break;
        }
        // Capping at 1048576 in each round keeps a long row of digits from overflowing. The cap
        // lies above the 16-bit limits used below, so it does not change the result: "99999999" is
        // capped here and then clamped to 32767, and with a minus sign it becomes -32768.
        n = std::min<int64_t>(n * 10 + (ch - '0'), 1 << 20);
      }
      if (ok) priority = static_cast<int>(std::clamp<int64_t>(neg ? -n : n, -32768, 32767));
    }
    if (reference == 0) reference = priority;
    if (priority != reference) return true;
  }
  return false;
}

// Translates the mode number into schedule settings, several of which depend on whether the
// interface list ranks its paths. Example: mode 5 gives 201 for "eth0,eth1:10" and 6 for
// "eth0,eth1".
common::Result<void> ParseEnhancedMode(int mode, ClientConfig& c) {
  // Must precede the switch, whose branches read it. It is recorded for each mode, including mode
  // 1, which picks the same schedule either way.
  c.EnablePrioritySched = IsEnablePathPriority(c.AggregatedIfNames);
  switch (mode) {
    case 1:
      c.SchMode = 255;
      break;
    case 2:
    case 3:
      c.SchMode = mode == 2 ? 3 : 5;
      // The fields above are already changed when this fails, so the caller must not go on with
      // the record; the main process logs the error and ends.
      if (c.EnablePrioritySched)
        return common::Fail("enhancedMode " + std::to_string(mode) +
                            " does not support priority-based schedule");
      break;
    case 4:
      c.SchMode = c.EnablePrioritySched ? 200 : 0;
      c.CheckLatestRTT = true;
      c.EnableEnhancedDatagram = true;
      break;
    case 5:
      c.SchMode = c.EnablePrioritySched ? 201 : 6;
      break;
    case 6:
      c.SchMode = c.EnablePrioritySched ? 201 : 6;
      c.CheckLatestRTT = true;
      break;
    // Also takes 0, the flag's default, and numbers outside 1 to 6. Without ranked paths SchMode
    // is deliberately not touched here, so the record keeps the value it came with, whereas mode 4
    // writes 0 itself.
    default:
      c.EnableEnhancedDatagram = true;
      if (c.EnablePrioritySched) c.SchMode = 200;
      break;
  }
  return {};
}

// Compares exactly, so "BBR" is refused. The empty name is accepted, and the list is wider than
// the three names given in the help text of -cc. The main process ends before starting a child if
// this returns false.
bool IsValidCongestionControl(std::string_view name) {
  for (std::string_view n : {"", "bbr", "bbr2", "none", "olia", "cubic", "bbr-normal", "bbr2-normal"})
    if (n == name) return true;
  return false;
}

}  // namespace mpcore::cmd
