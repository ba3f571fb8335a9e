/*
 * Keeps the server's certificate chain for the client and answers two separate questions: does the
 * chain lead to a trusted root, and did the leaf's key sign this handshake. SetData must succeed
 * first, since it stores the chain both parsed and as DER. Verify uses the parsed form with an
 * OpenSSL store, while the proof check parses the leaf's DER again and tests a signature over
 * ServerProofDigest. Neither check runs the other, so a caller that needs both answers must call
 * both.
 */
#include "rodudo/internal/crypto/cert_manager.h"

#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#include "rodudo/internal/crypto/openssl_util.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::crypto {

using common::Fail;
using common::Result;

namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};
// Frees only the stack, not the certificates in it: Verify pushes pointers that chain_ still owns,
// so freeing the elements here would free them twice.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// d2i_X509 moves p past the bytes it consumed, so comparing p with the end of the input catches
// extra bytes after a well-formed certificate.
Result<X509Ptr> ParseDer(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, long(der.size())));
  if (!x) return Fail(OpenSSLError("x509: malformed certificate"));
  if (p != der.data() + der.size()) return Fail("x509: trailing data after certificate");
  return x;
}

class CertManagerImpl final : public CertManager {
 public:
  CertManagerImpl(TLSConfig config, const CertCompression& compression)
      : config_(std::move(config)), compression_(compression) {}

  Bytes GetCommonCertificateHashes() const override {
    Bytes out;
    for (const auto& [h, set] : compression_.common_sets) {
      for (int k = 0; k < 8; ++k) out.push_back(uint8_t(h >> (8 * k)));
    }
    return out;
  }

  Bytes GetLeafCert() const override { return der_.empty() ? Bytes{} : der_.front(); }

  Result<uint64_t> GetLeafCertHash() const override {
    if (der_.empty()) return Fail("CertManager BUG: No certicifate chain loaded");
    return HashCert(der_.front());
  }

  Result<void> SetData(std::span<const uint8_t> data) override {
    auto certs = DecompressChain(data, compression_);
    if (!certs) return qerr::Fail(qerr::InvalidCryptoMessageParameter, "Certificate data invalid");
    // Parsing fills a local vector, so a bad certificate at any position returns with the stored
    // chain untouched. The DER list is moved only after the loop that reads it; from then on
    // chain_[k] and der_[k] are the same certificate.
    std::vector<X509Ptr> parsed;
    for (const Bytes& der : *certs) {
      auto x = ParseDer(der);
      if (!x) return Fail(x.error());
      parsed.push_back(std::move(*x));
    }
    chain_ = std::move(parsed);
    der_ = std::move(*certs);
    return {};
  }

  Result<void> Verify(const std::string& /*hostname*/) override {
    // This comes before the skip flag, so a missing chain is an error even with the chain check
    // turned off.
    if (chain_.empty()) return Fail("CertManager BUG: No certicifate chain loaded");
    if (config_.insecure_skip_verify) return {};

    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) return Fail(OpenSSLError("x509: store"));
    // Only one source of roots is used: listed DER roots win over the CA file, and the system
    // paths serve when neither is set. A single listed root that does not parse fails the whole
    // check.
    if (!config_.root_certs.empty()) {
      for (const Bytes& der : config_.root_certs) {
        auto root = ParseDer(der);
        if (!root) return Fail(root.error().Wrap("x509: root certificate"));
        if (X509_STORE_add_cert(store.get(), root->get()) != 1) return Fail(OpenSSLError("x509: add root"));
      }
    } else if (!config_.root_ca_file.empty()) {
      if (X509_STORE_load_file(store.get(), config_.root_ca_file.c_str()) != 1) {
        return Fail(OpenSSLError("x509: cannot load CA file " + config_.root_ca_file));
      }
    } else if (X509_STORE_set_default_paths(store.get()) != 1) {
      return Fail(OpenSSLError("x509: cannot load system roots"));
    }

