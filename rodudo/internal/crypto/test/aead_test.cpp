/*
 * Checks the packet ciphers, from their hash and nonce building blocks up to whole seal and open
 * calls. Known answers pin the exact bytes on the wire, paired endpoints with swapped keys prove
 * that one side opens what the other seals, and altered input must be refused. The AES-GCM
 * factories take the other side's key and IV before the own ones, which is why sender and receiver
 * are built with mirrored arguments. Later tests reuse one cipher over many packets and offer
 * buffers that are one byte too small.
 */
#include "rodudo/internal/crypto/aead.h"

#include <gtest/gtest.h>

#include "rodudo/internal/crypto/fnv.h"
#include "rodudo/internal/crypto/test/hex.h"

namespace rodudo::crypto {
namespace {

using namespace testing;
using protocol::PerspectiveClient;
using protocol::PerspectiveServer;

// A hash with nothing written must return the FNV offset basis, so the first two checks cover the
// starting state and the later ones the mixing step.
TEST(FnvTest, KnownAnswers) {
  Fnv128a h0;
  EXPECT_EQ(h0.High(), 0x6c62272e07bb0142ULL);
  EXPECT_EQ(h0.Low(), 0x62b821756295c58dULL);
  Fnv128a ha;
  ha.Write(Str("a"));
  EXPECT_EQ(ha.High(), 0xd228cb696f1a8cafULL);
  EXPECT_EQ(ha.Low(), 0x78912b704e4a8964ULL);
  Fnv64a f;
  f.Write(Str("foobar"));
  EXPECT_EQ(f.Sum64(), 0x85944171f73967e8ULL);
}

// The two nonce layouts differ in byte order. MakeNonceGCM12 puts the packet number little-endian
// after a 4-byte IV, while MakeNonceGCM XORs it big-endian into the last 8 bytes of a 12-byte IV:
// in the third example the last byte is ff xor 08 = f7, and the first four stay ff.
TEST(NonceTest, WorkedExamples) {
  uint8_t nonce[12];
  MakeNonceGCM12(Hex("aabbccdd"), 0x0102030405060708ULL, nonce);
  EXPECT_EQ(ToHex(nonce), "aabbccdd0807060504030201");
  MakeNonceGCM(Bytes(12, 0), 0x0102030405060708ULL, nonce);
  EXPECT_EQ(ToHex(nonce), "000000000102030405060708");
  MakeNonceGCM(Hex("ffffffffffffffffffffffff"), 0x0102030405060708ULL, nonce);
  EXPECT_EQ(ToHex(nonce), "fffffffffefdfcfbfaf9f8f7");
}

// Expected bytes computed independently (128- and 64-bit FNV-1a with arbitrary-precision integers).
TEST(NullAeadTest, KnownAnswers) {
  const Bytes ad = Hex("08010203"), plain = Str("hello");
  // The 128-bit form puts its 12 hash bytes before the plaintext (68656c6c6f is "hello"), while
  // the 64-bit form below appends 8 hash bytes after it.
  EXPECT_EQ(ToHex(*NewNullAEADFNV128a(PerspectiveClient)->Seal(plain, 1, ad)), "d8a87d773b72dc8d739a987368656c6c6f");
  EXPECT_EQ(ToHex(*NewNullAEADFNV64a()->Seal(plain, 1, ad)), "68656c6c6ff9d13075ec32c077");
}

TEST(NullAeadTest, LabelsAndErrors) {
  const Bytes ad = Str("header"), plain = Str("payload");
  auto client = NewNullAEAD(PerspectiveClient, protocol::VersionQuorvel);
  auto server = NewNullAEAD(PerspectiveServer, protocol::VersionQuorvel);
  auto client2 = NewNullAEAD(PerspectiveClient, protocol::Version39);
  const Bytes sealed = *client->Seal(plain, 7, ad);
  ASSERT_EQ(sealed.size(), plain.size() + 12);
  auto opened = server->Open(sealed, 7, ad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plain);
  // This opener is itself a client and uses Version39, so its hash over the same bytes differs
  // from the one the sealing client wrote.
  EXPECT_EQ(client2->Open(sealed, 7, ad).error().message(), "NullAEAD: failed to authenticate received data");
  EXPECT_FALSE(server->Open(sealed, 7, Str("other")).has_value());
  // 11 bytes is one short of the hash, so the length error comes before any comparison.
  EXPECT_EQ(server->Open(Bytes(11), 1, ad).error().message(), "NullAEAD: ciphertext cannot be less than 12 bytes long");
  // An empty payload seals to the bare 12-byte hash and must open as a successful empty result,
  // not as an error.
  auto empty = server->Open(*client->Seal({}, 1, ad), 1, ad);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // VersionTLS selects the 64-bit form: the overhead is 8, and a separately made FNV64a instance
  // opens what it seals.
  auto tls = NewNullAEAD(PerspectiveClient, protocol::VersionTLS);
  EXPECT_EQ(tls->Overhead(), 8u);
  const Bytes s64 = *tls->Seal(plain, 1, ad);
  EXPECT_EQ(*NewNullAEADFNV64a()->Open(s64, 1, ad), plain);
  Bytes bad = s64;
  // The last byte belongs to the trailing hash, so this damages the hash and leaves the payload
  // intact.
  bad.back() ^= 1;
  EXPECT_EQ(tls->Open(bad, 1, ad).error().message(), "NullAEAD: failed to authenticate received data");
  EXPECT_EQ(tls->Open(Bytes(7), 1, ad).error().message(), "NullAEAD: ciphertext cannot be less than 8 bytes long");
}

// This kind leaves the payload readable and appends four ff bytes, which Open compares exactly.
// Three ff bytes are refused for length before their value matters.
TEST(DisableAeadTest, Trailer) {
  auto d = NewDisableAEAD(PerspectiveClient);
  EXPECT_EQ(ToHex(*d->Seal(Str("ab"), 1, {})), "6162ffffffff");
  EXPECT_EQ(*d->Open(Hex("6162ffffffff"), 1, {}), Str("ab"));
  EXPECT_EQ(d->Open(Hex("6162fffffffe"), 1, {}).error().message(), "disableAEAD: failed to authenticate received data");
  EXPECT_EQ(d->Open(Hex("ffffff"), 1, {}).error().message(), "disableAEAD: ciphertext cannot be less than 4 bytes long");
}

// GCM test cases 2 and 4 of the published GCM test vectors; the 12-byte-tag AEAD sends the
// first 12 bytes of the tag. Test case 4's IV cafebabe facedbaddecaf888 is our 4-byte IV followed by
// the packet number 0x88f8cadeaddbcefa little-endian.
TEST(AesGcmTest, KnownAnswers) {
  // The expected text is ciphertext followed by the 12-byte tag; for the first case that is 16 +
  // 12 bytes, or 56 hex digits.
  struct Case {
    const char* name;
    Bytes key, iv, plain, ad;
    protocol::PacketNumber pn;
    const char* expected;
  } cases[] = {
      {"zero key", Bytes(16, 0), Bytes(4, 0), Bytes(16, 0), {}, 0,
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b2"},
      {"with associated data", Hex("feffe9928665731c6d6a8f9467308308"), Hex("cafebabe"),
       Hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5a"
           "a0de657ba637b39"),
       Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"), 0x88f8cadeaddbcefaULL,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
       "973d58e0915bc94fbc3221a5db94fae95a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler of 9s takes the place of the unused direction. Sealing uses the second key and
    // IV, opening the first, so the receiver gets the same values in swapped positions.
    auto sender = NewAEADAESGCM12(Bytes(16, 9), c.key, Bytes(4, 9), c.iv);
    auto receiver = NewAEADAESGCM12(c.key, Bytes(16, 9), c.iv, Bytes(4, 9));
    ASSERT_TRUE(sender && receiver);
    EXPECT_EQ((*sender)->Overhead(), 12u);
    const Bytes sealed = *(*sender)->Seal(c.plain, c.pn, c.ad);
    EXPECT_EQ(ToHex(sealed), c.expected);
    auto opened = (*receiver)->Open(sealed, c.pn, c.ad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, c.plain);
    // The packet number is not part of the associated data here; a wrong one is caught because it
    // changes the nonce and so the tag.
    EXPECT_FALSE((*receiver)->Open(sealed, c.pn + 1, c.ad).has_value());
    Bytes tampered = sealed;
    tampered[0] ^= 0x80;
    EXPECT_EQ((*receiver)->Open(tampered, c.pn, c.ad).error().message(), "cipher: message authentication failed");
  }
  // Standard 16-byte tag, nonce = IV xor packet number: test case 4 with packet number 0.
  auto full = NewAEADAESGCM(Bytes(16, 1), Hex("feffe9928665731c6d6a8f9467308308"), Bytes(12, 1),
                            Hex("cafebabefacedbaddecaf888"));
  ASSERT_TRUE(full.has_value());
  const Bytes sealed = *(*full)->Seal(cases[1].plain, 0, cases[1].ad);
  // With packet number 0 the XOR leaves the IV as it is, giving the same nonce as the second case
  // above. The first 12 bytes of this tag therefore equal the end of that case's expected text.
  EXPECT_EQ(ToHex(std::span(sealed).last(16)), "5bc94fbc3221a5db94fae95ae7121a47");
}

TEST(AesGcmTest, SealsInPlaceAndRejectsBadSizes) {
  auto a = NewAEADAESGCM12(Bytes(16, 1), Bytes(16, 2), Bytes(4, 3), Bytes(4, 4));
  auto b = NewAEADAESGCM12(Bytes(16, 2), Bytes(16, 1), Bytes(4, 4), Bytes(4, 3));
  ASSERT_TRUE(a && b);
  Bytes packet = Str("HDRpayload-bytes");
  const size_t header = 3, payload = packet.size() - header;
  packet.resize(packet.size() + 12);
  // Taken after the resize, which may move the buffer. The span covers 13 payload bytes plus 12
  // for the tag, and the 3 header bytes before it serve as associated data without being
  // overwritten.
  std::span<uint8_t> body(packet.data() + header, packet.size() - header);
  auto n = (*a)->Seal(body, body.first(payload), 42, std::span(packet).first(header));
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, payload + 12);
  auto opened = (*b)->Open(body, body, 42, std::span(packet).first(header));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "payload-bytes");
  // Input shorter than a tag gets the same error as a failed authentication, unlike the null
  // ciphers, which report the length.
  EXPECT_EQ((*b)->Open(Bytes(11), 1, {}).error().message(), "cipher: message authentication failed");

