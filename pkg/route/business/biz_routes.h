// Business routes: the stored list of traffic tuples (data/biz_route.json, guarded by a mutex and
// an advisory file lock) and their firewall marks in the mangle chain "mp_route_mark", with the
// chain "mp_bypass_dispatch" hooked ahead of it and a skip-mark rule that keeps probe traffic
// (mark 0x10/0xf0) from receiving the business mark.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "pkg/client/seams.h"
#include "pkg/model/models.h"
#include "pkg/route/business/firewall.h"
#include "pkg/route/business/route_config.h"

namespace pkg::route::business {

inline constexpr const char* kRouteMarkChain = "mp_route_mark";
inline constexpr const char* kBypassDispatchChain = "mp_bypass_dispatch";
inline constexpr const char* kSkipMark = "0x10/0xf0";
inline constexpr size_t kMaxBizRoutes = 1000;

// "Protocol" checks: "tcp"/"6" and "udp"/"17" (either letter case), other protocol numbers below
// 256 with an address or port, nothing else. Then addresses as prefixes and the port texts.
[[nodiscard]] common::Result<void> ValidateTuple(const model::BusinessRoute& t);
// Port text: empty, "a-b", or up to 15 comma-separated ports, each 0..65535.
[[nodiscard]] common::Result<void> ValidatePorts(const std::string& ports);
// The mangle rule of a valid tuple (without chain); `lan_ip` empty when no LAN address is known.
std::vector<std::string> TupleRuleSpec(const model::BusinessRoute& t, const std::string& mark,
                                       const std::string& lan_ip);
// The route configuration must name a mark, a mask, a table and a priority (all non-zero):
// without them the marks and the routing rule would catch every packet.
[[nodiscard]] common::Result<void> CheckRouteConfig(const RouteInternalConfig& c);
// Why business routes cannot be applied with the route configuration read from `path`: empty
// when they can, else a text naming the file and the keys it lacks (or why it cannot be read).
std::string RouteConfigProblem(const std::string& path, const common::Result<RouteInternalConfig>& c);
// "0x%x/0x%x" of the configured mark and mask.
std::string BizMark(const RouteInternalConfig& c);

// The LAN address with its prefix length ("192.168.1.1/24"): the first IPv4 address of a bridge
// whose name contains "lan", else the last one of any bridge. Looked up in the calling thread's
// network namespace.
[[nodiscard]] common::Result<std::string> SystemLanIp();

// What the REST endpoints use.
class BizRouteOps {
 public:
  virtual ~BizRouteOps() = default;
  [[nodiscard]] virtual common::Result<void> AddBizRouteConf(const std::vector<model::BusinessRoute>& t) = 0;
  [[nodiscard]] virtual common::Result<void> AddBizRouteHot(const std::vector<model::BusinessRoute>& t) = 0;
  [[nodiscard]] virtual common::Result<void> DelBizRoute(const std::vector<model::BusinessRoute>& t,
                                                         bool all) = 0;
  [[nodiscard]] virtual common::Result<void> DelBizRouteConf(const std::vector<model::BusinessRoute>& t) = 0;
  [[nodiscard]] virtual common::Result<void> ClearBizRouteConf() = 0;
  // nullopt when no list was ever stored or loaded.
  virtual std::optional<std::vector<model::BusinessRoute>> GetBizRoute() = 0;
};

struct BizRoutesOptions {
  std::string route_file;  // data/biz_route.json
  std::string lock_file;   // /var/mp-strandway/data/biz_route.lock (its folder is created)
  RouteInternalConfig config;
  std::function<common::Result<std::string>()> lan_ip;
};

class BizRoutes final : public BizRouteOps, public client::BizRouteService {
 public:
  BizRoutes(BizRoutesOptions options, Firewall& fw);

  // Start-up: flushes a chain left from an earlier run and loads the route file's valid tuples.
  // A missing route file is an empty list.
  void InitFirewallAndList();

  // Core start: creates and hooks both chains, puts the skip-mark rule first and applies the
  // route file's tuples (none when the file does not exist yet).
  common::Result<void> AddBizRoute() override;
  common::Result<void> DelBizRouteAll() override { return DelBizRoute({}, true); }
  common::Result<void> AddBizRouteConf(const std::vector<model::BusinessRoute>& t) override;
  common::Result<void> DelBizRouteConf(const std::vector<model::BusinessRoute>& t) override;
  common::Result<void> AddBizRouteHot(const std::vector<model::BusinessRoute>& t) override;
  // With `all`: flushes mp_route_mark (it stays hooked) and removes mp_bypass_dispatch.
  // Otherwise deletes the rules of the tuples (rules that are not there count as deleted).
  common::Result<void> DelBizRoute(const std::vector<model::BusinessRoute>& t, bool all) override;
  common::Result<void> ClearBizRouteConf() override;
  // The daemon's end: both chains are unhooked and deleted (the stored list stays).
  void RemoveChains();
  std::optional<std::vector<model::BusinessRoute>> GetBizRoute() override;

  // Adds or deletes the rules of `tuples`; fails when any tuple failed, naming each failure.
  [[nodiscard]] common::Result<void> AddSpecRule(const std::vector<model::BusinessRoute>& tuples, bool add);

 private:
  common::Result<std::vector<model::BusinessRoute>> ReadTuplesFromConf();
  common::Result<void> WriteLocked();
  common::Result<void> ApplyLocked(const std::vector<model::BusinessRoute>& tuples, bool add);
  void CleanupBypassDispatchChain();

  BizRoutesOptions opt_;
  Firewall& fw_;
  std::mutex mu_;
  std::optional<std::vector<model::BusinessRoute>> list_;
};

// The file text of a tuple list: tab-indented, "[]" when empty.
std::string EncodeRouteFile(const std::vector<model::BusinessRoute>& tuples);

}  // namespace pkg::route::business
