#include "rodudo/internal/crypto/fnv.h"

#include "common/uint128.h"

namespace rodudo::crypto {

// The 128-bit prime is 2^88 + 0x13b, so h * prime = (h << 88) + h * 0x13b (mod 2^128).
void Fnv128a::Write(std::span<const uint8_t> data) {
  uint64_t hi = hi_, lo = lo_;
  for (uint8_t b : data) {
    lo ^= b;
    const common::Uint128 p = common::Mul64(lo, 0x13b);
    const uint64_t new_hi = hi * 0x13b + p.hi + (lo << 24);
    hi = new_hi;
    lo = p.lo;
  }
  hi_ = hi;
  lo_ = lo;
}

}  // namespace rodudo::crypto
