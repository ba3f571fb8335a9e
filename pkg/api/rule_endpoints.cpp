/*
 * Turns HTTP requests into calls on the rule store, business routes, policy-routing switch and
 * probe bypass rules, and each outcome into a status and body. Register binds the handlers to
 * names; they share the references and settings in d_. A handler reads its header switch or body,
 * checks it, makes the change and replies, returning early on errors it reports. Switch and
 * ReadRule write their own 400 reply, so a caller that gets nullopt must return without writing
 * another. Speed-mode rule changes end in DoCallBack, whose failure is logged and does not alter
 * the reply.
 */
#include "pkg/api/rule_endpoints.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

#include "common/log.h"
#include "common/text.h"
#include "pkg/model/json_codec.h"
#include "pkg/model/models.h"
#include "pkg/utils/utils.h"

namespace pkg::api {
namespace {

constexpr const char* kJson = "application/json; charset=UTF-8";

// A header switch: nullopt with a 400 reply written when it is malformed (or, with
// `exactly_once`, not given exactly once); absent reads false.
std::optional<bool> Switch(const HttpRequest& req, HttpResponse& res, std::string_view name,
                           bool exactly_once) {
  // Without exactly_once a repeated header is not refused: only s.first is parsed. With it, a
  // count of 0 or 2 ends in 400, so an absent header cannot pass for false.
  HeaderSwitch s = ReadHeaderSwitch(req, name);
  if (exactly_once && s.count != 1) {
    HttpWriteErrorContent(res, "invalid param", 400);
    return std::nullopt;
  }
  if (s.count == 0) return false;
  auto b = common::ParseBool(s.first);
  if (!b) {
    HttpWriteError(res, b.error(), 400);
    return std::nullopt;
  }
  return *b;
}

// Decodes one speed-mode rule after the empty-payload test; nullopt with a 400 reply written.
std::optional<model::SpeedModeRule> ReadRule(const HttpRequest& req, HttpResponse& res,
                                             const char* log_name) {
  // PayloadIsEmpty can itself fail; that case falls through to Decode, which then judges the body
  // and supplies the error text.
  auto empty = utils::PayloadIsEmpty(req.body);
  if (empty && *empty) {
    HttpWriteErrorContent(res, "payload is empty", 400);
    return std::nullopt;
  }
  auto rule = model::Decode<model::SpeedModeRule>(req.body);
  if (!rule) {
    LOG_ERROR("{} failed: {}", log_name, rule.error().message());
    HttpWriteError(res, rule.error(), 400);
    return std::nullopt;
  }
  return *rule;
}

// The bypass handlers reply through this instead of using kJson. Message("ok") goes out as
// {"message":"ok"} followed by a line feed.
void WriteProbeJSON(HttpResponse& res, int status, const model::OrderedJson& body) {
  res.SetHeader("Content-Type", "application/json");
  res.WriteHeader(status);
  res.Write(model::Marshal(body) + "\n");
}

model::OrderedJson Message(std::string_view text) {
  model::OrderedJson j = model::OrderedJson::object();
  j["message"] = std::string(text);
  return j;
}

// Adding and deleting both build their tuples here, so a request with an empty Protocol means udp
// in both and names the same rule. Ports are copied unchecked; the callers test them first.
probe::ProbeBypassTuple ToTuple(const model::BypassRuleRequest& r) {
  return probe::ProbeBypassTuple{
      .Protocol = r.Protocol.empty() ? "udp" : r.Protocol,
      .SrcPortStart = r.SrcPortStart,
      .SrcPortEnd = r.SrcPortEnd,
      .DstIP = r.DstIP,
      .DstPort = r.DstPort,
  };
}

}  // namespace

// Both ends are tested for being positive before they are compared, so 5000 and 0 gives the
// "required" message, not the ordering one. 5000 and 5000 passes as a range of one port.
common::Result<void> ValidatePortRange(int64_t start, int64_t end) {
  if (start <= 0 || end <= 0) return common::Fail("src_port_start and src_port_end are required");
  if (end < start) return common::Fail("src_port_start must be <= src_port_end");
  return {};
}

void RuleEndpoints::Register(HandlerSet& h) {
  // The handler keeps this as a plain pointer together with the member to call. Assigning by name
  // means that a later assignment to the same name in h replaces the earlier handler.
  auto bind = [this](void (RuleEndpoints::*m)(const HttpRequest&, HttpResponse&)) {
    return [this, m](const HttpRequest& q, HttpResponse& r) { (this->*m)(q, r); };
  };
  h["AddSpeedModeRules"] = bind(&RuleEndpoints::AddSpeedModeRules);
  h["DeleteSpeedModeRules"] = bind(&RuleEndpoints::DeleteSpeedModeRules);
  h["GetSpeedModeRules"] = bind(&RuleEndpoints::GetSpeedModeRules);
  h["GetPathFlowStatistics"] = bind(&RuleEndpoints::GetPathFlowStatistics);
  h["AddMPRoute"] = bind(&RuleEndpoints::AddMPRoute);
  h["DeleteMPRoute"] = bind(&RuleEndpoints::DeleteMPRoute);
  h["GetMPRoute"] = bind(&RuleEndpoints::GetMPRoute);
  h["EnablePolicyRouting"] = bind(&RuleEndpoints::EnablePolicyRouting);
  h["AddBypassRule"] = bind(&RuleEndpoints::AddBypassRule);
  h["DeleteBypassRule"] = bind(&RuleEndpoints::DeleteBypassRule);
}

// A failed lookup is an error, while a lookup that yields an empty URL is success with nothing
// queued. Actions other than "del_all" return once SetAccEvent has returned, without waiting for
// the event to be handled.
common::Result<void> RuleEndpoints::DoCallBack(std::string_view mode, std::string_view action, bool status,
                                               uint32_t mode_hash) {
  auto cb = d_.callback.GetCallback();
  if (!cb) return common::Fail("GetCallback failed: " + cb.error().message());
  if (cb->CallbackURL.empty()) return {};
  // One deadline covers queueing and handling together, so it is taken before SetAccEvent. With
  // drain_wait at 60 s and 2 s spent queueing, WaitFinished gets about 58 s.
  const auto deadline = std::chrono::steady_clock::now() + d_.drain_wait;
  auto queued = d_.callback.SetAccEvent(
      model::MetricAccEvent{
          .Mode = std::string(mode), .Action = std::string(action), .Status = status, .ModeHash = mode_hash},
      std::min(client::kEventQueueWait, d_.drain_wait));
  if (action != "del_all") return {};
  // The time left is negative when queueing used up the allowance; it is raised to 0 before it is
  // passed on as a wait.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!d_.callback.WaitFinished(queued, std::max(left, std::chrono::milliseconds(0)))) {
    return common::Fail("del_all event not handled in time");
  }
  return {};
}

