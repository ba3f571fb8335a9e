/*
 * Appends log data to one file, renames that file to a time-stamped backup when the next write
 * would not fit, and leaves pruning and compressing to one background thread. Write first checks
 * that its descriptor still matches the path, then the size, then writes; Rotate does the rename
 * and raises a request counter that the worker works off. The descriptor, size and file identity
 * belong to the calling thread and take no lock; mu_ guards just the two counters and the stop
 * flag. A backup's name is the sole record of its age, so TimestampText and ParseTimestamp must
 * change together.
 */
#include "common/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "common/clock.h"

namespace common::log {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// lstat does not follow links, so a dangling symlink counts as existing and its name is not
// reused.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

constexpr int64_t kNanosPerMilli = 1'000'000;

// "2026-12-17T20-48-18.123" in UTC.
std::string TimestampText(int64_t nanos) {
  const time_t secs = static_cast<time_t>(nanos / 1'000'000'000);
  // For 1'234'567'890 ns the seconds are 1 and the milliseconds 1234 % 1000 = 234, giving
  // "1970-01-01T00-00-01.234".
  const int millis = static_cast<int>((nanos / kNanosPerMilli) % 1000);
  tm utc{};
  gmtime_r(&secs, &utc);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return buf;
}

// The inverse of TimestampText; false when `text` is not one.
bool ParseTimestamp(std::string_view text, int64_t* nanos) {
  if (text.size() != 23) return false;
  const std::string s(text);
  int y, mo, d, h, mi, sec, ms;
  char t;
  int consumed = 0;
  // %n is not counted in the result, so a full match returns 8. The consumed length catches what
  // the field count misses: "2026-12-17T20-48-18.12x" has 23 characters and fills all eight
  // fields, but stops after 22.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d-%2d-%2d.%3d%n", &y, &mo, &d, &t, &h, &mi, &sec, &ms,
                  &consumed) != 8 ||
      consumed != 23 || t != 'T') {
    return false;
  }
  // tm counts years from 1900 and months from 0. timegm reads the fields as UTC, matching gmtime_r
  // above; mktime would shift the age by the local zone.
  tm utc{};
  utc.tm_year = y - 1900;
  utc.tm_mon = mo - 1;
  utc.tm_mday = d;
  utc.tm_hour = h;
  utc.tm_min = mi;
  utc.tm_sec = sec;
  *nanos = int64_t(timegm(&utc)) * 1'000'000'000 + int64_t(ms) * kNanosPerMilli;
  return true;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Once both files are open, a failure is recorded in `error` instead of returning, so every path
// closes the descriptors and removes the temporary file. `src` is left in place; deleting it is
// the caller's step.
Result<void> GzipFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail("open " + src + ": " + ErrnoText(errno));
  struct stat st{};
  ::fstat(in, &st);
  // Written under a name of this process and renamed when complete: several processes sharing
  // one log file run their clean-ups at the same time and must not write one result together.
  const std::string tmp = dst + ".tmp-" + std::to_string(::getpid());
  // O_TRUNC clears a leftover from an earlier process with the same id. The file stays at 0600 at
  // most until fchmod gives it the permissions of the source.
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(in);
    return Fail("create " + tmp + ": " + ErrnoText(err));
  }
  ::fchmod(out, st.st_mode & 0777);
  // gzclose closes the descriptor it was given; keep ours to sync the result.
  gzFile gz = ::gzdopen(::dup(out), "wb6");
  std::string error;
  if (gz == nullptr) error = "gzip " + dst + ": cannot start";
  std::vector<char> buf(64 * 1024);
  while (error.empty()) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "read " + src + ": " + ErrnoText(errno);
      break;
    }
    if (n == 0) break;
    // gzwrite returns the count of uncompressed bytes, hence the comparison with n. n is at most
    // 65536, so the cast loses nothing.
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) error = "gzip " + dst + ": write failed";
  }
  // gzclose writes the remaining compressed data and the trailer, so its result decides success
  // and it must run before fsync. It is called after an earlier error too, to release the stream.
  if (gz != nullptr && ::gzclose(gz) != Z_OK && error.empty()) error = "gzip " + dst + ": close failed";
  // The duplicate shares the open file, so syncing `out` covers what gz wrote. It comes before the
  // rename because the caller deletes the plain copy afterwards, and a crash must not leave only a
  // partial result.
  if (error.empty() && ::fsync(out) != 0) error = "sync " + dst + ": " + ErrnoText(errno);
  ::close(out);
  ::close(in);
  if (error.empty() && ::rename(tmp.c_str(), dst.c_str()) != 0) {
    error = "rename " + tmp + ": " + ErrnoText(errno);
  }
  if (!error.empty()) {
    ::unlink(tmp.c_str());
    return Fail(error);
  }
  return {};
}

