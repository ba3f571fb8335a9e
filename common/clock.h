// Time as the protocol core sees it: signed 64-bit nanoseconds, from an injected clock.
//
// TimePoint{} (zero) means "not set". SystemClock is monotonic and never returns zero.
// Protocol code never reads the system clock itself; it takes a Clock& or a `now` argument.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace common {

using Duration = std::chrono::nanoseconds;

// A clock tag for our time points: monotonic, nanosecond ticks, arbitrary epoch.
struct MonoTime {
  using rep = int64_t;
  using period = std::nano;
  using duration = Duration;
  using time_point = std::chrono::time_point<MonoTime, Duration>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using TimePoint = MonoTime::time_point;

inline constexpr Duration kInfiniteDuration = Duration(std::numeric_limits<int64_t>::max());

constexpr bool IsZero(TimePoint t) { return t.time_since_epoch().count() == 0; }

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The process's monotonic clock.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return MonoTime::now(); }
};

// A clock that moves only when told to; for tests and the link simulator.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1))) : now_(start) {}
  TimePoint Now() const override { return now_; }
  void Advance(Duration d) { now_ += d; }
  void Set(TimePoint t) { now_ = t; }

 private:
  TimePoint now_;
};

// The process-wide system clock instance.
const Clock& DefaultClock();

// Wall-clock time in nanoseconds since the Unix epoch (for texts and files, not for protocol timing).
int64_t WallNowNanos();

}  // namespace common
