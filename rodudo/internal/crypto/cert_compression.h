// The compressed certificate chain format of the gQUIC handshake and the 64-bit cert hash.
//
// A chain is a list of entries (1 compressed, 2 cached, 3 common set + index, 0 ends the list)
// followed, when any entry is compressed, by the total uncompressed length and a zlib stream
// whose preset dictionary is the DER of the non-compressed entries (last to first) followed by
// the common-substrings dictionary.
//
// The published common certificate sets and substrings dictionary are not shipped with this
// library: the process-wide defaults are empty, so the client offers no set and a chain that
// names one fails with "unknown certSet". Tests pass synthetic sets through CertCompression.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "common/error.h"
#include "rodudo/internal/crypto/aead.h"

namespace rodudo::crypto {

// Limits applied before anything a peer sends is allocated.
inline constexpr size_t kMaxCertificateBytes = 64 * 1024;
inline constexpr size_t kMaxUncompressedChainBytes = 256 * 1024;
inline constexpr size_t kMaxChainEntries = 32;

using CertSet = std::vector<Bytes>;

// Common sets and the substrings dictionary used by compression and decompression.
struct CertCompression {
  std::map<uint64_t, CertSet> common_sets;  // set hash -> certificates
  Bytes substrings_dictionary;

  // The defaults of this build: no sets, no dictionary.
  static const CertCompression& Default();
};

// 64-bit FNV-1a of the bytes.
uint64_t HashCert(std::span<const uint8_t> cert);

// Parses a compressed chain into DER certificates in entry order. Errors: "unexpected cached
// certificate", "unknown entryType", "unknown certSet", "certificate not found in certSet",
// "CertCompression BUG: no element to save uncompressed certificate", the reader's or zlib's
// end-of-data error, and the size limits above.
[[nodiscard]] common::Result<std::vector<Bytes>> DecompressChain(std::span<const uint8_t> data,
                                                                  const CertCompression& ctx = CertCompression::Default());

// Compresses a chain for a client that offered `common_set_hashes` (8-byte little-endian
// hashes). Certificates found in an offered set become common entries, the rest are compressed.
[[nodiscard]] common::Result<Bytes> CompressChain(const std::vector<Bytes>& chain,
                                                  std::span<const uint8_t> common_set_hashes,
                                                  const CertCompression& ctx = CertCompression::Default());

}  // namespace rodudo::crypto
