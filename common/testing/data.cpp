/*
 * Fills buffers with the low byte of successive mt19937 outputs, a sequence the C++ standard
 * fixes, and hashes spans with OpenSSL's one-shot digest call.
 */
#include "common/testing/data.h"

#include <openssl/evp.h>

#include <random>

namespace common::testing {

Digest Sha256(std::span<const uint8_t> b) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

}  // namespace common::testing
