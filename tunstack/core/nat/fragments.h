// The shim's handling of fragmented client packets, ahead of flow delivery: IPv4 fragments of
// UDP datagrams are reassembled in a bounded cache (mpcore/tun/fragment_cache: at most 1024
// datagrams and 4 MiB held, each list dropped 120 s after its first fragment); IPv4 fragments of
// other protocols and every IPv6 fragment (next header 44) are refused and counted.
//
// Not thread-safe: the stack calls it under the core's lock. Time comes in as `now`.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/clock.h"
#include "mpcore/tun/fragment_cache.h"

namespace tunstack::core::nat {

enum class FragmentVerdict : uint8_t {
  kNotFragment,  // an IPv4 packet without fragment bits, or an IPv6 packet without a fragment header
  kHeld,         // an IPv4 UDP fragment, held until its datagram is whole
  kReassembled,  // the last missing fragment: `packet` is the whole datagram as one IPv4 packet
  kDropped,      // an IPv4 UDP fragment the cache refused (overlap, duplicate, beyond 65,535 bytes)
  kRefused,      // a fragment the shim does not reassemble: IPv4 of TCP or ICMP, or IPv6
};

struct FragmentOutcome {
  FragmentVerdict verdict = FragmentVerdict::kNotFragment;
  // kReassembled: the first fragment's IPv4 header (fragment bits cleared, total length and
  // checksum redone) followed by the joined payload.
  std::vector<uint8_t> packet;
};

struct FragmentStats {
  uint64_t held = 0;         // fragments held
  uint64_t reassembled = 0;  // datagrams made whole
  uint64_t dropped = 0;      // IPv4 UDP fragments refused (their datagram's list goes with them)
  uint64_t lists_lost = 0;   // datagrams never made whole: aged out, or dropped to make room
  uint64_t refused4 = 0;     // IPv4 fragments of other protocols
  uint64_t refused6 = 0;     // IPv6 fragments
};

// True when `packet` is an IPv4 fragment or an IPv6 packet whose first next header is the
// fragment header. Cheap: two bytes looked at.
bool IsFragment(std::span<const uint8_t> packet);

class Reassembler {
 public:
  explicit Reassembler(mpcore::tun::FragmentLimits limits = {}) : cache_(limits) {}

  // `packet` is one packet as the device delivered it. Sweeps lists older than the cache's age
  // at most once a second.
  FragmentOutcome Add(std::span<const uint8_t> packet, ::common::TimePoint now);

  FragmentStats Stats() const;
  size_t Lists() const { return cache_.Lists(); }
  size_t Bytes() const { return cache_.Bytes(); }

 private:
  mpcore::tun::FragmentCache cache_;
  ::common::TimePoint last_sweep_{};
  FragmentStats stats_;
};

}  // namespace tunstack::core::nat
