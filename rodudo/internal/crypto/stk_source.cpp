/*
 * Seals and opens opaque tokens without recording the ones issued: besides the key, what
 * DecodeToken needs travels in the token itself. NewStkSource derives an AES key from fresh random
 * bytes and moves it into the implementation object. NewToken lays out nonce, ciphertext and tag
 * in one buffer and DecodeToken splits them in that order, so both must change together. Each call
 * builds its own cipher context and only reads the key.
 */
#include "rodudo/internal/crypto/stk_source.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <array>
#include <cstring>

#include "common/random.h"
#include "rodudo/internal/crypto/key_derivation.h"
#include "rodudo/internal/crypto/openssl_util.h"

namespace rodudo::crypto {

using common::Fail;
using common::Result;

namespace {

constexpr size_t kNonceLen = 16;
constexpr size_t kTagLen = 16;

class StkSourceImpl final : public StkSource {
 public:
  explicit StkSourceImpl(Bytes key) : key_(std::move(key)) {}
  // OPENSSL_cleanse, because a plain memset just before the memory is freed may be optimized away.
  ~StkSourceImpl() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  Result<Bytes> NewToken(std::span<const uint8_t> plaintext) const override {
    Bytes out(kNonceLen + plaintext.size() + kTagLen);
    if (!common::CryptoRandomFill(std::span<uint8_t>(out.data(), kNonceLen))) return Fail("STK: random source failed");
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0, fin = 0;
    // The nonce length must be set between choosing the cipher and passing the nonce, as GCM
    // otherwise takes 12 bytes. Empty plaintext skips the update and leaves n at 0.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), out.data()) != 1 ||
        (!plaintext.empty() &&
         EVP_EncryptUpdate(ctx.get(), out.data() + kNonceLen, &n, plaintext.data(), int(plaintext.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceLen + n, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLen), out.data() + kNonceLen + plaintext.size()) != 1) {
      return Fail(OpenSSLError("STK seal"));
    }
    return out;
  }

  Result<Bytes> DecodeToken(std::span<const uint8_t> token) const override {
    if (token.size() < kNonceLen) return Fail("STK too short: " + std::to_string(token.size()));
    const auto body = token.subspan(kNonceLen);
    // A 20-byte token passes the nonce check but leaves 4 bytes, less than a tag, and is reported
    // like a failed authentication.
    if (body.size() < kTagLen) return Fail("cipher: message authentication failed");
    const size_t plain_len = body.size() - kTagLen;
    Bytes out(plain_len);
    uint8_t tag[kTagLen];
    std::memcpy(tag, body.data() + plain_len, kTagLen);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0, fin = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), token.data()) != 1) {
      return Fail(OpenSSLError("STK open"));
    }
    if (plain_len > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &n, body.data(), int(plain_len)) != 1) {
      return Fail(OpenSSLError("STK open"));
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLen), tag) != 1) {
      return Fail(OpenSSLError("STK open"));
    }
    // The tag is compared here, so out holds unauthenticated plaintext until this succeeds.
    // Clearing the queue keeps a rejected token out of later OpenSSL error reports.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1) {
      ERR_clear_error();
      return Fail("cipher: message authentication failed");
    }
    return out;
  }

 private:
  Bytes key_;
};

}  // namespace

Result<std::shared_ptr<StkSource>> NewStkSource() {
  std::array<uint8_t, 32> secret;
  if (!common::CryptoRandomFill(secret)) return Fail("STK: random source failed");
  static constexpr char kInfo[] = "QUIC source address token key";
  // 29 is the label's length without its terminating zero byte; 16 is the AES-128 key size.
  auto key = HkdfSha256(secret, {}, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kInfo), 29), 16);
  // Wiped before the result is checked, so the failure path clears it too.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!key) return Fail(key.error());
  return std::shared_ptr<StkSource>(std::make_shared<StkSourceImpl>(std::move(*key)));
}

}  // namespace rodudo::crypto
