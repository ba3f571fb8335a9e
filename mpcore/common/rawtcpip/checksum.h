// The Internet checksum (RFC 1071) over packet bytes in place.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace mpcore::rawtcpip {

// The running 16-bit-word sum of `bytes`, unfolded: an odd last byte counts as the high byte of a
// word whose low byte is 0, then every pair from the start is added as a big-endian word. 32 bits
// hold the sum of any packet up to 65,535 bytes.
uint32_t SumCompat(std::span<const uint8_t> bytes);

// SumCompat's result, computed eight bytes at a time.
uint32_t SumFast(std::span<const uint8_t> bytes);

// The sum routine the checksums use: SumFast (equal to SumCompat for every input). Replace it
// only before any stack runs.
using SumFunc = uint32_t (*)(std::span<const uint8_t>);
extern SumFunc Sum;

// The Internet checksum of `bytes` started from `initial` (a pseudo-header sum, or 0), as the two
// bytes to store, high byte first.
std::array<uint8_t, 2> Checksum(uint32_t initial, std::span<const uint8_t> bytes);

}  // namespace mpcore::rawtcpip
