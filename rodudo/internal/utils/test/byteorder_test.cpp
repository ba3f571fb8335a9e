/*
 * Pins the byte-order helpers to exact values and bytes: the 16-bit float coding, reads of a given
 * width, the writers, PutUintN and the choice of order by protocol version. The tables run their
 * rows under SCOPED_TRACE, which names the row that failed. Each writer row starts with a fresh
 * buffer that is compared whole, so a stray byte fails as much as a wrong one. Input that is too
 * short must come back as an error, while a value too wide for its field must abort the process.
 */
#include "rodudo/internal/utils/byteorder.h"
#include "rodudo/internal/utils/put_uint.h"

#include <gtest/gtest.h>

namespace rodudo::utils {
namespace {

TEST(Ufloat16Test, EncodesAndDecodes) {
  struct Case {
    uint64_t value;
    uint16_t encoded;
    // Lower than value where encoding drops low bits: 0x4F42 is exponent 9 and mantissa 1858, so
    // (2048 + 1858) << 8 = 999936 stands for 1000000. Values past the largest encodable one are
    // clamped to it.
    uint64_t decoded;
  } const cases[] = {
      {0, 0, 0},
      {4095, 0x0FFF, 4095},
      {4096, 0x1000, 4096},
      {4097, 0x1000, 4096},  // the low bit is lost
      {1000000, 0x4F42, 999936},
      {0x3FFC0000000ULL, 0xFFFF, 0x3FFC0000000ULL},
      {UINT64_MAX, 0xFFFF, 0x3FFC0000000ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(EncodeUfloat16(c.value), c.encoded);
    EXPECT_EQ(DecodeUfloat16(c.encoded), c.decoded);
  }
}

TEST(Ufloat16Test, RoundTripKeepsTwelveSignificantBits) {
  // v runs 1, 4, 13, 40 and so on; below 2^41 it stays under the clamping point, which would
  // otherwise swamp the rounding error.
  for (uint64_t v = 1; v < (1ULL << 41); v = v * 3 + 1) {
    const uint64_t d = DecodeUfloat16(EncodeUfloat16(v));
    // Fatal, because the unsigned v - d below would wrap if d were larger.
    ASSERT_LE(d, v);
    // Below 4096 the bound is 1, so the round trip must be exact there; above, the loss stays
    // under one part in 2048.
    ASSERT_LT(v - d, std::max<uint64_t>(1, v >> 11)) << v;
  }
}

TEST(ByteOrderTest, ReadUintNFollowsOrder) {
  const uint8_t bytes[] = {1, 2, 3};
  // Reading advances a reader, so each order gets its own over the same bytes.
  ByteReader big(bytes), little(bytes);
  EXPECT_EQ(BigEndian.ReadUintN(big, 3).value(), 0x010203u);
  EXPECT_EQ(LittleEndian.ReadUintN(little, 3).value(), 0x030201u);
  ByteReader none(bytes);
  EXPECT_EQ(BigEndian.ReadUintN(none, 0).value(), 0u);
  EXPECT_EQ(none.Pos(), 0u);
}

TEST(ByteOrderTest, WritersProduceExpectedBytes) {
  struct Case {
    const char* name;
    const ByteOrder* order;
    void (*write)(const ByteOrder&, Buffer&);
    std::vector<uint8_t> want;
  } const cases[] = {
      {"u48 big", &BigEndian, [](const ByteOrder& o, Buffer& b) { o.WriteUint48(b, 0x123456789ABC); },
       {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}},
      {"u48 little", &LittleEndian, [](const ByteOrder& o, Buffer& b) { o.WriteUint48(b, 0x123456789ABC); },
       {0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12}},
      {"u24 big", &BigEndian, [](const ByteOrder& o, Buffer& b) { o.WriteUint24(b, 0xABCDEF); },
       {0xAB, 0xCD, 0xEF}},
      {"u16 little", &LittleEndian, [](const ByteOrder& o, Buffer& b) { o.WriteUint16(b, 0x1234); },
       {0x34, 0x12}},
      {"u64 big", &BigEndian, [](const ByteOrder& o, Buffer& b) { o.WriteUint64(b, 0x0102030405060708); },
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"ufloat16 big", &BigEndian, [](const ByteOrder& o, Buffer& b) { o.WriteUfloat16(b, 1000000); },
       {0x4F, 0x42}},
      // Stored into memory and appended, as the frame writers gather their fixed fields; bytes
      // already in the buffer stay in front.
      {"put 3 big after a byte", &BigEndian,
       [](const ByteOrder& o, Buffer& b) {
         uint8_t t[8];
         b.push_back(0xEE);
         // The arguments are evaluated before insert reads the range, so t is filled in time. For
         // big endian the value is shifted left by 8 * (8 - 3) = 40 bits and swapped, which puts
         // 6, 7, 8 first; the range ends there, leaving out the other five bytes stored.
         b.insert(b.end(), t, t + PutUintN(o, t, 0x0102030405060708, 3));
       },
       {0xEE, 6, 7, 8}},
      {"put 3 little", &LittleEndian,
       [](const ByteOrder& o, Buffer& b) {
         uint8_t t[8];
         b.insert(b.end(), t, t + PutUintN(o, t, 0x0102030405060708, 3));
       },
       {8, 7, 6}},
      {"put 0 stores nothing", &BigEndian,
       [](const ByteOrder& o, Buffer& b) {
         uint8_t t[8];
         // With n of 0 nothing is stored, so t stays uninitialized; the range from t to t is empty
         // and reads none of it.
         b.insert(b.end(), t, t + PutUintN(o, t, 0x0102030405060708, 0));
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer b;
    c.write(*c.order, b);
    EXPECT_EQ(b, c.want);
  }
}

TEST(ByteOrderTest, ShortInputGivesEndOfInput) {
  const uint8_t one[] = {0x01};
  for (const ByteOrder* o : {&BigEndian, &LittleEndian}) {
    ByteReader r(one);
    auto v = o->ReadUint16(r);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Is(common::ErrorKind::kEndOfInput));
    // A fresh reader for each width keeps the result independent of where the failed read left the
    // previous one.
    ByteReader r2(one);
    EXPECT_FALSE(o->ReadUint32(r2));
    ByteReader r3(one);
    EXPECT_FALSE(o->ReadUint64(r3));
    ByteReader r4(one);
    EXPECT_FALSE(o->ReadUfloat16(r4));
  }
  ByteReader empty;
  EXPECT_FALSE(empty.ReadByte());
  EXPECT_FALSE(empty.ReadBytes(1));
}

TEST(ByteOrderTest, VersionSelectsOrder) {
  using namespace protocol;
  for (VersionNumber v : {VersionQuorvel, Version512, VersionTLS, Version39})
    EXPECT_TRUE(GetByteOrder(v).IsBigEndian()) << v;
  // Unknown and unsupported versions fall on the little-endian side together with Version38 and
  // Version37.
  for (VersionNumber v : {Version38, Version37, VersionWhatever, VersionUnsupported, VersionUnknown})
    EXPECT_FALSE(GetByteOrder(v).IsBigEndian()) << v;
}

TEST(ByteOrderDeathTest, OversizedValueAborts) {
  Buffer b;
  // The statement runs in a child process, so b here stays empty. The first three values are the
  // smallest that no longer fit, such as 1 << 24 = 0x1000000 for 24 bits.
  EXPECT_DEATH(BigEndian.WriteUint24(b, 0x1000000), "0x1000000 doesn't fit into 24 bits");
  EXPECT_DEATH(LittleEndian.WriteUint40(b, 1ULL << 40), "0x10000000000 doesn't fit into 40 bits");
  EXPECT_DEATH(BigEndian.WriteUint48(b, 1ULL << 48), "0x1000000000000 doesn't fit into 48 bits");
  EXPECT_DEATH(BigEndian.WriteUint56(b, UINT64_MAX), "0xffffffffffffffff doesn't fit into 56 bits");
}

}  // namespace
}  // namespace rodudo::utils
