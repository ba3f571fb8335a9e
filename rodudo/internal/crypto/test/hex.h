/*
 * Turns bytes into lowercase hex and text into bytes, so tests can build binary input and compare
 * results as readable strings.
 */
#pragma once
#include <string>
#include <string_view>

#include "common/testing/bytes.h"
#include "rodudo/internal/crypto/aead.h"

namespace rodudo::crypto::testing {
using common::testing::Hex;
inline std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) { s += d[x >> 4]; s += d[x & 15]; }
  return s;
}
inline Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }
}  // namespace rodudo::crypto::testing
