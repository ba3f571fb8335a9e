/*
 * Adds and deletes the firewall rules that put the skip mark on chosen probe traffic. Both batch
 * calls build their arguments through BypassRuleSpec, so a delete finds a rule only when its tuple
 * yields the same arguments as the add did. A failing tuple does not stop the batch: failures are
 * logged, collected and joined into one error at the end.
 */
#include "pkg/probe/bypass.h"

#include <fmt/format.h>

#include "common/log.h"
#include "pkg/route/business/biz_routes.h"

namespace pkg::probe {

namespace {

using route::business::kBypassDispatchChain;

std::string Describe(const ProbeBypassTuple& t) {
  return fmt::format("protocol={}, sport={}:{}, dst={}:{}", t.Protocol, t.SrcPortStart, t.SrcPortEnd, t.DstIP,
                     t.DstPort);
}

}  // namespace

// The result names neither command nor chain, so callers supply those. Protocol must be one with
// ports, as iptables takes --sport only after such a -p. For udp with ports 40000 and 40100 it
// starts -p udp --sport 40000:40100.
std::vector<std::string> BypassRuleSpec(const ProbeBypassTuple& t) {
  std::vector<std::string> s{"-p", t.Protocol, "--sport", fmt::format("{}:{}", t.SrcPortStart, t.SrcPortEnd)};
  if (!t.DstIP.empty()) s.insert(s.end(), {"-d", t.DstIP});
  if (t.DstPort >= 1) s.insert(s.end(), {"--dport", std::to_string(t.DstPort)});
  s.insert(s.end(), {"-j", "MARK", "--set-mark", route::business::kSkipMark});
  return s;
}

common::Result<void> ProbeBypass::AddProbeBypassRules(const std::vector<ProbeBypassTuple>& tuples) {
  if (tuples.empty()) return {};
  auto exists = fw_.ChainExists(kBypassDispatchChain);
  if (!exists || !*exists) {
    return common::Fail(
        fmt::format("chain {} not exists, fernwell may not be running or acceleration not started",
                    kBypassDispatchChain));
  }
  std::vector<std::string> failures;
  size_t added = 0;
  for (const auto& t : tuples) {
    if (auto r = route::business::AppendUnique(fw_, kBypassDispatchChain, BypassRuleSpec(t)); !r) {
      LOG_WARN("[probe bypass] add bypass rule failed: {}, err={}", Describe(t), r.error().message());
      failures.push_back(Describe(t) + ": " + r.error().message());
    } else {
      // A rule that was already in the chain counts as added as well, since AppendUnique succeeds
      // for it.
      ++added;
      LOG_INFO("[probe bypass] added bypass rule: {}", Describe(t));
    }
  }
  LOG_INFO("[probe bypass] batch add completed: {}/{} rules added", added, tuples.size());
  if (failures.empty()) return {};
  return common::Fail(
      fmt::format("{} of {} rules failed: {}", failures.size(), tuples.size(), fmt::join(failures, "; ")));
}

common::Result<void> ProbeBypass::DeleteProbeBypassRules(const std::vector<ProbeBypassTuple>& tuples) {
  if (tuples.empty()) return {};
  auto exists = fw_.ChainExists(kBypassDispatchChain);
  if (!exists || !*exists) {
    LOG_WARN("[probe bypass] chain {} not exists, skip delete rules", kBypassDispatchChain);
    return {};
  }
  std::vector<std::string> failures;
  size_t deleted = 0;
  for (const auto& t : tuples) {
    auto spec = BypassRuleSpec(t);
    auto present = fw_.Check(kBypassDispatchChain, spec);
    // Only a definite answer of absent skips the tuple, which then counts neither as deleted nor
    // as failed. If the check itself fails, the delete is still tried and its own error decides.
    if (present && !*present) {
      LOG_WARN("[probe bypass] delete bypass rule failed (may not exist): {}, err=absent", Describe(t));
      continue;
    }
    // iptables deletes by full specification here, so the arguments must equal those used for
    // adding.
    std::vector<std::string> args{"-D", kBypassDispatchChain};
    args.insert(args.end(), spec.begin(), spec.end());
    if (auto r = fw_.Run(args); !r) {
      LOG_WARN("[probe bypass] delete bypass rule failed (may not exist): {}, err={}", Describe(t),
               r.error().message());
      failures.push_back(Describe(t) + ": " + r.error().message());
    } else {
      ++deleted;
      LOG_INFO("[probe bypass] deleted bypass rule: {}", Describe(t));
    }
  }
  LOG_INFO("[probe bypass] batch delete completed: {}/{} rules deleted", deleted, tuples.size());
  if (failures.empty()) return {};
  return common::Fail(
      fmt::format("{} of {} rules failed: {}", failures.size(), tuples.size(), fmt::join(failures, "; ")));
}

}  // namespace pkg::probe
