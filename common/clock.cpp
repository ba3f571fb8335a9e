#include "common/clock.h"

#include <time.h>

namespace common {

MonoTime::time_point MonoTime::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // One second of offset keeps the result away from the zero "not set" value.
  return time_point(Duration(int64_t(ts.tv_sec + 1) * 1'000'000'000 + ts.tv_nsec));
}

const Clock& DefaultClock() {
  static const SystemClock clock;
  return clock;
}

int64_t WallNowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace common
