/*
 * Supplies random numbers from a seeded, repeatable generator and random bytes from OpenSSL.
 * Uint64n and Fill draw on the virtual Uint64(), so they serve every source. ProcessRandom() wraps
 * one generator in a lock taken per draw, so draws from different threads can interleave.
 */
#include "common/random.h"

#include <openssl/rand.h>

#include <mutex>

namespace common {

namespace {
uint64_t SplitMix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Thread-safe wrapper so the process source can be shared by every task.
class LockedRandom final : public RandomSource {
 public:
  explicit LockedRandom(uint64_t seed) : inner_(seed) {}
  uint64_t Uint64() override {
    std::lock_guard lock(mu_);
    return inner_.Uint64();
  }

 private:
  std::mutex mu_;
  SeededRandom inner_;
};
}  // namespace

uint64_t RandomSource::Uint64n(uint64_t n) {
  if (n == 0) return 0;
  // Rejection sampling removes the modulo bias.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  // For n = 10, UINT64_MAX ends in 5, so the limit lies 5 below it and each remainder is equally
  // likely.
  uint64_t v;
  do {
    v = Uint64();
  } while (v >= limit);
  return v % n;
}

void RandomSource::Fill(std::span<uint8_t> out) {
  size_t i = 0;
  while (i < out.size()) {
    uint64_t v = Uint64();
    // Low byte first on any host; 10 bytes use two draws and discard the last six bytes.
    for (int b = 0; b < 8 && i < out.size(); ++b, ++i) out[i] = uint8_t(v >> (8 * b));
  }
}

SeededRandom::SeededRandom(uint64_t seed) {
  // SplitMix64 advances `seed` by reference, so the four words differ, even for seed 0.
  for (auto& s : s_) s = SplitMix64(seed);
}

uint64_t SeededRandom::Uint64() {
  const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

RandomSource& ProcessRandom() {
  static LockedRandom source([] {
    uint64_t seed = 0;
    std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(&seed), sizeof(seed));
    if (!CryptoRandomFill(bytes)) seed = 0x5eed5eed5eed5eedULL;
    return seed;
  }());
  return source;
}

Result<void> CryptoRandomFill(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail("crypto/rand: cannot read from the random source");
  }
  return {};
}

}  // namespace common