// The status tells how far the request got: 400 for a body that cannot be decoded or a rule that
// CheckRoom refuses, both before anything is added, and 500 when a later step fails.
void RuleEndpoints::AddSpeedModeRules(const HttpRequest& req, HttpResponse& res) {
  res.SetHeader("Content-Type", kJson);
  LOG_INFO("AddSpeedModeRules body:{}", req.body);
  auto rule = ReadRule(req, res, "AddSpeedModeRules");
  if (!rule) return;
  if (auto r = d_.rules.CheckRoom(*rule); !r) {
    LOG_ERROR("AddSpeedModeRules failed: {}", r.error().message());
    HttpWriteError(res, r.error(), 400);
    return;
  }
  // The rule is applied before it enters the list, so a rule that fails here is not listed.
  if (auto r = d_.rules.AddSpeedModeRules({*rule}); !r) {
    LOG_ERROR("AddSpeedModeRules failed: {}", r.error().message());
    HttpWriteError(res, r.error(), 500);
    return;
  }
  if (auto r = d_.rules.UpdateSpeedModeRuleList(true, *rule); !r) {
    LOG_ERROR("AddSpeedModeRules failed: {}", r.error().message());
    HttpWriteError(res, r.error(), 500);
    return;
  }
  // The hash comes from the rule's ToString(), as in DeleteSpeedModeRules, so the add and delete
  // events of one rule are hashed from the same kind of text. The rule is already in place by now,
  // so a callback failure leaves the reply at 200.
  if (auto r = DoCallBack(model::SpeedModeName(rule->SpeedMode), "add", true,
                          utils::GenerateHash(rule->ToString()));
      !r) {
    LOG_ERROR("doCallBack failed: {}", r.error().message());
  }
  res.WriteHeader(200);
}

