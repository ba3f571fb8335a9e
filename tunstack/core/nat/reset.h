// The reset that answers a TCP segment the shim refuses (a flow beyond the pending limit, a
// segment of no known flow).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tunstack::core::nat {

// The TCP reset (IPv4 or IPv6, as the segment), from the segment's destination to its source, for `packet` (as read from
// the device, before any rewrite). A segment with ACK gets RST with seq = its ack; any other gets
// RST+ACK acknowledging its sequence space (SYN and FIN count one each). None for a packet that
// is not a well-formed unfragmented IPv4 or IPv6 TCP packet, and for a reset (never answered).
std::optional<std::vector<uint8_t>> MakeReset(std::span<const uint8_t> packet);

}  // namespace tunstack::core::nat
