// ClientConfig: the whole configuration of mp-strandway, filled by the main process and handed
// to every tunnel child as one JSON text on its standard input.
//
// The JSON form has every one of the 116 keys, in the order of the fields below (empty strings,
// zeros and false included). Durations are integer nanoseconds; an empty metric configuration
// and empty lists are null, and null decodes to empty. A missing key decodes as the field's zero
// value (not the option default); unknown keys are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace mpcore::cmd {

struct RemoteAddrInfo {
  std::string IP;
  int32_t LineType = 0;
  int32_t Port = 0;
  int32_t Weight = 0;
  bool operator==(const RemoteAddrInfo&) const = default;
};

struct LinkLineInfo {
  int32_t LinkType = 0;
  std::string LinkName;
  int32_t LineType = 0;
  bool operator==(const LinkLineInfo&) const = default;
};

// Metric user configurations by mode name; carried as the JSON values they were read as.
using MetricConfigMap = std::map<std::string, nlohmann::json>;

// X(field, json key, kind): the fields in hand-over order. Kinds: I int32, U uint32, B bool,
// S string, D duration, F double, M metric configuration, R remote-address list, L line list.
#define MPCORE_CLIENT_CONFIG_FIELDS(X)                                  \
  X(ServiceMode, "service_mode", I)                                     \
  X(UUID, "uuid", S)                                                    \
  X(Server, "server", S)                                                \
  X(IsAssignServer, "is_assign_server", B)                              \
  X(RegisterRecommend, "register_recommend", B)                         \
  X(CongestionControl, "congestion_control", S)                         \
  X(EnableMp, "enable_mp", B)                                           \
  X(EnablePrioritySched, "enable_priority_sched", B)                    \
  X(SchMode, "sch_mode", I)                                             \
  X(DisableCrypto, "disable_crypto", B)                                 \
  X(CheckLatestRTT, "check_latest_rtt", B)                              \
  X(AggregatedIfNames, "aggregated_if_names", S)                        \
  X(SessionNum, "session_num", I)                                       \
  X(MaxRetryTimes, "max_retry_times", I)                                \
  X(KeepRetry, "keep_retry", B)                                         \
  X(TunBasename, "tun_basename", S)                                     \
  X(TunNum, "tun_num", I)                                               \
  X(TunDefaultRouteTable, "tun_default_route_table", I)                 \
  X(TunMTU, "tun_mtu", I)                                               \
  X(TunQLEN, "tun_qlen", I)                                             \
  X(TCPSendBufferSize, "tcp_send_buffer_size", S)                       \
  X(TCPReceiveBufferSize, "tcp_receive_buffer_size", S)                 \
  X(TCPModerateReceiveBuffer, "tcp_moderate_receive_buffer", B)         \
  X(TCPWaitTimeout, "tcp_wait_timeout", D)                              \
  X(UDPMaxDist, "udp_max_dist", I)                                      \
  X(UDPSendBufferSize, "udp_send_buffer_size", I)                       \
  X(UDPTimeOut, "udp_timeout", I)                                       \
  X(ProbePort, "probe_port", I)                                         \
  X(ProbeAddrs, "probe_addrs", S)                                       \
  X(EnablePprof, "enable_pprof", B)                                     \
  X(PprofBasePort, "pprof_base_port", I)                                \
  X(CLIBaseListenPort, "cli_base_listen_port", I)                       \
  X(MultiModeServicePort, "multi_mode_service_port", I)                 \
  X(LogLevel, "log_level", S)                                           \
  X(Version, "version", S)                                              \
  X(MaxRttThreshold, "max_rtt_threshold", D)                            \
  X(MinRttFactor, "min_rtt_factor", F)                                  \
  X(LatestRttFactor, "latest_rtt_factor", F)                            \
  X(OuterCwndGain, "outer_cwnd_gain", F)                                \
  X(LatestRttSampleInterval, "latest_rtt_sample_interval", D)           \
  X(MinWaitingWhenPathFailed, "min_waiting_when_path_failed", D)        \
  X(DataKey, "data_key", S)                                             \
  X(Token, "token", S)                                                  \
  X(BlockPrivateAddr, "block_private_addr", B)                          \
  X(EnableDatagram, "enable_datagram", B)                               \
  X(DisablePacing, "disable_pacing", B)                                 \
  X(TCPDirect, "tcp_direct", B)                                         \
  X(UDPDirect, "udp_direct", B)                                         \
  X(DNSDirect, "dns_direct", B)                                         \
  X(BindIfName, "bind_ifname", S)                                       \
  X(RegEnv, "reg_env", I)                                               \
  X(EnableMetric, "enable_metric", B)                                   \
  X(EnableAdvancedMetric, "enable_advanced_metric", B)                  \
  X(EnableAcc, "enable_acc", B)                                         \
  X(EnableSocks5, "enable_socks5", B)                                   \
  X(ReportSessionInterval, "report_session_interval", I)                \
  X(Socks5User, "socks5_user", S)                                       \
  X(Socks5Pass, "socks5_pass", S)                                       \
  X(Socks5Addr, "socks5_addr", S)                                       \
  X(DumpMetric, "dump_metric", B)                                       \
  X(MetricConfig, "metric_config", M)                                   \
  X(DisableConnectionFlowControl, "disable_connection_flow_control", B) \
  X(MaxRttDisableAggregation, "max_rtt_disable_aggregation", D)         \
  X(TimeReorderingFraction, "time_reordering_fraction", F)              \
  X(MinDelayUntilLost, "min_delay_until_lost", D)                       \
  X(MaxDelayUntilFailed, "max_delay_until_failed", D)                   \
  X(MinSwitchRTT, "min_switch_rtt", D)                                  \
  X(SwitchTolerance, "switch_tolerance", F)                             \
  X(DisableAutoSwitch, "disable_auto_switch", B)                        \
  X(ExtendedConfig, "extended_config", S)                               \
  X(Vendor, "vendor", S)                                                \
  X(SN, "sn", S)                                                        \
  X(EnableMultipathHandshake, "enable_multipath_handshake", B)          \
  X(EnableEnhancedDatagram, "enable_enhanced_datagram", B)              \
  X(JitterDelay, "jitter_delay", U)                                     \
  X(DelayFactor, "delay_factor", F)                                     \
  X(PathIdleTimeout, "path_idle_timeout", U)                            \
  X(EnableSinglePathSmoothing, "enable_single_path_smoothing", B)       \
  X(IgnorePotentiallyFailed, "ignore_potentially_failed", B)            \
  X(EnableDatagramRetransmit, "enable_datagram_retransmit", B)          \
  X(EnableRecreatePathPconn, "enable_recreate_path_pconn", B)           \
  X(PathRecreatePconnInterval, "path_recreate_pconn_interval", D)       \
  X(KeyID, "key_id", S)                                                 \
  X(CipherText, "cipher_text", S)                                       \
  X(Signature, "signature", S)                                          \
  X(GatewayDomain, "gateway_domain", S)                                 \
  X(Stack, "stack", S)                                                  \
  X(StackUDPTimeout, "stack_udp_timeout", I)                            \
  X(T2Acc, "t2_acc", B)                                                 \
  X(T2Out, "t2_out", S)                                                 \
  X(T2APP, "t2_app", S)                                                 \
  X(T2AccIPPrefixBlacklist, "t2_acc_ip_prefix_blacklist", S)            \
  X(T2AccIPPrefixWhitelist, "t2_acc_ip_prefix_whitelist", S)            \
  X(T2AccDomainBlacklist, "t2_acc_domain_blacklist", S)                 \
  X(T2AccDomainWhitelist, "t2_acc_domain_whitelist", S)                 \
  X(T2AccDomainSuffixBlacklist, "t2_acc_domain_suffix_blacklist", S)    \
  X(T2AccDomainSuffixWhitelist, "t2_acc_domain_suffix_whitelist", S)    \
  X(Rimgate, "rimgate", B)                                              \
  X(RimgateGW, "rimgate_gw", S)                                         \
  X(RimgateToken, "rimgate_token", S)                                   \
  X(AuthCode, "auth_code", S)                                           \
  X(QOLTAuthCode, "qolt_auth_code", S)                                  \
  X(QOLTPort, "qolt_port", I)                                           \
  X(PPv2, "ppv2", B)                                                    \
  X(TOA, "toa", B)                                                      \
  X(RealAddr, "real_addr", S)                                           \
  X(AppId, "app_id", S)                                                 \
  X(AppSign, "app_sign", S)                                             \
  X(EnableRimgateSch, "enable_rimgate_sch", B)                          \
  X(GwId, "gw_id", S)                                                   \
  X(LineInfoList, "line_info_list", S)                                  \
  X(RemoteAddrList, "RemoteAddrList", R)                                \
  X(LinkLineInfoList, "LinkLineInfoList", L)                            \
  X(EnableObfuscated, "enable_obfuscated", B)                           \
  X(EncryptSign, "encrypt_sign", S)                                     \
  X(DisableLogFile, "disable_log_file", B)

