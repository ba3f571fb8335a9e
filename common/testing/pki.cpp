/*
 * Builds X.509 certificates with OpenSSL, signing from the root through an optional intermediate
 * down to the leaf, and moves them to and from PEM files. While issuing, a certificate and its key
 * live as owned OpenSSL objects in Made; Export turns them into the DER and PEM of a TestCert, and
 * Import turns that back so that a stored CA can sign again. Both ways of getting a leaf end in
 * IssueLeafFrom. Failures travel up through Result, and callers return at the first one.
 */
#include "common/testing/pki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

namespace common::testing {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reports the oldest queued OpenSSL error, usually the root cause, then empties the queue so that
// a later failure does not pick up a stale reason. With nothing queued, only `what` is reported.
Error SslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error("test pki: " + what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return Error("test pki: " + what + ": " + buf);
}

Result<PkeyPtr> NewKey(KeyType type) {
  PkeyPtr key(type == KeyType::kRsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  if (!key) return Fail(SslError("key generation"));
  return key;
}

// `write` gets a memory BIO and must return 1, as the PEM_write_bio functions do. The data pointer
// refers to the BIO's own buffer, so the text is copied out before the BIO is freed on return.
Result<std::string> Pem(auto write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return Fail(SslError("PEM encoding"));
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  if (n <= 0 || data == nullptr) return Fail(SslError("PEM encoding"));
  return std::string(data, size_t(n));
}

// The context names the issuer and subject certificates, from which OpenSSL computes values such
// as "hash" and "keyid:always". X509_add_ext stores a copy, so `ext` is freed here whether or not
// adding it worked.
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

// Sixteen bytes hold an IPv6 address, the larger of the two forms.
bool IsIp(const std::string& s) {
  uint8_t buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

struct Made {
  X509Ptr cert;
  PkeyPtr key;
};

// MakeTestPki fills this by position, so reordering the members changes what its initializers
// mean.
struct Subject {
  std::string cn;
  bool ca = false;
  std::vector<std::string> dns, ips;
  int64_t not_before = 0, not_after = 0;
  long serial = 1;
};

// Issues a certificate for `key`; a null issuer makes it self-signed.
Result<Made> Issue(const Subject& s, PkeyPtr key, X509* issuer, EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  if (!cert) return Fail(SslError("certificate"));
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version fields count from zero: 2 means X.509 v3, the version that permits the extensions
  // added below.
  if (X509_set_version(cert.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), s.serial) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), time_t(s.not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), time_t(s.not_after)) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1 || name == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1,
                                 -1, 0) != 1) {
    return Fail(SslError("certificate fields"));
  }
  // A self-signed certificate is its own signer, so its subject name must be set before it is
  // copied into the issuer field here.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) return Fail(SslError("issuer name"));
  bool ok = true;
  if (s.ca) {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok = ok && AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
    std::string san;
    for (const auto& d : s.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const auto& ip : s.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty()) ok = ok && AddExt(cert.get(), signer, NID_subject_alt_name, san);
  }
  // The identifier is a hash of the public key, so the key must already be set. Certificates
  // issued below this one refer to it: "keyid:always" fails when the issuer has no such
  // identifier.
  ok = ok && AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) ok = ok && AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!ok) return Fail(SslError("extension"));
  // Signing comes last because the signature covers all the fields and extensions; a change after
  // it would invalidate the certificate. X509_sign returns the signature's size, hence the test
  // against 0 rather than 1.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key.get(), EVP_sha256()) == 0) {
    return Fail(SslError("sign"));
  }
  return Made{std::move(cert), std::move(key)};
}

Result<TestCert> Export(const Made& m) {
  TestCert out;
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself; it is copied and then released
  // with OPENSSL_free.
  const int n = i2d_X509(m.cert.get(), &der);
  if (n <= 0) return Fail(SslError("DER encoding"));
  out.der.assign(der, der + n);
  OPENSSL_free(der);
  auto cert = Pem([&](BIO* b) { return PEM_write_bio_X509(b, m.cert.get()); });
  if (!cert) return Fail(cert.error());
  auto key = Pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, m.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!key) return Fail(key.error());
  out.cert_pem = std::move(*cert);
  out.key_pem = std::move(*key);
  return out;
}

