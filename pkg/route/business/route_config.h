// The route constants of "mp_route.json": firewall mark and mask of business traffic, the
// priority and table of its routing rule, and the policy-route ranges. Every key is optional and
// reads as 0 when missing.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace pkg::route::business {

struct RouteInternalConfig {
  int64_t BizRouteFWMark = 0;
  int64_t BizRouteFWMask = 0;
  int64_t BizRoutePrio = 0;
  int64_t BizRouteTable = 0;
  int64_t PolicyRouteTableStart = 0;
  int64_t PolicyRouteTableEnd = 0;
  int64_t PolicyRoutePrioStart = 0;
  int64_t PolicyRoutePrioEnd = 0;

  bool operator==(const RouteInternalConfig&) const = default;
};

// Reads and decodes the file (a JSON object of integers). Fails when the file cannot be read,
// is not JSON, or holds a value that is not an integer.
[[nodiscard]] common::Result<RouteInternalConfig> ParseRouteInternalConfig(const std::string& path);
[[nodiscard]] common::Result<RouteInternalConfig> DecodeRouteInternalConfig(const std::string& text);

// "%+v" of the record, as logged after a successful read.
std::string Describe(const RouteInternalConfig& c);

}  // namespace pkg::route::business