namespace detail {
template <char K>
struct FieldType;
template <>
struct FieldType<'I'> {
  using type = int32_t;
};
template <>
struct FieldType<'U'> {
  using type = uint32_t;
};
template <>
struct FieldType<'B'> {
  using type = bool;
};
template <>
struct FieldType<'S'> {
  using type = std::string;
};
template <>
struct FieldType<'D'> {
  using type = common::Duration;
};
template <>
struct FieldType<'F'> {
  using type = double;
};
template <>
struct FieldType<'M'> {
  using type = MetricConfigMap;
};
template <>
struct FieldType<'R'> {
  using type = std::vector<RemoteAddrInfo>;
};
template <>
struct FieldType<'L'> {
  using type = std::vector<LinkLineInfo>;
};
}  // namespace detail

// Every field starts at its zero value; the option defaults are applied by option parsing.
struct ClientConfig {
#define MPCORE_CC_DECLARE(name, key, kind) detail::FieldType<#kind[0]>::type name{};
  MPCORE_CLIENT_CONFIG_FIELDS(MPCORE_CC_DECLARE)
#undef MPCORE_CC_DECLARE
  bool operator==(const ClientConfig&) const = default;
};

inline constexpr size_t kClientConfigKeyCount = 116;
// The largest hand-over text a child accepts.
inline constexpr size_t kMaxHandOverBytes = 4 << 20;

// The JSON keys in hand-over order.
const std::vector<std::string_view>& ClientConfigKeys();

// The hand-over text. Fails only when a carried JSON value cannot be written (invalid UTF-8).
[[nodiscard]] common::Result<std::string> EncodeClientConfig(const ClientConfig& config);
// Decodes a hand-over text into a new record. Fails with a message naming the key on a value of
// the wrong type, on text that is not one JSON object, or on a text above kMaxHandOverBytes.
[[nodiscard]] common::Result<ClientConfig> DecodeClientConfig(std::string_view text);

// True for the fields that hold credentials; they never reach a log line or a report.
bool IsCredentialKey(std::string_view key);
// The record with field names as a log shows it, credentials left out:
// "{ServiceMode:1 UUID:test-uuid ...}".
std::string FormatForLog(const ClientConfig& config);

// Logs which registration environment `reg_env` names (-2 pre, -1 test, 1 intl, else prod),
// before a registration runs.
void LogRegisterEnv(int64_t reg_env);

}  // namespace mpcore::cmd