// Takes the certificate from `der` and the key from `key_pem`; `cert_pem` is not used. d2i_X509
// advances the pointer it is given, hence the separate `p`.
Result<Made> Import(const TestCert& c) {
  const unsigned char* p = c.der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, long(c.der.size())));
  if (!cert) return Fail(SslError("certificate does not parse"));
  BioPtr bio(BIO_new_mem_buf(c.key_pem.data(), int(c.key_pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return Fail(SslError("key does not parse"));
  return Made{std::move(cert), std::move(key)};
}

int64_t NowUnix(const TestPkiOptions& o) { return o.now_unix != 0 ? o.now_unix : int64_t(std::time(nullptr)); }

// Addresses are checked before the key is generated, so a bad one fails early with a clear
// message. A validity bound of 0 means unset: with now at 1000000, the defaults run from 996400 to
// 32536000.
Result<TestCert> IssueLeafFrom(const Made& issuer, const TestPkiOptions& o, long serial) {
  const int64_t now = NowUnix(o);
  Subject s;
  s.cn = !o.dns_names.empty() ? o.dns_names.front() : !o.ip_addresses.empty() ? o.ip_addresses.front() : "leaf";
  s.dns = o.dns_names;
  s.ips = o.ip_addresses;
  for (const auto& ip : s.ips) {
    if (!IsIp(ip)) return Fail("test pki: not an IP address: " + ip);
  }
  s.not_before = o.not_before_unix != 0 ? o.not_before_unix : now - 3600;
  s.not_after = o.not_after_unix != 0 ? o.not_after_unix : now + 365 * 86400;
  s.serial = serial;
  auto key = NewKey(o.leaf_key);
  if (!key) return Fail(key.error());
  auto leaf = Issue(s, std::move(*key), issuer.cert.get(), issuer.key.get());
  if (!leaf) return Fail(leaf.error());
  return Export(*leaf);
}

// Writes `data` to `path` with `mode`, replacing the file; the mode is set also when the file
// existed with another one.
Result<void> WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The umask
  // can narrow the mode given here, so fchmod sets it exactly, before any key bytes are written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail("test pki: open " + path + ": " + std::strerror(errno));
  if (::fchmod(fd, mode) != 0) {
    // Taken before close, which may overwrite errno.
    const std::string err = std::strerror(errno);
    ::close(fd);
    return Fail("test pki: chmod " + path + ": " + err);
  }
  size_t off = 0;
  // A write may accept fewer bytes than asked, so the loop continues from `off`; an interrupted
  // call is simply retried.
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string err = std::strerror(errno);
      ::close(fd);
      return Fail("test pki: write " + path + ": " + err);
    }
    off += size_t(n);
  }
  // Some file systems report a delayed write error only at close.
  if (::close(fd) != 0) return Fail("test pki: close " + path + ": " + std::strerror(errno));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("test pki: cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The DER is re-encoded from the parsed certificate, while the PEM texts are kept as read. The
// closing Import makes an unparsable key fail here instead of at the first issue.
Result<TestCert> ReadPem(const std::string& dir, const std::string& base) {
  auto cert = ReadFile(dir + "/" + base + ".pem");
  if (!cert) return Fail(cert.error());
  auto key = ReadFile(dir + "/" + base + ".key");
  if (!key) return Fail(key.error());
  BioPtr bio(BIO_new_mem_buf(cert->data(), int(cert->size())));
  X509Ptr x(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!x) return Fail(SslError(base + ".pem does not parse"));
  TestCert out;
  unsigned char* der = nullptr;
  const int n = i2d_X509(x.get(), &der);
  if (n <= 0) return Fail(SslError("DER encoding"));
  out.der.assign(der, der + n);
  OPENSSL_free(der);
  out.cert_pem = std::move(*cert);
  out.key_pem = std::move(*key);
  if (auto check = Import(out); !check) return Fail(check.error());
  return out;
}

}  // namespace

std::vector<Bytes> TestPki::Chain() const {
  std::vector<Bytes> chain{leaf.der};
  if (!intermediate.der.empty()) chain.push_back(intermediate.der);
  return chain;
}

