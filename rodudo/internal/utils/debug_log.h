// The library's own debug logger, switched on by the environment variable TESSARA_LOG_LEVEL.
//
// The level is read once at start-up: unset or empty leaves logging off; "error", "warn",
// "info", "debug1", "debug2", "debug" (any case) select levels 1 to 6; anything else leaves it
// off and prints one warning to standard error. Lines go to standard error as
//   2026/12/17 20:48:18 sent_packet_handler.cpp:120 <message>
// with the caller's file base name and line.
//
//   if (utils::Debug()) utils::Debugf("CID {:x} sending packet {}", cid, pn);
//   utils::Debugf1("path {} lost {} packets", path_id, n);   // levels debug1 and above
//
// The level is written at start-up (and by tests) and read without locking afterwards.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

namespace rodudo::utils {

enum class LogLevel : uint8_t {
  kNothing = 0,
  kError = 1,
  kWarn = 2,
  kInfo = 3,
  kDebug1 = 4,
  kDebug2 = 5,
  kDebug = 6,
};

LogLevel GetLogLevel();
void SetLogLevel(LogLevel level);
// Reads TESSARA_LOG_LEVEL again, installs and returns the level (start-up does this once; tests
// call it after changing the variable). An invalid value gives kNothing and the warning line.
LogLevel ReadLogLevelFromEnv();
// The variable's text as a level, compared in lower case ("" is kNothing); nullopt when unknown.
std::optional<LogLevel> ParseLogLevel(std::string_view text);

// True at level debug only.
inline bool Debug() { return GetLogLevel() == LogLevel::kDebug; }

// A format string that also records where it was written.
template <typename... Args>
struct LogFormat {
  template <typename S>
  consteval LogFormat(const S& s, std::source_location loc = std::source_location::current())
      : format(s), location(loc) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

// Writes "<file base name>:<line> <message>" as one line to standard error behind the date and
// time.
void LogMessage(const std::source_location& location, std::string_view message);

// Logs at levels debug1 to debug.
template <typename... Args>
void Debugf1(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  if (GetLogLevel() >= LogLevel::kDebug1)
    LogMessage(f.location, fmt::format(f.format, std::forward<Args>(args)...));
}
// Logs at levels debug2 and debug.
template <typename... Args>
void Debugf2(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  if (GetLogLevel() >= LogLevel::kDebug2)
    LogMessage(f.location, fmt::format(f.format, std::forward<Args>(args)...));
}
// Logs at level debug only (the frame, packet and scheduler traces).
template <typename... Args>
void Debugf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Debug()) LogMessage(f.location, fmt::format(f.format, std::forward<Args>(args)...));
}

}  // namespace rodudo::utils
