/*
 * Loads the route constants from JSON and formats them for logging. ParseRouteInternalConfig reads
 * the whole file and hands the text to DecodeRouteInternalConfig, which can also be called
 * directly on text. Neither looks at the ranges of the numbers: a config full of zeros decodes
 * well, and CheckRouteConfig is what rejects it for business routes.
 */
#include "pkg/route/business/route_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "pkg/model/json_codec.h"

namespace pkg::route::business {

common::Result<RouteInternalConfig> DecodeRouteInternalConfig(const std::string& text) {
  auto j = pkg::model::ParseJson(text);
  if (!j) return std::unexpected(j.error());
  RouteInternalConfig c;
  using namespace pkg::model;
  // Each entry ties a JSON key to a member of c, so decoding fills c in place. A new setting needs
  // a member, an entry here and a Field in Describe.
  const FieldSpec fields[] = {
      {"bizRouteFWMark", I64(c.BizRouteFWMark)},
      {"bizRouteFWMask", I64(c.BizRouteFWMask)},
      {"bizRoutePrio", I64(c.BizRoutePrio)},
      {"bizRouteTable", I64(c.BizRouteTable)},
      {"policyRouteTableStart", I64(c.PolicyRouteTableStart)},
      {"policyRouteTableEnd", I64(c.PolicyRouteTableEnd)},
      {"policyRoutePrioStart", I64(c.PolicyRoutePrioStart)},
      {"policyRoutePrioEnd", I64(c.PolicyRoutePrioEnd)},
  };
  if (auto r = DecodeObject(*j, "mpStrandwayInternalConfig", fields); !r) return std::unexpected(r.error());
  return c;
}

common::Result<RouteInternalConfig> ParseRouteInternalConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream buf;
  // An empty file leaves buf empty, so the decoder gets an empty text and decides the outcome.
  buf << in.rdbuf();
  return DecodeRouteInternalConfig(buf.str());
}

std::string Describe(const RouteInternalConfig& c) {
  common::RecordText r;
  r.Field("BizRouteFWMark", common::V(c.BizRouteFWMark))
      .Field("BizRouteFWMask", common::V(c.BizRouteFWMask))
      .Field("BizRoutePrio", common::V(c.BizRoutePrio))
      .Field("BizRouteTable", common::V(c.BizRouteTable))
      .Field("PolicyRouteTableStart", common::V(c.PolicyRouteTableStart))
      .Field("PolicyRouteTableEnd", common::V(c.PolicyRouteTableEnd))
      .Field("PolicyRoutePrioStart", common::V(c.PolicyRoutePrioStart))
      .Field("PolicyRoutePrioEnd", common::V(c.PolicyRoutePrioEnd));
  return r.PlusV();
}

}  // namespace pkg::route::business
