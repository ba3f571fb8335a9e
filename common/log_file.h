// A size-rotated log file whose backups are gzip-compressed.
//
// Writes append to `path` (for example /var/log/mp-strandway.log). When a write would take the
// file past `max_size_bytes`, the file is renamed to a backup named after the rotation time in
// UTC, "mp-strandway-2026-12-17T20-48-18.123.log", and a new file is started. A background
// worker then compresses backups to "<backup>.gz" (and removes the plain copy), keeps the newest
// `max_backups` (0: all) and removes those older than `max_age_days` (0: never). The same clean-up
// runs once when the file is opened, so backups left by an earlier run are handled too.
//
// Not thread-safe: one writer (the logger's sink serialises its calls). Several processes may
// each have a writer on the same path: a writer whose file was rotated by another one moves on to
// the new file before its next write.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"

namespace common::log {

struct RotatingFileOptions {
  std::string path;
  uint64_t max_size_bytes = 50ULL << 20;
  int max_backups = 12;  // 0 keeps all
  int max_age_days = 0;  // 0: backups never expire by age
  bool compress = true;
  // Wall-clock time in nanoseconds since the Unix epoch; names backups and ages them. Tests
  // inject their own.
  std::function<int64_t()> now_nanos;
};

class RotatingFileWriter {
 public:
  // Creates the folder (mode 0755) and opens or creates the file (mode 0600). Fails with a
  // message naming the folder or file when either cannot be created or written.
  [[nodiscard]] static Result<std::unique_ptr<RotatingFileWriter>> Open(RotatingFileOptions options);
  // Finishes the clean-up in progress, then closes the file.
  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends `data`, rotating first when it would not fit. A single write larger than the maximum
  // goes whole into a fresh file. Fails when the file cannot be written.
  [[nodiscard]] Result<void> Write(std::string_view data);
  // Starts a new file now (when the current one is not empty).
  [[nodiscard]] Result<void> Rotate();
  // Blocks until the clean-up worker has nothing left to do.
  void WaitForCleanup();

  uint64_t size_bytes() const { return size_; }
  const std::string& path() const { return options_.path; }

 private:
  explicit RotatingFileWriter(RotatingFileOptions options);
  Result<void> OpenFile();
  void FollowRotation();
  std::string BackupName(int64_t now_nanos) const;
  void RequestCleanup();
  void CleanupLoop();
  void CleanupOnce();

  RotatingFileOptions options_;
  std::string dir_, prefix_, ext_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t ino_ = 0, dev_ = 0;  // identity of the open file

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t requested_ = 0;  // clean-up runs asked for
  uint64_t done_ = 0;       // clean-up runs finished
  bool stop_ = false;
  std::thread worker_;
};

// Compresses `src` into `dst` in gzip format (dst is replaced). For the clean-up and tests.
[[nodiscard]] Result<void> GzipFile(const std::string& src, const std::string& dst);

}  // namespace common::log
