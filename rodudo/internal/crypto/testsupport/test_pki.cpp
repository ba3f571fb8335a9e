/*
 * Builds a small certificate hierarchy in memory and exports it as DER and PEM. MakeTestPki works
 * from the top down: it issues a self-signed root, then optionally an intermediate, then the leaf,
 * and each step signs with the certificate and key of the step before. Issue assembles and signs
 * one certificate, and Export turns the OpenSSL objects into plain bytes and strings, so the
 * returned TestPki holds no OpenSSL handles.
 */
#include "rodudo/internal/crypto/testsupport/test_pki.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>

#include "rodudo/internal/crypto/openssl_util.h"

namespace rodudo::crypto::testsupport {

using common::Fail;
using common::Result;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

PkeyPtr NewKey(KeyType type) {
  if (type == KeyType::kRsa2048) return PkeyPtr(EVP_RSA_gen(2048));
  return PkeyPtr(EVP_EC_gen("P-256"));
}

// `write` prints into a memory BIO. The BIO owns the buffer and does not terminate it, so the text
// is copied by length before the BIO is freed on return.
std::string Pem(auto write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  write(bio.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

// The context gives OpenSSL the certificates that some values are computed from: "hash" for the
// subject key identifier needs the public key already set in `cert`. X509_add_ext stores a copy,
// so `ext` is freed whether or not adding worked.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

struct Made {
  X509Ptr cert;
  PkeyPtr key;
};

// Issues a certificate for `key`; a null issuer makes it self-signed.
Result<Made> Issue(const std::string& cn, PkeyPtr key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                   const std::vector<std::string>& dns, int64_t not_before, int64_t not_after, long serial) {
  X509Ptr cert(X509_new());
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, nullptr);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), time_t(not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), time_t(not_after));
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be filled in before it is
  // copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // After the first failure `ok` stays false and short-circuits the remaining AddExt calls.
  bool ok = true;
  if (ca) {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok = ok && AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Names a.test and b.test give "DNS:a.test,DNS:b.test". Without names the extension is left
    // out.
    std::string san;
    for (const auto& d : dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    if (!san.empty()) ok = ok && AddExt(cert.get(), signer, NID_subject_alt_name, san);
  }
  ok = ok && AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (!ok) return Fail(OpenSSLError("test pki: extension"));
  // Signing comes last because the signature covers all fields and extensions set above. `issuer`
  // and `issuer_key` must be passed together, or the issuer name and the signature would belong to
  // different parties.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key.get(), EVP_sha256()) == 0) {
    return Fail(OpenSSLError("test pki: sign"));
  }
  return Made{std::move(cert), std::move(key)};
}

TestCert Export(const Made& m) {
  TestCert out;
  // With a null pointer i2d_X509 allocates the buffer itself, and the caller has to release it
  // with OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_X509(m.cert.get(), &der);
  out.der.assign(der, der + n);
  OPENSSL_free(der);
  out.cert_pem = Pem([&](BIO* b) { PEM_write_bio_X509(b, m.cert.get()); });
  // No cipher is given, so the private key is written unencrypted.
  out.key_pem = Pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, m.key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

}  // namespace

std::vector<Bytes> TestPki::Chain() const {
  std::vector<Bytes> chain{leaf.der};
  if (!intermediate.der.empty()) chain.push_back(intermediate.der);
  return chain;
}

Result<TestPki> MakeTestPki(const TestPkiOptions& options) {
  const int64_t now = int64_t(std::time(nullptr));
  // Zero selects the default, so the Unix epoch itself cannot be requested as a bound. The default
  // leaf validity lies inside that of both authorities, which start a day ago and last five and
  // ten years.
  const int64_t nb = options.not_before_unix != 0 ? options.not_before_unix : now - 3600;
  const int64_t na = options.not_after_unix != 0 ? options.not_after_unix : now + 365 * 86400;
  auto root = Issue("rodudo test root", NewKey(KeyType::kEcdsaP256), nullptr, nullptr, true, {}, now - 86400,
                    now + 10 * 365 * 86400, 1);
  if (!root) return Fail(root.error());
  TestPki pki;
  pki.root = Export(*root);
  X509* issuer = root->cert.get();
  EVP_PKEY* issuer_key = root->key.get();
  // Declared outside the block because `issuer` and `issuer_key` may point into it until the leaf
  // is signed.
  std::optional<Made> inter;
  if (options.with_intermediate) {
    auto i = Issue("rodudo test intermediate", NewKey(KeyType::kEcdsaP256), issuer, issuer_key, true, {},
                   now - 86400, now + 5 * 365 * 86400, 2);
    if (!i) return Fail(i.error());
    inter = std::move(*i);
    pki.intermediate = Export(*inter);
    issuer = inter->cert.get();
    issuer_key = inter->key.get();
  }
  auto leaf = Issue(options.dns_names.empty() ? "leaf" : options.dns_names.front(), NewKey(options.leaf_key), issuer,
                    issuer_key, false, options.dns_names, nb, na, 3);
  if (!leaf) return Fail(leaf.error());
  pki.leaf = Export(*leaf);
  return pki;
}

}  // namespace rodudo::crypto::testsupport
