#include "mpcore/common/rawtcpip/checksum.h"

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

SumFunc Sum = &SumCompat;

std::array<uint8_t, 2> Checksum(uint32_t initial, std::span<const uint8_t> bytes) {
  uint32_t s = initial + Sum(bytes);
  s = (s & 0xFFFF) + (s >> 16);
  s = s + (s >> 16);
  const uint16_t c = static_cast<uint16_t>(~s);
  return {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c & 0xFF)};
}

}  // namespace mpcore::rawtcpip
