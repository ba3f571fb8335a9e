/*
 * Serves one fixed certificate chain for every server name and signs server proofs with its
 * private key. NewStaticCertChain refuses an empty chain and parses the PEM key once; after that
 * the provider passes the stored chain to CompressChain and each proof to Sign.
 * SignServerProofWithKey uses the same LoadKey and Sign steps but parses the key on every call.
 */
#include "rodudo/internal/crypto/cert_chain.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "rodudo/internal/crypto/cert_manager.h"
#include "rodudo/internal/crypto/openssl_util.h"

namespace rodudo::crypto {

using common::Fail;
using common::Result;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

Result<PkeyPtr> LoadKey(const std::string& pem) {
  // The BIO reads directly from pem's memory without copying it, so pem must stay alive and
  // unchanged until parsing ends.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(OpenSSLError("cannot parse private key"));
  return key;
}

// EVP_PKEY_sign expects a finished digest and does not hash its input. Naming SHA-256 below tells
// the library which hash produced the digest, so the two have to agree.
Result<Bytes> Sign(EVP_PKEY* key, std::span<const uint8_t> chlo, std::span<const uint8_t> scfg) {
  auto digest_or = ServerProofDigest(chlo, scfg);
  if (!digest_or) return Fail(digest_or.error());
  const Bytes& digest = *digest_or;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return Fail(OpenSSLError("sign init"));
  const int type = EVP_PKEY_get_base_id(key);
  if (type == EVP_PKEY_RSA) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 32) != 1) {
      return Fail(OpenSSLError("sign setup"));
    }
  } else if (type == EVP_PKEY_EC) {
    if (EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) return Fail(OpenSSLError("sign setup"));
  } else {
    return Fail("unsupported key type for server proof");
  }
  size_t len = 0;
  // The call without a buffer yields the largest possible signature size. ECDSA signatures are
  // DER-encoded and vary: a P-256 key reports 72 bytes but may produce 70, hence the final resize
  // to the written length.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) return Fail(OpenSSLError("sign"));
  Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1) return Fail(OpenSSLError("sign"));
  sig.resize(len);
  return sig;
}

class StaticCertChain final : public CertChain {
 public:
  StaticCertChain(std::vector<Bytes> chain, PkeyPtr key, const CertCompression& compression)
      : chain_(std::move(chain)), key_(std::move(key)), compression_(compression) {}

  Result<Bytes> GetCertsCompressed(const std::string&, std::span<const uint8_t> common_set_hashes,
                                   std::span<const uint8_t>) override {
    return CompressChain(chain_, common_set_hashes, compression_);
  }
  // front() is valid because NewStaticCertChain rejects an empty chain before constructing this
  // object.
  Result<Bytes> GetLeafCert(const std::string&) override { return chain_.front(); }
  Result<Bytes> SignServerProof(const std::string&, std::span<const uint8_t> chlo,
                                std::span<const uint8_t> scfg) override {
    return Sign(key_.get(), chlo, scfg);
  }

 private:
  const std::vector<Bytes> chain_;
  const PkeyPtr key_;
  // Held by reference, so the object passed in must outlive this provider;
  // CertCompression::Default() is a static and meets that.
  const CertCompression& compression_;
};

}  // namespace

Result<std::shared_ptr<CertChain>> NewStaticCertChain(std::vector<Bytes> chain_der, const std::string& key_pem,
                                                     const CertCompression& compression) {
  if (chain_der.empty()) return Fail("empty certificate chain");
  auto key = LoadKey(key_pem);
  if (!key) return Fail(key.error());
  return std::shared_ptr<CertChain>(std::make_shared<StaticCertChain>(std::move(chain_der), std::move(*key), compression));
}

Result<Bytes> SignServerProofWithKey(const std::string& key_pem, std::span<const uint8_t> chlo,
                                     std::span<const uint8_t> scfg) {
  auto key = LoadKey(key_pem);
  if (!key) return Fail(key.error());
  return Sign(key->get(), chlo, scfg);
}

}  // namespace rodudo::crypto
