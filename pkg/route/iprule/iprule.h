// IPv4 policy-routing rules through rtnetlink (libmnl), in the calling thread's network
// namespace. Replies are checked (sequence, port, error messages) and a garbled message fails
// the call with a text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "pkg/route/business/route_config.h"

namespace pkg::route::iprule {

struct Rule {
  uint32_t priority = 0;
  uint32_t table = 0;
  uint32_t fwmark = 0;
  uint32_t fwmask = 0;
  std::string src;  // "a.b.c.d/len"; empty: any
  bool operator==(const Rule&) const = default;
};

// Every IPv4 rule.
[[nodiscard]] common::Result<std::vector<Rule>> ListRules();
// Adds one rule ("lookup <table>" with its selectors). Fails on any kernel error; a kernel
// refusal carries its errno as the error's code (ENOENT: no such rule to delete).
[[nodiscard]] common::Result<void> AddRule(const Rule& r);
[[nodiscard]] common::Result<void> DelRule(const Rule& r);

// Parses the attributes of one RTM_NEWRULE message (exposed for tests of garbled input).
[[nodiscard]] common::Result<Rule> ParseRuleMessage(const void* data, size_t len);

// The routing rules of business traffic: "fwmark <mark>/<mask> lookup <table>" at the configured
// priority and "from 198.18.0.1 lookup <table>" one above, unless the fwmark rule exists. The
// configuration must name mark, mask, table and priority.
[[nodiscard]] common::Result<void> EnsureBizRouteRules(const business::RouteInternalConfig& c);
// Removes the two rules of EnsureBizRouteRules (every copy); rules that are not there are fine.
[[nodiscard]] common::Result<void> RemoveBizRouteRules(const business::RouteInternalConfig& c);

}  // namespace pkg::route::iprule
