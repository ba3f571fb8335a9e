/*
 * Holds the process-wide log level and writes finished log lines to standard error. A static
 * initializer reads the environment variable and stores the level, which the logging templates
 * then compare before they format anything. Messages that pass reach LogMessage, which adds time,
 * file and line and writes under a mutex shared by all threads.
 */
#include "rodudo/internal/utils/debug_log.h"

#include <time.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace rodudo::utils {
namespace {

std::atomic<uint8_t>& LevelWord() {
  // Being local to the function, the level is created on first use, so static initializers
  // elsewhere can log or set it before this file's own have run.
  static std::atomic<uint8_t> level{0};
  return level;
}

std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

// Read once when the program starts.
[[maybe_unused]] const LogLevel g_start_level = ReadLogLevelFromEnv();

}  // namespace

// Relaxed order is enough because no other data is published through the level.
LogLevel GetLogLevel() { return static_cast<LogLevel>(LevelWord().load(std::memory_order_relaxed)); }

void SetLogLevel(LogLevel level) {
  LevelWord().store(static_cast<uint8_t>(level), std::memory_order_relaxed);
}

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty()) return LogLevel::kNothing;
  if (lower == "error") return LogLevel::kError;
  if (lower == "warn") return LogLevel::kWarn;
  if (lower == "info") return LogLevel::kInfo;
  if (lower == "debug1") return LogLevel::kDebug1;
  if (lower == "debug2") return LogLevel::kDebug2;
  if (lower == "debug") return LogLevel::kDebug;
  return std::nullopt;
}

LogLevel ReadLogLevelFromEnv() {
  const char* env = std::getenv("TESSARA_LOG_LEVEL");
  // An unset variable becomes kNothing here, which leaves nullopt to mean unrecognised text, the
  // one case that prints the warning.
  const std::optional<LogLevel> parsed = env == nullptr ? LogLevel::kNothing : ParseLogLevel(env);
  const LogLevel level = parsed.value_or(LogLevel::kNothing);
  if (!parsed) {
    std::fputs(
        "invalid tessara log level, see rodudo/internal/utils/README.md for the values of "
        "TESSARA_LOG_LEVEL\n",
        stderr);
  }
  SetLogLevel(level);
  return level;
}

void LogMessage(const std::source_location& location, std::string_view message) {
  std::string_view file = location.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);

  time_t now = time(nullptr);
  tm local{};
  // localtime_r fills the caller's struct, so threads logging at once don't share a result buffer.
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);

  std::string line = fmt::format("{} {}:{} {}", stamp, file, location.line(), message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // Only the write is locked. The time was taken earlier, so lines from different threads can
  // appear slightly out of time order, but they don't mix.
  std::lock_guard lock(WriteMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace rodudo::utils
