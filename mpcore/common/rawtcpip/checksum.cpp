#include "mpcore/common/rawtcpip/checksum.h"

#include <cstring>

namespace mpcore::rawtcpip {

uint32_t SumCompat(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  size_t n = bytes.size();
  if (n % 2 == 1) {
    sum += static_cast<uint32_t>(bytes[n - 1]) << 8;
    --n;
  }
  for (size_t i = 0; i < n; i += 2) sum += (static_cast<uint32_t>(bytes[i]) << 8) | bytes[i + 1];
  return sum;
}

uint32_t SumFast(std::span<const uint8_t> bytes) {
  // Two accumulators of two 32-bit lanes each: the even and the odd 16-bit words of every
  // big-endian 64-bit load. A lane adds at most 8,192 words of up to 0xFFFF for 65,535 bytes.
  constexpr uint64_t kLanes = 0x0000FFFF0000FFFFULL;
  uint64_t a = 0, b = 0;
  size_t i = 0;
  const size_t n = bytes.size();
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    w = __builtin_bswap64(w);
    a += w & kLanes;
    b += (w >> 16) & kLanes;
  }
  uint64_t sum = (a & 0xFFFFFFFF) + (a >> 32) + (b & 0xFFFFFFFF) + (b >> 32);
  for (; i + 2 <= n; i += 2) sum += (static_cast<uint32_t>(bytes[i]) << 8) | bytes[i + 1];
  if (i < n) sum += static_cast<uint32_t>(bytes[i]) << 8;
  return static_cast<uint32_t>(sum);
}

SumFunc Sum = &SumFast;

std::array<uint8_t, 2> Checksum(uint32_t initial, std::span<const uint8_t> bytes) {
  uint32_t s = initial + Sum(bytes);
  s = (s & 0xFFFF) + (s >> 16);
  s = s + (s >> 16);
  const uint16_t c = static_cast<uint16_t>(~s);
  return {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c & 0xFF)};
}

}  // namespace mpcore::rawtcpip
