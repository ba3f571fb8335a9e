/*
 * Checks how a client parses a server config message and that the server side writes one it
 * accepts. The fixture builds a valid message around a real Curve25519 key, and the tests alter
 * single fields before passing the serialised bytes to parseServerConfig. Since the test holds the
 * server's key exchange, it can compute the shared secret from the other end and compare. The last
 * test replaces the handmade message with one from ServerConfig and also verifies its signature.
 */
#include "rodudo/internal/handshake/server_config.h"

#include <gtest/gtest.h>

#include "common/testing/bytes.h"

#include <ctime>

#include "rodudo/internal/crypto/cert_manager.h"
#include "common/testing/pki.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::handshake {
namespace {

using common::testing::Cat;
using common::testing::Text;

struct ScfgFixture : ::testing::Test {
  std::shared_ptr<crypto::KeyExchange> server_kex = *crypto::NewCurve25519KEX();
  HandshakeMessage Valid() const {
    HandshakeMessage m{TagSCFG, {}};
    m.data[TagSCID] = Bytes(16, 1);
    m.data[TagKEXS] = Text("C255");
    m.data[TagAEAD] = Text("AESG");
    const auto pub = server_kex->PublicKey();
    // Each public value is preceded by its length in three bytes, least significant first, so 32,
    // 0, 0 announces a 32-byte key.
    m.data[TagPUBS] = Cat({Bytes{32, 0, 0}, Bytes(pub.begin(), pub.end())});
    m.data[TagOBIT] = Bytes(8, 2);
    // The largest 64-bit number of seconds, so the expiry lies out of reach.
    m.data[TagEXPY] = Bytes(8, 0xFF);
    return m;
  }
};

TEST_F(ScfgFixture, ParsesAndAgreesOnSecret) {
  const Bytes raw = Valid().Serialize();
  auto cfg = parseServerConfig(raw);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ((*cfg)->Get(), raw);
  EXPECT_EQ((*cfg)->ID, Bytes(16, 1));
  EXPECT_EQ((*cfg)->obit, Bytes(8, 2));
  EXPECT_FALSE((*cfg)->IsExpired());
  // Each end combines its own private key with the other's public one; equal results show that the
  // right bytes were taken from PUBS.
  EXPECT_EQ((*cfg)->sharedSecret, *server_kex->CalculateSharedKey((*cfg)->kex->PublicKey()));
}

TEST_F(ScfgFixture, SecondKeyExchangeUsesSecondPublicValue) {
  HandshakeMessage m = Valid();
  // C255 is second in KEXS, so its key is the second value in PUBS. The parser has to step over
  // the first entry, 3 + 4 = 7 bytes, by its length; reading from a fixed place would give another
  // secret.
  m.data[TagKEXS] = Text("P256C255");
  const auto pub = server_kex->PublicKey();
  m.data[TagPUBS] = Cat({Bytes{4, 0, 0}, Bytes(4, 9), Bytes{32, 0, 0}, Bytes(pub.begin(), pub.end())});
  auto cfg = parseServerConfig(m.Serialize());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ((*cfg)->sharedSecret, *server_kex->CalculateSharedKey((*cfg)->kex->PublicKey()));
}

TEST_F(ScfgFixture, Expiry) {
  HandshakeMessage m = Valid();
  // One second ago is enough to be expired. The value is Unix time in seconds, written as eight
  // bytes from the lowest up.
  const uint64_t past = uint64_t(std::time(nullptr)) - 1;
  Bytes e;
  for (int i = 0; i < 8; ++i) e.push_back(uint8_t(past >> (8 * i)));
  m.data[TagEXPY] = e;
  auto cfg = parseServerConfig(m.Serialize());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE((*cfg)->IsExpired());
}

TEST_F(ScfgFixture, Errors) {
  // Code 35 stands with absent tags, 31 with malformed values and 40 with lists that lack a
  // supported algorithm. The case with both a short SCID and no KEXS fixes the order of the
  // checks: SCID is reported first. A PUBS of three bytes is a length without data and counts as a
  // missing key, while a well-framed 31-byte key is malformed.
  struct Case {
    const char* name;
    std::function<void(HandshakeMessage&)> change;
    uint32_t code;
    const char* message;
  } cases[] = {
      {"no SCID", [](auto& m) { m.data.erase(TagSCID); }, 35, "SCID"},
      {"short SCID before KEXS", [](auto& m) { m.data[TagSCID] = Bytes(15); m.data.erase(TagKEXS); }, 31, "SCID"},
      {"no KEXS", [](auto& m) { m.data.erase(TagKEXS); }, 35, "KEXS"},
      {"odd KEXS", [](auto& m) { m.data[TagKEXS] = Text("C2555"); }, 31, "KEXS"},
      {"no C255", [](auto& m) { m.data[TagKEXS] = Text("P256"); }, 40,
       "KEXS: Could not find C255, other key exchanges are not supported"},
      {"no AEAD", [](auto& m) { m.data.erase(TagAEAD); }, 35, "AEAD"},
      {"odd AEAD", [](auto& m) { m.data[TagAEAD] = Text("AES"); }, 31, "AEAD"},
      {"no AESG", [](auto& m) { m.data[TagAEAD] = Text("CC20"); }, 40, "AEAD"},
      {"no PUBS", [](auto& m) { m.data.erase(TagPUBS); }, 35, "PUBS"},
      {"PUBS of three bytes", [](auto& m) { m.data[TagPUBS] = Bytes{32, 0, 0}; }, 35, "KEXS not in PUBS"},
      {"PUBS zero length", [](auto& m) { m.data[TagPUBS] = Bytes{0, 0, 0, 1}; }, 31, "PUBS"},
      {"PUBS overrun", [](auto& m) { m.data[TagPUBS] = Bytes{40, 0, 0, 1, 2}; }, 31, "PUBS"},
      {"PUBS short key", [](auto& m) { m.data[TagPUBS] = Cat({Bytes{31, 0, 0}, Bytes(31, 1)}); }, 31, "PUBS"},
      {"no OBIT", [](auto& m) { m.data.erase(TagOBIT); }, 35, "OBIT"},
      {"short OBIT", [](auto& m) { m.data[TagOBIT] = Bytes(7); }, 31, "OBIT"},
      {"no EXPY", [](auto& m) { m.data.erase(TagEXPY); }, 35, "EXPY"},
      {"long EXPY", [](auto& m) { m.data[TagEXPY] = Bytes(9); }, 31, "EXPY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh valid message, so changes do not add up.
    HandshakeMessage m = Valid();
    c.change(m);
    auto r = parseServerConfig(m.Serialize());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(qerr::ToQuicError(r.error()).Message(), c.message);
  }
  HandshakeMessage wrong = Valid();
  wrong.tag = TagSHLO;
  EXPECT_EQ(parseServerConfig(wrong.Serialize()).error().message(), "ServerConfig must have TagSCFG");
  // Two bytes are too few even for the message header, so the parse error is passed on.
  EXPECT_FALSE(parseServerConfig(Bytes{1, 2}).has_value());
}

TEST(ServerConfigTest, WritesWhatTheClientParsesAndSigns) {
  auto pki = common::testing::MakeTestPki();
  ASSERT_TRUE(pki.has_value());
  auto chain = crypto::NewStaticCertChain(pki->Chain(), pki->leaf.key_pem);
  auto sc = ServerConfig::New(*chain);
  ASSERT_TRUE(sc.has_value());
  const Bytes scfg = (*sc)->Get();
  auto client = parseServerConfig(scfg);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->ID, (*sc)->ID);
  // The server computes with the client's fresh public key and must reach the secret the client
  // derived while parsing.
  EXPECT_EQ((*client)->sharedSecret, *(*sc)->Kex().CalculateSharedKey((*client)->kex->PublicKey()));
  auto proof = (*sc)->Sign("gateway.test", Text("chlo"));
  ASSERT_TRUE(proof.has_value());
  // Verification takes the same client hello text and the exact bytes from Get, so the signature
  // is tied to the config the client received.
  EXPECT_TRUE(crypto::VerifyServerProofWithCert(*proof, pki->leaf.der, Text("chlo"), scfg));
}

}  // namespace
}  // namespace rodudo::handshake
