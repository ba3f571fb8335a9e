/*
 * Checks that handshake secrets turn into the right packet keys, and that both ends of a
 * connection get matching ones. Key objects do not reveal their keys, so the tests compare what
 * they seal: AES-GCM gives equal bytes for equal key, IV, packet number and input. Known key
 * material is cut up by hand to build a reference cipher, which is compared with the derived one.
 * The TLS path uses a fake engine, and the Curve25519 tests cover the key agreement itself.
 */
#include "rodudo/internal/crypto/key_derivation.h"

#include <gtest/gtest.h>

#include "rodudo/internal/crypto/key_exchange.h"
#include "rodudo/internal/crypto/test/hex.h"

namespace rodudo::crypto {
namespace {

using namespace testing;
using protocol::PerspectiveClient;
using protocol::PerspectiveServer;

// Expected key material computed outside this code with the OpenSSL command line, e.g.
//   openssl kdf -keylen 40 -kdfopt digest:SHA256 -kdfopt hexkey:<ikm> -kdfopt hexsalt:<salt>
//               -kdfopt hexinfo:<info> HKDF
struct DeriveFixture : ::testing::Test {
  Bytes secret, nonces, div = Bytes(32, 0x55);
  protocol::ConnectionID cid = 0x0102030405060708ULL;
  // The secret is the bytes 1 to 32 and the nonces are a0 to bf, fixed because the expected output
  // below depends on them.
  DeriveFixture() {
    for (int i = 1; i <= 32; ++i) secret.push_back(uint8_t(i));
    for (int i = 0xa0; i < 0xc0; ++i) nonces.push_back(uint8_t(i));
  }
  std::unique_ptr<AEAD> Derive(bool fs, std::span<const uint8_t> div_nonce, protocol::Perspective p) {
    auto r = DeriveQuicCryptoAESKeys(fs, secret, nonces, cid, Str("CHLO-bytes"), Str("SCFG-bytes"), Str("CERT-bytes"),
                                     div_nonce, p);
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded here and null is returned.
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : nullptr;
  }
};

TEST_F(DeriveFixture, InitialKeysMatchIndependentHkdf) {
  // okm = key1 | key2 | iv1 | iv2; the server's half is then diversified.
  const Bytes okm = Hex("b43fffc950344673133f49bbe0a01888fda147ecb7d730a26ba0201b9dab3781009bbd6b2114b96d");
  const Bytes divd = Hex("b2f12bf8220189d2ee9d931402c687e1d62cd206");
  // The 40 bytes split into 16 + 16 + 4 + 4. Bytes 16 to 31 and 36 to 39, the server's
  // undiversified key and IV, are not used; the 20 bytes of divd take their place.
  const Bytes key1(okm.begin(), okm.begin() + 16), iv1(okm.begin() + 32, okm.begin() + 36);
  const Bytes key2(divd.begin(), divd.begin() + 16), iv2(divd.begin() + 16, divd.end());
  auto reference = NewAEADAESGCM12(key1, key2, iv1, iv2);  // the server's view
  ASSERT_TRUE(reference.has_value());
  auto client = Derive(false, div, PerspectiveClient);
  auto server = Derive(false, div, PerspectiveServer);
  const Bytes ad = Str("hdr"), plain = Str("frames");
  EXPECT_EQ(*(*reference)->Seal(plain, 5, ad), *server->Seal(plain, 5, ad));
  // Sealing is compared above for the server's direction; this covers the client's, as the
  // reference opens with key1 and iv1.
  EXPECT_EQ(*(*reference)->Open(*client->Seal(plain, 5, ad), 5, ad), plain);
  EXPECT_EQ(*client->Open(*server->Seal(plain, 9, ad), 9, ad), plain);
}

TEST_F(DeriveFixture, ForwardSecureKeysMatchIndependentHkdf) {
  const Bytes okm = Hex("524855845ff8de2a79635b45f11b225299e6390fa091b2337d1269c0dd10b290a6c093a3334102b7");
  // Here the server's key and IV come directly from the 40 bytes, with no diversification step.
  auto reference = NewAEADAESGCM12(Bytes(okm.begin(), okm.begin() + 16), Bytes(okm.begin() + 16, okm.begin() + 32),
                                   Bytes(okm.begin() + 32, okm.begin() + 36), Bytes(okm.begin() + 36, okm.end()));
  ASSERT_TRUE(reference.has_value());
  const Bytes plain = Str("fs"), ad = Str("h");
  // The forward-secure derivation ignores the diversification nonce.
  EXPECT_EQ(*Derive(true, Bytes(32, 1), PerspectiveServer)->Seal(plain, 3, ad), *(*reference)->Seal(plain, 3, ad));
  EXPECT_EQ(*Derive(true, Bytes(32, 2), PerspectiveServer)->Seal(plain, 3, ad), *(*reference)->Seal(plain, 3, ad));
}

TEST_F(DeriveFixture, DiversificationChangesOnlyServerKeys) {
  auto a = Derive(false, Bytes(32, 1), PerspectiveClient);
  auto b = Derive(false, Bytes(32, 2), PerspectiveClient);
  auto sa = Derive(false, Bytes(32, 1), PerspectiveServer);
  auto sb = Derive(false, Bytes(32, 2), PerspectiveServer);
  const Bytes p = Str("x");
  // A client seals with its own key, which the nonce leaves alone, so the outputs agree. The
  // server's own key does depend on it, so the next pair differs.
  EXPECT_EQ(*a->Seal(p, 1, {}), *b->Seal(p, 1, {}));
  EXPECT_NE(*sa->Seal(p, 1, {}), *sb->Seal(p, 1, {}));
}

// RFC 8448, handshake write keys of the server.
TEST(HkdfExpandLabelTest, Rfc8448) {
  const Bytes secret = Hex("b6718aec4baa835f692d371ec253a095c1ca29ddc245f6ae7c9eab0384ac8ddc");
  // The label is passed bare. The "tls13 " prefix that TLS 1.3 puts before it must be added inside
  // the function, or the output would not match.
  EXPECT_EQ(ToHex(*HkdfExpandLabel("SHA256", secret, "key", {}, 16)), "3fdd5724dfc39e0aff66cc9fe23529ca");
  EXPECT_EQ(ToHex(*HkdfExpandLabel("SHA256", secret, "iv", {}, 12)), "5d5842c99dd585ac1462a9a9");
}

// Stands in for a TLS engine: it records the requested labels in order and returns a predictable
// secret, or an error once fail is set.
class FakeTls : public TLSEngineController {
 public:
  common::Result<Bytes> ComputeExporter(const std::string& label, std::span<const uint8_t>, size_t n) override {
    labels.push_back(label);
    if (fail) return common::Fail("exporter failed");
    // Index 14 is the first letter after "EXPORTER-QUIC ", so labels must be at least 15
    // characters long. Both labels have 33, which gives 33 + 99 = 132 for "client" and 33 + 115 =
    // 148 for "server".
    return Bytes(n, uint8_t(label.size() + label[14]));  // differs for client and server
  }
  CipherSuiteParams GetCipherSuite() override { return {"SHA256", 32, 16, 12}; }
  std::vector<std::string> labels;
  bool fail = false;
};

TEST(DeriveAESKeysTest, BothSidesAgree) {
  FakeTls tls;
  auto client = DeriveAESKeys(tls, PerspectiveClient);
  auto server = DeriveAESKeys(tls, PerspectiveServer);
  ASSERT_TRUE(client && server);
  // The client's secret is requested before the server's, even though each side needs them in
  // opposite roles.
  EXPECT_EQ(tls.labels.front(), "EXPORTER-QUIC client 1-RTT Secret");
  EXPECT_EQ(tls.labels[1], "EXPORTER-QUIC server 1-RTT Secret");
  // 16 means the full GCM tag, not the 12-byte one of the QUIC crypto keys above.
  EXPECT_EQ((*client)->Overhead(), 16u);
  const Bytes p = Str("tls data");
  EXPECT_EQ(*(*server)->Open(*(*client)->Seal(p, 1, {}), 1, {}), p);
  EXPECT_EQ(*(*client)->Open(*(*server)->Seal(p, 2, {}), 2, {}), p);
  // A client opens with the server's key, so its own packet must be refused; this would pass if
  // both directions shared a key.
  EXPECT_FALSE((*client)->Open(*(*client)->Seal(p, 2, {}), 2, {}).has_value());
  tls.fail = true;
  EXPECT_EQ(DeriveAESKeys(tls, PerspectiveClient).error().message(), "exporter failed");
}

TEST(Curve25519Test, AgreementAndErrors) {
  // RFC 7748 section 6.1 (Alice's key pair).
  auto alice = NewCurve25519KEXFromSecret(Hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  ASSERT_TRUE(alice.has_value());
  EXPECT_EQ(ToHex((*alice)->PublicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto a = NewCurve25519KEX();
  auto b = NewCurve25519KEX();
  ASSERT_TRUE(a && b);
  // Each side combines its own private key with the other's public key and must reach the same
  // secret.
  EXPECT_EQ(*(*a)->CalculateSharedKey((*b)->PublicKey()), *(*b)->CalculateSharedKey((*a)->PublicKey()));
  EXPECT_EQ((*a)->CalculateSharedKey(Bytes(31, 1)).error().message(), "Curve25519: expected public key of 32 byte");
  EXPECT_FALSE((*a)->CalculateSharedKey(Bytes(32, 0)).has_value());  // low-order point
}

}  // namespace
}  // namespace rodudo::crypto
