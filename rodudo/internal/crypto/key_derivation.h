// Key derivations: the gQUIC HKDF expansion and the TLS variant's exporter-based keys.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "common/error.h"
#include "rodudo/internal/crypto/aead.h"
#include "rodudo/internal/protocol/protocol.h"

namespace rodudo::crypto {

// HKDF with SHA-256 (extract and expand) giving `length` bytes.
[[nodiscard]] common::Result<Bytes> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                                std::span<const uint8_t> info, size_t length);

// TLS 1.3 HKDF-Expand-Label ("tls13 " + label) with the named digest ("SHA256", "SHA384").
[[nodiscard]] common::Result<Bytes> HkdfExpandLabel(const std::string& digest, std::span<const uint8_t> secret,
                                                     const std::string& label, std::span<const uint8_t> context,
                                                     size_t length);

// The gQUIC packet keys (AES-128-GCM, 12-byte tag). `nonces` is the salt (client nonce, then
// the server nonce when there is one). Initial keys diversify the server's key and IV with
// `div_nonce`; forward-secure keys never do.
[[nodiscard]] common::Result<std::unique_ptr<AEAD>> DeriveQuicCryptoAESKeys(
    bool forward_secure, std::span<const uint8_t> shared_secret, std::span<const uint8_t> nonces,
    protocol::ConnectionID conn_id, std::span<const uint8_t> chlo, std::span<const uint8_t> scfg,
    std::span<const uint8_t> cert, std::span<const uint8_t> div_nonce, protocol::Perspective p);

// Cipher-suite parameters the TLS variant's derivation needs.
struct CipherSuiteParams {
  std::string digest;  // OpenSSL digest name, e.g. "SHA256"
  size_t hash_len = 0;
  size_t key_len = 0;
  size_t iv_len = 0;
};

// The view of a finished TLS 1.3 handshake that the key derivation needs.
class TLSEngineController {
 public:
  virtual ~TLSEngineController() = default;
  [[nodiscard]] virtual common::Result<Bytes> ComputeExporter(const std::string& label,
                                                               std::span<const uint8_t> context,
                                                               size_t length) = 0;
  virtual CipherSuiteParams GetCipherSuite() = 0;
};

// The 1-RTT keys of the TLS variant from the exporter labels
// "EXPORTER-QUIC client 1-RTT Secret" and "EXPORTER-QUIC server 1-RTT Secret".
[[nodiscard]] common::Result<std::unique_ptr<AEAD>> DeriveAESKeys(TLSEngineController& tls, protocol::Perspective p);

}  // namespace rodudo::crypto
