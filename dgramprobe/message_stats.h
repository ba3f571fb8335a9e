// dgramprobe's statistics of one probe connection: the probers' common statistics core
// (mpcore/speedtest/checker) with the jitter of successive round-trip times. Owned by the
// connection's handler and read and written only under its lock.
#pragma once

#include "common/clock.h"
#include "mpcore/speedtest/checker/stats.h"

namespace dgramprobe {

using common::Duration;
using mpcore::speedtest::checker::Median;
using mpcore::speedtest::checker::MessageStats;
using mpcore::speedtest::checker::MsgSummaryStats;
using mpcore::speedtest::checker::MsgTotalStats;

// The figures dgramprobe keeps and prints in its summary line.
inline constexpr mpcore::speedtest::checker::StatsOptions kStatsOptions{.jitter = true};

}  // namespace dgramprobe