  // Each entry breaks one size: a 32-byte key, a 12-byte IV, then a 15-byte key. This kind takes
  // only 16-byte keys, whereas the full-tag kind below also accepts 32.
  struct Bad {
    size_t key, iv;
  } bad[] = {{32, 4}, {16, 12}, {15, 4}};
  for (auto c : bad) {
    auto r = NewAEADAESGCM12(Bytes(c.key), Bytes(c.key), Bytes(c.iv), Bytes(c.iv));
    EXPECT_EQ(r.error().message(), "AES-GCM: expected 16-byte keys and 4-byte IVs");
  }
  EXPECT_EQ(NewAEADAESGCM(Bytes(16), Bytes(16), Bytes(4), Bytes(4)).error().message(), "AES-GCM: expected 12 byte IVs");
  EXPECT_FALSE(NewAEADAESGCM(Bytes(17), Bytes(17), Bytes(12), Bytes(12)).has_value());
  EXPECT_TRUE(NewAEADAESGCM(Bytes(32), Bytes(32), Bytes(12), Bytes(12)).has_value());
}

// A sealer and opener kept over many packets (changing nonces, sizes, associated data, failed opens
// in between, in place and not) give exactly what fresh ones give per packet, and the provider's
// own functions give what the generic context calls give.
TEST(AesGcmTest, KeptContextsMatchFreshOnes) {
  using Factory = common::Result<std::unique_ptr<AEAD>> (*)(std::span<const uint8_t>, std::span<const uint8_t>,
                                                            std::span<const uint8_t>, std::span<const uint8_t>);
  // The function pointer lets one loop drive each factory; key and iv are the sizes in bytes it is
  // called with.
  struct Kind {
    const char* name;
    Factory make;
    size_t key, iv;
  } kinds[] = {
      {"12-byte tag", &NewAEADAESGCM12, 16, 4},
      {"12-byte tag, generic calls", &detail::NewAEADAESGCM12Generic, 16, 4},
      {"16-byte tag, 256-bit key", &NewAEADAESGCM, 32, 12},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    Bytes key_a(k.key), key_b(k.key), iv_a(k.iv), iv_b(k.iv);
    for (size_t i = 0; i < k.key; ++i) key_a[i] = uint8_t(i * 7 + 1), key_b[i] = uint8_t(i * 13 + 5);
    for (size_t i = 0; i < k.iv; ++i) iv_a[i] = uint8_t(i + 0x40), iv_b[i] = uint8_t(i + 0x90);
    // Here key_a and iv_a belong to the sender's direction. The two sets are filled with different
    // patterns, so using the wrong direction would change the output.
    auto sender = k.make(key_b, key_a, iv_b, iv_a);
    auto receiver = k.make(key_a, key_b, iv_a, iv_b);
    ASSERT_TRUE(sender && receiver);
    // A xorshift generator with a fixed seed makes failures repeatable. The seed must not be zero,
    // because the state would then stay zero.
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    auto next = [&x] {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      return x;
    };
    for (int n = 0; n < 300; ++n) {
      SCOPED_TRACE(n);
      // Every fifth packet number is a random 64-bit value. The others rise unevenly, with n = 3
      // giving 1006 and n = 4 giving 1012, so the kept cipher sees both small gaps and big jumps.
      // The divisors 2, 3, 5 and 7 used in this loop share no factor, so each mix of branches
      // comes up within 210 rounds.
      const protocol::PacketNumber pn = n % 5 == 0 ? next() : protocol::PacketNumber(1000 + n * 3 - (n % 4));
      // Sizes run from 0 to 1399 for the payload and 0 to 39 for the associated data, so either
      // can be empty.
      Bytes plain(next() % 1400), ad(next() % 40);
      for (auto& b : plain) b = uint8_t(next());
      for (auto& b : ad) b = uint8_t(next());
      // A new cipher for each packet carries no earlier state, which makes its output the
      // reference for the kept one.
      auto fresh = k.make(key_b, key_a, iv_b, iv_a);
      ASSERT_TRUE(fresh.has_value());
      const Bytes want = *(*fresh)->Seal(plain, pn, ad);
      Bytes sealed;
      if (n % 2 == 0) {
        sealed = *(*sender)->Seal(plain, pn, ad);
      } else {  // in place
        sealed = plain;
        sealed.resize(plain.size() + (*sender)->Overhead());
        auto len = (*sender)->Seal(sealed, std::span(sealed).first(plain.size()), pn, ad);
        ASSERT_TRUE(len.has_value());
        EXPECT_EQ(*len, sealed.size());
      }
      ASSERT_EQ(sealed, want);
      if (k.key == 16 && k.iv == 4) {  // both forms of the 12-byte kind agree
        auto other = k.make == &NewAEADAESGCM12 ? detail::NewAEADAESGCM12Generic(key_b, key_a, iv_b, iv_a)
                                               : NewAEADAESGCM12(key_b, key_a, iv_b, iv_a);
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(*(*other)->Seal(plain, pn, ad), want);
      }
      // One flipped bit, a wrong packet number and a 5-byte input fail in different ways. Even an
      // empty payload seals to at least 12 bytes, so the modulo and first(5) stay in range. The
      // intact packet must still open right after.
      if (n % 7 == 3) {  // failed opens leave nothing behind for the next packet
        Bytes tampered = sealed;
        tampered[next() % tampered.size()] ^= 0x01;
        EXPECT_FALSE((*receiver)->Open(tampered, pn, ad).has_value());
        EXPECT_FALSE((*receiver)->Open(sealed, pn ^ 1, ad).has_value());
        EXPECT_FALSE((*receiver)->Open(std::span(sealed).first(5), pn, ad).has_value());
      }
      Bytes dst = sealed;
      // When dst is also the source, decryption overwrites its own input. In both forms dst is
      // longer than the plaintext, so the returned span has to supply the length.
      auto opened = n % 3 == 0 ? (*receiver)->Open(dst, dst, pn, ad) : (*receiver)->Open(dst, sealed, pn, ad);
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain);
    }
  }
}

