// Small helpers that several parts of pathwarden share: interface entries "name:priority", the
// 32-bit rule hash, the JSON emptiness test of request bodies, outside commands run from argument
// vectors, kernel parameters written through /proc/sys, and the process table.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pkg::utils {

struct IfNamePrio {
  std::string IfName;
  int64_t Prio = 0;
  bool operator==(const IfNamePrio&) const = default;
};

// The text before the first ':' (the whole entry without one).
std::string ElimPrioOfOne(std::string_view entry);
// "eth0" -> (eth0, 0); "eth0:10" -> (eth0, 10); further ":" parts are ignored; a priority that is
// not a decimal integer fails with the integer parser's text.
[[nodiscard]] common::Result<IfNamePrio> ParseIfNamePrio(std::string_view entry);
// Parses every entry ("error parseIfNamePrio err:%w" on the first failure) and sorts stably by
// ascending priority.
[[nodiscard]] common::Result<std::vector<IfNamePrio>> GetIfNamesBySortPrio(
    const std::vector<std::string>& entries);

// 32-bit FNV-1a.
uint32_t GenerateHash(std::string_view text);

// True for a JSON object without members and for JSON null; an error for text that is not a
// JSON object (arrays, broken JSON, an empty body).
[[nodiscard]] common::Result<bool> PayloadIsEmpty(std::string_view json_text);

bool IsFileExists(const std::string& path);

// Output of an outside command run from an argument vector (never through a shell).
struct CommandOutput {
  int status = -1;  // exit status, 128 + signal when killed
  std::string out;
  std::string err;
};
// Runs argv[0] (looked up in PATH) and waits for it. Fails only when it cannot be started.
[[nodiscard]] common::Result<CommandOutput> RunCommand(const std::vector<std::string>& argv);

// An interface name that may be placed in a /proc/sys path: 1 to 15 of [A-Za-z0-9_.-], not
// "all", "default", "." or "..".
bool IsSafeIfName(std::string_view name);
// Writes "0" to <proc_sys_dir>/net/ipv4/conf/<name>/rp_filter. Refuses unsafe names.
[[nodiscard]] common::Result<void> DisableRpFilter(const std::string& proc_sys_dir, std::string_view ifname);

// One process as the process table shows it.
struct ProcInfo {
  pid_t pid = 0;
  std::string name;     // the kernel's name (15 characters at most), completed from the command line
  bool running = true;  // false for zombies and dead tasks
};
// Every process under `proc_dir` (normally /proc). Processes that vanish while listed are
// skipped. Fails when the folder cannot be read.
[[nodiscard]] common::Result<std::vector<ProcInfo>> ListProcs(const std::string& proc_dir);
// The processes whose name is exactly `name`.
[[nodiscard]] common::Result<std::vector<ProcInfo>> FindProcsNamed(const std::string& proc_dir,
                                                                   std::string_view name);
// True when `pid` exists and is not a zombie.
bool ProcRunning(const std::string& proc_dir, pid_t pid);

// Replaces the file whole: the text goes to a fresh file beside it (mode `mode`), which is then
// renamed over it, so a reader, or the next start after a crash, never sees a half-written file.
// Errors name the step ("open", "write", "rename") and the system's reason.
[[nodiscard]] common::Result<void> WriteFileAtomic(const std::string& path, std::string_view text,
                                                   mode_t mode);

// Masks a credential for log lines: "" stays "", otherwise "****" and the length.
std::string Mask(std::string_view secret);

}  // namespace pkg::utils
