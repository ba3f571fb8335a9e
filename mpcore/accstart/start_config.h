// What a start attempt reads from the configuration: the gateway list, the interface list and the
// acceleration client's settings.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mpcore/accstart/instance.h"
#include "mpcore/cmd/client_config.h"

namespace mpcore::accstart {

struct GatewayList {
  std::vector<std::string> addrs;        // resolved "ip:port", in order
  std::map<std::string, float> weights;  // by "host:port" as written, only entries with a weight
};

// "host:port[:weight],..."; empty entries skipped. An entry without a port fails with
// "server address %v is invalid"; an unresolvable host with the resolver's error; a weight that
// does not read as a float with the parse error. Names are resolved with the system resolver.
[[nodiscard]] common::Result<GatewayList> GetQuicServerAddrs(std::string_view server);

// "name[:priority],..." into interface name to priority (64 when absent or empty); entries of
// three or more parts are ignored. Fails on a priority that does not read ("strconv.ParseInt:
// ...") or lies outside 0..255 ("ifName %s priority %d is invalid").
[[nodiscard]] common::Result<std::map<std::string, uint8_t>> ParseAggregatedPathAttrs(std::string_view text);

// A comma list kept with its empty items; an empty text gives no list.
std::vector<std::string> SplitKeepEmpty(std::string_view text);

// The acceleration client's settings for one pass of a start attempt.
InstanceConfig BuildInstanceConfig(const cmd::ClientConfig& c, const GatewayList& gateways,
                                   const std::map<std::string, uint8_t>& ifaces, ReportFn report,
                                   const std::string& caFile);

}  // namespace mpcore::accstart
