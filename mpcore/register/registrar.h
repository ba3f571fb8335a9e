// Device registration with the cloud registration service: the three registration exchanges,
// the choice of access points by UDP ping, public-address detection, edge-gateway names, the
// retry bound to each usable interface, device configuration and activation.
//
// One Registrar per process; its calls run in the calling thread (pings and probes use threads
// of their own that always end before the call returns) and are not made concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mpcore/register/reg_net.h"
#include "mpcore/register/records.h"
#include "common/net/net_system.h"

namespace mpcore::reg {

// The result of a registration attempt. `code`: 0 success (and fresh), -12 an HTTP exchange
// failed, -21 the server answered code 6, -28 no access point answered.
struct Access {
  bool is_registered = false;
  std::string token;
  std::vector<AccessInfo> detect_infos;
  std::vector<AccessInfo> public_infos;
  std::string real_addr;
  std::string ip_library;
  int64_t ip_library_expire_time = 0;
  int64_t code = 0;
  std::string error_msg;
  std::string qolt_auth_code;
};

// Where registration replies may be kept between starts.
class CacheService {
 public:
  virtual ~CacheService() = default;
  virtual std::string GetCache() = 0;
  virtual bool SetCache(std::string_view text) = 0;
};

// The daemon's cache: keeps nothing.
class NoCache final : public CacheService {
 public:
  std::string GetCache() override { return {}; }
  bool SetCache(std::string_view) override { return true; }
};

// Host names of the registration environments (settings; every entry is host:port).
struct RegisterServers {
  std::string pre_release = "mpr-pre.strandway.example:443";
  std::string test = "mpr-test.strandway.example:443";
  std::string international = "mpr-intl.strandway.example:443";
  std::string production = "mpr.strandway.example:443";
};
// The server list of `reg_env` (-2 pre-release, -1 test, 1 international, else production):
// the environment's server twice.
std::vector<std::string> ServerList(int reg_env, const RegisterServers& servers = {});

struct RegisterSettings {
  uint16_t ping_port = 8888;
  int ping_count = 20;
  std::chrono::milliseconds ping_interval{100};
  std::chrono::milliseconds ping_read_timeout{1500};
  std::chrono::milliseconds public_ip_timeout{3000};
  std::chrono::milliseconds pong_send_gap{10};
  // Used when a registration brought no pong servers (ip:8888 entries).
  std::vector<std::string> builtin_pong_servers;
};

struct LatencyInfo {
  std::chrono::nanoseconds rtt{0};  // 0: failed
  AccessInfo access_info;
};

struct RegisterResult {
  Access access;
  std::optional<common::Error> error;  // empty on success
};

class Registrar {
 public:
  Registrar(RegisterNet& net, RegisterSettings settings = {}, const common::net::NetSystem& sys = common::net::SystemNet());

  // Registers with the exchange that `request_json` (an SdkRegisterRequest) selects, then
  // detects the public address and picks the access points (or resolves edge-gateway names).
  RegisterResult Register(const std::vector<std::string>& servers, std::string_view request_json,
                          CacheService& cache, int timeout_s, bool recommend);

  // Register bound to each usable interface of `aggregated_if_names` (or of the system) in turn;
  // the first success wins. The registration interface is cleared before it returns.
  RegisterResult LinuxMultiRegister(const std::vector<std::string>& servers, std::string_view request_json,
                                    CacheService& cache, int timeout_s, bool recommend,
                                    std::string_view aggregated_if_names);

  [[nodiscard]] common::Result<std::string> ActivateDevice(const std::vector<std::string>& servers,
                                                           std::string_view request_json, int timeout_s);
  [[nodiscard]] common::Result<std::string> GetSlaConfig(const std::vector<std::string>& servers,
                                                         std::string_view body, int timeout_s);
  [[nodiscard]] common::Result<bool> GetMultiOperatorEnableConfig(const std::vector<std::string>& servers,
                                                                  std::string_view data_key, int timeout_s);

  // The device's public address as pong servers see it, or empty. Only replies from a probed
  // pong server whose text (up to the first TAB) is an IP address count.
  std::string DetectPublicIP(const std::vector<std::string>& pong_servers);

  // Pings every access point at once and returns the reachable ones of the best one's cluster,
  // fastest first; "all AccessPoint udpping failed" when none answered.
  [[nodiscard]] common::Result<std::vector<AccessInfo>> UpdateAccessPoint(const std::vector<AccessInfo>& list);
  // One access point's weighted latency (0 when it failed).
  LatencyInfo UdpCheck(const AccessInfo& info);

  // Rewrites edge-gateway entries of `access` whose host is a name to its addresses.
  [[nodiscard]] common::Result<void> ChangedRimgateDomainToIP(Access& access);

  const Access& current() const { return current_; }
  const std::vector<std::string>& pong_servers() const { return pong_servers_; }

 private:
  // The exchange: on success fills current_ and returns the reply's access_info list.
  common::Result<std::vector<AccessInfo>> Exchange(const std::vector<std::string>& servers,
                                                   const SdkRegisterRequest& req, CacheService& cache,
                                                   int timeout_s);
  common::Result<std::string> FirstData(const std::vector<std::string>& servers, std::string_view path,
                                        std::string_view body, int timeout_s, std::string_view what);

  RegisterNet& net_;
  RegisterSettings settings_;
  const common::net::NetSystem& sys_;
  Access current_;
  std::vector<std::string> pong_servers_;
};

// The interface names of an aggregated-interface list ("eth0:1,wlan0"): items split at ",",
// empty items skipped, the text before ":"; items with two or more ":" skipped.
std::vector<std::string> ParseAggregatedPathAttrs(std::string_view text);

// Whether the named interface may carry the registration (see common::net::CheckBindInterface).
[[nodiscard]] common::Result<void> CheckBindInterfaceByName(const std::string& name,
                                                            const common::net::NetSystem& sys = common::net::SystemNet());

}  // namespace mpcore::reg
