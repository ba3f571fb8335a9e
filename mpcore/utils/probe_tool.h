// What the two probe tools (synprobe over TCP, dgramprobe over UDP) share: the options and their
// checks, the log set-up, the blocked stop signals, the probe address lookup and the socket tied
// to the chosen interface. Each tool passes in what differs: its name, default payload length and
// log file size, and how it logs when told to write to the shell.
#pragma once

#include <netinet/in.h>
#include <signal.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/net/bind_interface.h"
#include "common/net/net_system.h"
#include "mpcore/utils/unique_fd.h"

namespace mpcore::utils {

// The per-tool differences of the shared set-up.
struct ProbeToolSpec {
  // Program name when argv[0] is missing, and the stem of the log files
  // (/var/log/<program>.log, /var/log/<program>-<ifname>.log).
  std::string program;
  // The -l default.
  int64_t default_length = 0;
  // Size at which the log file is rotated.
  uint64_t log_max_size_bytes = 0;
  // With -o the lines go to standard error only, as time=, level= and msg= fields without caller
  // (the probe tools never write one). true applies -logLevel then; false keeps the level at info.
  bool shell_applies_level = false;
  // Folder of the log files; tests point it elsewhere.
  std::string log_dir = "/var/log";
};

// Payload lengths beyond this are refused: each probe is built in memory.
inline constexpr int64_t kMaxProbePayloadLen = 16 << 20;

// The parsed and checked options of a probe tool.
struct ProbeOptions {
  std::string iface;       // -I
  std::string probe_addr;  // -c
  common::Duration timeout{};
  common::Duration interval{};
  int64_t count = 0;
  int64_t length = 0;
  std::string log_level;
  bool to_shell = false;
  std::string version_text;  // the tool's version line
  sigset_t stop_signals{};   // SIGINT and SIGTERM, blocked in the calling thread
};

// "info", "warn", "debug" and "fatal" select that level; any other text selects info.
void FormatCustomerLogger(const std::string& level);

// Sets up the process logger for `spec`'s tool. Without `to_shell` every line goes, as time=,
// level= and msg= fields, to standard output and to the tool's log file (size-rotated, 12 backups,
// 28 days, compressed); a file that cannot be opened is reported on standard error as
// "log file %s: %s" and the lines go to standard output only. Then FormatCustomerLogger(level).
// With `to_shell`, see ProbeToolSpec::shell_applies_level.
void InitProbeLog(const ProbeToolSpec& spec, const std::string& ifname, bool to_shell,
                  const std::string& level);

// The start of both tools' mains: blocks SIGINT and SIGTERM (they are later taken from a
// descriptor or sigwait, so no thread sees them asynchronously), parses and checks the options,
// sets up the log and logs "version: %v". Returns the exit status instead when the tool ends here:
// 0 after -v ("Version: %s") or without -c ("no probe addr, try \"%s -h\""); 2 for a non-positive
// -i, an -l above kMaxProbePayloadLen or an -I holding '/' or NUL (it becomes part of the log
// file's path). Option syntax errors and -h exit inside, as FlagSet::ParseOrExit does.
[[nodiscard]] std::expected<ProbeOptions, int> StartProbeTool(int argc, char** argv,
                                                              const ProbeToolSpec& spec);

// Resolves "host:port" to an IPv4 address for sockets of `socktype` (SOCK_STREAM, SOCK_DGRAM);
// a host name is looked up. Errors: the split's own, "lookup <hostport>: <resolver text>".
[[nodiscard]] common::Result<sockaddr_in> ResolveIpv4(const std::string& hostport, int socktype);

// Every address of the named interface that is an interface network: IPv4 ones (also IPv4-mapped)
// in 4-byte form, others only when `with_ipv6`. Unlike GetBindInterfaceAddrs no scope is left
// out. Errors: the interface is unknown or its list unreadable.
[[nodiscard]] common::Result<std::vector<common::net::IpBytes>> GetProbeInterfaceAddrs(const std::string& name,
                                                                          bool with_ipv6,
                                                                          const common::net::NetSystem& net = common::net::SystemNet());

// The interface a probe socket binds: `name` with its first address when given (it is not
// checked, so a down interface can be named), else SelectBindInterface. Errors:
// "bind <name> invalid, err: <reason>", "no availabe interface to bind".
[[nodiscard]] common::Result<common::net::BindChoice> ChooseProbeInterface(const std::string& name,
                                                              const common::net::NetSystem& net = common::net::SystemNet());

// A socket tied to an interface, and that interface's name.
struct InterfaceSocket {
  std::string ifname;
  UniqueFd fd;
};

// An IPv4 socket of `type`/`protocol` tied to ChooseProbeInterface(name) (SO_BINDTODEVICE) and
// bound to its address with port 0 (0.0.0.0 when it has none). Logs "bind local addr: %v,
// ifname: %v". Errors carry the system's text or ChooseProbeInterface's.
[[nodiscard]] common::Result<InterfaceSocket> OpenInterfaceSocket(const std::string& name, int type,
                                                                  int protocol,
                                                                  const common::net::NetSystem& net = common::net::SystemNet());

}  // namespace mpcore::utils
