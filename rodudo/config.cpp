#include "rodudo/config.h"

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
    default: return "LowerRTTFirst";
  }
}

Config PopulateClientConfig(const Config* config) {
  Config c = config ? *config : Config{};
  if (c.Versions.empty()) c.Versions = protocol::SupportedVersions();
  if (c.HandshakeTimeout == common::Duration::zero()) c.HandshakeTimeout = kDefaultHandshakeTimeout;
  if (c.IdleTimeout == common::Duration::zero()) c.IdleTimeout = kDefaultIdleTimeout;
  if (c.MaxReceiveStreamFlowControlWindow == 0) {
    c.MaxReceiveStreamFlowControlWindow = kDefaultMaxReceiveStreamFlowControlWindow;
  }
  if (c.MaxReceiveConnectionFlowControlWindow == 0) {
    c.MaxReceiveConnectionFlowControlWindow = kDefaultMaxReceiveConnectionFlowControlWindow;
  }
  c.CheckPathConfig = handshake::PopulateCheckPathConfig(c.CheckPathConfig);
  c.AcceptCookie = nullptr;
  return c;
}

std::shared_ptr<handshake::ConnectionParametersManager> NewConnectionParameters(protocol::Perspective perspective,
                                                                                protocol::VersionNumber version,
                                                                                const Config& config) {
  return handshake::NewConnectionParamatersManager(
      perspective, version, config.MaxReceiveStreamFlowControlWindow, config.MaxReceiveConnectionFlowControlWindow,
      config.IdleTimeout, config.CheckPathConfig, config.FastSwitchingConfig, config.EnableEnhancedDatagram,
      config.EnableSinglePathSmoothing, config.DelayFactor, config.JitterDelay, config.PathIdleTimeout,
      config.IgnorePotentiallyFailed, config.EnableDatagramRetransmit, config.DisableConnectionFlowControl);
}

}  // namespace rodudo
