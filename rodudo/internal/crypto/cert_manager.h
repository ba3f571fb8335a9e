// The client's certificate manager: stores the server's chain, checks it against the trusted
// roots and checks the server's proof over the client hello and the server config.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "rodudo/internal/crypto/aead.h"
#include "rodudo/internal/crypto/cert_compression.h"

namespace rodudo::crypto {

// A certificate chain (leaf first, DER) with the leaf's private key (PEM).
struct TLSCertificate {
  std::vector<Bytes> chain;
  std::string key_pem;
};

// What the certificate checks read of the session's TLS settings.
struct TLSConfig {
  // Certificates a server presents (the TLS variant only).
  std::vector<TLSCertificate> certificates;
  // Skips the chain check entirely. Off unless a caller explicitly asks for it.
  bool insecure_skip_verify = false;
  // Trusted roots as DER; when empty, `root_ca_file` (PEM) when set, else the system roots.
  std::vector<Bytes> root_certs;
  std::string root_ca_file;
  // Current time as Unix seconds for the validity check; the wall clock when unset.
  std::function<int64_t()> time_unix;
  // Host name the leaf must match; empty checks no name.
  std::string server_name;
};

class CertManager {
 public:
  virtual ~CertManager() = default;
  // 8-byte little-endian hashes of the known common sets (empty in this build).
  virtual Bytes GetCommonCertificateHashes() const = 0;
  // DER of the leaf; empty when no chain is stored.
  virtual Bytes GetLeafCert() const = 0;
  [[nodiscard]] virtual common::Result<uint64_t> GetLeafCertHash() const = 0;
  // Decompresses and parses a chain; replaces the stored one only on success. Decompression
  // failures are QuicError 34 "Certificate data invalid"; a parse error comes back as is.
  [[nodiscard]] virtual common::Result<void> SetData(std::span<const uint8_t> data) = 0;
  // Checks the stored chain (roots, validity time, server name of the configuration).
  [[nodiscard]] virtual common::Result<void> Verify(const std::string& hostname) = 0;
  // True only for a valid signature of the stored leaf.
  virtual bool VerifyServerProof(std::span<const uint8_t> proof, std::span<const uint8_t> chlo,
                                 std::span<const uint8_t> scfg) const = 0;
};

// A manager over a copy of `config`; `compression` gives the common sets it knows.
std::unique_ptr<CertManager> NewCertManager(TLSConfig config,
                                            const CertCompression& compression = CertCompression::Default());

// The digest the server signs: SHA-256 over the label "QUIC CHLO and server config signature"
// and a zero byte, the length 32 (4 bytes LE), SHA-256 of the client hello, the server config.
// Fails only when the hash library does.
[[nodiscard]] common::Result<Bytes> ServerProofDigest(std::span<const uint8_t> chlo, std::span<const uint8_t> scfg);

// Checks a proof with the key of a DER certificate: RSA-PSS (SHA-256, salt 32) for RSA keys,
// an ASN.1 (R, S) ECDSA signature for EC keys; anything else fails.
bool VerifyServerProofWithCert(std::span<const uint8_t> proof, std::span<const uint8_t> cert_der,
                               std::span<const uint8_t> chlo, std::span<const uint8_t> scfg);

}  // namespace rodudo::crypto
