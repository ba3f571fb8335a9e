// The endpoints that change what the core accelerates and how traffic reaches it: speed-mode
// rules (kept by the core and by the rule store), business routes, the policy-routing switch and
// the probe bypass rules. Rule changes are handed to the callback component as events when a
// customer callback URL is configured.
#pragma once

#include <chrono>

#include "pkg/api/router.h"
#include "pkg/client/seams.h"
#include "pkg/probe/bypass.h"
#include "pkg/route/business/biz_routes.h"
#include "pkg/rule/rule_store.h"

namespace pkg::api {

// The policy-route manager's switch.
class PolicyRouteSwitch {
 public:
  virtual ~PolicyRouteSwitch() = default;
  [[nodiscard]] virtual common::Result<void> EnablePolicyRoute() = 0;
  [[nodiscard]] virtual common::Result<void> DisablePolicyRoute() = 0;
  // False when the route configuration it needs is missing: enabling cannot work.
  virtual bool Configured() = 0;
};

// The core calls and stored list of speed-mode rules as the endpoints use them.
class RuleEndpoints {
 public:
  struct Deps {
    rule::RuleStore& rules;
    client::CallbackInterface& callback;
    route::business::BizRouteOps& routes;
    PolicyRouteSwitch& policy;
    probe::ProbeBypassOps& bypass;
    // Why business routes cannot be applied (RouteConfigProblem of the route configuration read
    // at start); empty when they can.
    std::string route_config_problem;
    // How long a delete of all rules waits for the callback component to handle its event.
    std::chrono::milliseconds drain_wait{std::chrono::seconds(60)};
  };
  explicit RuleEndpoints(Deps deps) : d_(deps) {}

  // Adds AddSpeedModeRules, DeleteSpeedModeRules, GetSpeedModeRules, GetPathFlowStatistics,
  // AddMPRoute, DeleteMPRoute, GetMPRoute, EnablePolicyRouting, AddBypassRule, DeleteBypassRule.
  // The object must outlive the handlers.
  void Register(HandlerSet& handlers);

  void AddSpeedModeRules(const HttpRequest& req, HttpResponse& res);
  void DeleteSpeedModeRules(const HttpRequest& req, HttpResponse& res);
  void GetSpeedModeRules(const HttpRequest& req, HttpResponse& res);
  void GetPathFlowStatistics(const HttpRequest& req, HttpResponse& res);
  void AddMPRoute(const HttpRequest& req, HttpResponse& res);
  void DeleteMPRoute(const HttpRequest& req, HttpResponse& res);
  void GetMPRoute(const HttpRequest& req, HttpResponse& res);
  void EnablePolicyRouting(const HttpRequest& req, HttpResponse& res);
  void AddBypassRule(const HttpRequest& req, HttpResponse& res);
  void DeleteBypassRule(const HttpRequest& req, HttpResponse& res);

  // Queues a rule change event when a callback URL is configured; for "del_all" waits until the
  // callback component has handled it.
  [[nodiscard]] common::Result<void> DoCallBack(std::string_view mode, std::string_view action, bool status,
                                                uint32_t mode_hash);

 private:
  Deps d_;
};

// "src_port_start and src_port_end are required" when either is below 1; "src_port_start must be
// <= src_port_end" when the end is below the start.
[[nodiscard]] common::Result<void> ValidatePortRange(int64_t start, int64_t end);

}  // namespace pkg::api
