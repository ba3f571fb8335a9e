// FNV-1a hashes of 64 and 128 bits (published offset bases and primes).
#pragma once

#include <cstdint>
#include <span>

namespace rodudo::crypto {

// Incremental 64-bit FNV-1a.
class Fnv64a {
 public:
  void Write(std::span<const uint8_t> data) {
    for (uint8_t b : data) {
      h_ ^= b;
      h_ *= 0x100000001b3ULL;
    }
  }
  uint64_t Sum64() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

// Incremental 128-bit FNV-1a; the value is kept as two 64-bit halves.
class Fnv128a {
 public:
  void Write(std::span<const uint8_t> data);
  uint64_t High() const { return hi_; }
  uint64_t Low() const { return lo_; }

 private:
  uint64_t hi_ = 0x6c62272e07bb0142ULL;
  uint64_t lo_ = 0x62b821756295c58dULL;
};

}  // namespace rodudo::crypto
