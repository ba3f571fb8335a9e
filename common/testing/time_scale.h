// How much slower than a native build the tests run. A run under user-mode emulation (the ARM
// unit tests of scripts/cross-build.sh) sets MPS_TIME_SCALE; session tests stretch by it the waits
// and the timing settings that are tuned to a native CPU, so an emulated run checks the same
// behaviour instead of the emulator's speed.
#pragma once

#include <chrono>
#include <cstdlib>

namespace common::testing {

// MPS_TIME_SCALE as a number from 1 to 100; 1 when it is unset or anything else.
inline double TimeScale() {
  const char* v = std::getenv("MPS_TIME_SCALE");
  if (v == nullptr) return 1;
  char* end = nullptr;
  const double f = std::strtod(v, &end);
  if (end == v || *end != '\0' || !(f >= 1 && f <= 100)) return 1;
  return f;
}

// `d` stretched by TimeScale(), in the same unit.
template <typename Rep, typename Period>
std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration<Rep, Period>(static_cast<Rep>(static_cast<double>(d.count()) * TimeScale()));
}

}  // namespace common::testing
