/*
 * Builds a route table whose handlers answer from fixed data and keep no state between requests.
 * The rule and route replies come from one shared list, so the two always agree. The status reply
 * is fixed too except for its UUID, which is drawn anew for each request. Only the system
 * information handler is supplied by the caller.
 */
#include "pkg/api/mock_routes.h"

#include <openssl/rand.h>

#include <cstdio>

#include "pkg/model/json_codec.h"
#include "pkg/model/models.h"

namespace pkg::api {
namespace {

constexpr const char* kJson = "application/json; charset=UTF-8";

// Sixteen random bytes printed as a version 4 UUID. If the generator fails, a fixed UUID of the
// same form is returned, so the caller has no error to handle.
std::string RandomUuid() {
  unsigned char b[16] = {};
  if (RAND_bytes(b, sizeof b) != 1) return "00000000-0000-4000-8000-000000000000";
  // Puts the version 4 in the high half of byte 6, so 0xab becomes 0x4b. The next line sets the
  // top two bits of byte 8 to binary 10, so 0xff becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the closing null.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

// Built on first use and then only read, so concurrent request tasks can share it.
const std::vector<model::SpeedModeRule>& CannedRules() {
  static const std::vector<model::SpeedModeRule> rules{
      {.Priority = 64,
       .SrcIP = "192.168.0.1/24",
       .DstIP = "203.0.113.1/24",
       .Protocol = "UDP",
       .SrcPorts = "1000-2000",
       .DstPorts = "5000-10000",
       .SpeedMode = 2},
      {.Priority = 64,
       .SrcIP = "192.168.1.1/24",
       .DstIP = "198.51.100.1/24",
       .Protocol = "TCP",
       .SrcPorts = "8000",
       .DstPorts = "80",
       .SpeedMode = 0},
  };
  return rules;
}

// Accepts a change without reading the body, so even malformed input gets a 200.
void Empty(const HttpRequest&, HttpResponse& res) { res.WriteHeader(200); }

void Rules(const HttpRequest&, HttpResponse& res) {
  res.SetHeader("Content-Type", kJson);
  res.WriteHeader(200);
  res.Write(model::Marshal(model::ToJson(CannedRules())));
}

// Projects the canned rules onto routes, leaving out Priority and SpeedMode.
void Routes(const HttpRequest&, HttpResponse& res) {
  std::vector<model::BusinessRoute> routes;
  for (const auto& r : CannedRules()) {
    routes.push_back({.SrcIP = r.SrcIP,
                      .DstIP = r.DstIP,
                      .Protocol = r.Protocol,
                      .SrcPorts = r.SrcPorts,
                      .DstPorts = r.DstPorts});
  }
  res.SetHeader("Content-Type", kJson);
  res.WriteHeader(200);
  res.Write(model::Marshal(model::ToJson(routes)));
}

void Status(const HttpRequest&, HttpResponse& res) {
  model::Status s;
  s.Ready = true;
  s.UUID = RandomUuid();
  s.DataKey = "fake-devcode";
  s.SwVersion = "v0.1";
  s.AccGateway = "192.168.1.1";
  s.GatewayPort = "8081";
  s.Interfaces = {"eth0", "eth1"};
  s.ScheduleMode = "bonding";
  res.SetHeader("Content-Type", kJson);
  res.WriteHeader(200);
  res.Write(model::Encode(s));
}

}  // namespace

// Paths must match those the client calls exactly, since the router compares whole strings.
std::vector<EndpointEntry> MockEndpointTable(HttpHandler system_info) {
  return {
      {"GetSystemInfo", "GET", "/api/v2/client/info", std::move(system_info)},
      {"AddSpeedModeRules", "POST", "/api/v2/client/multi-mode", Empty},
      {"DeleteSpeedModeRules", "DELETE", "/api/v2/client/multi-mode", Empty},
      {"GetSpeedModeRules", "GET", "/api/v2/client/multi-mode", Rules},
      {"GetMPStatus", "GET", "/api/v2/client/mp-strandway", Status},
      {"UpdateAccConfig", "POST", "/api/v2/client/mp-strandway", Empty},
      {"StartMPClient", "POST", "/api/v2/client/start", Empty},
      {"RestartMPClient", "POST", "/api/v2/client/restart", Empty},
      {"StopMPClient", "POST", "/api/v2/client/stop", Empty},
      {"AddMPRoute", "POST", "/api/v2/route/businessRoute", Empty},
      {"DeleteMPRoute", "DELETE", "/api/v2/route/businessRoute", Empty},
      {"EnablePolicyRouting", "POST", "/api/v2/route/policyRouteManagment", Empty},
      {"GetMPRoute", "GET", "/api/v2/route/businessRoute", Routes},
  };
}

}  // namespace pkg::api
