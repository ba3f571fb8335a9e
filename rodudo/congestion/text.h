// Texts of the controllers' state lines: durations and floats as the statistics output shows them.
#pragma once

#include <string>

#include "common/clock.h"

namespace rodudo::congestion {

// "1h2m3.5s", "2.5s", "48.2ms", "120µs", "7ns", "0s"; negative values get a leading '-'.
std::string DurationText(common::Duration d);
// Shortest text that reads back to the same double: "12.5", "100", "0.85", "1.5e+06" (exponent form from 1e6 up and below 1e-4).
std::string FloatText(double v);

}  // namespace rodudo::congestion
