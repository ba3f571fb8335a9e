// The client configuration of one multipath session, and the session's own copy of it.
//
// A caller describes the connection it wants in one Config and hands it to the dial; the dial
// builds the session's copy with PopulateClientConfig, which fills the defaults of the fields the
// caller left at zero. Every later reader reads the session's copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "rodudo/internal/handshake/connection_parameters_manager.h"
#include "rodudo/internal/handshake/cookie_generator.h"
#include "rodudo/internal/protocol/protocol.h"

namespace rodudo {

// The scheduling policy of a session; any number may be held, unknown ones print as
// "LowerRTTFirst".
enum class SchPolicy : int32_t {
  kLowerRTTFirst = 0,
  kRR = 1,
  kHighRemain = 2,
  kECF = 3,
  kWRR = 4,
  kBLEST = 5,
  kFastSwitching = 6,
  kPriorityBasedBonding = 200,
  kPriorityBasedFastSwitching = 201,
  kRedundant = 255,
};
std::string ToString(SchPolicy p);

// A gateway address with its line type.
struct RemoteAddrInfo {
  std::string IP;    // "ip"
  int64_t LineType = 0;  // "lineType"
  int64_t Port = 0;      // "port"
  int64_t Weight = 0;    // "weight"
  bool operator==(const RemoteAddrInfo&) const = default;
};

// A local link with its line type.
struct LinkLineInfo {
  int64_t LinkType = 0;  // "linkType"
  std::string LinkName;  // "linkName"
  int64_t LineType = 0;  // "lineType"
  bool operator==(const LinkLineInfo&) const = default;
};

// Decides, in the server role, whether a client's source-address cookie is accepted.
using AcceptCookieFn = std::function<bool(const std::string& peer_addr, const handshake::Cookie* cookie)>;

struct Config {
  std::string ClientVersion;
  std::vector<protocol::VersionNumber> Versions;  // preference order; empty: all supported
  bool RequestConnectionIDTruncation = false;
  common::Duration HandshakeTimeout{0};  // exactly 0: 10 s
  common::Duration IdleTimeout{0};       // exactly 0: 30 s
  AcceptCookieFn AcceptCookie;           // server role only; never carried into a client copy
  protocol::ByteCount MaxReceiveStreamFlowControlWindow = 0;      // 0: 16 MiB
  protocol::ByteCount MaxReceiveConnectionFlowControlWindow = 0;  // 0: 24 MiB
  bool KeepAlive = false;
  bool CacheHandshake = false;
  // The folder of the handshake cache files (CacheHandshake); empty: the working directory.
  std::string HandshakeCacheDir;
  bool CreatePaths = false;
  std::map<std::string, handshake::PathAttrs> AggregatedIfaces;  // empty: every eligible interface
  SchPolicy SchMode = SchPolicy::kLowerRTTFirst;
  bool DisableEncryption = false;
  bool CheckLatestRTT = false;
  handshake::CheckPathParams CheckPathConfig;  // zero fields get their defaults
  std::string CongestionControl;
  bool DisableConnectionFlowControl = false;
  bool DisablePacing = false;
  bool DisableReinject = false;
  bool EnableEnhancedDatagram = false;
  bool EnableSinglePathSmoothing = false;
  float DelayFactor = 0;
  uint32_t JitterDelay = 0;
  uint32_t PathIdleTimeout = 0;  // seconds
  bool IgnorePotentiallyFailed = false;
  bool EnableStreamDatagramFlowPathStats = false;
  common::Duration MaxDelayUntilFailed{0};
  common::Duration MinDelayUntilLost{0};
  double TimeReorderingFraction = 0;
  handshake::FastSwitchingParams FastSwitchingConfig;
  std::map<std::string, float> RemoteAddrsWeight;  // gateway "ip:port" -> weight
  bool EnableMultipathHandshake = false;
  bool EnableDatagramRetransmit = false;
  bool EnableRecreatePathPconn = false;
  common::Duration PathRecreatePconnInterval{0};  // <= 0 counts as 300 s where it is used
  std::string ExtendedConfig;                     // JSON text
  bool EnableFullmeshPath = false;
  std::vector<RemoteAddrInfo> RemoteAddrList;
  std::vector<LinkLineInfo> LinkLineInfoList;
};

inline constexpr common::Duration kDefaultHandshakeTimeout = std::chrono::seconds(10);
inline constexpr common::Duration kDefaultIdleTimeout = std::chrono::seconds(30);
inline constexpr protocol::ByteCount kDefaultMaxReceiveStreamFlowControlWindow = 16 << 20;
inline constexpr protocol::ByteCount kDefaultMaxReceiveConnectionFlowControlWindow = 24 << 20;

// The session's own copy of `config` (an all-zero record when null) with the defaults filled in:
// Versions, HandshakeTimeout, IdleTimeout and the two windows when exactly zero, CheckPathConfig
// through PopulateCheckPathConfig; every other field copied unchanged, except AcceptCookie, which
// the copy never holds.
Config PopulateClientConfig(const Config* config);

// The record's one-line text with each field's name, in declaration order, as the dial logs it
// ("{ClientVersion:v1 Versions:[Quorvel version] ... LinkLineInfoList:[]}"): durations in their
// unit form, lists in brackets, maps as map[key:value ...] in key order, nested records with
// their field names, the cookie check as <nil> or <set>. No field holds a credential (the TLS
// settings travel beside the Config).
std::string ConfigRecordText(const Config& config);

// The connection parameters a session of `perspective` and `version` negotiates from `config`:
// its two receive windows, idle time-out, path-check and fast-switching settings, and the
// datagram, smoothing, failure and flow-control switches.
std::shared_ptr<handshake::ConnectionParametersManager> NewConnectionParameters(protocol::Perspective perspective,
                                                                                protocol::VersionNumber version,
                                                                                const Config& config);

}  // namespace rodudo
