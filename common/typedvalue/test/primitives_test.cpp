/*
 * Checks Writer and Reader against exact bytes, so a change of the wire form fails here even when
 * both sides change together. The table tests write a value, compare the bytes and read the same
 * bytes back; the last test feeds broken input and looks at the error text. Signed integers,
 * floats and length prefixes all use the unsigned form, so a fault there shows up in the other
 * tests too.
 */
#include "common/typedvalue/primitives.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace common::typedvalue {
namespace {

Buffer Hex(std::initializer_list<int> bytes) {
  Buffer b;
  for (int v : bytes) b.push_back(static_cast<uint8_t>(v));
  return b;
}

// A value up to 127 is its own single byte. A larger one is sent as big-endian bytes without
// leading zeros, after a byte holding their negated count: 256 needs two bytes, 01 00, so the
// first byte is 0x100 - 2 = 0xFE.
TEST(PrimitivesTest, UnsignedForms) {
  struct Case {
    uint64_t value;
    Buffer bytes;
  } cases[] = {
      {0, Hex({0x00})},
      {7, Hex({0x07})},
      {127, Hex({0x7F})},
      {128, Hex({0xFF, 0x80})},
      {255, Hex({0xFF, 0xFF})},
      {256, Hex({0xFE, 0x01, 0x00})},
      {10000, Hex({0xFE, 0x27, 0x10})},
      {std::numeric_limits<uint64_t>::max(), Hex({0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Buffer out;
    Writer(out).PutUint(c.value);
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(UintSize(c.value), c.bytes.size());
    Reader r(c.bytes);
    auto back = r.Uint();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(r.Empty());
  }
}

// Bit 0 carries the sign, and a negative number is complemented before the shift: 65 becomes 65 *
// 2 = 130 (0x82), and -65 becomes 64 * 2 + 1 = 129 (0x81). The complement lets the minimum fit in
// 64 bits.
TEST(PrimitivesTest, SignedForms) {
  struct Case {
    int64_t value;
    Buffer bytes;
  } cases[] = {
      {0, Hex({0x00})},
      {1, Hex({0x02})},
      {-1, Hex({0x01})},
      {63, Hex({0x7E})},
      {64, Hex({0xFF, 0x80})},
      {-64, Hex({0x7F})},
      {65, Hex({0xFF, 0x82})},
      {-65, Hex({0xFF, 0x81})},
      {std::numeric_limits<int64_t>::max(), Hex({0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
      {std::numeric_limits<int64_t>::min(), Hex({0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Buffer out;
    Writer(out).PutInt(c.value);
    EXPECT_EQ(out, c.bytes);
    Reader r(c.bytes);
    auto back = r.Int();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.value);
  }
}

TEST(PrimitivesTest, FloatsReverseTheirBytes) {
  // 17.0 is 0x4031000000000000; reversed it is 0x3140, sent as FE 31 40.
  Buffer out;
  Writer(out).PutFloat(17.0);
  EXPECT_EQ(out, Hex({0xFE, 0x31, 0x40}));
  for (double v : {0.0, -0.0, 1.5, -2.25e300, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(v);
    Buffer b;
    Writer(b).PutFloat(v);
    Reader r(b);
    auto back = r.Float();
    ASSERT_TRUE(back);
    // The comparison -0.0 == 0.0 is true, so only the sign bit shows that a negative zero
    // survived.
    EXPECT_EQ(std::signbit(*back), std::signbit(v));
    EXPECT_EQ(*back, v);
  }
}

TEST(PrimitivesTest, StringsAndBytes) {
  Buffer out;
  Writer w(out);
  w.PutString("wan0");
  w.PutBytes(Hex({1, 2}));
  w.PutBool(true);
  EXPECT_EQ(out, Hex({0x04, 'w', 'a', 'n', '0', 0x02, 0x01, 0x02, 0x01}));
  Reader r(out);
  EXPECT_EQ(r.String().value(), "wan0");
  EXPECT_EQ(r.Bytes().value().size(), 2u);
  EXPECT_EQ(r.Bool().value(), true);
  EXPECT_TRUE(r.Empty());
}

TEST(PrimitivesTest, BadInputFailsWithoutReadingPastTheEnd) {
  struct Case {
    const char* name;
    Buffer bytes;
    int op;  // 0 uint, 1 bytes, 2 bool, 3 count(limit 10)
    const char* error;
  } cases[] = {
      {"empty", {}, 0, "unexpected end of data"},
      {"length byte without value", Hex({0xFE, 0x01}), 0, "unexpected end of data"},
      {"nine-byte integer", Hex({0xF7, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 0, "invalid integer length"},
      {"length 0x80", Hex({0x80}), 0, "invalid integer length"},
      {"string longer than input", Hex({0x05, 'a', 'b'}), 1, "unexpected end of data"},
      {"huge string length", Hex({0xF8, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 1, "unexpected end of data"},
      {"boolean 2", Hex({0x02}), 2, "invalid boolean"},
      {"count over limit", Hex({0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 3, "exceeds the limit"},
      {"count over bytes left", Hex({0x05, 0, 0}), 3, "bytes left"},
  };
  // The inputs isolate one check each: 0xF7 announces nine bytes and nine follow, so the length is
  // at fault and not a missing byte; the count of 11 has 11 bytes behind it, so only the limit of
  // 10 can refuse it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.bytes);
    Error err;
    switch (c.op) {
      case 0: err = r.Uint().error(); break;
      case 1: err = r.Bytes().error(); break;
      case 2: err = r.Bool().error(); break;
      default: err = r.Count(10, "element count").error(); break;
    }
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace common::typedvalue
