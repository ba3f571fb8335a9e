/*
 * Checks how certificate chains are packed and unpacked, mostly by building compressed messages by
 * hand and feeding them to DecompressChain. A message is a list of typed entries closed by a zero
 * byte; if some certificates are compressed, a 4-byte total size and a zlib stream follow. The
 * fixture's helpers produce these pieces with little-endian numbers, and its context replaces the
 * built-in sets and dictionary with small invented ones. Malformed messages must fail with a
 * particular error, and CompressChain output must unpack to the same chain.
 */
#include "rodudo/internal/crypto/cert_compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "rodudo/internal/crypto/test/hex.h"

namespace rodudo::crypto {
namespace {

using namespace testing;

constexpr uint64_t kSetA = 0xe81a92926081e801ULL;

// A synthetic 54-certificate set and a made-up substrings dictionary.
struct Synthetic : ::testing::Test {
  CertCompression ctx;
  Synthetic() {
    CertSet set;
    for (int i = 0; i < 54; ++i) set.push_back(Str("common-cert-" + std::to_string(i)));
    ctx.common_sets[kSetA] = set;
    ctx.substrings_dictionary = Str("substrings-dictionary");
  }
  // Builds a 13-byte entry: type 3, the 8-byte set hash, then the 4-byte index. For kSetA the hash
  // bytes begin 01 e8 81, which the truncated case in EntryLists reuses.
  static Bytes Common(uint64_t h, uint32_t i) {
    Bytes b{3};
    for (int k = 0; k < 8; ++k) b.push_back(uint8_t(h >> (8 * k)));
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(i >> (8 * k)));
    return b;
  }
  // A zlib stream of `plain` under `dict`.
  static Bytes Deflate(const Bytes& plain, const Bytes& dict) {
    // The dictionary must be set after init and before any data is compressed; the reader then
    // needs the same dictionary to inflate the stream.
    z_stream zs{};
    deflateInit(&zs, 9);
    if (!dict.empty()) deflateSetDictionary(&zs, dict.data(), uInt(dict.size()));
    // deflateBound leaves enough room for a single Z_FINISH call to write the whole stream, so the
    // call is not looped. The unused tail is cut off afterwards.
    Bytes out(deflateBound(&zs, uLong(plain.size())) + 16);
    zs.next_in = const_cast<Bytef*>(plain.data());
    zs.avail_in = uInt(plain.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return out;
  }
  // Writes the stream's inner layout: each certificate follows its own 4-byte length, so "cert-a"
  // takes 4 + 6 = 10 bytes.
  static Bytes LenPrefixed(std::initializer_list<Bytes> certs) {
    Bytes out;
    for (const auto& c : certs) {
      for (int k = 0; k < 4; ++k) out.push_back(uint8_t(c.size() >> (8 * k)));
      out.insert(out.end(), c.begin(), c.end());
    }
    return out;
  }
  static Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  static Bytes Le32(uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
};

// A null error means the input must decode to the given chain. The end of the input may stand in
// for the closing zero byte, but an entry cut off in its middle is an EOF error. Valid indexes are
// 0 to 53, so 54 is the first one refused.
TEST_F(Synthetic, EntryLists) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<Bytes> chain;
    const char* error;
  } cases[] = {
      {"single zero byte", Hex("00"), {}, nullptr},
      {"empty input", {}, {}, nullptr},
      {"last of the set", Cat({Common(kSetA, 53), Hex("00")}), {Str("common-cert-53")}, nullptr},
      {"no closing byte", Common(kSetA, 0), {Str("common-cert-0")}, nullptr},
      {"index past the set", Cat({Common(kSetA, 54), Hex("00")}), {}, "certificate not found in certSet"},
      {"unknown set", Cat({Common(0x918215a28680ed7eULL, 0), Hex("00")}), {}, "unknown certSet"},
      {"cached entry", Hex("0200"), {}, "unexpected cached certificate"},
      {"unknown type", Hex("0700"), {}, "unknown entryType"},
      {"truncated common hash", Hex("0301e881"), {}, "EOF"},
      {"compressed without length", Hex("0100"), {}, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecompressChain(c.input, ctx);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.chain);
    }
  }
}

TEST_F(Synthetic, DefaultContextKnowsNoSets) {
  EXPECT_EQ(DecompressChain(Cat({Common(kSetA, 0), Hex("00")})).error().message(), "unknown certSet");
}

