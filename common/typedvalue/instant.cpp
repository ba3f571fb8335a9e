/*
 * Converts instants between Unix nanoseconds, the wall clock, the 15 or 16 byte binary form and
 * the Value held by a record field. An instant counts seconds from year 1 plus a non-negative
 * nanosecond part, so moments before 1970 need floor division. ToValue and FromValue wrap
 * MarshalBinary and UnmarshalBinary and use empty bytes for the zero instant.
 */
#include "common/typedvalue/instant.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace common::typedvalue {

namespace {
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward minus infinity where `/` rounds toward zero: -1 over 1'000'000'000 gives -1, not
// 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

TypeRef InstantType() {
  static const TypeRef t = Type::Opaque("Time");
  return t;
}

Instant Instant::FromUnixNanos(int64_t unixNanos, std::optional<int32_t> zoneOffsetSeconds) {
  Instant t;
  const int64_t sec = FloorDiv(unixNanos, kNanosPerSecond);
  t.seconds = sec + kUnixToInternalSeconds;
  // Because sec was rounded down, the rest is never negative: unixNanos = -1 gives sec = -1 and
  // 999'999'999 here.
  t.nanoseconds = static_cast<int32_t>(unixNanos - sec * kNanosPerSecond);
  t.zoneOffsetSeconds = zoneOffsetSeconds;
  return t;
}

Instant Instant::NowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  Instant t;
  t.seconds = static_cast<int64_t>(ts.tv_sec) + kUnixToInternalSeconds;
  t.nanoseconds = static_cast<int32_t>(ts.tv_nsec);
  // tm_gmtoff counts seconds east of UTC with daylight saving included, the same sense as the
  // field.
  t.zoneOffsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
  return t;
}

int64_t Instant::UnixNanos() const {
  const int64_t unixSec = seconds - kUnixToInternalSeconds;  // cannot overflow for 64-bit seconds >= min+k
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (seconds < kMin + kUnixToInternalSeconds) return kMin;
  // The margin of one second leaves room for adding the nanoseconds after the multiplication.
  // Saturation therefore starts at unixSec 9223372036, and at -9223372036 on the negative side.
  if (unixSec > kMax / kNanosPerSecond - 1) return kMax;
  if (unixSec < kMin / kNanosPerSecond + 1) return kMin;
  return unixSec * kNanosPerSecond + nanoseconds;
}

Result<std::vector<uint8_t>> Instant::MarshalBinary() const {
  if (nanoseconds < 0 || nanoseconds >= kNanosPerSecond) return Fail("Time.MarshalBinary: nanoseconds out of range");
  // Stays -1, the mark for "no zone", unless an offset is set. A real offset that truncates to -1
  // minute, such as -60 or -90 seconds, is refused below because it would clash with the mark.
  int64_t offsetMin = -1;
  int8_t offsetSec = 0;
  uint8_t version = 1;
  if (zoneOffsetSeconds) {
    const int32_t off = *zoneOffsetSeconds;
    // An offset of 19815 s gives version 2 with 330 minutes and 15 seconds. The remainder has the
    // sign of the offset, so -30 s becomes 0 minutes and -30 seconds.
    if (off % 60 != 0) {
      version = 2;
      offsetSec = static_cast<int8_t>(off % 60);
    }
    offsetMin = off / 60;
    if (offsetMin < -32768 || offsetMin == -1 || offsetMin > 32767) {
      return Fail(fmt::format("Time.MarshalBinary: unexpected zone offset {}s", off));
    }
  }
  std::vector<uint8_t> b;
  b.reserve(16);
  b.push_back(version);
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(seconds) >> (8 * i)));
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(nanoseconds) >> (8 * i)));
  const auto om = static_cast<uint16_t>(static_cast<int16_t>(offsetMin));
  b.push_back(static_cast<uint8_t>(om >> 8));
  b.push_back(static_cast<uint8_t>(om));
  if (version == 2) b.push_back(static_cast<uint8_t>(offsetSec));
  return b;
}

Result<Instant> Instant::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.empty()) return Fail("Time.UnmarshalBinary: no data");
  const uint8_t version = data[0];
  if (version != 1 && version != 2) return Fail(fmt::format("Time.UnmarshalBinary: unsupported version {}", version));
  const size_t want = version == 1 ? 15 : 16;
  if (data.size() != want) return Fail("Time.UnmarshalBinary: invalid length");
  uint64_t sec = 0;
  for (size_t i = 1; i <= 8; ++i) sec = (sec << 8) | data[i];
  uint32_t nsec = 0;
  for (size_t i = 9; i <= 12; ++i) nsec = (nsec << 8) | data[i];
  const auto offMin = static_cast<int16_t>(static_cast<uint16_t>((data[13] << 8) | data[14]));
  Instant t;
  t.seconds = static_cast<int64_t>(sec);
  t.nanoseconds = static_cast<int32_t>(nsec);
  // A stored value with the top bit set turns negative in the cast, so both bounds are needed.
  if (t.nanoseconds < 0 || t.nanoseconds >= kNanosPerSecond) return Fail("Time.UnmarshalBinary: nanoseconds out of range");
  int32_t offset = static_cast<int32_t>(offMin) * 60;
  if (version == 2) offset += static_cast<int8_t>(data[15]);
  if (version == 1 && offMin == -1) {
    t.zoneOffsetSeconds.reset();
  } else {
    t.zoneOffsetSeconds = offset;
  }
  return t;
}

Result<Value> Instant::ToValue() const {
  // IsZero ignores the zone, so a zero instant that has an offset comes back from FromValue
  // without one.
  if (IsZero()) return Value(Value::Bytes());
  auto b = MarshalBinary();
  if (!b) return Fail(b.error());
  return Value(std::move(*b));
}

Result<Instant> Instant::FromValue(const Value& v) {
  const auto* b = v.If<Value::Bytes>();
  if (b == nullptr) return Fail("typedvalue: instant field is not a byte string");
  if (b->empty()) return Instant{};
  return UnmarshalBinary(*b);
}

}  // namespace common::typedvalue
