// The time instant of the typed-value encoding: an opaque self-encoding type named "Time".
//
// Binary form, 15 bytes (version 1):
//   0  1  version
//   1  8  seconds since 0001-01-01T00:00:00 UTC, signed, big-endian
//   9  4  nanoseconds within that second, signed, big-endian
//   13 2  zone offset in minutes east of UTC, signed, big-endian; -1 marks "no zone"
// Version 2 (16 bytes) adds one signed byte with the seconds of the zone offset and is written
// only when the offset is not a whole number of minutes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/typedvalue/type.h"
#include "common/typedvalue/value.h"

namespace common::typedvalue {

// Seconds from 0001-01-01 to 1970-01-01.
inline constexpr int64_t kUnixToInternalSeconds = 62135596800;

struct Instant {
  int64_t seconds = 0;      // since 0001-01-01T00:00:00 UTC
  int32_t nanoseconds = 0;  // 0 .. 999'999'999
  // Offset of the local zone in seconds east of UTC; nullopt for an instant without a zone.
  std::optional<int32_t> zoneOffsetSeconds;

  // The default value is the zero instant (0001-01-01 UTC), which records leave out.
  bool IsZero() const { return seconds == 0 && nanoseconds == 0; }

  static Instant FromUnixNanos(int64_t unixNanos, std::optional<int32_t> zoneOffsetSeconds);
  // The wall clock now, with the local zone's current offset.
  static Instant NowLocal();
  // Nanoseconds since the Unix epoch; saturates outside the range of int64_t.
  int64_t UnixNanos() const;

  // Same moment (zone ignored).
  bool SameInstant(const Instant& o) const { return seconds == o.seconds && nanoseconds == o.nanoseconds; }
  bool operator==(const Instant&) const = default;

  // The binary form. Fails for a zone offset that the form cannot hold (beyond ±32767 minutes,
  // or -1 minute, which means "no zone") or nanoseconds out of range.
  [[nodiscard]] Result<std::vector<uint8_t>> MarshalBinary() const;
  // Reads the binary form; any other version or length, or nanoseconds out of range, fail.
  [[nodiscard]] static Result<Instant> UnmarshalBinary(std::span<const uint8_t> data);

  // The Value of an instant field: empty for the zero instant (so records leave it out), else
  // the binary form.
  [[nodiscard]] Result<Value> ToValue() const;
  // Reads an instant field's Value; empty bytes give the zero instant.
  [[nodiscard]] static Result<Instant> FromValue(const Value& v);
};

// The opaque type "Time" that instant fields use. One shared object per process.
TypeRef InstantType();

}  // namespace common::typedvalue
