// The dgramprobe program: options, log set-up, the interface-bound UDP socket, probing until
// SIGINT, SIGTERM or the end of the probe count, then the summary line. The start-up shared with
// synprobe lives in mpcore/utils/probe_tool.h.
#pragma once

#include "mpcore/utils/probe_tool.h"

namespace dgramprobe {

// dgramprobe's differences in the shared start-up: default payload length 0, log files
// /var/log/dgramprobe.log or /var/log/dgramprobe-<ifname>.log rotated at 32 MiB, and with -o the
// time=, level= and msg= lines go to standard error only.
extern const mpcore::utils::ProbeToolSpec kProbeTool;

// "info", "warn", "debug" and "fatal" select that level; any other text selects info.
using mpcore::utils::FormatCustomerLogger;

// The whole program; returns the exit status.
int Main(int argc, char** argv);

}  // namespace dgramprobe