// With All true the body is not read; otherwise it must hold one rule. Either way the list is
// touched only after the delete call has succeeded.
void RuleEndpoints::DeleteSpeedModeRules(const HttpRequest& req, HttpResponse& res) {
  res.SetHeader("Content-Type", kJson);
  auto all = Switch(req, res, "All", false);
  if (!all) return;
  if (*all) {
    // An empty list is how all rules are requested here, so the single-rule branch below has to
    // pass its rule.
    if (auto r = d_.rules.DeleteSpeedModeRules({}); !r) {
      LOG_ERROR("DeleteSpeedModeRules failed: {}", r.error().message());
      HttpWriteError(res, r.error(), 500);
      return;
    }
    d_.rules.ClearSpeedModeRuleList();
    // The status is set before DoCallBack, which can block for about drain_wait on "del_all"; a
    // timeout is logged and the reply stays 200. The event has an empty mode and hash 0, as it
    // concerns no single rule.
    res.WriteHeader(200);
    if (auto r = DoCallBack("", "del_all", false, 0); !r)
      LOG_ERROR("doCallBack failed: {}", r.error().message());
    return;
  }
  auto rule = ReadRule(req, res, "DeleteSpeedModeRules");
  if (!rule) return;
  if (auto r = d_.rules.DeleteSpeedModeRules({*rule}); !r) {
    LOG_ERROR("DeleteSpeedModeRules failed: {}", r.error().message());
    HttpWriteError(res, r.error(), 500);
    return;
  }
  if (auto r = d_.rules.UpdateSpeedModeRuleList(false, *rule); !r) {
    LOG_ERROR("DeleteSpeedModeRules failed: {}", r.error().message());
    HttpWriteError(res, r.error(), 500);
    return;
  }
  res.WriteHeader(200);
  if (auto r = DoCallBack(model::SpeedModeName(rule->SpeedMode), "delete", false,
                          utils::GenerateHash(rule->ToString()));
      !r) {
    LOG_ERROR("GetCallback failed: {}", r.error().message());
  }
}

void RuleEndpoints::GetSpeedModeRules(const HttpRequest& req, HttpResponse& res) {
  res.SetHeader("Content-Type", kJson);
  auto all = Switch(req, res, "All", false);
  if (!all) return;
  // The filter stays empty to ask for all rules. With All false it holds exactly the one rule from
  // the body, so an empty body ends in 400 rather than in a full listing.
  std::vector<model::SpeedModeRule> filter;
  if (!*all) {
    auto rule = ReadRule(req, res, "GetSpeedModeRules");
    if (!rule) return;
    filter.push_back(*rule);
  }
  auto rules = d_.rules.GetSpeedModeRules(filter);
  if (!rules) {
    LOG_ERROR("GetSpeedModeRules failed: {}", rules.error().message());
    HttpWriteError(res, rules.error(), 500);
    return;
  }
  res.WriteHeader(200);
  // An empty result is written as null, not as [], so clients must accept either null or an array.
  res.Write(rules->empty() ? std::string("null") : model::Marshal(model::ToJson(*rules)));
}

void RuleEndpoints::GetPathFlowStatistics(const HttpRequest& req, HttpResponse& res) {
  res.SetHeader("Content-Type", kJson);
  // The header is read without Switch because its count means something else here: absent or
  // repeated gives 200 with no body, while a single All=false gives 400.
  HeaderSwitch s = ReadHeaderSwitch(req, "All");
  if (s.count != 1) {
    res.WriteHeader(200);
    return;
  }
  auto all = common::ParseBool(s.first);
  if (!all) {
    HttpWriteError(res, all.error(), 400);
    return;
  }
  if (!*all) {
    HttpWriteErrorContent(res, "only All=true is supported", 400);
    return;
  }
  auto rows = d_.rules.GetPathFlowStatistics();
  if (!rows) {
    LOG_ERROR("GetPathFlowStatistics failed: {}", rows.error().message());
    HttpWriteError(res, rows.error(), 500);
    return;
  }
  res.WriteHeader(200);
  res.Write(rows->empty() ? std::string("null") : model::Marshal(model::ToJson(*rows)));
}

