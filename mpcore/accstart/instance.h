// The seam to the acceleration client: the configuration a start attempt builds and the calls it
// makes on the client. The client is the same tun::Handler the capture stacks hand flows to.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/async/cancel.h"
#include "common/clock.h"
#include "common/error.h"
#include "mpcore/localgrpc/sample_store.h"
#include "mpcore/tun/handler.h"

namespace mpcore::accstart {

// Monitoring report sink: (topic, address, line); empty topic and address take the defaults.
using ReportFn =
    std::function<common::Result<void>(const std::string&, const std::string&, const std::string&)>;

struct TlsSettings {
  // Always true: the gateway's chain is checked against the system roots or `caFile`.
  bool verifyChain = true;
  std::string serverName;  // checked against the certificate when not empty
  std::string caFile;      // empty: the system roots
};

// The session settings a start hands over (the multipath library fills the rest).
struct SessionSettings {
  std::string ClientVersion;
  common::Duration HandshakeTimeout{};
  common::Duration IdleTimeout{};
  bool KeepAlive = false;
  bool CreatePaths = false;
  std::map<std::string, uint8_t> AggregatedIfaces;  // interface name to priority
  int32_t SchMode = 0;
  bool DisableEncryption = false;
  bool CheckLatestRTT = false;
  common::Duration MaxRttThreshold{};
  double MinRttFactor = 0, LatestRttFactor = 0, OuterCwndGain = 0;
  common::Duration MaxRttDisableAggregation{}, LatestRttSampleInterval{}, MinWaitingWhenPathFailed{};
  std::string CongestionControl;
  bool DisableConnectionFlowControl = false, DisablePacing = false, EnableEnhancedDatagram = false,
       EnableSinglePathSmoothing = false;
  float DelayFactor = 0;
  uint32_t JitterDelay = 0, PathIdleTimeout = 0;
  bool IgnorePotentiallyFailed = false;
  common::Duration MaxDelayUntilFailed{}, MinDelayUntilLost{};
  double TimeReorderingFraction = 0;
  common::Duration MinSwitchRTT{};
  double SwitchTolerance = 0;
  bool DisableAutoSwitch = false;
  std::map<std::string, float> RemoteAddrsWeight;
  bool EnableMultipathHandshake = false, EnableDatagramRetransmit = false, EnableRecreatePathPconn = false;
  common::Duration PathRecreatePconnInterval{};
  std::string ExtendedConfig;
};

struct InstanceConfig {
  int32_t Mode = 0;  // 0 token, 1 none, 2 key, cipher text and signature
  std::string Token;
  std::string KeyID, CipherText, Signature;
  ReportFn ReportTelvane;
  // Proxy settings.
  bool TcpDirect = false;
  bool UdpDirect = false, DNSDirect = false, EnableDatagram = false;
  int32_t MaxDist = 0;
  common::Duration UdpTimeout{};
  int32_t MaxSndBuffer = 0;
  uint16_t ProbePort = 0;
  std::string BindIfName;
  bool T2Acc = false;
  std::string T2Out, T2APP;
  std::vector<std::string> T2AccDomainBlacklist, T2AccDomainSuffixBlacklist, T2AccDomainWhitelist,
      T2AccDomainSuffixWhitelist, T2AccIPPrefixBlacklist, T2AccIPPrefixWhitelist;
  bool Rimgate = false;
  std::string RimgateGW, RimgateToken, AuthCode, QOLTAuthCode;
  int32_t QOLTPort = 0;
  bool PPv2 = false, TOA = false;
  std::string RealAddr;
  bool Mpm = false;
  common::Duration MaxReconnectTimeout{};  // 0: no limit
  bool EnableObfuscated = false;
  std::string EncryptSign;  // secret
  // Transport settings.
  int32_t SessionNum = 0;
  std::vector<std::string> MultipathServer;  // resolved "ip:port"
  int32_t MaxRetryTimes = 0;
  bool EnablePriority = false;
  TlsSettings Tls;
  SessionSettings Session;
};

// A started acceleration client.
class Instance : public tun::Handler {
 public:
  // Stops the client; when its sessions cannot be closed it returns that error and stays running.
  [[nodiscard]] virtual common::Result<void> Stop() = 0;
  virtual bool IsRunning() const = 0;
  // One line with the session number, the gateways and the session settings; no credential.
  virtual std::string GetConfig() const = 0;
  // The status record as tab-indented JSON ("ready", gateways, controller, interfaces, CID).
  virtual std::string ShowConfig() const { return {}; }
  // The sessions' dump of `kind` ("CID", "path", "stream"), kept to one connection ID (hexadecimal)
  // when `filter` is not empty; empty while not running.
  virtual std::string Dump(const std::string& kind, const std::string& filter) const {
    (void)kind;
    (void)filter;
    return {};
  }
  // The rule tables' dump; empty while not running.
  virtual std::string DumpRules() const { return {}; }
  // The event loop the client's sessions run on, where a capture stack in front of it runs best
  // (a flow's bytes then move between the session and the local socket without waking another
  // thread); none when the client has no loop of its own.
  virtual asio::any_io_executor Executor() const { return {}; }
};

// Called by a running client with the error of a dead pooled session or "reconnect timeout".
// Any thread.
using InstanceErrorHandler = std::function<void(const common::Error&)>;

class InstanceStarter {
 public:
  virtual ~InstanceStarter() = default;
  // Starts a client: opens and authenticates its control channel, trying up to MaxRetryTimes
  // times (0: until `cancel`). Blocks; run it off the event loop. On failure no client and the
  // last error, whose text carries the gateway's refusal ("gateway max", "auth failed").
  [[nodiscard]] virtual common::Result<std::unique_ptr<Instance>> StartInstance(
      const InstanceConfig& config, InstanceErrorHandler onError,
      const common::async::CancelToken& cancel) = 0;
  // Every session started later gives its statistics sample to `store` every `intervalSeconds`
  // (at least 1) and its last one when it ends; null: samples are no longer given (the caller
  // detaches before `store` goes). Without this call the client takes no samples.
  virtual void SetSampleStore(localgrpc::SampleStore* store, int intervalSeconds) {
    (void)store;
    (void)intervalSeconds;
  }
};

}  // namespace mpcore::accstart
