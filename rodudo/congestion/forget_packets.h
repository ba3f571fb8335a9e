// Optional side of a congestion controller that keeps per-packet state of its own (the BBR
// family's bandwidth sampler).
//
// The sent-packet handler sometimes drops packets without reporting them as acknowledged or lost:
// CleanInflightPackets, and the acknowledgements of a CLOSE_PATH frame, which a controller taking
// congestion events is not told of. A controller that implements this interface then forgets
// its records of those packets, so that its per-packet state stays bounded by what is in flight.
#pragma once

#include "rodudo/internal/protocol/protocol.h"

namespace rodudo::congestion {

class ForgetPackets {
 public:
  virtual ~ForgetPackets() = default;
  // Drops every per-packet record of a packet numbered below `least_unacked`.
  virtual void ForgetPacketsBefore(protocol::PacketNumber least_unacked) = 0;
};

}  // namespace rodudo::congestion
