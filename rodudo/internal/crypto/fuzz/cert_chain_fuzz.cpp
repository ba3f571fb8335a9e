// Fuzzes the compressed certificate chain parser with a synthetic common set.
#include <cstddef>
#include <cstdint>

#include "rodudo/internal/crypto/cert_compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and kept for the whole run, so each input meets the same set and
  // dictionary.
  static const rodudo::crypto::CertCompression* ctx = [] {
    auto* c = new rodudo::crypto::CertCompression();
    c->common_sets[0xe81a92926081e801ULL] = {{1, 2, 3}, {4, 5, 6, 7}};
    c->substrings_dictionary = {'s', 'u', 'b'};
    return c;
  }();
  auto r = rodudo::crypto::DecompressChain({data, size}, *ctx);
  if (r) {
    size_t total = 0;
    for (const auto& c : *r) total += c.size();
    // 32 entries of at most 65536 bytes bound the total at 2097152; anything larger stops the run.
    if (total > rodudo::crypto::kMaxChainEntries * rodudo::crypto::kMaxCertificateBytes) __builtin_trap();
  }
  return 0;
}
