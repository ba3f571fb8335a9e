// Rates and the units the congestion controllers count in.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "common/clock.h"
#include "common/uint128.h"
#include "rodudo/internal/protocol/protocol.h"

namespace rodudo::congestion {

using protocol::ByteCount;
using protocol::PacketNumber;
// A number of packets (windows and thresholds counted in packets), as opposed to a packet number.
using PacketCount = uint64_t;
using common::Duration;
using common::TimePoint;

// A rate in bits per second (8 bits a byte). The value 2^64-1 stands for "infinite".
class Bandwidth {
 public:
  constexpr Bandwidth() = default;
  static constexpr Bandwidth FromBitsPerSecond(uint64_t bps) { return Bandwidth(bps); }
  // Wraps like the unsigned product it is.
  static constexpr Bandwidth FromBytesPerSecond(uint64_t bytes_per_second) {
    return Bandwidth(bytes_per_second * 8);
  }
  static constexpr Bandwidth Infinite() { return Bandwidth(UINT64_MAX); }
  static constexpr Bandwidth Zero() { return Bandwidth(0); }

  constexpr uint64_t BitsPerSecond() const { return bps_; }
  // Truncating.
  constexpr uint64_t BytesPerSecond() const { return bps_ / 8; }
  constexpr bool IsZero() const { return bps_ == 0; }
  constexpr bool IsInfinite() const { return bps_ == UINT64_MAX; }

  // The rate times a 64-bit float gain, converted back by truncation (0 for negative products).
  Bandwidth Scaled(double gain) const {
    const double v = double(bps_) * gain;
    if (!(v > 0)) return Bandwidth(0);
    if (v >= 18446744073709551615.0) return Infinite();
    return Bandwidth(static_cast<uint64_t>(v));
  }

  friend constexpr auto operator<=>(Bandwidth, Bandwidth) = default;

 private:
  constexpr explicit Bandwidth(uint64_t bps) : bps_(bps) {}
  uint64_t bps_ = 0;
};

// bytes * 1e9 (unsigned, wrapping) / delta in ns (taken as unsigned, truncating) * 8.
// `delta` must be greater than zero.
constexpr Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta) {
  return Bandwidth::FromBitsPerSecond(bytes * 1'000'000'000ULL / static_cast<uint64_t>(delta.count()) * 8);
}

// The bytes `bw` carries in `d`: bits x nanoseconds / 8e9 through a 128-bit product, so 10 Gbit/s
// over seconds does not overflow; negative durations count as zero; saturates at 2^64-1.
constexpr ByteCount BytesIn(Bandwidth bw, Duration d) {
  if (d <= Duration::zero()) return 0;
  return common::MulDiv64(bw.BitsPerSecond(), static_cast<uint64_t>(d.count()), 8'000'000'000ULL);
}

// The text form "12.5" of a rate in Mbit/s: bits per second / 1e6 rounded to two decimals,
// printed in shortest form.
std::string Bps2Mbps(Bandwidth bw);

namespace literals {
constexpr Bandwidth operator""_bps(unsigned long long v) { return Bandwidth::FromBitsPerSecond(v); }
constexpr Bandwidth operator""_kbps(unsigned long long v) { return Bandwidth::FromBitsPerSecond(v * 1000); }
constexpr Bandwidth operator""_mbps(unsigned long long v) { return Bandwidth::FromBitsPerSecond(v * 1000000); }
}  // namespace literals

}  // namespace rodudo::congestion
