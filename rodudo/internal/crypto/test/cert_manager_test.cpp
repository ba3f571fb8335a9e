/*
 * Checks the client's handling of a server's certificates: load a compressed chain, verify it
 * against roots and a host name, then check signatures made with the leaf's key. Test certificate
 * authorities are generated once for the suite and shared by its tests. SetData has to succeed
 * before Verify or VerifyServerProof can, and the tests also call them too early to fix what
 * happens then. The last test feeds the output of the static server-side chain into the
 * client-side manager.
 */
#include "rodudo/internal/crypto/cert_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/internal/crypto/test/hex.h"
#include "common/testing/pki.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::crypto {
namespace {

using namespace testing;
using common::testing::KeyType;
using common::testing::MakeTestPki;
using common::testing::TestPki;
using common::testing::TestPkiOptions;

// Holds two generated authorities, one with the default leaf key type and one with an RSA leaf.
// The tests share them and must not modify them.
class CertManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki(*MakeTestPki());
    TestPkiOptions rsa;
    rsa.leaf_key = KeyType::kRsa2048;
    rsa_pki_ = new TestPki(*MakeTestPki(rsa));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete rsa_pki_;
  }
  // With no hashes offered and the default context, certificates go into the compressed stream, so
  // the reader needs no common set.
  static Bytes Compressed(const TestPki& pki) { return *CompressChain(pki.Chain(), {}); }
  // Trusts only the root of the given authority. An empty name means the host name is not checked.
  static TLSConfig Trusting(const TestPki& pki, std::string name = "") {
    TLSConfig c;
    c.root_certs = {pki.root.der};
    c.server_name = std::move(name);
    return c;
  }
  static TestPki* pki_;
  static TestPki* rsa_pki_;
};
TestPki* CertManagerTest::pki_ = nullptr;
TestPki* CertManagerTest::rsa_pki_ = nullptr;

TEST_F(CertManagerTest, StoresChain) {
  auto m = NewCertManager(Trusting(*pki_));
  EXPECT_TRUE(m->GetLeafCert().empty());
  EXPECT_TRUE(m->GetCommonCertificateHashes().empty());  // no common sets offered
  EXPECT_EQ(m->GetLeafCertHash().error().message(), "CertManager BUG: No certicifate chain loaded");
  EXPECT_EQ(m->Verify("x").error().message(), "CertManager BUG: No certicifate chain loaded");
  ASSERT_TRUE(m->SetData(Compressed(*pki_)).has_value());
  EXPECT_EQ(m->GetLeafCert(), pki_->leaf.der);
  EXPECT_EQ(*m->GetLeafCertHash(), HashCert(pki_->leaf.der));

  // Bad data keeps the stored chain.
  auto bad = m->SetData(Hex("02"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), uint32_t(qerr::InvalidCryptoMessageParameter));
  EXPECT_EQ(qerr::ToQuicError(bad.error()).Message(), "Certificate data invalid");
  auto garbage = m->SetData(*CompressChain({Str("not a certificate")}, {}));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_NE(garbage.error().code(), uint32_t(qerr::InvalidCryptoMessageParameter));
  EXPECT_EQ(m->GetLeafCert(), pki_->leaf.der);
  // The single byte 00 is an empty chain.
  auto e = NewCertManager(Trusting(*pki_));
  // An empty chain is accepted as data, but it leaves no leaf.
  ASSERT_TRUE(e->SetData(Hex("00")).has_value());
  EXPECT_TRUE(e->GetLeafCert().empty());
}

TEST_F(CertManagerTest, VerifyCases) {
  const int64_t now = int64_t(std::time(nullptr));
  TestPkiOptions expired_opts;
  // Valid from ten days ago until yesterday, so only the end date is wrong.
  expired_opts.not_before_unix = now - 10 * 86400;
  expired_opts.not_after_unix = now - 86400;
  const TestPki expired = *MakeTestPki(expired_opts);
  // Made with default options like pki_, so a rejection comes from the unknown root rather than
  // from the certificate's contents.
  const TestPki other = *MakeTestPki();

  struct Case {
    const char* name;
    const TestPki* chain;
    TLSConfig config;
    bool ok;
    const char* error_part;
  };
  TLSConfig later = Trusting(*pki_, "gateway.test");
  // Replaces the clock used for verification, so a currently valid certificate can be tested as
  // expired without waiting.
  later.time_unix = [now] { return now + 2 * 365 * 86400; };
  TLSConfig skip;
  skip.insecure_skip_verify = true;
  TLSConfig system_roots;  // nothing configured: system roots, which do not know our CA
  Case cases[] = {
      {"trusted, no name", pki_, Trusting(*pki_), true, nullptr},
      {"trusted, right name", pki_, Trusting(*pki_, "gateway.test"), true, nullptr},
      {"rsa leaf", rsa_pki_, Trusting(*rsa_pki_, "gateway.test"), true, nullptr},
      {"wrong host", pki_, Trusting(*pki_, "evil.test"), false, "hostname mismatch"},
      {"expired", &expired, Trusting(expired), false, "expired"},
      {"clock past expiry", pki_, later, false, "expired"},
      {"other CA", &other, Trusting(*pki_), false, "verification failed"},
      {"system roots", pki_, system_roots, false, "verification failed"},
      {"skip verification", &other, skip, true, nullptr},
  };
  // The argument to Verify has no influence on these results: the name that decides is server_name
  // in the config, as the right and wrong host cases show.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewCertManager(c.config);
    ASSERT_TRUE(m->SetData(Compressed(*c.chain)).has_value());
    auto r = m->Verify("ignored");
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r && c.error_part) {
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    }
  }
}