// The checks have a fixed order: header and body, then the tuples, then the route configuration.
// Bad tuples therefore give 400 even where routes cannot be applied, and 409 is reached only with
// valid ones.
void RuleEndpoints::AddMPRoute(const HttpRequest& req, HttpResponse& res) {
  res.SetHeader("Content-Type", kJson);
  auto all = Switch(req, res, "All", false);
  LOG_INFO("AddMPRoute request body: {} bytes", req.body.size());
  if (!all) return;
  std::vector<model::BusinessRoute> tuples;
  // All=true ignores the body and stands for two tuples, one per protocol, with the other fields
  // left at their defaults. They pass through the same checks as tuples from a body.
  if (*all) {
    tuples = {model::BusinessRoute{.Protocol = "tcp"}, model::BusinessRoute{.Protocol = "udp"}};
  } else {
    auto list = model::Decode<std::vector<model::BusinessRoute>>(req.body);
    if (!list) {
      HttpWriteError(res, list.error(), 400);
      return;
    }
    tuples = std::move(*list);
  }
  // Every refused tuple is named; nothing is stored when one is refused.
  std::vector<std::string> refused;
  // The index counts from 0 in request order. If the first and third of three tuples are refused,
  // the reply names [0] and [2], separated by a semicolon.
  for (size_t i = 0; i < tuples.size(); ++i) {
    if (auto v = route::business::ValidateTuple(tuples[i]); !v) {
      refused.push_back(fmt::format("[{}] {}", i, v.error().message()));
    }
  }
  if (!refused.empty()) {
    HttpWriteErrorContent(res, fmt::format("refused tuples: {}", fmt::join(refused, "; ")), 400);
    return;
  }
  if (!d_.route_config_problem.empty()) {
    HttpWriteErrorContent(res, d_.route_config_problem, 409);
    return;
  }
  // Storing must succeed before the hot step is tried. The hot step may fail with just a warning,
  // since the tuples are stored by then.
  if (auto r = d_.routes.AddBizRouteConf(tuples); !r) {
    LOG_ERROR("failed to add biz routes conf{}", r.error().message());
    HttpWriteErrorContent(res, "Internal error", 500);
    return;
  }
  if (auto r = d_.routes.AddBizRouteHot(tuples); !r) {
    LOG_WARN("hot add biz routes to iptables failed (may be ok if acceleration is not running): {}",
             r.error().message());
  }
  res.WriteHeader(200);
}

void RuleEndpoints::DeleteMPRoute(const HttpRequest& req, HttpResponse& res) {
  res.SetHeader("Content-Type", kJson);
  // A missing All is refused here, while AddMPRoute reads it as false. With All true, tuples stays
  // empty and DelBizRoute learns the scope from its second argument.
  auto all = Switch(req, res, "All", true);
  if (!all) return;
  std::vector<model::BusinessRoute> tuples;
  if (!*all) {
    auto list = model::Decode<std::vector<model::BusinessRoute>>(req.body);
    if (!list) {
      HttpWriteError(res, list.error(), 400);
      return;
    }
    tuples = std::move(*list);
  }
  // This runs before the stored configuration is touched, so a failure here leaves that
  // configuration as it was.
  if (auto r = d_.routes.DelBizRoute(tuples, *all); !r) {
    LOG_ERROR("failed to del biz routes {}", r.error().message());
    HttpWriteErrorContent(res, "Internal error", 500);
    return;
  }
  if (*all) {
    if (auto r = d_.routes.ClearBizRouteConf(); !r) {
      LOG_ERROR("failed to clear biz routes conf:{}", r.error().message());
      // This branch answers in plain text; the other 500 replies of this handler go through
      // HttpWriteErrorContent.
      res.SetHeader("Content-Type", "text/plain; charset=utf-8");
      res.WriteHeader(500);
      res.Write("Internal error\n");
      return;
    }
  } else if (auto r = d_.routes.DelBizRouteConf(tuples); !r) {
    LOG_ERROR("failed to del biz routes conf{}", r.error().message());
    HttpWriteErrorContent(res, "Internal error", 500);
    return;
  }
  res.WriteHeader(200);
}

void RuleEndpoints::GetMPRoute(const HttpRequest& req, HttpResponse& res) {
  res.SetHeader("Content-Type", kJson);
  LOG_INFO("the request header is {} headers", req.headers.size());
  auto list = d_.routes.GetBizRoute();
  res.WriteHeader(200);
  // A failed lookup also answers 200, with null as the body.
  res.Write(list ? model::Marshal(model::ToJson(*list)) + "\n" : std::string("null\n"));
}

void RuleEndpoints::EnablePolicyRouting(const HttpRequest& req, HttpResponse& res) {
  res.SetHeader("Content-Type", kJson);
  // The header must be given exactly once: if an absent one read as false, a request without it
  // would disable policy routing.
  auto enable = Switch(req, res, "enable", true);
  if (!enable) return;
  if (*enable) {
    if (auto r = d_.policy.EnablePolicyRoute(); !r) {
      // Without its route configuration the device cannot do it: say which file and keys.
      HttpWriteErrorContent(res, "EnablePolicyRoute fail : " + r.error().message(),
                            d_.policy.Configured() ? 500 : 409);
      return;
    }
    res.WriteHeader(200);
    res.Write("EnablePolicyRoute success");
    return;
  }
  if (auto r = d_.policy.DisablePolicyRoute(); !r) {
    HttpWriteErrorContent(res, "DisablePolicyRoute fail : " + r.error().message(), 500);
    return;
  }
  res.WriteHeader(200);
  res.Write("DisablePolicyRoute success");
}

