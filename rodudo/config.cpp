/*
 * Prepares a session's settings for use, starting from the record the caller filled in.
 * PopulateClientConfig copies that record and replaces unset fields; the copy can then be printed
 * by ConfigRecordText for the log or passed to NewConnectionParameters for negotiation. Neither of
 * these two fills in defaults, so population has to come first if they are to see the effective
 * values.
 */
#include "rodudo/config.h"

#include "common/text.h"

namespace rodudo {

std::string ToString(SchPolicy p) {
  switch (p) {
    case SchPolicy::kRR: return "RR";
    case SchPolicy::kHighRemain: return "HighRemain";
    case SchPolicy::kECF: return "ECF";
    case SchPolicy::kWRR: return "WRR";
    case SchPolicy::kBLEST: return "BLEST";
    case SchPolicy::kFastSwitching: return "FastSwitching";
    case SchPolicy::kPriorityBasedBonding: return "PriorityBasedBonding";
    case SchPolicy::kPriorityBasedFastSwitching: return "PriorityBasedFastSwitching";
    case SchPolicy::kRedundant: return "Redundant";
    // Covers kLowerRTTFirst itself and every number without a case: a held value of 7 prints the
    // same as 0, so the text alone can't tell them apart.
    default: return "LowerRTTFirst";
  }
}

Config PopulateClientConfig(const Config* config) {
  // Works on a copy, so the caller's record stays untouched and a null pointer becomes a record of
  // member defaults.
  Config c = config ? *config : Config{};
  if (c.Versions.empty()) c.Versions = protocol::SupportedVersions();
  // Only exact zero counts as unset. A negative or very short time-out is kept as given, here and
  // for IdleTimeout.
  if (c.HandshakeTimeout == common::Duration::zero()) c.HandshakeTimeout = kDefaultHandshakeTimeout;
  if (c.IdleTimeout == common::Duration::zero()) c.IdleTimeout = kDefaultIdleTimeout;
  // Each window is defaulted on its own. A caller who sets the stream window to 32 MiB and leaves
  // the connection window at zero gets 32 MiB and 24 MiB; the two are not matched to each other.
  if (c.MaxReceiveStreamFlowControlWindow == 0) {
    c.MaxReceiveStreamFlowControlWindow = kDefaultMaxReceiveStreamFlowControlWindow;
  }
  if (c.MaxReceiveConnectionFlowControlWindow == 0) {
    c.MaxReceiveConnectionFlowControlWindow = kDefaultMaxReceiveConnectionFlowControlWindow;
  }
  c.CheckPathConfig = handshake::PopulateCheckPathConfig(c.CheckPathConfig);
  // The copy above brought the callback along, so it is dropped here. The log text of a populated
  // record therefore shows AcceptCookie as <nil>.
  c.AcceptCookie = nullptr;
  return c;
}

namespace {

// "[a b c]": the items' texts with blanks between them.
template <typename List, typename Text>
std::string ListText(const List& items, Text text) {
  std::string out = "[";
  for (const auto& item : items) {
    // A length of 1 means only the opening bracket is there, so the first item gets no blank: "["
    // becomes "[a", then "[a b". An empty list gives "[]".
    if (out.size() > 1) out += ' ';
    out += text(item);
  }
  return out + "]";
}

}  // namespace

std::string ConfigRecordText(const Config& c) {
  using common::V;
  std::vector<std::pair<std::string, std::string>> ifaces;
  for (const auto& [name, attrs] : c.AggregatedIfaces) {  // ordered by name
    // The braces let this compile only while Priority fits an int without narrowing.
    ifaces.emplace_back(name, common::RecordText().Field("Priority", V(int{attrs.Priority})).PlusV());
  }
  // The two lists of nested records are turned into text ahead of the main chain, which then takes
  // them as finished strings.
  const std::string remotes = ListText(c.RemoteAddrList, [](const RemoteAddrInfo& r) {
    return common::RecordText()
        .Field("IP", r.IP)
        .Field("LineType", V(r.LineType))
        .Field("Port", V(r.Port))
        .Field("Weight", V(r.Weight))
        .PlusV();
  });
  const std::string links = ListText(c.LinkLineInfoList, [](const LinkLineInfo& l) {
    return common::RecordText()
        .Field("LinkType", V(l.LinkType))
        .Field("LinkName", l.LinkName)
        .Field("LineType", V(l.LineType))
        .PlusV();
  });
  // The order of these calls is the order of the printed text, and nothing ties them to the
  // struct: a field added to Config appears in the log only once it gets its own call here, at the
  // place matching its declaration.
  return common::RecordText()
      .Field("ClientVersion", c.ClientVersion)
      .Field("Versions", ListText(c.Versions, [](protocol::VersionNumber v) { return protocol::VersionString(v); }))
      .Field("RequestConnectionIDTruncation", V(c.RequestConnectionIDTruncation))
      .Field("HandshakeTimeout", V(c.HandshakeTimeout))
      .Field("IdleTimeout", V(c.IdleTimeout))
      .Field("AcceptCookie", c.AcceptCookie ? "<set>" : "<nil>")
      .Field("MaxReceiveStreamFlowControlWindow", V(c.MaxReceiveStreamFlowControlWindow))
      .Field("MaxReceiveConnectionFlowControlWindow", V(c.MaxReceiveConnectionFlowControlWindow))
      .Field("KeepAlive", V(c.KeepAlive))
      .Field("CacheHandshake", V(c.CacheHandshake))
      .Field("HandshakeCacheDir", c.HandshakeCacheDir)
      .Field("CreatePaths", V(c.CreatePaths))
      .Field("AggregatedIfaces", common::FormatMapEntries(ifaces))
      .Field("SchMode", ToString(c.SchMode))
      .Field("DisableEncryption", V(c.DisableEncryption))
      .Field("CheckLatestRTT", V(c.CheckLatestRTT))
      .Field("CheckPathConfig", handshake::CheckPathParamsText(c.CheckPathConfig))
      .Field("CongestionControl", c.CongestionControl)
      .Field("DisableConnectionFlowControl", V(c.DisableConnectionFlowControl))
      .Field("DisablePacing", V(c.DisablePacing))
      .Field("DisableReinject", V(c.DisableReinject))
      .Field("EnableEnhancedDatagram", V(c.EnableEnhancedDatagram))
      .Field("EnableSinglePathSmoothing", V(c.EnableSinglePathSmoothing))
      .Field("DelayFactor", V(c.DelayFactor))
      .Field("JitterDelay", V(c.JitterDelay))
      .Field("PathIdleTimeout", V(c.PathIdleTimeout))
      .Field("IgnorePotentiallyFailed", V(c.IgnorePotentiallyFailed))
      .Field("EnableStreamDatagramFlowPathStats", V(c.EnableStreamDatagramFlowPathStats))
      .Field("MaxDelayUntilFailed", V(c.MaxDelayUntilFailed))
      .Field("MinDelayUntilLost", V(c.MinDelayUntilLost))
      .Field("TimeReorderingFraction", V(c.TimeReorderingFraction))
      .Field("FastSwitchingConfig", handshake::FastSwitchingParamsText(c.FastSwitchingConfig))
      .Field("RemoteAddrsWeight", common::FormatMapOf(c.RemoteAddrsWeight))
      .Field("EnableMultipathHandshake", V(c.EnableMultipathHandshake))
      .Field("EnableDatagramRetransmit", V(c.EnableDatagramRetransmit))
      .Field("EnableRecreatePathPconn", V(c.EnableRecreatePathPconn))
      .Field("PathRecreatePconnInterval", V(c.PathRecreatePconnInterval))
      .Field("ExtendedConfig", c.ExtendedConfig)
      .Field("EnableFullmeshPath", V(c.EnableFullmeshPath))
      .Field("RemoteAddrList", remotes)
      .Field("LinkLineInfoList", links)
      .PlusV();
}

std::shared_ptr<handshake::ConnectionParametersManager> NewConnectionParameters(protocol::Perspective perspective,
                                                                                protocol::VersionNumber version,
                                                                                const Config& config) {
  // The arguments are matched by position alone, and neighbours often share a type: the two
  // windows, JitterDelay and PathIdleTimeout, and the closing run of switches. Swapping two of
  // those would still compile and negotiate wrong values. The order also differs from that in
  // Config: DisableConnectionFlowControl comes last here.
  return handshake::NewConnectionParamatersManager(
      perspective, version, config.MaxReceiveStreamFlowControlWindow, config.MaxReceiveConnectionFlowControlWindow,
      config.IdleTimeout, config.CheckPathConfig, config.FastSwitchingConfig, config.EnableEnhancedDatagram,
      config.EnableSinglePathSmoothing, config.DelayFactor, config.JitterDelay, config.PathIdleTimeout,
      config.IgnorePotentiallyFailed, config.EnableDatagramRetransmit, config.DisableConnectionFlowControl);
}

}  // namespace rodudo
