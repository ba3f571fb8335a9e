// Storing an unsigned field into memory in a byte order, for writers that gather a frame's
// fixed fields on the stack and append them to the packet at once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rodudo/internal/utils/byteorder.h"

namespace rodudo::utils {

// Stores the low n bytes of v (n from 0 to 8) at p in `order` and returns n. p must have room
// for 8 bytes: all 8 are stored in one go, and the bytes after the first n are left for the
// caller to write over.
inline size_t PutUintN(const ByteOrder& order, uint8_t* p, uint64_t v, int n) {
  if (n == 0) return 0;
  uint64_t w = order.IsBigEndian() ? __builtin_bswap64(v << (8 * (8 - n))) : v;
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  std::memcpy(p, &w, 8);
  return size_t(n);
}

}  // namespace rodudo::utils
