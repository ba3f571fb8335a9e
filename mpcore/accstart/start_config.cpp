/*
 * Turns the textual and flat settings of a client record into the structured configuration a start
 * attempt needs. Gateway and interface lists are parsed first, each failing as a whole on a bad
 * value, and their results are then passed to BuildInstanceConfig, which copies them in beside the
 * record's own fields. Gateway parsing does a blocking name lookup, so it should not run on an
 * event loop. The functions share no state.
 */
#include "mpcore/accstart/start_config.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cmath>
#include <limits>

#include "common/log.h"
#include "common/text.h"

namespace mpcore::accstart {
namespace {

// Empty pieces are kept and there is always at least one: "a,,b" gives "a", "" and "b", and an
// empty text gives a single empty piece. The pieces are views into `text`, which must outlive
// them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t p = 0;
  for (;;) {
    size_t q = text.find(sep, p);
    out.push_back(text.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p));
    if (q == std::string_view::npos) break;
    p = q + 1;
  }
  return out;
}

// Looks up IPv4 only and uses the first address the resolver returns. The result is the numeric
// "ip:port" form, even when the port was given as a service name.
common::Result<std::string> ResolveUdp(std::string_view host, std::string_view port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // getaddrinfo needs null-terminated strings, which a view does not promise, hence the copies.
  const std::string h(host), p(port);
  const int rc = getaddrinfo(h.c_str(), p.c_str(), &hints, &res);
  if (rc != 0) return common::Fail("lookup " + h + ": " + gai_strerror(rc));
  char buf[INET_ADDRSTRLEN] = {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
  // The text is complete before freeaddrinfo, because `sin` points into the list being freed.
  const std::string out = std::string(buf) + ":" + std::to_string(ntohs(sin->sin_port));
  freeaddrinfo(res);
  return out;
}

}  // namespace

// Entries have the form host:port or host:port:weight. "a:443:0.5,b:443" gives two resolved
// addresses in that order and one weight, 0.5 under "a:443". Empty entries are skipped, so an
// empty text succeeds with an empty list. Any bad entry or failed lookup fails the whole call, and
// addresses already resolved are discarded.
common::Result<GatewayList> GetQuicServerAddrs(std::string_view server) {
  GatewayList out;
  for (auto entry : Split(server, ',')) {
    if (entry.empty()) continue;
    auto parts = Split(entry, ':');
    if (parts.size() < 2) {
      LOG_ERROR("[MpCore] Server address format invalid");
      return common::Fail("server address " + std::string(entry) + " is invalid");
    }
    auto addr = ResolveUdp(parts[0], parts[1]);
    if (!addr) {
      LOG_ERROR("[MpCore] Resolve server address err: {}", addr.error().message());
      return common::Fail(addr.error());
    }
    out.addrs.push_back(*addr);
    if (parts.size() == 3) {
      auto w = common::ParseFloat(parts[2]);
      // The number is parsed as a double but stored as a float. A finite value beyond the float
      // range, such as 1e39 against a limit of about 3.4e38, is turned into an error here, because
      // converting it would be undefined.
      if (w && std::isfinite(*w) && std::fabs(*w) > std::numeric_limits<float>::max())
        w = common::Fail("strconv.ParseFloat: parsing " + common::Quote(parts[2]) + ": value out of range");
      if (!w) {
        LOG_ERROR("[MpCore] Parse server weight err: {}", w.error().message());
        return common::Fail(w.error());
      }
      // The key is the host and port as configured, not the resolved address in `addrs`. When the
      // same pair appears twice the later weight wins, while the address is listed twice.
      out.weights[std::string(parts[0]) + ":" + std::string(parts[1])] = static_cast<float>(*w);
    }
  }
  return out;
}

