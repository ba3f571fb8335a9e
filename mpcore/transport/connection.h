// A pooled connection of a multipath session, as the relay sees it: a stream or a datagram flow
// of one session, with the session's connection ID, its own stream or flow ID and its per-path
// byte counts.
//
// Over a stream, Read and Write are those of a byte stream (common::conn::StreamConn). Over a
// datagram flow, Write sends its bytes as one message and Read returns one whole message (a
// message longer than the buffer fails with "short buffer"). Deadlines and Close follow the
// connection interface. The session pool makes these; the relay's OutboundConn and InboundConn
// wrap them.
#pragma once

#include <cstdint>
#include <map>

#include "common/conn/conn.h"

namespace mpcore::transport {

// Byte totals of one path of a stream or datagram flow.
struct Stat {
  uint64_t TotalRxBytes = 0;
  uint64_t TotalTxBytes = 0;
  int64_t CollectTime = 0;  // Unix seconds, as LastCollectTime
  uint64_t LastTotalRxBytes = 0;
  uint64_t LastTotalTxBytes = 0;
  int64_t LastCollectTime = 0;
  bool operator==(const Stat&) const = default;
};

// Path ID to its byte totals.
using PathStats = std::map<uint8_t, Stat>;

class Connection : public common::conn::StreamConn {
 public:
  // The connection ID of the session the stream or flow belongs to.
  virtual uint64_t AssociatedCID() const = 0;
  // The stream ID or datagram flow ID.
  virtual uint32_t ConnID() const = 0;
  // A snapshot of the per-path byte totals; any thread.
  virtual PathStats GetPathStats() const = 0;
};

}  // namespace mpcore::transport
