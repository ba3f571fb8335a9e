// The component's levelled log calls and the user-space stack's log lines.
//
// Every call formats its line, takes the time and publishes an Event on the component's event
// feed (which never waits), then writes the line to the process logger when its level is at
// most the component's level (info): debug lines of this component are never written.
// Stack lines (Emit) get the prefix "[STACK] " and their level moved up by 2.
// A written line names its caller's file and line, not this component's.
// Any thread.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tunstack/common/observable/observable.h"

namespace tunstack::log {

enum class Level : uint32_t { kSilent = 0, kError = 1, kWarning = 2, kInfo = 3, kDebug = 4 };

// "silent", "error", "warning", "info", "debug"; otherwise "not a valid level N".
std::string LevelText(Level l);
// The level whose name equals `text` in lower case; otherwise the error
// "not a valid log level: \"TEXT\"" with the text unchanged.
[[nodiscard]] ::common::Result<Level> ParseLevel(std::string_view text);

// The component's level; nothing changes it.
inline constexpr Level kComponentLevel = Level::kInfo;

struct Event {
  Level level = Level::kInfo;
  std::string message;
  std::chrono::system_clock::time_point time;
};

// The component's event feed (nothing subscribes in the daemon).
common::observable::Observable<Event>& Events();

// Where written lines go; the default writes to the process logger (common/log.h) at the
// matching level. Tests replace it; pass an empty function to restore the default.
using Writer = std::function<void(Level, std::string_view)>;
void SetWriterForTest(Writer w);

// Logs one line at `level` (see the file comment), as written at `where`.
void Write(Level level, std::string message, std::source_location where = std::source_location::current());

// A format string together with the place of the call that gave it.
template <typename... Args>
struct Located {
  template <typename S>
  consteval Located(const S& s, std::source_location w = std::source_location::current()) : format(s), where(w) {}
  fmt::format_string<Args...> format;
  std::source_location where;
};

template <typename... Args>
void Debugf(Located<std::type_identity_t<Args>...> f, Args&&... args) {
  Write(Level::kDebug, fmt::format(f.format, std::forward<Args>(args)...), f.where);
}
template <typename... Args>
void Infof(Located<std::type_identity_t<Args>...> f, Args&&... args) {
  Write(Level::kInfo, fmt::format(f.format, std::forward<Args>(args)...), f.where);
}
template <typename... Args>
void Warnf(Located<std::type_identity_t<Args>...> f, Args&&... args) {
  Write(Level::kWarning, fmt::format(f.format, std::forward<Args>(args)...), f.where);
}

// The user-space stack's levels.
enum class StackLevel : uint32_t { kWarning = 0, kInfo = 1, kDebug = 2 };

// On: the stack's lines go through Emit to the component's log; off: they are discarded.
void EnableStackLog(bool on);
bool StackLogEnabled();
// Called by the stack's logger for a line it passes on: writes "[STACK] " + message at the
// stack level + 2 when the stack log is on.
void Emit(StackLevel level, std::string_view message, std::source_location where = std::source_location::current());

}  // namespace tunstack::log