// Reads interface names with an optional priority: "eth0:10,wlan0" gives eth0 10 and wlan0 64. A
// repeated name keeps its last priority.
common::Result<std::map<std::string, uint8_t>> ParseAggregatedPathAttrs(std::string_view text) {
  std::map<std::string, uint8_t> out;
  if (text.empty()) return out;
  for (auto entry : Split(text, ',')) {
    if (entry.empty()) continue;
    auto parts = Split(entry, ':');
    // An entry with more than one colon is skipped silently, unlike a bad priority, which fails
    // the whole call.
    if (parts.size() > 2) continue;
    // Used when the priority is absent or empty, so "eth0" and "eth0:" mean the same.
    int64_t priority = 64;
    if (parts.size() == 2 && !parts[1].empty()) {
      auto n = common::ParseInt(parts[1]);
      // Two ranges are checked with different errors. Outside 16 bits, such as 70000, the number
      // is reported as a parse error; 300 or -1 passes this test and is refused below as an
      // invalid priority.
      if (n && (*n < -32768 || *n > 32767))
        n = common::Fail("strconv.ParseInt: parsing " + common::Quote(parts[1]) + ": value out of range");
      if (!n) {
        LOG_ERROR("[MpCore] parse ifName {} priority err: {}", parts[0], n.error().message());
        return common::Fail(n.error());
      }
      priority = *n;
      if (priority < 0 || priority > 255) {
        LOG_ERROR("[MpCore] ifName {} priority {} is invalid", parts[0], priority);
        return common::Fail("ifName " + std::string(parts[0]) + " priority " + std::to_string(priority) +
                            " is invalid");
      }
    }
    // The range check above guarantees that the value fits in eight bits.
    out[std::string(parts[0])] = static_cast<uint8_t>(priority);
  }
  return out;
}

// Differs from Split on empty text, which gives no items here, so an unset list does not turn into
// a list with one empty string. Empty items between commas are kept: "a,,b" gives three. The items
// are copies and do not depend on `text`.
std::vector<std::string> SplitKeepEmpty(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (auto p : Split(text, ',')) out.emplace_back(p);
  return out;
}

