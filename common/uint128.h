// Portable 128-bit arithmetic for products of two 64-bit values.
// Uses unsigned __int128 where the target has it and a two-word form elsewhere (32-bit ARM).
#pragma once

#include <cstdint>

namespace common {

struct Uint128 {
  uint64_t hi = 0;
  uint64_t lo = 0;
  friend constexpr bool operator==(const Uint128&, const Uint128&) = default;
};

namespace detail {
constexpr Uint128 Mul64Portable(uint64_t a, uint64_t b) {
  const uint64_t a_lo = a & 0xffffffffULL, a_hi = a >> 32;
  const uint64_t b_lo = b & 0xffffffffULL, b_hi = b >> 32;
  const uint64_t p0 = a_lo * b_lo, p1 = a_lo * b_hi, p2 = a_hi * b_lo, p3 = a_hi * b_hi;
  const uint64_t mid = (p0 >> 32) + (p1 & 0xffffffffULL) + (p2 & 0xffffffffULL);
  return Uint128{p3 + (p1 >> 32) + (p2 >> 32) + (mid >> 32), (mid << 32) | (p0 & 0xffffffffULL)};
}

// Divides a 128-bit value by a 64-bit divisor (bit by bit); the quotient saturates at 2^64-1.
constexpr uint64_t Div128Portable(Uint128 n, uint64_t d) {
  if (n.hi >= d) return UINT64_MAX;
  uint64_t rem = n.hi, q = 0;
  for (int i = 63; i >= 0; --i) {
    const bool carry = rem >> 63;
    rem = (rem << 1) | ((n.lo >> i) & 1);
    if (carry || rem >= d) {
      rem -= d;
      q |= (1ULL << i);
    }
  }
  return q;
}
}  // namespace detail

// The full 128-bit product a*b.
constexpr Uint128 Mul64(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return Uint128{static_cast<uint64_t>(p >> 64), static_cast<uint64_t>(p)};
#else
  return detail::Mul64Portable(a, b);
#endif
}

// a*b/c without intermediate overflow; saturates at 2^64-1 when the quotient does not fit.
// c must not be 0.
constexpr uint64_t MulDiv64(uint64_t a, uint64_t b, uint64_t c) {
#if defined(__SIZEOF_INT128__)
  const unsigned __int128 q = static_cast<unsigned __int128>(a) * b / c;
  return q > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(q);
#else
  return detail::Div128Portable(detail::Mul64Portable(a, b), c);
#endif
}

}  // namespace common
