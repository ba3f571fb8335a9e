// The store of every value the two ends negotiate in their hellos, plus the multipath options
// the client asks for. Shared by the handshake, the session loop, paths and scheduler.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "rodudo/internal/handshake/extended_config.h"
#include "rodudo/internal/handshake/handshake_message.h"
#include "rodudo/internal/protocol/protocol.h"

namespace rodudo::handshake {

using common::Duration;

// Path-check thresholds (JSON form: tag CPTH).
struct CheckPathParams {
  Duration MaxRttThreshold{0};
  double MinRttFactor = 0;
  double LatestRttFactor = 0;
  double OuterCwndGain = 0;
  double LossRate = 0;
  Duration MaxRttDisableAggregation{0};
  Duration LatestRttSampleInterval{0};
  Duration MinWaitingWhenPathFailed{0};
  Duration MaxWaitingWhenPathFailed{0};
  bool operator==(const CheckPathParams&) const = default;
};

// Fast-switching settings (JSON form: tag FSWC).
struct FastSwitchingParams {
  Duration MinSwitchRTT{0};
  double SwitchTolerance = 0;
  bool DisableAutoSwitch = false;
  bool operator==(const FastSwitchingParams&) const = default;
};

struct PathAttrs {
  uint8_t Priority = 0;
};

// A copy with every zero field (OuterCwndGain excepted) set to its default.
CheckPathParams PopulateCheckPathConfig(CheckPathParams c);

// Compact JSON texts of the records, members in declaration order, durations as integer
// nanoseconds and floats in their shortest form.
// Fail for a float that has no JSON number (NaN, infinities).
[[nodiscard]] common::Result<std::string> MarshalCheckPathParams(const CheckPathParams& c);
[[nodiscard]] common::Result<std::string> MarshalFastSwitchingParams(const FastSwitchingParams& f);
// The records with their field names, as log lines show them.
std::string CheckPathParamsText(const CheckPathParams& c);
std::string FastSwitchingParamsText(const FastSwitchingParams& f);
// Decode JSON over an existing record; absent members keep their values. All or nothing.
[[nodiscard]] common::Result<void> UnmarshalCheckPathParams(const std::string& json, CheckPathParams& c);
[[nodiscard]] common::Result<void> UnmarshalFastSwitchingParams(const std::string& json, FastSwitchingParams& f);
// Shortest decimal text that reads back as the same float: plain for decimal exponents -4..5,
// else exponent form with a sign and at least two digits (1e-05, 1e+06).
std::string FormatFloat32(float v);
std::string FormatFloat64(double v);

class ConnectionParametersManager {
 public:
  virtual ~ConnectionParametersManager() = default;
  virtual bool AutoSwitch() const = 0;
  virtual bool DisableConnectionFlowControl() const = 0;
  virtual bool DisablePacing() const = 0;
  virtual bool DisableReinject() const = 0;
  virtual bool EnableDatagramRetransmit() const = 0;
  virtual bool EnableEnhancedDatagram() const = 0;
  virtual bool EnableSinglePathSmoothing() const = 0;
  virtual CheckPathParams GetCheckPathConfiguration() const = 0;
  virtual std::string GetClientVersion() const = 0;
  virtual std::string GetCongestionRunMode() const = 0;
  virtual float GetDelayFactor() const = 0;
  // The five parameter entries of a hello (SFCW, CFCW, MSPC, MIDS, ICSL).
  virtual std::map<Tag, Bytes> GetHelloMap() const = 0;
  virtual Duration GetIdleConnectionStateLifetime() const = 0;
  virtual uint32_t GetJitterDelay() const = 0;
  virtual Duration GetMaxDelayUntilFailed() const = 0;
  virtual uint32_t GetMaxIncomingStreams() const = 0;
  virtual uint32_t GetMaxOutgoingStreams() const = 0;
  virtual protocol::ByteCount GetMaxReceiveConnectionFlowControlWindow() const = 0;
  virtual protocol::ByteCount GetMaxReceiveStreamFlowControlWindow() const = 0;
  virtual Duration GetMinDelayUntilLost() const = 0;
  virtual Duration GetMinSwitchPathRTT() const = 0;
  virtual uint32_t GetPathIdleTimeout() const = 0;
  virtual protocol::ByteCount GetReceiveConnectionFlowControlWindow() const = 0;
  virtual protocol::ByteCount GetReceiveStreamFlowControlWindow() const = 0;
  virtual SchRunningMode GetSchedulerRunMode() const = 0;
  virtual protocol::ByteCount GetSendConnectionFlowControlWindow() const = 0;
  virtual protocol::ByteCount GetSendStreamFlowControlWindow() const = 0;
  virtual double GetSwitchPathTolerance() const = 0;
  virtual double GetTimeReorderingFraction() const = 0;
  virtual bool IgnorePotentiallyFailed() const = 0;
  // Applies a received tag map under the write lock; stops at the first bad tag, keeping what
  // earlier tags set. Errors: QuicError 34 "malformed Tag value", "renegotiation of flow
  // control parameters not supported" or "invalid mode".
  [[nodiscard]] virtual common::Result<void> SetFromMap(const std::map<Tag, Bytes>& params) = 0;
  virtual bool TruncateConnectionID() const = 0;
  // Every field with its name, as the server's "Update CID %x connectionParameters %+v" log
  // line shows the manager.
  virtual std::string RecordString() const { return "&{}"; }
};

std::shared_ptr<ConnectionParametersManager> NewConnectionParamatersManager(
    protocol::Perspective pers, protocol::VersionNumber v, protocol::ByteCount max_receive_stream_window,
    protocol::ByteCount max_receive_connection_window, Duration idle_timeout, const CheckPathParams& check_path,
    const FastSwitchingParams& fast_switching, bool enable_enhanced_datagram, bool enable_single_path_smoothing,
    float delay_factor, uint32_t jitter_delay, uint32_t path_idle_timeout, bool ignore_potentially_failed,
    bool enable_datagram_retransmit, bool disable_connection_flow_control);

}  // namespace rodudo::handshake