TEST_F(CertManagerTest, VerifyWithCaFile) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/rodudo-ca-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream flushes and closes at the end of this statement, so the file is complete
  // before Verify needs it.
  std::ofstream(path) << pki_->root.cert_pem;
  TLSConfig c;
  c.root_ca_file = path;
  c.server_name = "gateway.test";
  auto m = NewCertManager(c);
  ASSERT_TRUE(m->SetData(Compressed(*pki_)).has_value());
  EXPECT_TRUE(m->Verify("").has_value());
  // A missing file does not stop SetData; the failure appears only in Verify.
  c.root_ca_file = std::string(path) + ".missing";
  auto missing = NewCertManager(c);
  ASSERT_TRUE(missing->SetData(Compressed(*pki_)).has_value());
  EXPECT_FALSE(missing->Verify("").has_value());
  unlink(path);
}

TEST_F(CertManagerTest, ServerProof) {
  const Bytes chlo = Str("client hello"), scfg = Str("server config");
  // SHA-256 over the label with its zero byte, 20 00 00 00, SHA-256(chlo) and the config,
  // computed outside this code.
  EXPECT_EQ(ToHex(*ServerProofDigest(chlo, scfg)), "d07f954ffd0e7e876d5cef6944585c806b6ae94c3ed63e81339cff5bf11df2dd");
  // Runs once for each leaf key type, since the signature scheme depends on the key.
  for (const TestPki* pki : {pki_, rsa_pki_}) {
    auto m = NewCertManager(Trusting(*pki));
    auto proof = SignServerProofWithKey(pki->leaf.key_pem, chlo, scfg);
    ASSERT_TRUE(proof.has_value());
    // Without a chain there is no public key to check against, and the call returns false rather
    // than an error.
    EXPECT_FALSE(m->VerifyServerProof(*proof, chlo, scfg));  // no chain yet
    ASSERT_TRUE(m->SetData(Compressed(*pki)).has_value());
    EXPECT_TRUE(m->VerifyServerProof(*proof, chlo, scfg));
    // Flips one bit in each of the 13 config bytes in turn, showing that the whole config is
    // covered by the signature.
    for (size_t i = 0; i < scfg.size(); ++i) {
      Bytes changed = scfg;
      changed[i] ^= 1;
      EXPECT_FALSE(m->VerifyServerProof(*proof, chlo, changed));
    }
    EXPECT_FALSE(m->VerifyServerProof(*proof, Str("other hello"), scfg));
    // Extra bytes after a correct signature must be refused, so a proof cannot be accepted on its
    // leading part alone.
    Bytes trailing = *proof;
    trailing.push_back(0);
    EXPECT_FALSE(m->VerifyServerProof(trailing, chlo, scfg));
    EXPECT_FALSE(m->VerifyServerProof({}, chlo, scfg));
  }
  // A proof by another key fails.
  auto other = SignServerProofWithKey(rsa_pki_->leaf.key_pem, chlo, scfg);
  auto m = NewCertManager(Trusting(*pki_));
  ASSERT_TRUE(m->SetData(Compressed(*pki_)).has_value());
  EXPECT_FALSE(m->VerifyServerProof(*other, chlo, scfg));
}

TEST_F(CertManagerTest, StaticCertChain) {
  auto chain = NewStaticCertChain(pki_->Chain(), pki_->leaf.key_pem);
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(*(*chain)->GetLeafCert("gateway.test"), pki_->leaf.der);
  auto m = NewCertManager(Trusting(*pki_, "gateway.test"));
  // The server's compressed output goes straight into the client's manager, so both sides have to
  // agree on the format. The proof below is checked the same way.
  ASSERT_TRUE(m->SetData(*(*chain)->GetCertsCompressed("gateway.test", {}, {})).has_value());
  EXPECT_TRUE(m->Verify("").has_value());
  auto proof = (*chain)->SignServerProof("gateway.test", Str("c"), Str("s"));
  EXPECT_TRUE(m->VerifyServerProof(*proof, Str("c"), Str("s")));
  // A key that cannot be read fails at creation, before anything is signed.
  EXPECT_FALSE(NewStaticCertChain(pki_->Chain(), "not a key").has_value());
}

}  // namespace
}  // namespace rodudo::crypto