// For "/var/log/app.log" this gives dir_ "/var/log", prefix_ "app-" and ext_ ".log". A bare file
// name uses the current folder.
RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options) : options_(std::move(options)) {
  if (!options_.now_nanos) options_.now_nanos = [] { return WallNowNanos(); };
  const std::filesystem::path p(options_.path);
  dir_ = p.has_parent_path() ? p.parent_path().string() : ".";
  ext_ = p.extension().string();
  prefix_ = p.stem().string() + "-";
}

Result<std::unique_ptr<RotatingFileWriter>> RotatingFileWriter::Open(RotatingFileOptions options) {
  if (options.path.empty()) return Fail("log file: no path given");
  if (options.max_size_bytes == 0) return Fail("log file " + options.path + ": maximum size is 0");
  std::unique_ptr<RotatingFileWriter> w(new RotatingFileWriter(std::move(options)));

  std::error_code ec;
  std::filesystem::create_directories(w->dir_, ec);
  if (ec) return Fail("create log folder " + w->dir_ + ": " + ec.message());
  if (!std::filesystem::is_directory(w->dir_, ec)) {
    return Fail("create log folder " + w->dir_ + ": not a directory");
  }
  if (auto r = w->OpenFile(); !r) return std::unexpected(r.error());

  // The raw pointer stays valid because the object itself does not move when the unique_ptr is
  // returned, and the destructor joins the thread. Starting it last means a failed Open has no
  // thread to stop.
  w->worker_ = std::thread([raw = w.get()] { raw->CleanupLoop(); });
  w->RequestCleanup();
  return w;
}

RotatingFileWriter::~RotatingFileWriter() {
  {
    // Setting stop_ under the lock keeps the worker from missing it between testing its condition
    // and going to sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (fd_ >= 0) ::close(fd_);
}

// Expects no open descriptor in fd_, since it would be overwritten without being closed. On
// failure the members keep their values, so fd_ stays -1 and the next Write tries again.
Result<void> RotatingFileWriter::OpenFile() {
  // O_APPEND places each write at the current end, so writers in several processes do not
  // overwrite one another.
  const int fd = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail("open log file " + options_.path + ": " + ErrnoText(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open log file " + options_.path + ": not a regular file");
  }
  fd_ = fd;
  // Starting from the existing length lets a restarted program continue towards the same limit.
  size_ = static_cast<uint64_t>(st.st_size);
  ino_ = st.st_ino;
  dev_ = st.st_dev;
  return {};
}

// Another process writing the same file (the daemon's main process and its children each have
// their own writer) may have rotated it: our descriptor then points at its backup, which its
// clean-up compresses and removes, so lines written there would be lost. Such a writer moves on
// to the new file.
void RotatingFileWriter::FollowRotation() {
  if (fd_ < 0) return;
  struct stat named{};
  // Inode numbers are unique only within one device, so both are compared. Our open descriptor
  // keeps the old inode from being reused. A missing file also counts as rotated, and Write then
  // creates it again.
  if (::stat(options_.path.c_str(), &named) == 0 && named.st_ino == ino_ && named.st_dev == dev_) {
    return;
  }
  ::close(fd_);
  fd_ = -1;
}

Result<void> RotatingFileWriter::Write(std::string_view data) {
  FollowRotation();
  if (fd_ < 0) {
    if (auto r = OpenFile(); !r) return r;
  }
  // With a maximum of 100 and 90 bytes present, 10 more still fit and 11 rotate. The size_ > 0
  // test keeps an oversized write from rotating an empty file.
  if (size_ > 0 && size_ + data.size() > options_.max_size_bytes) {
    // A failed rotation keeps writing to the current file rather than losing lines.
    (void)Rotate();
    // A failed rename leaves the old descriptor open; a failed reopen leaves -1, which gets one
    // more try here.
    if (fd_ < 0) {
      if (auto r = OpenFile(); !r) return r;
    }
  }
  // write may accept only part of the data, so the loop continues with the rest. If a later part
  // fails, the earlier part is already in the file and counted in size_.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("write log file " + options_.path + ": " + ErrnoText(errno));
    size_ += static_cast<uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string RotatingFileWriter::BackupName(int64_t now_nanos) const {
  return dir_ + "/" + prefix_ + TimestampText(now_nanos) + ext_;
}

Result<void> RotatingFileWriter::Rotate() {
  if (size_ == 0) return {};
  // Two rotations within one millisecond must not overwrite each other's backup.
  int64_t now = options_.now_nanos();
  std::string backup = BackupName(now);
  // If the name ending in .123 is taken, .124 is tried. The ".gz" name is checked too because the
  // worker may already have replaced the plain backup.
  while (Exists(backup) || Exists(backup + ".gz")) {
    now += kNanosPerMilli;
    backup = BackupName(now);
  }
  if (::rename(options_.path.c_str(), backup.c_str()) != 0) {
    return Fail("rotate log file " + options_.path + ": " + ErrnoText(errno));
  }
  ::close(fd_);
  fd_ = -1;
  auto r = OpenFile();
  // Requested even when reopening failed, because the backup exists by then.
  RequestCleanup();
  return r;
}

void RotatingFileWriter::RequestCleanup() {
  {
    std::lock_guard lock(mu_);
    ++requested_;
  }
  cv_.notify_all();
}

void RotatingFileWriter::WaitForCleanup() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_ == requested_; });
}

