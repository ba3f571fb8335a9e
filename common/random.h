// Injected randomness. Protocol code takes a RandomSource&; tests pass a SeededRandom.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"

namespace common {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual uint64_t Uint64() = 0;
  // Uniform in [0, n); n must be positive.
  uint64_t Uint64n(uint64_t n);
  // Uniform in [0, n) as a non-negative int64; n must be positive.
  int64_t Int63n(int64_t n) { return static_cast<int64_t>(Uint64n(static_cast<uint64_t>(n))); }
  // Uniform in [0, 1).
  double Float64() { return double(Uint64() >> 11) * 0x1.0p-53; }
  void Fill(std::span<uint8_t> out);
};

// Deterministic for a seed (xoshiro256**, seeded through splitmix64).
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(uint64_t seed);
  uint64_t Uint64() override;

 private:
  uint64_t s_[4];
};

// The process-wide pseudo-random source, seeded once from the operating system.
RandomSource& ProcessRandom();

// Fills `out` from the operating system's cryptographic random source.
[[nodiscard]] Result<void> CryptoRandomFill(std::span<uint8_t> out);

}  // namespace common
