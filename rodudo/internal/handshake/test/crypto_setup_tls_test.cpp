/*
 * Drives the TLS variant of the crypto setup, client against server, in memory and on one thread.
 * Run creates both ends, starts the server and then the client, and passes crypto bytes back and
 * forth until one side fails or has nothing to send. What each side reports on the way is gathered
 * in a SideState, and the tests check that record and then use the two live setups for sealing,
 * opening and late input. The certificates come from one PKI that is made once and shared by the
 * whole suite.
 */
#include "rodudo/internal/handshake/crypto_setup_tls.h"

#include <gtest/gtest.h>

#include "common/testing/pki.h"

namespace rodudo::handshake {
namespace {

using common::testing::MakeTestPki;
using common::testing::TestPki;

// Cuts the clock to whole seconds before it becomes a WallTime.
WallTime Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

class TlsHandshakeTest : public ::testing::Test {
 protected:
  // Built once and shared by the tests, which only read it; a test that needs an untrusted issuer
  // makes a second PKI of its own.
  static void SetUpTestSuite() { pki_ = new TestPki(*MakeTestPki()); }
  static void TearDownTestSuite() { delete pki_; }

  crypto::TLSConfig ServerConfig(const TestPki& pki) {
    crypto::TLSConfig c;
    c.certificates = {{pki.Chain(), pki.leaf.key_pem}};
    return c;
  }
  // Trusts just the root of the PKI passed in and expects the given host name. A test provokes a
  // verification failure by passing a foreign PKI or another name.
  crypto::TLSConfig ClientConfig(const TestPki& roots, const std::string& name = "gateway.test") {
    crypto::TLSConfig c;
    c.root_certs = {roots.root.der};
    c.server_name = name;
    return c;
  }

  // One side's view of the run: its levels, completion and error.
  struct SideState {
    std::vector<protocol::EncryptionLevel> levels;
    bool complete = false;
    std::optional<common::Error> error;
  };

  struct Pair {
    std::unique_ptr<CryptoSetup> client, server;
    SideState c, s;
  };

  // Runs both sides: each side's crypto data goes to the other until nothing is sent any more
  // or a side fails.
  std::unique_ptr<Pair> Run(const crypto::TLSConfig& client_tls, const crypto::TLSConfig& server_tls,
                            WallTime now = Now()) {
    auto p = std::make_unique<Pair>();
    auto c = NewCryptoSetupTLS("gateway.test", protocol::PerspectiveClient, protocol::VersionTLS, &client_tls);
    auto s = NewCryptoSetupTLS("", protocol::PerspectiveServer, protocol::VersionTLS, &server_tls);
    EXPECT_TRUE(c.has_value() && s.has_value());
    p->client = std::move(*c);
    p->server = std::move(*s);
    // Applies an output to its side; returns the crypto bytes for the peer.
    auto apply = [](SideState& st, common::Result<HandshakeOutput> r) {
      // Stays empty when the result is an error, so a failed side hands nothing to its peer.
      Bytes to_peer;
      if (!r) {
        st.error = r.error();
        return to_peer;
      }
      for (const auto& d : r->send) {
        // The TLS handshake messages travel at the unencrypted level, even those sent after the
        // forward-secure keys exist.
        EXPECT_EQ(d.level, protocol::EncryptionUnencrypted);
        to_peer.insert(to_peer.end(), d.data.begin(), d.data.end());
      }
      // Levels are appended as they come, so an announcement made twice would show up in the list.
      // Completion is kept once seen, because later outputs report false again.
      st.levels.insert(st.levels.end(), r->new_levels.begin(), r->new_levels.end());
      st.complete = st.complete || r->complete;
      return to_peer;
    };
    EXPECT_TRUE(apply(p->s, p->server->Start(now)).empty());  // the server waits for the client
    Bytes to_server = apply(p->c, p->client->Start(now));
    // Ten rounds bound an exchange that would not settle. Reaching the bound is not an error here;
    // the tests notice it through the missing completion.
    for (int round = 0; round < 10 && !to_server.empty(); ++round) {
      const Bytes to_client = apply(p->s, p->server->HandleCryptoData(to_server, now));
      if (p->s.error || to_client.empty()) break;
      to_server = apply(p->c, p->client->HandleCryptoData(to_client, now));
      // The client's error ends the run before anything more reaches the server, which therefore
      // stays incomplete.
      if (p->c.error) break;
    }
    return p;
  }

