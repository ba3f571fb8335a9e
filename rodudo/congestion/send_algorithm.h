// The one interface every congestion controller of a path implements, the event it is fed and the
// connection options that tune it.
//
// A controller never reads a clock: every call that depends on time takes the caller's `now`, and
// one event (an ACK, a loss detection, a sent packet) is handled with one `now`. The path's
// sent-packet handler owns the controller and serializes every call (the session's strand).
// Nothing here throws.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rodudo/congestion/bandwidth.h"
#include "rodudo/internal/protocol/protocol.h"

namespace rodudo::congestion {

// Named boolean connection options (the handshake's extended configuration implements this).
class ConnectionOptions {
 public:
  virtual ~ConnectionOptions() = default;
  // True only when `name` is present with the value true: the server perspective reads the
  // server's options, every other perspective the client's.
  virtual bool HasClientRequestedIndependentOption(std::string_view name,
                                                   protocol::Perspective perspective) const = 0;
};

// ConnectionOptions over two plain maps; for tests and the link simulator.
class MapConnectionOptions final : public ConnectionOptions {
 public:
  std::map<std::string, bool, std::less<>> client_options;
  std::map<std::string, bool, std::less<>> server_options;

  bool HasClientRequestedIndependentOption(std::string_view name,
                                           protocol::Perspective perspective) const override {
    const auto& m = perspective == protocol::PerspectiveServer ? server_options : client_options;
    const auto it = m.find(name);
    return it != m.end() && it->second;
  }
};

// The RTT figures right after the sample that the event's largest acknowledged packet gave (the
// window controllers end hybrid slow start on them).
struct LargestAckedRtt {
  Duration latest_rtt{0};
  Duration min_rtt{0};
};

// Acknowledgements and losses of one ACK, one loss detection or one retransmission step.
struct CongestionEvent {
  TimePoint now{};
  // Bytes in flight as the handler reports them before the event.
  ByteCount prior_in_flight = 0;
  // Bytes in flight once every packet of the event left the flight.
  ByteCount bytes_in_flight = 0;
  // Both in ascending packet-number order; either may be empty. Acknowledgements are applied
  // before losses.
  std::span<const protocol::Packet> acked;
  std::span<const protocol::Packet> lost;
  // Set when the largest acknowledged packet gave an RTT sample.
  std::optional<LargestAckedRtt> largest_acked_rtt;
  // The acknowledgements were listed by the peer's CLOSE_PATH frame: they carry no timing, so the
  // rate-sampling controllers (the BBR family) only drop them from their per-packet state.
  bool from_close_path = false;
};

// What the statistics and debug texts show of a controller.
struct ControllerStatistics {
  std::string info;  // the controller's state line
  ByteCount congestion_window = 0;
  Bandwidth bandwidth_estimate;
  Bandwidth pacing_rate;  // the pacer's rate
  bool in_slow_start = false;
  bool in_recovery = false;
};

class SendAlgorithm {
 public:
  virtual ~SendAlgorithm() = default;

  // Applies one event: acknowledged packets first, then lost ones.
  virtual void OnCongestionEvent(const CongestionEvent& event) = 0;
  // One call per recorded or counted packet; `bytes_in_flight` includes the packet when it is
  // retransmittable.
  virtual void OnPacketSent(TimePoint now, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                            bool is_retransmittable) = 0;
  // Bytes the path may have in flight.
  virtual ByteCount GetCongestionWindow() const = 0;
  // Current estimate of the path's bandwidth; zero while unknown.
  virtual Bandwidth BandwidthEstimate() const = 0;
  // The pacer's rate; zero while the controller has none.
  virtual Bandwidth PacingRate() const = 0;
  // True when the pacer lets one full datagram go at `now`.
  virtual bool HasPacingBudget(TimePoint now) const = 0;
  // Earliest time the next packet may leave; the zero time point means now.
  virtual TimePoint TimeUntilSend() const = 0;
  // 0 while there is no smoothed RTT, else smoothed RTT + 4 x mean deviation.
  virtual Duration RetransmissionDelay() const = 0;
  virtual void OnRetransmissionTimeout(TimePoint now, bool packets_retransmitted) = 0;
  // Window and estimates back to their starting values (the path changed).
  virtual void Reset(TimePoint now) = 0;
  // The sender had less to send than the window allowed (the session ran out of data while this
  // path still had room): rate samples of packets sent from now on until one of them is
  // acknowledged are marked application-limited, so they cannot lower a bandwidth estimate.
  // `bytes_in_flight` is the handler's current count; at or above the window nothing happens.
  // Window controllers find such periods themselves and ignore the call.
  virtual void OnApplicationLimited(ByteCount /*bytes_in_flight*/) {}
  // Drops every per-packet record of a packet numbered below `least_unacked`: the handler dropped
  // them without an acknowledgement or a loss report. Only controllers with per-packet state act.
  virtual void ForgetPacketsBefore(PacketNumber /*least_unacked*/) {}
  // Releases per-packet sampling state when the path closes; no call but statistics follows it.
  virtual void FreeBandwidthSampler() {}
  // Applies connection options; called at most once, before the first packet.
  virtual void SetFromConfig(const ConnectionOptions& /*options*/, protocol::Perspective /*perspective*/) {}
  // The record for the statistics output; `bytes_in_flight` is the handler's current count.
  virtual ControllerStatistics Statistics(TimePoint now, ByteCount bytes_in_flight) const = 0;
};

}  // namespace rodudo::congestion
