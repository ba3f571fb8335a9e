/*
 * Prints rates in Mbit/s for reading: 12345678 bit/s becomes 12.345678, then "12.35".
 */
#include "rodudo/congestion/bandwidth.h"

#include <cmath>

#include "common/text.h"

namespace rodudo::congestion {

std::string Bps2Mbps(Bandwidth bw) {
  const double mbps = double(bw.BitsPerSecond()) / 1e6;
  return common::FormatFloat(std::round(mbps * 100) / 100);
}

}  // namespace rodudo::congestion
