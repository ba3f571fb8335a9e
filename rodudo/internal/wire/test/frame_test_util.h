// Small helpers shared by the frame tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/bytes.h"
#include "rodudo/internal/protocol/protocol.h"

namespace rodudo::wire::testing {

inline constexpr protocol::VersionNumber kBig = protocol::VersionQuorvel;  // big-endian frames
inline constexpr protocol::VersionNumber kLittle = protocol::Version37;    // little-endian frames

using common::testing::Hex;

// Gives upper-case pairs with one space between them, so {0x0A, 0xFF} becomes "0A FF" and an empty
// vector an empty string. Comparing such texts makes a failed test show the bytes.
inline std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// Takes a by value, so the caller's vector keeps its contents.
inline std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace rodudo::wire::testing
