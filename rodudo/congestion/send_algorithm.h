// The interface every congestion controller of a path implements, and the connection options
// that tune them.
//
// The path's sent-packet handler creates one controller per path and serializes every call.
// Controllers of the BBR family also implement CongestionEvent: the handler then reports each
// acknowledgement and each loss detection through OnCongestionEvent and never calls OnPacketAcked
// or OnPacketLost (those throw std::logic_error on such controllers).
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "rodudo/congestion/bandwidth.h"
#include "rodudo/internal/protocol/protocol.h"

namespace rodudo::congestion {

class HybridSlowStart;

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

class SendAlgorithm {
 public:
  virtual ~SendAlgorithm() = default;

  // Current estimate of the path's bandwidth; zero while unknown.
  virtual Bandwidth BandwidthEstimate() const = 0;
  // Releases per-packet sampling state when the path closes; no call follows it.
  virtual void FreeBandwidthSampler() = 0;
  // One line of state text for the statistics output.
  virtual std::string GetCongestionInfo() const = 0;
  // Bytes the path may have in flight.
  virtual ByteCount GetCongestionWindow() const = 0;
  // True when the pacer lets one full datagram go now (reads the controller's clock).
  virtual bool HasPacingBudget() const = 0;
  // Called after every RTT update that an acknowledgement caused.
  virtual void MaybeExitSlowStart() = 0;
  // Resets window and estimates to their starting values.
  virtual void OnConnectionMigration() = 0;
  // One call per newly acknowledged packet; `bytes_in_flight` after the packet left.
  virtual void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount bytes_in_flight) = 0;
  // One call per packet declared lost; `bytes_in_flight` after the packet left.
  virtual void OnPacketLost(PacketNumber number, ByteCount lost_bytes, ByteCount bytes_in_flight) = 0;
  // One call per packet sent; `bytes_in_flight` includes the packet. True when counted.
  virtual bool OnPacketSent(TimePoint sent_time, ByteCount bytes_in_flight, PacketNumber number,
                            ByteCount bytes, bool is_retransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  // 0 while there is no smoothed RTT, else smoothed RTT + 4 x mean deviation.
  virtual Duration RetransmissionDelay() const = 0;
  // Applies connection options; called once, right after creation.
  virtual void SetFromConfig(const ConnectionOptions& options, protocol::Perspective perspective) = 0;
  virtual void SetNumEmulatedConnections(int n) = 0;
  virtual void SetSlowStartLargeReduction(bool on) = 0;
  virtual Duration SmoothedRTT() const = 0;
  // Earliest time the next packet may leave; the zero time point means now.
  virtual TimePoint TimeUntilSend(ByteCount bytes_in_flight) const = 0;
};

class SendAlgorithmWithDebugInfo : public SendAlgorithm {
 public:
  // The controller's hybrid-slow-start record, or nullptr.
  virtual const HybridSlowStart* GetHybridSlowStart() const = 0;
  virtual bool InRecovery() const = 0;
  virtual float RenoBeta() const = 0;
  // Slow-start threshold in packets.
  virtual PacketNumber SlowstartThreshold() const = 0;
};

// Acknowledgements and losses of one ACK (or one loss detection) as one event.
class CongestionEvent {
 public:
  virtual ~CongestionEvent() = default;
  // Both lists in ascending packet-number order; either may be empty.
  virtual void OnCongestionEvent(ByteCount prior_in_flight, TimePoint event_time,
                                 std::span<const protocol::Packet> acked,
                                 std::span<const protocol::Packet> lost) = 0;
};

// The controller's CongestionEvent side, or nullptr when it takes per-packet calls.
inline CongestionEvent* AsCongestionEvent(SendAlgorithm& algorithm) {
  return dynamic_cast<CongestionEvent*>(&algorithm);
}

}  // namespace rodudo::congestion
