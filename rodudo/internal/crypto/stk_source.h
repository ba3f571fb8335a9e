// Source-address tokens: AES-128-GCM with a 16-byte random nonce under a key that lives only
// in this process's memory.
#pragma once

#include <memory>
#include <span>

#include "common/error.h"
#include "rodudo/internal/crypto/aead.h"

namespace rodudo::crypto {

class StkSource {
 public:
  virtual ~StkSource() = default;
  // Opens a token (16-byte nonce, ciphertext, tag); fails with "STK too short: %d" or the
  // cipher's authentication error.
  [[nodiscard]] virtual common::Result<Bytes> DecodeToken(std::span<const uint8_t> token) const = 0;
  [[nodiscard]] virtual common::Result<Bytes> NewToken(std::span<const uint8_t> plaintext) const = 0;
};

// Safe for use from several tasks at once.
[[nodiscard]] common::Result<std::shared_ptr<StkSource>> NewStkSource();

}  // namespace rodudo::crypto
