// Pure acknowledgements that a later one makes redundant.
//
// The core answers every segment of a batch of inbound packets; when the batch's answers leave
// together, an acknowledgement followed by a later one of the same flow that acknowledges more
// carries nothing the later one does not, so only the later one is sent. A repeated
// acknowledgement (same number, same window) is a duplicate the sender counts for its loss
// recovery, and is always kept.
//
// Pure: reads packet bytes only.
#pragma once

#include <cstdint>
#include <span>

namespace tunstack::core::nat {

// True when `earlier` and `later` are pure acknowledgements (IPv4 or IPv6 TCP, the ACK flag
// alone, no options, no data) of the same flow and direction, and `later` acknowledges more
// than `earlier`, or the same with another window.
bool Supersedes(std::span<const uint8_t> later, std::span<const uint8_t> earlier);

}  // namespace tunstack::core::nat