// Copies without checking values, so ranges and combinations have to be right in the record
// already. Mpm and MaxReconnectTimeout are not set here and keep their defaults, off and 0 for no
// limit. A new setting has to be added here as well as in the struct, or it silently keeps its
// default.
InstanceConfig BuildInstanceConfig(const cmd::ClientConfig& c, const GatewayList& gateways,
                                   const std::map<std::string, uint8_t>& ifaces, ReportFn report,
                                   const std::string& caFile) {
  using namespace std::chrono_literals;
  InstanceConfig i;
  i.Mode = c.ServiceMode;
  i.Token = c.Token;
  i.KeyID = c.KeyID;
  i.CipherText = c.CipherText;
  i.Signature = c.Signature;
  i.ReportTelvane = std::move(report);
  i.TcpDirect = c.TCPDirect;
  i.UdpDirect = c.UDPDirect;
  i.DNSDirect = c.DNSDirect;
  i.EnableDatagram = c.EnableDatagram;
  i.MaxDist = c.UDPMaxDist;
  // The record holds this timeout as a number of milliseconds.
  i.UdpTimeout = std::chrono::milliseconds(c.UDPTimeOut);
  i.MaxSndBuffer = c.UDPSendBufferSize;
  i.ProbePort = static_cast<uint16_t>(c.ProbePort);
  i.BindIfName = c.BindIfName;
  i.T2Acc = c.T2Acc;
  i.T2Out = c.T2Out;
  i.T2APP = c.T2APP;
  // An unset list in the record becomes an empty vector in each of these six fields.
  i.T2AccIPPrefixBlacklist = SplitKeepEmpty(c.T2AccIPPrefixBlacklist);
  i.T2AccIPPrefixWhitelist = SplitKeepEmpty(c.T2AccIPPrefixWhitelist);
  i.T2AccDomainBlacklist = SplitKeepEmpty(c.T2AccDomainBlacklist);
  i.T2AccDomainWhitelist = SplitKeepEmpty(c.T2AccDomainWhitelist);
  i.T2AccDomainSuffixBlacklist = SplitKeepEmpty(c.T2AccDomainSuffixBlacklist);
  i.T2AccDomainSuffixWhitelist = SplitKeepEmpty(c.T2AccDomainSuffixWhitelist);
  i.Rimgate = c.Rimgate;
  i.RimgateGW = c.RimgateGW;
  i.RimgateToken = c.RimgateToken;
  i.AuthCode = c.AuthCode;
  i.QOLTAuthCode = c.QOLTAuthCode;
  i.QOLTPort = c.QOLTPort;
  i.PPv2 = c.PPv2;
  i.TOA = c.TOA;
  i.RealAddr = c.RealAddr;
  i.EnableObfuscated = c.EnableObfuscated;
  i.EncryptSign = c.EncryptSign;
  i.SessionNum = c.SessionNum;
  // These are the resolved addresses; the matching weights go into the session settings below.
  i.MultipathServer = gateways.addrs;
  i.MaxRetryTimes = c.MaxRetryTimes;
  i.EnablePriority = c.EnablePrioritySched;
  // The gateway's chain is always checked; its name too when one is configured.
  i.Tls.verifyChain = true;
  i.Tls.serverName = c.GatewayDomain;
  i.Tls.caFile = caFile;
  auto& s = i.Session;
  s.ClientVersion = c.Version;
  // The handshake limit, the idle limit and keep-alive are fixed here and cannot be changed
  // through the record.
  s.HandshakeTimeout = 5s;
  s.IdleTimeout = 30s;
  s.KeepAlive = true;
  // Whether extra paths are created depends on EnableMp alone; the interface list is handed over
  // either way.
  s.CreatePaths = c.EnableMp;
  s.AggregatedIfaces = ifaces;
  s.SchMode = c.SchMode;
  s.DisableEncryption = c.DisableCrypto;
  s.CheckLatestRTT = c.CheckLatestRTT;
  s.MaxRttThreshold = c.MaxRttThreshold;
  s.MinRttFactor = c.MinRttFactor;
  s.LatestRttFactor = c.LatestRttFactor;
  s.OuterCwndGain = c.OuterCwndGain;
  s.MaxRttDisableAggregation = c.MaxRttDisableAggregation;
  s.LatestRttSampleInterval = c.LatestRttSampleInterval;
  s.MinWaitingWhenPathFailed = c.MinWaitingWhenPathFailed;
  s.CongestionControl = c.CongestionControl;
  s.DisableConnectionFlowControl = c.DisableConnectionFlowControl;
  s.DisablePacing = c.DisablePacing;
  s.EnableEnhancedDatagram = c.EnableEnhancedDatagram;
  s.EnableSinglePathSmoothing = c.EnableSinglePathSmoothing;
  s.DelayFactor = static_cast<float>(c.DelayFactor);
  s.JitterDelay = c.JitterDelay;
  s.PathIdleTimeout = c.PathIdleTimeout;
  s.IgnorePotentiallyFailed = c.IgnorePotentiallyFailed;
  s.MaxDelayUntilFailed = c.MaxDelayUntilFailed;
  s.MinDelayUntilLost = c.MinDelayUntilLost;
  s.TimeReorderingFraction = c.TimeReorderingFraction;
  s.MinSwitchRTT = c.MinSwitchRTT;
  s.SwitchTolerance = c.SwitchTolerance;
  s.DisableAutoSwitch = c.DisableAutoSwitch;
  // Gateways configured without a weight have no entry in this map.
  s.RemoteAddrsWeight = gateways.weights;
  s.EnableMultipathHandshake = c.EnableMultipathHandshake;
  s.EnableDatagramRetransmit = c.EnableDatagramRetransmit;
  s.EnableRecreatePathPconn = c.EnableRecreatePathPconn;
  s.PathRecreatePconnInterval = c.PathRecreatePconnInterval;
  s.ExtendedConfig = c.ExtendedConfig;
  return i;
}

}  // namespace mpcore::accstart
