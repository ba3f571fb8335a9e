#include "common/log.h"

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/log_file.h"
#include "common/text.h"

namespace common::log {
namespace {

spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::kFatal: return spdlog::level::critical;
    case Level::kError: return spdlog::level::err;
    case Level::kWarning: return spdlog::level::warn;
    case Level::kInfo: return spdlog::level::info;
    case Level::kDebug: return spdlog::level::debug;
    case Level::kTrace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

std::string_view LevelName(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::critical: return "fatal";
    case spdlog::level::err: return "error";
    case spdlog::level::warn: return "warning";
    case spdlog::level::info: return "info";
    case spdlog::level::debug: return "debug";
    case spdlog::level::trace: return "trace";
    default: return "off";
  }
}

// "2026-12-17 20:48:18.123456 [info] file.cpp:42 message\n". Each sink has its own copy, used
// under the sink's lock, so the cached date needs no lock of its own.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    const auto since_epoch = msg.time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since_epoch);
    const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    if (secs.count() != cached_secs_) {
      const time_t t = static_cast<time_t>(secs.count());
      tm local{};
      localtime_r(&t, &local);
      cached_len_ = strftime(cached_, sizeof cached_, "%Y-%m-%d %H:%M:%S", &local);
      cached_secs_ = secs.count();
    }
    dest.append(cached_, cached_ + cached_len_);
    char frac[8];
    frac[0] = '.';
    int64_t m = micros;
    for (int i = 6; i >= 1; --i) {
      frac[i] = static_cast<char>('0' + m % 10);
      m /= 10;
    }
    dest.append(frac, frac + 7);
    dest.push_back(' ');
    dest.push_back('[');
    const std::string_view name = LevelName(msg.level);
    dest.append(name.data(), name.data() + name.size());
    dest.push_back(']');
    dest.push_back(' ');
    if (msg.source.filename != nullptr) {
      const char* f = msg.source.filename;
      dest.append(f, f + std::strlen(f));
      dest.push_back(':');
      fmt::format_to(std::back_inserter(dest), "{}", msg.source.line);
      dest.push_back(' ');
    }
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

 private:
  int64_t cached_secs_ = -1;
  char cached_[32] = {};
  size_t cached_len_ = 0;
};

// time="2026-12-17 20:48:18.123456" level=info msg="text\n" [file="x.cpp:42"]. A value is
// quoted (as %q does) when it holds anything but letters, digits and -._/@^+ and is not empty.
// An empty message leaves out the msg field.
class KeyValueFormatter final : public spdlog::formatter {
 public:
  explicit KeyValueFormatter(bool caller) : caller_(caller) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    const auto since_epoch = msg.time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since_epoch);
    const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    const time_t t = static_cast<time_t>(secs.count());
    tm local{};
    localtime_r(&t, &local);
    char stamp[40];
    const size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const std::string time_text = fmt::format("{}.{:06d}", std::string_view(stamp, n), micros);
    Append(dest, "time", time_text);
    dest.push_back(' ');
    Append(dest, "level", LevelName(msg.level));
    if (msg.payload.size() > 0) {
      dest.push_back(' ');
      Append(dest, "msg", std::string_view(msg.payload.data(), msg.payload.size()));
    }
    if (caller_ && msg.source.filename != nullptr) {
      dest.push_back(' ');
      Append(dest, "file", fmt::format("{}:{}", msg.source.filename, msg.source.line));
    }
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<KeyValueFormatter>(caller_);
  }

 private:
  static bool NeedsQuoting(std::string_view v) {
    for (char c : v) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
      if (!plain) return true;
    }
    return false;
  }
  static void Append(spdlog::memory_buf_t& dest, std::string_view key, std::string_view value) {
    dest.append(key.data(), key.data() + key.size());
    dest.push_back('=');
    if (NeedsQuoting(value)) {
      const std::string q = common::Quote(value);
      dest.append(q.data(), q.data() + q.size());
    } else {
      dest.append(value.data(), value.data() + value.size());
    }
  }

  bool caller_;
};

// The spdlog face of the rotating file.
class RotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingSink(std::unique_ptr<RotatingFileWriter> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A line that cannot be written is dropped: logging never fails its caller.
    (void)writer_->Write(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}  // every line is written through at once

 private:
  std::unique_ptr<RotatingFileWriter> writer_;
};

std::atomic<Level> g_level{Level::kInfo};

std::shared_ptr<spdlog::logger> MakeLogger(std::vector<spdlog::sink_ptr> sinks, Layout layout = Layout::kDefault) {
  auto logger = std::make_shared<spdlog::logger>("mps", sinks.begin(), sinks.end());
  if (layout == Layout::kKeyValue || layout == Layout::kKeyValueCaller) {
    logger->set_formatter(std::make_unique<KeyValueFormatter>(layout == Layout::kKeyValueCaller));
  } else {
    logger->set_formatter(std::make_unique<LineFormatter>());
  }
  logger->set_level(spdlog::level::trace);  // filtered by g_level before formatting
  // The file is written through; this pushes each line out of stdout's buffer when stdout is a
  // pipe, so a parent reading it sees lines as they come.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::atomic<std::shared_ptr<spdlog::logger>>& Current() {
  static std::atomic<std::shared_ptr<spdlog::logger>> logger{
      MakeLogger({std::make_shared<spdlog::sinks::stderr_sink_mt>()})};
  return logger;
}

}  // namespace

Result<void> Init(const Options& options) {
  std::vector<spdlog::sink_ptr> sinks;
  if (!options.file_path.empty()) {
    auto writer = RotatingFileWriter::Open(RotatingFileOptions{
        .path = options.file_path,
        .max_size_bytes = options.max_size_bytes,
        .max_backups = options.max_backups,
        .max_age_days = options.max_age_days,
        .compress = options.compress,
    });
    if (!writer) return std::unexpected(writer.error().Wrap("log"));
    sinks.push_back(std::make_shared<RotatingSink>(std::move(*writer)));
  }
  if (options.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (options.to_stderr || sinks.empty()) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto previous = Current().exchange(MakeLogger(std::move(sinks), options.layout));
  if (previous) previous->flush();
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
  auto logger = Current().load();
  logger->log(spdlog::source_loc{base, line, ""}, ToSpd(level),
              spdlog::string_view_t(message.data(), message.size()));
  if (level == Level::kFatal) logger->flush();
}

void Flush() { Current().load()->flush(); }

}  // namespace common::log
