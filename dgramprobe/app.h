// The dgramprobe program: options, log set-up, the interface-bound UDP socket, probing until
// SIGINT, SIGTERM or the end of the probe count, then the summary line.
#pragma once

#include <string>

namespace dgramprobe {

// Lines are written as time=, level= and msg= fields. With `to_shell` they go to standard error
// only; otherwise to standard output and to /var/log/dgramprobe.log
// (/var/log/dgramprobe-<ifname>.log when an interface was named), size-rotated.
void InitLog(const std::string& ifname, bool to_shell);

// "info", "warn", "debug" and "fatal" select that level; any other text selects info.
void FormatCustomerLogger(const std::string& level);

// The whole program; returns the exit status.
int Main(int argc, char** argv);

}  // namespace dgramprobe
