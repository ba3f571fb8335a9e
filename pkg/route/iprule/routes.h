// IPv4 routes through rtnetlink (libmnl), in the calling thread's network namespace: a dump of
// every table and the addition of one route. Replies are checked and a garbled message fails
// the call with a text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace pkg::route::iprule {

// Route types (RTN_*) that matter here.
inline constexpr uint8_t kRouteUnicast = 1;
inline constexpr uint8_t kRouteUnreachable = 7;
inline constexpr uint32_t kMainTable = 254;

struct Route {
  uint32_t table = kMainTable;
  std::string dst;      // "a.b.c.d/len"; "0.0.0.0/0" for a default route
  std::string gateway;  // empty: none
  std::string prefsrc;  // empty: none
  int oif = 0;          // output interface index; 0: none
  uint32_t metric = 0;
  uint8_t scope = 0;     // RT_SCOPE_*
  uint8_t protocol = 0;  // RTPROT_*
  uint8_t type = kRouteUnicast;
  bool operator==(const Route&) const = default;
};

// Every IPv4 route of every table, in the kernel's dump order.
[[nodiscard]] common::Result<std::vector<Route>> ListRoutes();
// Adds one route (create, fail when it exists). The error's code is the kernel's errno
// (EEXIST when the route is there already).
[[nodiscard]] common::Result<void> AddRoute(const Route& r);

// The TUN default route of business traffic: 0.0.0.0/0 dev `dev` in `table`. Errors: "failed to
// get device <dev> <reason>" and the kernel's refusal (also when the route exists).
[[nodiscard]] common::Result<void> CreateBizRouteDefault(uint32_t table, const std::string& dev = "mp_tun0");

// The operational state (IF_OPER_*, 2 is down) of the named link. A missing link is an error
// with code ENODEV.
[[nodiscard]] common::Result<uint8_t> LinkOperState(const std::string& name);

// Parses one RTM_NEWROUTE message (exposed for tests of garbled input and the fuzz target).
[[nodiscard]] common::Result<Route> ParseRouteMessage(const void* data, size_t len);

}  // namespace pkg::route::iprule
