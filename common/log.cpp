// Minimal process logger to standard error; replaced by the rotating implementation.
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace common::log {
namespace {
std::atomic<Level> g_level{Level::kInfo};
std::mutex g_mu;
const char* Name(Level l) {
  static const char* kNames[] = {"fatal", "error", "warning", "info", "debug", "trace"};
  return kNames[static_cast<int>(l)];
}
}  // namespace

Result<void> Init(const Options& options) {
  g_level = options.level;
  return {};
}
void SetLevel(Level level) { g_level = level; }
Level GetLevel() { return g_level; }
bool Enabled(Level level) { return level <= g_level.load(std::memory_order_relaxed); }
Result<Level> ParseLevel(std::string_view text) {
  if (text == "fatal") return Level::kFatal;
  if (text == "error") return Level::kError;
  if (text == "warn" || text == "warning") return Level::kWarning;
  if (text == "info") return Level::kInfo;
  if (text == "debug") return Level::kDebug;
  if (text == "trace") return Level::kTrace;
  return Fail("unknown log level: " + std::string(text));
}
void Write(Level level, const char* file, int line, std::string_view message) {
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  std::lock_guard lock(g_mu);
  std::fprintf(stderr, "[%s] %s:%d %.*s\n", Name(level), base, line, int(message.size()), message.data());
}
void Flush() { std::fflush(stderr); }

}  // namespace common::log