  static TestPki* pki_;
};
TestPki* TlsHandshakeTest::pki_ = nullptr;

TEST_F(TlsHandshakeTest, BothSidesDeriveTheSameKeys) {
  auto p = Run(ClientConfig(*pki_), ServerConfig(*pki_));
  ASSERT_FALSE(p->c.error) << p->c.error->message();
  ASSERT_FALSE(p->s.error) << p->s.error->message();
  for (const SideState* st : {&p->c, &p->s}) {
    // An exact comparison: each side announces the forward-secure level once and no level in
    // between.
    EXPECT_EQ(st->levels, std::vector<protocol::EncryptionLevel>{protocol::EncryptionForwardSecure});
    EXPECT_TRUE(st->complete);
  }
  auto [level, sealer] = p->client->GetSealer();
  EXPECT_EQ(level, protocol::EncryptionForwardSecure);
  EXPECT_EQ(sealer.Overhead(), 16u);
  const Bytes msg = {'h', 'i'}, ad = {1, 2};
  const Bytes sealed = *sealer.Seal(msg, 7, ad);
  // Sized for the sealed packet, so it is longer than the message; the plaintext span in the
  // result gives the true length.
  Bytes out(sealed.size());
  // Packet number 7 and the associated data must be the ones given to Seal, or authentication
  // fails.
  auto opened = p->server->Open(out, sealed, 7, ad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->level, protocol::EncryptionForwardSecure);
  EXPECT_EQ(Bytes(opened->plaintext.begin(), opened->plaintext.end()), msg);
  // The other direction uses its own key, so it needs its own check: the server seals and the
  // client opens.
  const Bytes back = *p->server->GetSealer().sealer.Seal(msg, 8, ad);
  Bytes out2(back.size());
  EXPECT_TRUE(p->client->Open(out2, back, 8, ad).has_value());
  // A failure with the 1-RTT keys is final: a null-sealed packet is not accepted any more.
  const Bytes plain = *p->client->GetSealerForCryptoStream().sealer.Seal(msg, 9, ad);
  Bytes out3(plain.size());
  EXPECT_FALSE(p->server->Open(out3, plain, 9, ad).has_value());
  EXPECT_EQ(p->client->GetSealerWithEncryptionLevel(protocol::EncryptionSecure).error().message(),
            "CryptoSetup: no sealer with encryption level encrypted (not forward-secure)");
  // Data after completion is not read; the end of the stream is no failure then.
  auto after = p->client->HandleCryptoData(Bytes{1, 2, 3}, Now());
  ASSERT_TRUE(after.has_value());
  // The complete flag marks the moment of finishing, not a lasting state, so it is false for input
  // that arrives afterwards.
  EXPECT_TRUE(after->send.empty() && after->new_levels.empty() && !after->complete);
  EXPECT_TRUE(p->client->HandleCryptoStreamEnd().has_value());
  // What this variant does not support is refused, not fatal.
  EXPECT_EQ(p->client->DisableCrypto().error().message(), "disable crypto is not supported for TLS");
  EXPECT_EQ(p->client->DiversificationNonce().error().message(), "diversification nonce not needed for TLS");
  EXPECT_EQ(p->client->SetDiversificationNonce(Bytes(32), Now()).error().message(),
            "diversification nonce not needed for TLS");
}

TEST_F(TlsHandshakeTest, Failures) {
  // Has a different root, so a client that trusts it cannot build a path to the server's leaf.
  const TestPki other = *MakeTestPki();
  struct Case {
    const char* name;
    crypto::TLSConfig client, server;
    WallTime now;
    // Searched for as a substring. The first two cases pin just the common prefix, while the
    // expiry case also pins the reason and the alert number.
    const char* error_part;
  } cases[] = {
      {"unknown CA", ClientConfig(other), ServerConfig(*pki_), Now(), "TLS handshake error: "},
      {"wrong host", ClientConfig(*pki_, "evil.test"), ServerConfig(*pki_), Now(), "TLS handshake error: "},
      // The injected time decides validity: two years on, the leaf has expired.
      {"expired at now", ClientConfig(*pki_), ServerConfig(*pki_), Now() + std::chrono::days(730),
       "TLS handshake error: certificate expired (Alert 45)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Run(c.client, c.server, c.now);
    ASSERT_TRUE(p->c.error.has_value());
    EXPECT_NE(p->c.error->message().find(c.error_part), std::string::npos) << p->c.error->message();
    EXPECT_FALSE(p->s.complete);
    // The client rejects the certificate before it announces keys, so its best sealer is still the
    // unencrypted one.
    EXPECT_TRUE(p->c.levels.empty());
    EXPECT_EQ(p->client->GetSealer().level, protocol::EncryptionUnencrypted);
    // The handshake has ended: a later input returns the same error.
    auto later = p->client->HandleCryptoData(Bytes{0x16}, c.now);
    // The byte is the start of a TLS handshake record, which would otherwise merely wait for more
    // data; the error comes from the stored failure.
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), *p->c.error);
  }
}

TEST_F(TlsHandshakeTest, TruncatedStreamAndBadConfiguration) {
  const crypto::TLSConfig ctls = ClientConfig(*pki_);
  auto c = NewCryptoSetupTLS("gateway.test", protocol::PerspectiveClient, protocol::VersionTLS, &ctls);
  ASSERT_TRUE(c.has_value());
  // Before Start there are no negotiated keys: asking for a level by name is an error, while
  // GetSealer falls back to the unencrypted sealer.
  EXPECT_EQ((*c)->GetSealerWithEncryptionLevel(protocol::EncryptionForwardSecure).error().message(),
            "CryptoSetup: no sealer with encryption level forward-secure");
  EXPECT_EQ((*c)->GetSealer().level, protocol::EncryptionUnencrypted);
  auto first = (*c)->Start(Now());
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->send.size(), 1u);  // the client's first flight
  // The start of a record, then the end of the stream.
  auto partial = (*c)->HandleCryptoData(Bytes{0x16, 0x03, 0x03, 0x00}, Now());
  // A TLS record header has five bytes: type, two of version and two of length. Four of them are
  // an incomplete record, which is not an error while more may come.
  ASSERT_TRUE(partial.has_value());
  EXPECT_TRUE(partial->send.empty());
  // Ending the stream before completion is a failure, unlike the end after completion in
  // BothSidesDeriveTheSameKeys.
  auto r = (*c)->HandleCryptoStreamEnd();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("TLS handshake error: ", 0), 0u) << r.error().message();

  crypto::TLSConfig bad;
  // The three bytes are not a certificate, so creation already fails and no handshake is needed to
  // find out.
  bad.certificates = {{{Bytes{1, 2, 3}}, pki_->leaf.key_pem}};
  EXPECT_FALSE(NewCryptoSetupTLS("", protocol::PerspectiveServer, protocol::VersionTLS, &bad).has_value());
  crypto::TLSConfig wrong_key;
  // The chain is valid but the key belongs to the root, not the leaf; the mismatch is also found
  // at creation.
  wrong_key.certificates = {{pki_->Chain(), pki_->root.key_pem}};
  EXPECT_FALSE(NewCryptoSetupTLS("", protocol::PerspectiveServer, protocol::VersionTLS, &wrong_key).has_value());
  // Without a configuration the engine still starts (no certificates).
  EXPECT_TRUE(NewCryptoSetupTLS("", protocol::PerspectiveServer, protocol::VersionTLS, nullptr).has_value());
}

}  // namespace
}  // namespace rodudo::handshake
