// Collects the lines a probe connection logs, for tests: thread-safe, with a wait for a line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"

namespace tools::netns {

class LineCollector {
 public:
  void Add(common::log::Level level, const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, line);
    cv_.notify_all();
  }
  // A sink for the connections' `LogSink`.
  auto Sink() {
    return [this](common::log::Level level, const std::string& line) { Add(level, line); };
  }
  // Waits until at least `n` lines contain `text`; false after `limit`.
  bool WaitFor(const std::string& text, size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return CountLocked(text) >= n; });
  }
  size_t Count(const std::string& text) {
    std::lock_guard lock(mu_);
    return CountLocked(text);
  }
  std::vector<std::string> Matching(const std::string& text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [l, s] : lines_)
      if (s.find(text) != std::string::npos) out.push_back(s);
    return out;
  }
  std::vector<std::pair<common::log::Level, std::string>> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string Dump() {
    std::lock_guard lock(mu_);
    std::string out;
    for (auto& [l, s] : lines_) out += s + "\n";
    return out;
  }

 private:
  size_t CountLocked(const std::string& text) const {
    size_t n = 0;
    for (auto& [l, s] : lines_)
      if (s.find(text) != std::string::npos) ++n;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<common::log::Level, std::string>> lines_;
};

}  // namespace tools::netns
