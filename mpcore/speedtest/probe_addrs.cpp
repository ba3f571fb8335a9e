/*
 * Judges "ip:port" texts by syntax alone; nothing is resolved or contacted. One parser gives the
 * verdict for both the yes/no question and the list filter, so the two cannot disagree. The
 * destination list is a plain merge that does not check its input again.
 */
#include "mpcore/speedtest/probe_addrs.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "common/log.h"

namespace mpcore::speedtest {
namespace {

enum class Verdict { kOk, kFormat, kIp, kPort };

// The host is tested before the port, so "1::2" splits into "1" and ":2" and is refused for its
// host.
Verdict Check(std::string_view addr) {
  const size_t colon = addr.find(':');
  if (colon == std::string_view::npos) return Verdict::kFormat;
  const std::string host(addr.substr(0, colon));
  const std::string_view port = addr.substr(colon + 1);
  in_addr a4;
  if (::inet_pton(AF_INET, host.c_str(), &a4) != 1) return Verdict::kIp;
  // The length cap and the digit test keep std::stoi below from throwing: it sees at most 99999,
  // so 70000 fails on range while "00080" passes as 80.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return Verdict::kPort;
  if (std::stoi(std::string(port)) > 65535) return Verdict::kPort;
  return Verdict::kOk;
}

}  // namespace

bool IsValidProbeAddr(std::string_view addr) { return Check(addr) == Verdict::kOk; }

std::vector<std::string> ValidProbeAddrs(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    if (a.empty()) continue;
    switch (Check(a)) {
      case Verdict::kOk: out.push_back(a); break;
      case Verdict::kFormat: LOG_WARN("[Metric] AddProbeAddr {} format invalid", a); break;
      case Verdict::kIp: LOG_WARN("[Metric] AddProbeAddr {} ip invalid", a); break;
      case Verdict::kPort: LOG_WARN("[Metric] AddProbeAddr {} port invalid", a); break;
    }
  }
  return out;
}

std::vector<std::string> ProbeDestinations(const std::vector<std::string>& probe_addrs, const std::string& t2) {
  std::vector<std::string> out = probe_addrs;
  if (!t2.empty() && std::find(out.begin(), out.end(), t2) == out.end()) out.push_back(t2);
  return out;
}

}  // namespace mpcore::speedtest