    // The leaf is at index 0, so the rest starts at 1; these certificates can help build a path
    // but are not added to the trusted store. The stack borrows its pointers from chain_, and the
    // context, declared last, is destroyed before the stack and store it refers to.
    std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
    for (size_t k = 1; k < chain_.size(); ++k) sk_X509_push(intermediates.get(), chain_[k].get());

    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), chain_[0].get(), intermediates.get()) != 1) {
      return Fail(OpenSSLError("x509: verify context"));
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (config_.time_unix) X509_VERIFY_PARAM_set_time(param, time_t(config_.time_unix()));
    if (!config_.server_name.empty()) {
      // Partial wildcards such as f*.example.com do not match, while *.example.com still can.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, config_.server_name.c_str(), config_.server_name.size()) != 1) {
        return Fail(OpenSSLError("x509: server name"));
      }
    }
    const int ok = X509_verify_cert(ctx.get());
    // The failure reason lives in the context, not in the error queue, so clearing the queue first
    // does not lose it.
    ERR_clear_error();
    if (ok != 1) {
      const int err = X509_STORE_CTX_get_error(ctx.get());
      return Fail(std::string("x509: certificate verification failed: ") + X509_verify_cert_error_string(err));
    }
    return {};
  }

  bool VerifyServerProof(std::span<const uint8_t> proof, std::span<const uint8_t> chlo,
                         std::span<const uint8_t> scfg) const override {
    if (der_.empty()) return false;
    return VerifyServerProofWithCert(proof, der_.front(), chlo, scfg);
  }

 private:
  const TLSConfig config_;
  // Held by reference, so the object passed in must outlive the manager.
  const CertCompression& compression_;
  std::vector<X509Ptr> chain_;
  std::vector<Bytes> der_;
};

}  // namespace

std::unique_ptr<CertManager> NewCertManager(TLSConfig config, const CertCompression& compression) {
  return std::make_unique<CertManagerImpl>(std::move(config), compression);
}

common::Result<Bytes> ServerProofDigest(std::span<const uint8_t> chlo, std::span<const uint8_t> scfg) {
  static constexpr char kLabel[] = "QUIC CHLO and server config signature";  // + NUL
  uint8_t chlo_hash[32];
  unsigned int n = 0;
  if (EVP_Digest(chlo.data(), chlo.size(), chlo_hash, &n, EVP_sha256(), nullptr) != 1 || n != sizeof(chlo_hash)) {
    return common::Fail(OpenSSLError("proof digest"));
  }
  struct MdFree {
    void operator()(EVP_MD_CTX* m) const { EVP_MD_CTX_free(m); }
  };
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  const uint8_t len[4] = {32, 0, 0, 0};
  Bytes digest(32);
  // sizeof(kLabel) counts the closing NUL, giving 38 label bytes; with the 4 length bytes and the
  // 32-byte hash, 74 bytes precede the server config.
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), kLabel, sizeof(kLabel)) != 1 || EVP_DigestUpdate(md.get(), len, 4) != 1 ||
      EVP_DigestUpdate(md.get(), chlo_hash, sizeof(chlo_hash)) != 1 ||
      EVP_DigestUpdate(md.get(), scfg.data(), scfg.size()) != 1 ||
      EVP_DigestFinal_ex(md.get(), digest.data(), &n) != 1 || n != digest.size()) {
    return common::Fail(OpenSSLError("proof digest"));
  }
  return digest;
}

bool VerifyServerProofWithCert(std::span<const uint8_t> proof, std::span<const uint8_t> cert_der,
                               std::span<const uint8_t> chlo, std::span<const uint8_t> scfg) {
  auto cert = ParseDer(cert_der);
  if (!cert) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert->get());
  if (key == nullptr) {
    ERR_clear_error();
    return false;
  }
  auto digest_or = ServerProofDigest(chlo, scfg);
  if (!digest_or) return false;
  const Bytes& digest = *digest_or;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  const int type = EVP_PKEY_get_base_id(key);
  bool ok = false;
  if (type == EVP_PKEY_RSA) {
    // PSS padding must be chosen before the salt length can be set. EVP_PKEY_verify takes the
    // finished digest and does not hash it again.
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 32) == 1 &&
         EVP_PKEY_verify(ctx.get(), proof.data(), proof.size(), digest.data(), digest.size()) == 1;
  } else if (type == EVP_PKEY_EC) {
    // The proof must be exactly one DER SEQUENCE of R and S.
    const unsigned char* p = proof.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(proof.size()));
    // p ends just past the parsed signature, so trailing bytes make this false. The parsed object
    // serves only this test; the verify call reads the raw proof.
    const bool exact = sig != nullptr && p == proof.data() + proof.size();
    ECDSA_SIG_free(sig);
    ok = exact && EVP_PKEY_verify(ctx.get(), proof.data(), proof.size(), digest.data(), digest.size()) == 1;
  }
  ERR_clear_error();
  return ok;
}

}  // namespace rodudo::crypto
