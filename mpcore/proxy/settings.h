// Process-wide settings of the relay framing, each readable whole from any thread.
//
// The batching limits of relay UDP frames over a stream (set by the Instance's Start before
// relaying begins, read by every write and flush task), the block-private switch (set once at
// start-up) and the DNS sniffing switch with its queue of sniffed records.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/async/channel.h"
#include "common/clock.h"

namespace mpcore::proxy {

// Largest payload of one relay UDP frame.
inline constexpr size_t kMaxPayloadBytes = 65514;

struct UdpBatching {
  int MaxDist = 1;                          // flush when this many frames wait
  common::Duration Timeout{0};              // flush when the last flush is older; the flush task's period
  int MaxSndBuffer = 0;                     // flush when this many bytes wait
};
// Replaces the limits; each value becomes visible whole. Before any call: 1 frame, 0, 0 bytes
// (every frame is written at once, no flush task).
void SetUdpBatching(const UdpBatching& limits);
UdpBatching GetUdpBatching();

// Relay readers refuse private and reserved addresses while this is on (the start value).
void SetBlockPrivate(bool on);
bool BlockPrivate();

// One sniffed DNS reply; owns its bytes.
struct DnsSniffData {
  std::string Domain;
  std::vector<std::vector<uint8_t>> IPs;
};
inline constexpr size_t kDnsSniffQueueSlots = 100;
// The queue the framing offers sniffed replies to (100 slots; a full queue drops the record).
common::async::BoundedChannel<DnsSniffData>& DnsSniffDataChan();
// Turns DNS sniffing on; nothing turns it off. Returns the queue.
common::async::BoundedChannel<DnsSniffData>& StartDNSSniff();
bool DNSSniffEnabled();
// For tests: turns sniffing off and empties the queue.
void ResetDNSSniffForTest();

}  // namespace mpcore::proxy
