/*
 * Checks the binary form of an Instant in both directions against fixed bytes, then the forms and
 * zone offsets that must be refused, and last the link to opaque values. The form has 15 bytes
 * when the zone offset is in whole minutes or absent, and 16 when it has seconds left over; the
 * first byte tells which.
 */
#include "common/typedvalue/instant.h"

#include <gtest/gtest.h>

namespace common::typedvalue {
namespace {

std::vector<uint8_t> B(std::initializer_list<int> bytes) {
  std::vector<uint8_t> b;
  for (int v : bytes) b.push_back(static_cast<uint8_t>(v));
  return b;
}

constexpr int64_t kNewYear2025 = 1735689600;  // 2025-01-01T00:00:00Z

TEST(InstantTest, BinaryForms) {
  struct Case {
    const char* name;
    Instant instant;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"UTC as local zone", Instant::FromUnixNanos(kNewYear2025 * 1'000'000'000, 0),
       B({0x01, 0x00, 0x00, 0x00, 0x0E, 0xDF, 0x06, 0x7C, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {"no zone", Instant::FromUnixNanos(kNewYear2025 * 1'000'000'000 + 5, std::nullopt),
       B({0x01, 0x00, 0x00, 0x00, 0x0E, 0xDF, 0x06, 0x7C, 0x80, 0x00, 0x00, 0x00, 0x05, 0xFF, 0xFF})},
      {"east of UTC", Instant::FromUnixNanos(kNewYear2025 * 1'000'000'000, 8 * 3600),
       B({0x01, 0x00, 0x00, 0x00, 0x0E, 0xDF, 0x06, 0x7C, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0xE0})},
      {"west of UTC", Instant::FromUnixNanos(kNewYear2025 * 1'000'000'000, -5 * 3600),
       B({0x01, 0x00, 0x00, 0x00, 0x0E, 0xDF, 0x06, 0x7C, 0x80, 0x00, 0x00, 0x00, 0x00, 0xFE, 0xD4})},
      {"offset with seconds", Instant::FromUnixNanos(kNewYear2025 * 1'000'000'000, 3600 + 30),
       B({0x02, 0x00, 0x00, 0x00, 0x0E, 0xDF, 0x06, 0x7C, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3C, 0x1E})},
      {"negative offset with seconds", Instant::FromUnixNanos(kNewYear2025 * 1'000'000'000, -(3600 + 30)),
       B({0x02, 0x00, 0x00, 0x00, 0x0E, 0xDF, 0x06, 0x7C, 0x80, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xC4, 0xE2})},
      {"before the Unix epoch", Instant::FromUnixNanos(-1, 0),
       B({0x01, 0x00, 0x00, 0x00, 0x0E, 0x77, 0x91, 0xF6, 0xFF, 0x3B, 0x9A, 0xC9, 0xFF, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = c.instant.MarshalBinary();
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, c.bytes);
    // Reads the expected bytes, not the ones just written, so each direction is tested by itself.
    auto back = Instant::UnmarshalBinary(c.bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.instant);
  }
  EXPECT_EQ(Instant::FromUnixNanos(-1, 0).UnixNanos(), -1);
  EXPECT_EQ(Instant::FromUnixNanos(kNewYear2025 * 1'000'000'000 + 7, 0).UnixNanos(), kNewYear2025 * 1'000'000'000 + 7);
}

TEST(InstantTest, BadFormsFail) {
  auto good = Instant::FromUnixNanos(0, 0).MarshalBinary().value();
  // The 30 seconds do not fit in whole minutes, which forces the 16-byte form.
  auto v2 = Instant::FromUnixNanos(0, 30).MarshalBinary().value();
  auto badNanos = good;
  // Bytes 9 to 12 hold the nanoseconds, highest byte first; the value set here is one above the
  // largest allowed.
  badNanos[9] = 0x3B;
  badNanos[10] = 0x9A;
  badNanos[11] = 0xCA;
  badNanos[12] = 0x00;  // exactly one second
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"version 3", [&] { auto b = good; b[0] = 3; return b; }()},
      {"version 1 with 16 bytes", [&] { auto b = good; b.push_back(0); return b; }()},
      {"version 2 with 15 bytes", [&] { auto b = v2; b.pop_back(); return b; }()},
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 10)},
      {"nanoseconds out of range", badNanos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Instant::UnmarshalBinary(c.bytes));
  }
  // Offsets the form cannot hold.
  EXPECT_FALSE(Instant::FromUnixNanos(0, -60).MarshalBinary());
  // 32768 minutes is one more than a signed 16-bit number holds.
  EXPECT_FALSE(Instant::FromUnixNanos(0, 32768 * 60).MarshalBinary());
}

TEST(InstantTest, ZeroInstantIsAnEmptyValue) {
  EXPECT_TRUE(Instant{}.IsZero());
  // An empty value counts as zero, so a record leaves out a time that was not set.
  EXPECT_EQ(Instant{}.ToValue().value(), Value(Value::Bytes{}));
  EXPECT_EQ(Instant::FromValue(Value(Value::Bytes{})).value(), Instant{});
  // The Unix epoch is a real time and must not be confused with the unset one.
  EXPECT_FALSE(Instant::FromUnixNanos(0, 0).IsZero());
  EXPECT_FALSE(Instant::FromValue(Value("x")));
}

TEST(InstantTest, NowLocalCarriesAZone) {
  Instant now = Instant::NowLocal();
  EXPECT_TRUE(now.zoneOffsetSeconds.has_value());
  // Relies on the clock of the machine being past the start of 2025.
  EXPECT_GT(now.UnixNanos(), kNewYear2025 * 1'000'000'000);
  EXPECT_TRUE(now.MarshalBinary());
}

}  // namespace
}  // namespace common::typedvalue
