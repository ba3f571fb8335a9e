// The process logger: one levelled logger per program.
//
// Lines look like
//   2026-12-17 20:48:18.123456 [info] main.cpp:42 [MainProcess] started
// (local time to the microsecond, level, caller file:line, then the message, which by convention
// begins with the component prefix). Init() adds a size-rotated file whose backups are
// gzip-compressed (see log_file.h) and optionally standard output or error; without Init(), or
// when Init() names no destination, lines go to standard error.
//
// LOG_FATAL writes and flushes; ending the program is the caller's decision.
// Init() is meant for start-up; logging is safe from any thread at any time.
//
// Use the macros so the caller's file and line are captured:
//   LOG_INFO("[Metric] probe {} answered in {}", id, FormatDuration(rtt));
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common::log {

enum class Level : uint8_t { kFatal = 0, kError, kWarning, kInfo, kDebug, kTrace };

// kDefault: the line shown above. kKeyValue: the probe tools' name=value fields without caller,
//   time="2026-12-17 20:48:18.123456" level=info msg="probe 1 answered"
// kKeyValueCaller: the same followed by the caller (pathwarden's lines),
//   time="2026-12-17 20:48:18.123456" level=info msg="rules stored" file="api.cpp:42"
// A value is written as a double-quoted string when it holds anything but letters, digits
// and -._/@^+ (and is not empty); an empty message leaves out the msg field.
enum class Layout : uint8_t { kDefault = 0, kKeyValue, kKeyValueCaller };

struct Options {
  std::string file_path;             // empty: no file
  uint64_t max_size_bytes = 50ULL << 20;
  int max_backups = 12;              // compressed backups kept; 0 keeps all
  int max_age_days = 0;              // 0: backups never expire by age
  bool compress = true;              // gzip the rotated backups
  bool to_stdout = false;            // also write every line to standard output
  bool to_stderr = false;            // also write every line to standard error
  Level level = Level::kInfo;
  Layout layout = Layout::kDefault;
};

// Sets up the process logger, replacing the previous set-up. Fails with a message naming the
// folder or file when the log folder cannot be created or the file cannot be opened for writing;
// the previous set-up then stays.
[[nodiscard]] Result<void> Init(const Options& options);
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);
// Parses "fatal", "error", "warn"/"warning", "info", "debug", "trace".
[[nodiscard]] Result<Level> ParseLevel(std::string_view text);
// Writes one line; `file` is reduced to its base name.
void Write(Level level, const char* file, int line, std::string_view message);
// Flushes every sink (call before exiting).
void Flush();

}  // namespace common::log

#define MPS_LOG_AT(level, ...)                                                           \
  do {                                                                                   \
    if (::common::log::Enabled(level))                                                   \
      ::common::log::Write(level, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__));       \
  } while (0)

#define LOG_FATAL(...) MPS_LOG_AT(::common::log::Level::kFatal, __VA_ARGS__)
#define LOG_ERROR(...) MPS_LOG_AT(::common::log::Level::kError, __VA_ARGS__)
#define LOG_WARN(...) MPS_LOG_AT(::common::log::Level::kWarning, __VA_ARGS__)
#define LOG_INFO(...) MPS_LOG_AT(::common::log::Level::kInfo, __VA_ARGS__)
#define LOG_DEBUG(...) MPS_LOG_AT(::common::log::Level::kDebug, __VA_ARGS__)
#define LOG_TRACE(...) MPS_LOG_AT(::common::log::Level::kTrace, __VA_ARGS__)
