// Byte-building helpers for tests: hex rows, text and concatenation.
#pragma once

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace common::testing {

using Bytes = std::vector<uint8_t>;

// "0A 0b0c" -> {0x0A, 0x0B, 0x0C}; blanks are ignored.
inline Bytes Hex(std::string_view text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(uint8_t(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// {0x01, 0xFE} written as ints, for byte tables.
inline Bytes Row(std::initializer_list<int> bytes) {
  Bytes b;
  for (int v : bytes) b.push_back(static_cast<uint8_t>(v));
  return b;
}

inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace common::testing
