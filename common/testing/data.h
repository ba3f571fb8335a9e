// Test data: reproducible random bytes and their SHA-256, for transfers compared end to end.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace common::testing {

using Digest = std::array<uint8_t, 32>;

// SHA-256 of `b`.
Digest Sha256(std::span<const uint8_t> b);

// `n` bytes from a generator seeded with `seed`: the same seed gives the same bytes.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed);

}  // namespace common::testing
