/*
 * Makes X25519 key pairs and computes shared secrets with them through OpenSSL. The random factory
 * fills 32 bytes and hands them to the other one, which clamps the scalar and has OpenSSL derive
 * the public value. The resulting object does not change after construction, so its private and
 * public halves stay matched.
 */
#include "rodudo/internal/crypto/key_exchange.h"

#include <array>

#include "common/random.h"
#include "rodudo/internal/crypto/openssl_util.h"

namespace rodudo::crypto {

using common::Fail;
using common::Result;

namespace {

class Curve25519KEX final : public KeyExchange {
 public:
  Curve25519KEX(std::array<uint8_t, 32> secret, std::array<uint8_t, 32> pub, PkeyPtr key)
      : secret_(secret), public_(pub), key_(std::move(key)) {}
  ~Curve25519KEX() override { OPENSSL_cleanse(secret_.data(), secret_.size()); }

  Result<Bytes> CalculateSharedKey(std::span<const uint8_t> other_public) const override {
    if (other_public.size() != 32) return Fail("Curve25519: expected public key of 32 byte");
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, other_public.data(), 32));
    if (!peer) return Fail(OpenSSLError("Curve25519: peer key"));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return Fail(OpenSSLError("Curve25519: derive"));
    // X25519 with a low-order point gives all zeros; OpenSSL refuses it, which is what we want.
    if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) return Fail(OpenSSLError("Curve25519: derive"));
    Bytes out(32);
    // len goes in as the buffer size and comes back as the number of bytes written, so any result
    // other than 32 counts as a failure.
    size_t len = out.size();
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
      return Fail(OpenSSLError("Curve25519: derive"));
    }
    return out;
  }

  std::span<const uint8_t> PublicKey() const override { return public_; }

 private:
  std::array<uint8_t, 32> secret_;
  std::array<uint8_t, 32> public_;
  PkeyPtr key_;
};

}  // namespace

Result<std::shared_ptr<KeyExchange>> NewCurve25519KEXFromSecret(std::span<const uint8_t> secret_in) {
  if (secret_in.size() != 32) return Fail("Curve25519: expected private key of 32 byte");
  std::array<uint8_t, 32> secret;
  std::copy(secret_in.begin(), secret_in.end(), secret.begin());
  // Clamping clears the lowest three bits and the top bit and sets the one below it: a first byte
  // of 0xFF becomes 0xF8, a last byte of 0xFF becomes 0x7F, and a last byte of 0x00 becomes 0x40.
  secret[0] &= 0xF8;
  secret[31] &= 0x7F;
  secret[31] |= 0x40;
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return Fail(OpenSSLError("Curve25519: could not create private key"));
  std::array<uint8_t, 32> pub;
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) {
    return Fail(OpenSSLError("Curve25519: public key"));
  }
  return std::make_shared<Curve25519KEX>(secret, pub, std::move(key));
}

Result<std::shared_ptr<KeyExchange>> NewCurve25519KEX() {
  std::array<uint8_t, 32> secret;
  if (!common::CryptoRandomFill(secret)) return Fail("Curve25519: could not create private key");
  auto r = NewCurve25519KEXFromSecret(secret);
  // The result is held in r so that this buffer is wiped on failure as well as on success.
  OPENSSL_cleanse(secret.data(), secret.size());
  return r;
}

}  // namespace rodudo::crypto
