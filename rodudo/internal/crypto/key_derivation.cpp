/*
 * Turns handshake secrets into packet keys by two routes that share one HKDF wrapper around
 * OpenSSL's EVP_KDF. The gQUIC route feeds a label, the connection ID and the handshake messages
 * to HKDF and cuts both sides' keys and IVs out of one 40-byte block; the TLS route expands a
 * separate exporter secret for each direction. Both finish by passing the AEAD the peer's key and
 * IV ahead of the caller's own, so client and server hold the same material in swapped places.
 */
#include "rodudo/internal/crypto/key_derivation.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <cstring>

#include "rodudo/internal/crypto/openssl_util.h"

namespace rodudo::crypto {

using common::Fail;
using common::Result;

namespace {

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

Result<Bytes> Hkdf(const char* digest, int mode, std::span<const uint8_t> key, std::span<const uint8_t> salt,
                   std::span<const uint8_t> info, size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Fail(OpenSSLError("HKDF fetch"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Fail(OpenSSLError("HKDF context"));
  // OpenSSL wants non-null pointers even for empty strings.
  static uint8_t empty = 0;
  auto ptr = [](std::span<const uint8_t> s) { return s.empty() ? &empty : const_cast<uint8_t*>(s.data()); };
  // Five values at most plus the end marker fill the six slots. The entries point at mode and the
  // input buffers instead of copying them, so those must stay alive until EVP_KDF_derive.
  OSSL_PARAM params[6];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(key), key.size());
  // With no salt given, the extract step of HKDF uses a block of zeros as long as the hash. The
  // expand-only mode has no use for a salt.
  if (!salt.empty()) params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
  params[i] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return Fail(OpenSSLError("HKDF"));
  return out;
}

void Append(Bytes& b, std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
void Append(Bytes& b, const char* s, size_t n) { b.insert(b.end(), s, s + n); }

}  // namespace

Result<Bytes> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                         size_t length) {
  return Hkdf("SHA256", EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, info, length);
}

Result<Bytes> HkdfExpandLabel(const std::string& digest, std::span<const uint8_t> secret, const std::string& label,
                              std::span<const uint8_t> context, size_t length) {
  const std::string full = "tls13 " + label;
  if (full.size() > 255 || context.size() > 255 || length > 0xFFFF) return Fail("HKDF-Expand-Label: bad arguments");
  // The length takes two bytes, high byte first, and label and context each follow a one-byte
  // size, hence the limits 0xFFFF and 255. Label "key" with length 16 and no context gives 00 10
  // 09, the nine bytes of "tls13 key", then 00: 13 bytes in all.
  Bytes info(4 + full.size() + context.size());
  info[0] = uint8_t(length >> 8);
  info[1] = uint8_t(length);
  info[2] = uint8_t(full.size());
  std::memcpy(info.data() + 3, full.data(), full.size());
  info[3 + full.size()] = uint8_t(context.size());
  if (!context.empty()) std::memcpy(info.data() + 4 + full.size(), context.data(), context.size());
  return Hkdf(digest.c_str(), EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, {}, info, length);
}

Result<std::unique_ptr<AEAD>> DeriveQuicCryptoAESKeys(bool forward_secure, std::span<const uint8_t> shared_secret,
                                                      std::span<const uint8_t> nonces, protocol::ConnectionID conn_id,
                                                      std::span<const uint8_t> chlo, std::span<const uint8_t> scfg,
                                                      std::span<const uint8_t> cert,
                                                      std::span<const uint8_t> div_nonce, protocol::Perspective p) {
  static constexpr char kLabel[] = "QUIC key expansion";                    // + NUL = 19 bytes
  static constexpr char kLabelFS[] = "QUIC forward secure key expansion";  // + NUL = 34 bytes
  Bytes info;
  info.reserve(64 + chlo.size() + scfg.size() + cert.size());
  if (forward_secure) {
    Append(info, kLabelFS, sizeof(kLabelFS));
  } else {
    Append(info, kLabel, sizeof(kLabel));
  }
  for (int i = 0; i < 8; ++i) info.push_back(uint8_t(conn_id >> (8 * i)));
  Append(info, chlo);
  Append(info, scfg);
  Append(info, cert);

  // The 40 bytes split into client key 0-15, server key 16-31, client IV 32-35 and server IV
  // 36-39. Both sides must build info byte for byte alike, in the same order, or their keys
  // differ.
  auto okm = HkdfSha256(shared_secret, nonces, info, 40);
  if (!okm) return Fail(okm.error());
  Bytes key1(okm->begin(), okm->begin() + 16), key2(okm->begin() + 16, okm->begin() + 32);
  Bytes iv1(okm->begin() + 32, okm->begin() + 36), iv2(okm->begin() + 36, okm->begin() + 40);

  if (!forward_secure) {
    static constexpr char kDiv[] = "QUIC key diversification";
    // The server's 16-byte key and 4-byte IV form a 20-byte input with the nonce as salt, and the
    // 20 bytes that come out replace both; the client's pair stays as it was. The label length 24
    // leaves out the NUL, unlike the labels above.
    Bytes ikm = key2;
    Append(ikm, iv2);
    auto div = HkdfSha256(ikm, div_nonce, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kDiv), 24), 20);
    if (!div) return Fail(div.error());
    key2.assign(div->begin(), div->begin() + 16);
    iv2.assign(div->begin() + 16, div->begin() + 20);
  }
  if (p == protocol::PerspectiveClient) return NewAEADAESGCM12(key2, key1, iv2, iv1);
  return NewAEADAESGCM12(key1, key2, iv1, iv2);
}

Result<std::unique_ptr<AEAD>> DeriveAESKeys(TLSEngineController& tls, protocol::Perspective p) {
  struct Keys {
    Bytes key, iv;
  };
  auto derive = [&](const std::string& label) -> Result<Keys> {
    const CipherSuiteParams suite = tls.GetCipherSuite();
    // The exporter secret is as long as the suite's hash and goes straight into the expand step,
    // with no extract before it. Key and IV differ only through their labels and lengths.
    auto secret = tls.ComputeExporter(label, {}, suite.hash_len);
    if (!secret) return Fail(secret.error());
    auto key = HkdfExpandLabel(suite.digest, *secret, "key", {}, suite.key_len);
    if (!key) return Fail(key.error());
    auto iv = HkdfExpandLabel(suite.digest, *secret, "iv", {}, suite.iv_len);
    if (!iv) return Fail(iv.error());
    return Keys{std::move(*key), std::move(*iv)};
  };
  auto client = derive("EXPORTER-QUIC client 1-RTT Secret");
  if (!client) return Fail(client.error());
  auto server = derive("EXPORTER-QUIC server 1-RTT Secret");
  if (!server) return Fail(server.error());
  if (p == protocol::PerspectiveClient) return NewAEADAESGCM(server->key, client->key, server->iv, client->iv);
  return NewAEADAESGCM(client->key, server->key, client->iv, server->iv);
}

}  // namespace rodudo::crypto
