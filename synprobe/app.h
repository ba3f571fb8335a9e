// The synprobe program: options, log set-up, the interface-bound TCP connection, probing until
// SIGINT or SIGTERM.
#pragma once

#include <string>

namespace synprobe {

// Sets up the process logger. With `to_shell` nothing is set up (lines keep going to standard
// error at info, in the logger's default layout). Otherwise every line goes, as time=, level= and
// msg= fields, to standard output and to /var/log/synprobe.log (/var/log/synprobe-<ifname>.log
// when an interface was named), size-rotated; then FormatCustomerLogger(level).
void InitLog(const std::string& ifname, bool to_shell, const std::string& level);

// "info", "warn", "debug" and "fatal" select that level; any other text selects info.
void FormatCustomerLogger(const std::string& level);

// The whole program; returns the exit status.
int Main(int argc, char** argv);

}  // namespace synprobe
