#include "rodudo/internal/handshake/crypto_setup_tls.h"

#include <gtest/gtest.h>

#include <future>

#include "rodudo/internal/crypto/testsupport/test_pki.h"
#include "rodudo/internal/handshake/crypto_stream_pipe.h"

namespace rodudo::handshake {
namespace {

using crypto::testsupport::MakeTestPki;
using crypto::testsupport::TestPki;

class TlsHandshakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(*MakeTestPki()); }
  static void TearDownTestSuite() { delete pki_; }

  crypto::TLSConfig ServerConfig(const TestPki& pki) {
    crypto::TLSConfig c;
    c.certificates = {{pki.Chain(), pki.leaf.key_pem}};
    return c;
  }
  crypto::TLSConfig ClientConfig(const TestPki& roots, const std::string& name = "gateway.test") {
    crypto::TLSConfig c;
    c.root_certs = {roots.root.der};
    c.server_name = name;
    return c;
  }

  struct Pair {
    std::shared_ptr<LevelQueue> cl = std::make_shared<LevelQueue>(), sl = std::make_shared<LevelQueue>();
    std::shared_ptr<PipeStream> cs, ss;
    std::unique_ptr<CryptoSetup> client, server;
    common::Result<void> client_result, server_result;
  };

  std::unique_ptr<Pair> Run(const crypto::TLSConfig& client_tls, const crypto::TLSConfig& server_tls) {
    auto p = std::make_unique<Pair>();
    std::tie(p->cs, p->ss) = NewCryptoStreamPair();
    auto c = NewCryptoSetupTLS("gateway.test", protocol::PerspectiveClient, protocol::VersionTLS, &client_tls, p->cs, p->cl);
    auto s = NewCryptoSetupTLS("", protocol::PerspectiveServer, protocol::VersionTLS, &server_tls, p->ss, p->sl);
    EXPECT_TRUE(c.has_value() && s.has_value());
    p->client = std::move(*c);
    p->server = std::move(*s);
    auto sf = std::async(std::launch::async, [&] {
      auto r = p->server->HandleCryptoStream();
      if (!r) p->ss->Close();  // a failed side ends the stream, as the session would
      return r;
    });
    p->client_result = p->client->HandleCryptoStream();
    if (!p->client_result) p->cs->Close();
    p->server_result = sf.get();
    return p;
  }

  static TestPki* pki_;
};
TestPki* TlsHandshakeTest::pki_ = nullptr;

TEST_F(TlsHandshakeTest, BothSidesDeriveTheSameKeys) {
  auto p = Run(ClientConfig(*pki_), ServerConfig(*pki_));
  ASSERT_TRUE(p->client_result.has_value()) << p->client_result.error().message();
  ASSERT_TRUE(p->server_result.has_value()) << p->server_result.error().message();
  for (auto* q : {p->cl.get(), p->sl.get()}) {
    EXPECT_EQ(q->Receive(), protocol::EncryptionForwardSecure);
    EXPECT_FALSE(q->Receive().has_value());  // closed
  }
  auto [level, sealer] = p->client->GetSealer();
  EXPECT_EQ(level, protocol::EncryptionForwardSecure);
  EXPECT_EQ(sealer->Overhead(), 16u);
  const Bytes msg = {'h', 'i'}, ad = {1, 2};
  const Bytes sealed = *sealer->Seal(msg, 7, ad);
  Bytes out(sealed.size());
  auto opened = p->server->Open(out, sealed, 7, ad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->level, protocol::EncryptionForwardSecure);
  EXPECT_EQ(Bytes(opened->plaintext.begin(), opened->plaintext.end()), msg);
  const Bytes back = *p->server->GetSealer().second->Seal(msg, 8, ad);
  Bytes out2(back.size());
  EXPECT_TRUE(p->client->Open(out2, back, 8, ad).has_value());
  // A failure with the 1-RTT keys is final: a null-sealed packet is not accepted any more.
  const Bytes plain = *p->client->GetSealerForCryptoStream().second->Seal(msg, 9, ad);
  Bytes out3(plain.size());
  EXPECT_FALSE(p->server->Open(out3, plain, 9, ad).has_value());
  EXPECT_EQ(p->client->GetSealerWithEncryptionLevel(protocol::EncryptionSecure).error().message(),
            "CryptoSetup: no sealer with encryption level encrypted (not forward-secure)");
}

TEST_F(TlsHandshakeTest, Failures) {
  const TestPki other = *MakeTestPki();
  struct Case {
    const char* name;
    crypto::TLSConfig client, server;
    const char* error_part;
  } cases[] = {
      {"unknown CA", ClientConfig(other), ServerConfig(*pki_), "TLS handshake error: "},
      {"wrong host", ClientConfig(*pki_, "evil.test"), ServerConfig(*pki_), "TLS handshake error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Run(c.client, c.server);
    ASSERT_FALSE(p->client_result.has_value());
    EXPECT_NE(p->client_result.error().message().find(c.error_part), std::string::npos)
        << p->client_result.error().message();
    EXPECT_FALSE(p->server_result.has_value());
    EXPECT_EQ(p->client->GetSealer().first, protocol::EncryptionUnencrypted);
  }
}

TEST_F(TlsHandshakeTest, TruncatedStreamAndBadConfiguration) {
  auto [cs, ss] = NewCryptoStreamPair();
  const crypto::TLSConfig ctls = ClientConfig(*pki_);
  auto c = NewCryptoSetupTLS("gateway.test", protocol::PerspectiveClient, protocol::VersionTLS, &ctls, cs,
                             std::make_shared<LevelQueue>());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->GetSealerWithEncryptionLevel(protocol::EncryptionForwardSecure).error().message(),
            "CryptoSetup: no sealer with encryption level forward-secure");
  EXPECT_EQ((*c)->GetSealer().first, protocol::EncryptionUnencrypted);
  ss->Write(Bytes{0x16, 0x03, 0x03, 0x00});  // the start of a record, then the end
  ss->Close();
  auto r = (*c)->HandleCryptoStream();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("TLS handshake error: ", 0), 0u) << r.error().message();

  crypto::TLSConfig bad;
  bad.certificates = {{{Bytes{1, 2, 3}}, pki_->leaf.key_pem}};
  EXPECT_FALSE(NewCryptoSetupTLS("", protocol::PerspectiveServer, protocol::VersionTLS, &bad, ss,
                                 std::make_shared<LevelQueue>())
                   .has_value());
  crypto::TLSConfig wrong_key;
  wrong_key.certificates = {{pki_->Chain(), pki_->root.key_pem}};
  EXPECT_FALSE(NewCryptoSetupTLS("", protocol::PerspectiveServer, protocol::VersionTLS, &wrong_key, ss,
                                 std::make_shared<LevelQueue>())
                   .has_value());
  // Without a configuration the engine still starts (no certificates).
  EXPECT_TRUE(NewCryptoSetupTLS("", protocol::PerspectiveServer, protocol::VersionTLS, nullptr, ss,
                                std::make_shared<LevelQueue>())
                  .has_value());
}

}  // namespace
}  // namespace rodudo::handshake
