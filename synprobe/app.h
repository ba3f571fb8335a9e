// The synprobe program: options, log set-up, the interface-bound TCP connection, probing until
// SIGINT or SIGTERM. The start-up shared with dgramprobe lives in mpcore/utils/probe_tool.h.
#pragma once

#include "mpcore/utils/probe_tool.h"

namespace synprobe {

// synprobe's differences in the shared start-up: default payload length 1000, log files
// /var/log/synprobe.log or /var/log/synprobe-<ifname>.log rotated at 50 MiB, and with -o the lines
// go to standard error at info whatever -logLevel says.
extern const mpcore::utils::ProbeToolSpec kProbeTool;

// "info", "warn", "debug" and "fatal" select that level; any other text selects info.
using mpcore::utils::FormatCustomerLogger;

// The whole program; returns the exit status.
int Main(int argc, char** argv);

}  // namespace synprobe
