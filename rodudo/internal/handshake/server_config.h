// The server configuration (SCFG) as the server writes it and as the client parses and keeps it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/internal/crypto/key_exchange.h"
#include "rodudo/internal/handshake/handshake_message.h"

namespace rodudo::handshake {

// The server's side: key pair, certificate provider, config ID and orbit. Read-only.
class ServerConfig {
 public:
  ServerConfig(std::shared_ptr<crypto::KeyExchange> kex, std::shared_ptr<crypto::CertChain> chain, Bytes id, Bytes obit)
      : kex_(std::move(kex)), certChain_(std::move(chain)), ID(std::move(id)), obit_(std::move(obit)) {}

  // A config with a fresh key pair, a random 16-byte ID and 8-byte orbit.
  [[nodiscard]] static common::Result<std::shared_ptr<ServerConfig>> New(std::shared_ptr<crypto::CertChain> chain);

  // The SCFG message: SCID, KEXS "C255", AEAD "AESG", PUBS (3-byte length + key), OBIT, EXPY.
  Bytes Get() const;
  [[nodiscard]] common::Result<Bytes> Sign(const std::string& sni, std::span<const uint8_t> chlo) const;
  [[nodiscard]] common::Result<Bytes> GetCertsCompressed(const std::string& sni, std::span<const uint8_t> common_sets,
                                                         std::span<const uint8_t> cached) const;
  const crypto::KeyExchange& Kex() const { return *kex_; }
  crypto::CertChain& CertChain() const { return *certChain_; }
  const Bytes& Obit() const { return obit_; }

 private:
  std::shared_ptr<crypto::KeyExchange> kex_;
  std::shared_ptr<crypto::CertChain> certChain_;

 public:
  const Bytes ID;

 private:
  const Bytes obit_;
};

// The client's view of a received server config.
struct serverConfigClient {
  Bytes raw;
  Bytes ID;
  Bytes obit;
  int64_t expiry_unix = 0;  // seconds, capped at 2^62 - 1
  std::shared_ptr<crypto::KeyExchange> kex;
  Bytes sharedSecret;

  // True when the expiry lies before `now_unix` (the caller's wall clock, Unix seconds).
  bool IsExpired(int64_t now_unix) const;
  const Bytes& Get() const { return raw; }
};

// Parses and checks an SCFG message and computes the shared secret with a fresh key pair.
// Errors: the message parser's, "ServerConfig must have TagSCFG", and QuicErrors 31, 35 and 40
// naming the faulty entry.
[[nodiscard]] common::Result<std::shared_ptr<serverConfigClient>> parseServerConfig(std::span<const uint8_t> data);

}  // namespace rodudo::handshake
