#pragma once
#include <string>
#include <string_view>

#include "rodudo/internal/crypto/aead.h"

namespace rodudo::crypto::testing {
inline Bytes Hex(std::string_view s) {
  Bytes out;
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    if (s[i] == ' ') { --i; continue; }
    out.push_back(uint8_t(v(s[i]) << 4 | v(s[i + 1])));
  }
  return out;
}
inline std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) { s += d[x >> 4]; s += d[x & 15]; }
  return s;
}
inline Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }
}  // namespace rodudo::crypto::testing
