// The server's certificate provider: its chain, compressed for a client, and proof signing.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "rodudo/internal/crypto/aead.h"
#include "rodudo/internal/crypto/cert_compression.h"

namespace rodudo::crypto {

class CertChain {
 public:
  virtual ~CertChain() = default;
  [[nodiscard]] virtual common::Result<Bytes> GetCertsCompressed(const std::string& sni,
                                                                 std::span<const uint8_t> common_set_hashes,
                                                                 std::span<const uint8_t> cached_hashes) = 0;
  [[nodiscard]] virtual common::Result<Bytes> GetLeafCert(const std::string& sni) = 0;
  [[nodiscard]] virtual common::Result<Bytes> SignServerProof(const std::string& sni, std::span<const uint8_t> chlo,
                                                              std::span<const uint8_t> scfg) = 0;
};

// One chain (leaf first, DER) and the leaf's private key (PEM), for every server name.
[[nodiscard]] common::Result<std::shared_ptr<CertChain>> NewStaticCertChain(
    std::vector<Bytes> chain_der, const std::string& key_pem,
    const CertCompression& compression = CertCompression::Default());

// Signs the proof digest with a PEM private key (RSA-PSS SHA-256 salt 32, or ECDSA).
[[nodiscard]] common::Result<Bytes> SignServerProofWithKey(const std::string& key_pem, std::span<const uint8_t> chlo,
                                                          std::span<const uint8_t> scfg);

}  // namespace rodudo::crypto