Result<TestPki> MakeTestPki(const TestPkiOptions& options) {
  const int64_t now = NowUnix(options);
  auto root_key = NewKey(KeyType::kEcdsaP256);
  if (!root_key) return Fail(root_key.error());
  auto root = Issue({"mps test root", true, {}, {}, now - 86400, now + 10 * 365 * 86400, 1}, std::move(*root_key),
                    nullptr, nullptr);
  if (!root) return Fail(root.error());
  TestPki pki;
  auto root_out = Export(*root);
  if (!root_out) return Fail(root_out.error());
  pki.root = std::move(*root_out);
  // Points into `root` or `inter`, so `inter` is declared outside the block below to stay alive
  // until the leaf is signed.
  const Made* issuer = &*root;
  std::optional<Made> inter;
  if (options.with_intermediate) {
    auto key = NewKey(KeyType::kEcdsaP256);
    if (!key) return Fail(key.error());
    auto i = Issue({"mps test intermediate", true, {}, {}, now - 86400, now + 5 * 365 * 86400, 2}, std::move(*key),
                   root->cert.get(), root->key.get());
    if (!i) return Fail(i.error());
    inter = std::move(*i);
    auto inter_out = Export(*inter);
    if (!inter_out) return Fail(inter_out.error());
    pki.intermediate = std::move(*inter_out);
    issuer = &*inter;
  }
  auto leaf = IssueLeafFrom(*issuer, options, 3);
  if (!leaf) return Fail(leaf.error());
  pki.leaf = std::move(*leaf);
  return pki;
}

Result<TestCert> IssueTestLeaf(const TestPki& ca, const TestPkiOptions& options) {
  auto issuer = Import(ca.intermediate.der.empty() ? ca.root : ca.intermediate);
  if (!issuer) return Fail(issuer.error());
  // Serial numbers only need to differ between leaves of one issuer.
  uint8_t rnd[4];
  // MakeTestPki uses serials 1 to 3, so these start at 4. Three random bytes are added: 01 02 03
  // gives 66051 + 4 = 66055. If RAND_bytes fails, the serial stays 4.
  long serial = 4;
  if (RAND_bytes(rnd, sizeof(rnd)) == 1) serial += long((uint32_t(rnd[0]) << 16 | uint32_t(rnd[1]) << 8 | rnd[2]));
  return IssueLeafFrom(*issuer, options, serial);
}

Result<void> WriteTestPki(const TestPki& pki, const std::string& dir) {
  struct File {
    std::string name;
    const std::string* data;
    mode_t mode;
  };
  std::vector<File> files = {{"ca.pem", &pki.root.cert_pem, 0644}, {"ca.key", &pki.root.key_pem, 0600}};
  if (!pki.intermediate.der.empty()) {
    files.push_back({"intermediate.pem", &pki.intermediate.cert_pem, 0644});
    files.push_back({"intermediate.key", &pki.intermediate.key_pem, 0600});
  }
  // The file list keeps only pointers, so this string must outlive the loop that writes them.
  // Without an intermediate its PEM is empty and the chain is just the leaf.
  const std::string chain = pki.leaf.cert_pem + pki.intermediate.cert_pem;
  if (!pki.leaf.der.empty()) {
    files.push_back({"leaf.pem", &pki.leaf.cert_pem, 0644});
    files.push_back({"leaf.key", &pki.leaf.key_pem, 0600});
    files.push_back({"chain.pem", &chain, 0644});
  }
  // Stops at the first failure; files already written stay in place.
  for (const auto& f : files) {
    if (auto r = WriteFile(dir + "/" + f.name, *f.data, f.mode); !r) return r;
  }
  return {};
}

Result<TestPki> WriteGatewayTestFiles(const std::string& dir, const std::string& token,
                                      const TestPkiOptions& options) {
  auto pki = MakeTestPki(options);
  if (!pki) return pki;
  if (auto r = WriteTestPki(*pki, dir); !r) return Fail(r.error());
  if (auto r = WriteFile(dir + "/tokens", token + "\n", 0600); !r) return Fail(r.error());
  return pki;
}

Result<TestPki> ReadTestPkiCa(const std::string& dir) {
  TestPki pki;
  auto root = ReadPem(dir, "ca");
  if (!root) return Fail(root.error());
  pki.root = std::move(*root);
  struct stat st;
  // No intermediate.pem means the root issues directly. Once the file is found, failing to read or
  // parse it or its key is an error, not a fallback to the root.
  if (::stat((dir + "/intermediate.pem").c_str(), &st) == 0) {
    auto inter = ReadPem(dir, "intermediate");
    if (!inter) return Fail(inter.error());
    pki.intermediate = std::move(*inter);
  }
  return pki;
}

}  // namespace common::testing