// A buffer one byte short of plaintext plus overhead is refused by every kind, never written past.
TEST(AeadTest, SealAndOpenRefuseShortBuffers) {
  std::unique_ptr<AEAD> aeads[] = {
      std::move(*NewAEADAESGCM12(Bytes(16, 1), Bytes(16, 2), Bytes(4, 3), Bytes(4, 4))),
      std::move(*NewAEADAESGCM(Bytes(16, 1), Bytes(16, 2), Bytes(12, 3), Bytes(12, 4))),
      NewNullAEADFNV128a(PerspectiveClient),
      NewNullAEADFNV64a(),
      NewDisableAEAD(PerspectiveClient),
  };
  const Bytes plain = Str("payload");
  for (auto& aead : aeads) {
    SCOPED_TRACE(aead->Overhead());
    // For the 7-byte payload and a 12-byte overhead this is 18 bytes. One more byte below makes it
    // 19, which must succeed and be filled completely.
    Bytes out(plain.size() + aead->Overhead() - 1);
    auto r = aead->Seal(out, plain, 1, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("output buffer too small"), std::string::npos) << r.error().message();
    out.resize(out.size() + 1);
    EXPECT_EQ(aead->Seal(out, plain, 1, {}), out.size());
  }
  // Opening the AES-GCM kinds needs room for the plaintext.
  Bytes sealed = *aeads[0]->Seal(plain, 1, {});
  auto peer = NewAEADAESGCM12(Bytes(16, 2), Bytes(16, 1), Bytes(4, 4), Bytes(4, 3));
  // The packet is genuine and the peer holds the matching keys, so only the 6-byte room for 7
  // bytes of plaintext can cause the refusal.
  Bytes small(plain.size() - 1);
  auto r = (*peer)->Open(small, sealed, 1, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("output buffer too small"), std::string::npos);
}

}  // namespace
}  // namespace rodudo::crypto