void RotatingFileWriter::CleanupLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || done_ != requested_; });
    if (done_ == requested_) return;  // stopping with nothing left
    // Taken before the run, so requests made during it cause another one. With requested_ 3 and
    // done_ 1, one run covers both; if requested_ reaches 4 meanwhile, the loop goes round again.
    const uint64_t target = requested_;
    // Released during the run so that a rotating writer does not wait for compression.
    lock.unlock();
    CleanupOnce();
    lock.lock();
    done_ = target;
    cv_.notify_all();
  }
}

void RotatingFileWriter::CleanupOnce() {
  struct Backup {
    std::string name;
    int64_t nanos;
  };
  std::vector<Backup> files;
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (name.substr(0, prefix_.size()) != prefix_) continue;
      std::string_view stamp = name.substr(prefix_.size());
      // Tested before the plain ending because with an empty ext_ the plain test matches
      // everything, ".gz" names included.
      if (EndsWith(stamp, ext_ + ".gz")) {
        stamp.remove_suffix(ext_.size() + 3);
      } else if (EndsWith(stamp, ext_)) {
        stamp.remove_suffix(ext_.size());
      } else {
        continue;
      }
      int64_t nanos = 0;
      // Also keeps other logs out: prefix "app-" matches "app-web-2026-12-17T20-48-18.123.log",
      // but the rest is no timestamp.
      if (!ParseTimestamp(stamp, &nanos)) continue;
      files.push_back({std::string(name), nanos});
    }
    ::closedir(d);
  }
  // Newest first.
  std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) {
    return a.nanos != b.nanos ? a.nanos > b.nanos : a.name > b.name;
  });

  std::vector<Backup> remove, keep;
  if (options_.max_backups > 0) {
    std::set<std::string> preserved;  // a plain and a compressed copy count once
    for (auto& f : files) {
      // With max_backups 2 and the files A.gz, A, B, C, the set grows 1, 1, 2, 3, so only C is
      // removed.
      std::string base = f.name;
      if (EndsWith(base, ".gz")) base.resize(base.size() - 3);
      preserved.insert(base);
      (preserved.size() > static_cast<size_t>(options_.max_backups) ? remove : keep).push_back(f);
    }
    files.swap(keep);
    keep.clear();
  }
  if (options_.max_age_days > 0) {
    // The cast makes the product 64-bit; three days, 259'200 seconds, already exceed an int in
    // nanoseconds. A backup exactly at the cutoff stays.
    const int64_t cutoff =
        options_.now_nanos() - int64_t(options_.max_age_days) * 24 * 3600 * 1'000'000'000;
    for (auto& f : files) (f.nanos < cutoff ? remove : keep).push_back(f);
    files.swap(keep);
  }
  // Removing first avoids compressing backups that are about to go.
  for (const auto& f : remove) ::unlink((dir_ + "/" + f.name).c_str());
  if (options_.compress) {
    for (const auto& f : files) {
      if (EndsWith(f.name, ".gz")) continue;
      const std::string src = dir_ + "/" + f.name;
      // On failure the plain backup stays and the next run tries again.
      if (GzipFile(src, src + ".gz")) ::unlink(src.c_str());
    }
  }
}

}  // namespace common::log