TEST_F(Synthetic, DictionaryIsCommonCertsThenSubstrings) {
  const Bytes leaf = Str("leaf-certificate-der");
  const Bytes plain = LenPrefixed({leaf});
  // The order matters: the referenced common certificate comes first, the shared substrings last.
  // The result still follows the entry list, with the compressed leaf before the common
  // certificate.
  const Bytes dict = Cat({Str("common-cert-5"), ctx.substrings_dictionary});
  const Bytes data = Cat({Hex("01"), Common(kSetA, 5), Hex("00"), Le32(uint32_t(plain.size())), Deflate(plain, dict)});
  auto r = DecompressChain(data, ctx);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<Bytes>{leaf, Str("common-cert-5")}));
  // A stream made with another dictionary does not open.
  const Bytes wrong = Cat({Hex("01"), Common(kSetA, 5), Hex("00"), Le32(uint32_t(plain.size())), Deflate(plain, Str("x"))});
  // The zlib header carries a checksum of the dictionary, so a mismatch is noticed before any data
  // is decoded.
  EXPECT_FALSE(DecompressChain(wrong, ctx).has_value());
}

TEST_F(Synthetic, StreamErrors) {
  const Bytes a = Str("cert-a"), b = Str("cert-b");
  const Bytes two = LenPrefixed({a, b});
  const Bytes dict = ctx.substrings_dictionary;
  // Two certificates in the stream, one compressed entry.
  auto more = DecompressChain(Cat({Hex("0100"), Le32(uint32_t(two.size())), Deflate(two, dict)}), ctx);
  // The stream holds 20 bytes with two certificates, but the single type-1 entry leaves no place
  // for the second.
  EXPECT_EQ(more.error().message(), "CertCompression BUG: no element to save uncompressed certificate");
  // Total larger than the stream's content.
  auto short_stream = DecompressChain(Cat({Hex("010100"), Le32(uint32_t(two.size() + 10)), Deflate(two, dict)}), ctx);
  // Two entries match the two certificates, but the declared size is 30 while the stream yields
  // only 20 bytes.
  EXPECT_TRUE(short_stream.error().Is(common::ErrorKind::kEndOfInput));
  // Truncated zlib stream.
  Bytes z = Deflate(two, dict);
  z.resize(z.size() / 2);
  EXPECT_FALSE(DecompressChain(Cat({Hex("010100"), Le32(uint32_t(two.size())), z}), ctx).has_value());
  // Sizes are bounded before anything is allocated.
  EXPECT_EQ(DecompressChain(Cat({Hex("0100"), Le32(0xFFFFFFFF)}), ctx).error().message(),
            "uncompressed certificate chain too large");
  // The declared total of 100 is acceptable, so the refusal comes from the certificate length read
  // inside the stream.
  const Bytes huge_len = Le32(0x7FFFFFFF);
  EXPECT_EQ(DecompressChain(Cat({Hex("0100"), Le32(100), Deflate(huge_len, dict)}), ctx).error().message(),
            "certificate too large");
  // Each byte 01 is one compressed entry, making one more than the limit. No size field follows,
  // so this error shows that the count is checked while the list is read.
  Bytes many(kMaxChainEntries + 1, 1);
  many.push_back(0);
  EXPECT_EQ(DecompressChain(many, ctx).error().message(), "too many certificates in chain");
}

TEST_F(Synthetic, CompressRoundTrip) {
  const std::vector<Bytes> chain = {Str("leaf"), Str("common-cert-7"), Str("intermediate")};
  Bytes offered;
  for (int k = 0; k < 8; ++k) offered.push_back(uint8_t(kSetA >> (8 * k)));
  // The first pass offers no common sets; the second offers kSetA, which contains the middle
  // certificate. Only the round trip is compared, not which entry form was chosen.
  for (const Bytes& hashes : {Bytes{}, offered}) {
    auto packed = CompressChain(chain, hashes, ctx);
    ASSERT_TRUE(packed.has_value());
    auto unpacked = DecompressChain(*packed, ctx);
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().message();
    EXPECT_EQ(*unpacked, chain);
  }
  auto plain = CompressChain(chain, {});  // default context: everything compressed
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*DecompressChain(*plain), chain);
}

// Empty input must give the 64-bit FNV offset basis, which fixes the starting value as well as the
// mixing.
TEST(HashCertTest, Fnv64) {
  EXPECT_EQ(HashCert({}), 0xcbf29ce484222325ULL);
  EXPECT_EQ(HashCert(Str("foobar")), 0x85944171f73967e8ULL);
}

}  // namespace
}  // namespace rodudo::crypto
