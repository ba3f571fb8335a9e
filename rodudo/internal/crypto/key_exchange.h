// Key exchange on Curve25519.
#pragma once

#include <memory>
#include <span>

#include "common/error.h"
#include "rodudo/internal/crypto/aead.h"

namespace rodudo::crypto {

class KeyExchange {
 public:
  virtual ~KeyExchange() = default;
  // The shared secret with the peer's public value; fails for a key that is not 32 bytes.
  [[nodiscard]] virtual common::Result<Bytes> CalculateSharedKey(std::span<const uint8_t> other_public) const = 0;
  virtual std::span<const uint8_t> PublicKey() const = 0;
};

// A fresh X25519 key pair from the cryptographic random source.
[[nodiscard]] common::Result<std::shared_ptr<KeyExchange>> NewCurve25519KEX();
// A key pair from a given 32-byte private scalar (clamped here); for tests.
[[nodiscard]] common::Result<std::shared_ptr<KeyExchange>> NewCurve25519KEXFromSecret(std::span<const uint8_t> secret);

}  // namespace rodudo::crypto