// The body may be a batch or a single rule. The batch form is tried first; when it does not decode
// or its list is empty, the body is read as a single rule, and a decoding error in the reply is
// the one from that second attempt.
void RuleEndpoints::AddBypassRule(const HttpRequest& req, HttpResponse& res) {
  auto batch = model::Decode<model::BypassRulesRequest>(req.body);
  if (batch && !batch->Rules.empty()) {
    // The entries are checked before the first is added, so one bad range refuses the whole batch.
    // A bad second entry gives a message beginning with rules[1].
    for (size_t i = 0; i < batch->Rules.size(); ++i) {
      const auto& it = batch->Rules[i];
      if (auto v = ValidatePortRange(it.SrcPortStart, it.SrcPortEnd); !v) {
        WriteProbeJSON(res, 400, Message(fmt::format("rules[{}]: {}", i, v.error().message())));
        return;
      }
    }
    std::vector<probe::ProbeBypassTuple> tuples;
    for (const auto& it : batch->Rules) tuples.push_back(ToTuple(it));
    if (auto r = d_.bypass.AddProbeBypassRules(tuples); !r) {
      LOG_ERROR("[probe bypass] AddProbeBypassRules failed: {}", r.error().message());
      WriteProbeJSON(res, 500, Message(r.error().message()));
      return;
    }
    model::OrderedJson ok = model::OrderedJson::object();
    ok["count"] = batch->Rules.size();
    ok["message"] = "ok";
    WriteProbeJSON(res, 200, ok);
    return;
  }
  auto single = model::Decode<model::BypassRuleRequest>(req.body);
  if (!single) {
    WriteProbeJSON(res, 400, Message("invalid request body: " + single.error().message()));
    return;
  }
  if (auto v = ValidatePortRange(single->SrcPortStart, single->SrcPortEnd); !v) {
    WriteProbeJSON(res, 400, Message(v.error().message()));
    return;
  }
  if (auto r = d_.bypass.AddProbeBypassRules({ToTuple(*single)}); !r) {
    LOG_ERROR("[probe bypass] AddProbeBypassRules failed: {}", r.error().message());
    WriteProbeJSON(res, 500, Message(r.error().message()));
    return;
  }
  WriteProbeJSON(res, 200, Message("ok"));
}

// Takes the same two body forms as AddBypassRule, but tests only that the ports are positive, not
// their order.
void RuleEndpoints::DeleteBypassRule(const HttpRequest& req, HttpResponse& res) {
  auto batch = model::Decode<model::BypassRulesRequest>(req.body);
  if (batch && !batch->Rules.empty()) {
    std::vector<probe::ProbeBypassTuple> tuples;
    for (const auto& it : batch->Rules) {
      // Entries without positive ports are dropped instead of refusing the batch, and the count in
      // the reply covers only the rest: three entries, one with a start of 0, give a count of 2.
      if (it.SrcPortStart > 0 && it.SrcPortEnd > 0) tuples.push_back(ToTuple(it));
    }
    if (auto r = d_.bypass.DeleteProbeBypassRules(tuples); !r) {
      LOG_ERROR("[probe bypass] DeleteProbeBypassRules failed: {}", r.error().message());
      WriteProbeJSON(res, 500, Message(r.error().message()));
      return;
    }
    model::OrderedJson ok = model::OrderedJson::object();
    ok["count"] = tuples.size();
    ok["message"] = "ok";
    WriteProbeJSON(res, 200, ok);
    return;
  }
  auto single = model::Decode<model::BypassRuleRequest>(req.body);
  if (!single) {
    WriteProbeJSON(res, 400, Message("invalid request body: " + single.error().message()));
    return;
  }
  // A port below 1 is refused in the single form, unlike in a batch, where such an entry is
  // skipped.
  if (single->SrcPortStart <= 0 || single->SrcPortEnd <= 0) {
    WriteProbeJSON(res, 400, Message("src_port_start and src_port_end are required"));
    return;
  }
  if (auto r = d_.bypass.DeleteProbeBypassRules({ToTuple(*single)}); !r) {
    LOG_ERROR("[probe bypass] DeleteProbeBypassRules failed: {}", r.error().message());
    WriteProbeJSON(res, 500, Message(r.error().message()));
    return;
  }
  WriteProbeJSON(res, 200, Message("ok"));
}

}  // namespace pkg::api
