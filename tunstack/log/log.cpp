/*
 * Routes a line two ways: Write publishes it as an event whatever its level, then passes it, if
 * the level allows, to the replacement writer or else to the process logger. Emit feeds the
 * stack's lines into the same path. The writer is guarded by a mutex and the stack switch is
 * atomic.
 */
#include "tunstack/log/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "common/log.h"

namespace tunstack::log {

namespace {

std::mutex g_writer_mu;
// Hold g_writer_mu while using the returned reference.
Writer& WriterSlot() {
  static Writer w;
  return w;
}
std::atomic<bool> g_stack_log{true};

void DefaultWrite(Level level, std::string_view message, const std::source_location& where) {
  ::common::log::Level to;
  switch (level) {
    case Level::kError:
      to = ::common::log::Level::kError;
      break;
    case Level::kWarning:
      to = ::common::log::Level::kWarning;
      break;
    case Level::kInfo:
      to = ::common::log::Level::kInfo;
      break;
    case Level::kDebug:
      to = ::common::log::Level::kDebug;
      break;
    // kSilent and unknown values have no counterpart; returning here keeps `to` from being read
    // unset.
    default:
      return;
  }
  if (::common::log::Enabled(to)) ::common::log::Write(to, where.file_name(), static_cast<int>(where.line()), message);
}

}  // namespace

std::string LevelText(Level l) {
  switch (l) {
    case Level::kSilent:
      return "silent";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  return fmt::format("not a valid level {}", static_cast<uint32_t>(l));
}

::common::Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  // std::tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (uint32_t v = 0; v <= 4; ++v) {
    if (LevelText(static_cast<Level>(v)) == lower) return static_cast<Level>(v);
  }
  return ::common::Fail(fmt::format("not a valid log level: \"{}\"", text));
}

common::observable::Observable<Event>& Events() {
  static common::observable::Observable<Event> feed;
  return feed;
}

void SetWriterForTest(Writer w) {
  std::lock_guard lock(g_writer_mu);
  WriterSlot() = std::move(w);
}

void Write(Level level, std::string message, std::source_location where) {
  Event e{level, std::move(message), std::chrono::system_clock::now()};
  Events().Publish(e);
  if (static_cast<uint32_t>(level) > static_cast<uint32_t>(kComponentLevel)) return;
  // kSilent is 0 and so passes the comparison above; it needs its own check.
  if (level == Level::kSilent) return;
  Writer w;
  {
    std::lock_guard lock(g_writer_mu);
    // Copied under the lock and called outside it, so a writer that logs or replaces the writer
    // does not deadlock.
    w = WriterSlot();
  }
  if (w) {
    w(level, e.message);
  } else {
    DefaultWrite(level, e.message, where);
  }
}

void EnableStackLog(bool on) { g_stack_log.store(on); }
bool StackLogEnabled() { return g_stack_log.load(); }

void Emit(StackLevel level, std::string_view message, std::source_location where) {
  // When off, the line does not even become an event.
  if (!g_stack_log.load()) return;
  // Stack warning 0 becomes 2, info 1 becomes 3 and debug 2 becomes 4, so stack debug lines are
  // published but not written.
  Write(static_cast<Level>(static_cast<uint32_t>(level) + 2), fmt::format("[STACK] {}", message), where);
}

}  // namespace tunstack::log
