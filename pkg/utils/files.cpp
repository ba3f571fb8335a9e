/*
 * Runs shell lines, searches a folder tree and packs files into a tar.gz. ShellOut is the base of
 * the three shell helpers. MatchFiles compiles the pattern and lets the recursive Walk fill a list
 * of FileInfo, which CompressFiles accepts as its input. The search stops at its first error,
 * whereas packing logs a file it cannot take and goes on with the next.
 */
#include "pkg/utils/files.h"

// g++ 12 reports a false "may be used uninitialized" inside libstdc++'s <regex> at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include "common/log.h"
#include "pkg/utils/utils.h"

namespace pkg::utils {

// A failed start sets err and leaves out empty. A non-zero exit sets err but keeps the output:
// "echo partial; exit 4" gives out "partial\n" and err "exit status 4". Text on standard error
// alone does not count as a failure.
ShellOutput ShellOut(const std::string& line) {
  ShellOutput result;
  auto r = RunCommand({"/bin/bash", "-c", line});
  if (!r) {
    result.err = r.error();
    return result;
  }
  if (!r->err.empty()) LOG_WARN("[{}] stderr [{}]", line, r->err);
  result.out = std::move(r->out);
  if (r->status != 0) result.err = common::Error("exit status " + std::to_string(r->status));
  return result;
}

ShellOutput ShellOutWithLog(const std::string& line) {
  LOG_INFO("exc command:[{}]", line);
  return ShellOut(line);
}

// Blanks at the very end go first, then line feeds, so "a\nb\n" becomes "a\nb" and yields "a" and
// "b". Empty lines in the middle are kept as empty strings.
std::vector<std::string> LinuxCommandExc(const std::string& line) {
  std::string out = ShellOut(line).out;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  std::vector<std::string> lines;
  size_t i = 0;
  // The piece after the last line feed is pushed before the loop ends, which is why empty output
  // still gives one element. For "a\nb" the first pass takes "a" and moves i to 2; the second
  // finds no line feed and takes "b".
  for (;;) {
    size_t j = out.find('\n', i);
    lines.push_back(out.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return lines;
}

namespace {

// Appends matches to out, which the recursion shares. A missing re means no match, but the tree is
// still walked, so an unreadable folder or absent root is reported either way.
common::Result<void> Walk(const std::string& path, const std::optional<std::regex>& re,
                          std::vector<FileInfo>& out) {
  struct stat st {};
  // lstat describes a symbolic link itself, so a link to a folder counts as a non-folder and is
  // not entered. This keeps link cycles from making the walk endless.
  if (::lstat(path.c_str(), &st) != 0) return common::Fail("lstat " + path + ": " + std::strerror(errno));
  FileInfo info;
  info.path = path;
  info.name = std::filesystem::path(path).filename().string();
  if (info.name.empty()) info.name = path;
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.mtime = st.st_mtim;
  info.is_dir = S_ISDIR(st.st_mode);
  if (!info.is_dir) {
    if (re && std::regex_search(info.name, *re)) out.push_back(std::move(info));
    return {};
  }
  DIR* d = ::opendir(path.c_str());
  if (!d) return common::Fail("open " + path + ": " + std::strerror(errno));
  // The names are collected and the folder closed before descending, so a deep tree does not hold
  // one open descriptor per level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    // Avoids a doubled slash when the root ends in one: "/" and "etc" give "/etc".
    std::string child = path.ends_with('/') ? path + n : path + "/" + n;
    // One failing entry ends the whole walk, including a file deleted after its name was read.
    if (auto r = Walk(child, re, out); !r) return r;
  }
  return {};
}

}  // namespace

common::Result<std::vector<FileInfo>> MatchFiles(const std::string& root, const std::string& pattern) {
  std::optional<std::regex> re;
  try {
    re.emplace(pattern);
  } catch (const std::regex_error&) {
    re.reset();
  }
  std::vector<FileInfo> out;
  // Matches found before the error are dropped with the local list.
  if (auto r = Walk(root, re, out); !r) return std::unexpected(r.error());
  return out;
}

common::Result<void> CompressFiles(const std::vector<FileInfo>& files, const std::string& archive_path) {
  std::error_code ec;
  auto dir = std::filesystem::path(archive_path).parent_path();
  // A bare file name has no parent folder, so there is nothing to create.
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      LOG_ERROR("create directory error: {}", ec.message());
      return common::Fail("create directory error: " + ec.message());
    }
  }
  // O_TRUNC empties an earlier archive of the same name. The final permissions are 0666 reduced by
  // the process umask.
  int fd = ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::string e = std::strerror(errno);
    LOG_ERROR("create file error:{}", e);
    return common::Fail("create file error:" + e);
  }
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // libarchive does not take ownership of a descriptor opened this way, so this function closes fd
  // itself on each path after this point.
  if (archive_write_open_fd(a, fd) != ARCHIVE_OK) {
    std::string e = archive_error_string(a) ? archive_error_string(a) : "archive open failed";
    archive_write_free(a);
    ::close(fd);
    return common::Fail("create file error:" + e);
  }
  std::vector<char> buf(64 * 1024);
  for (const auto& f : files) {
    int in = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      LOG_WARN("open file {} failed:{}", f.path, std::strerror(errno));
      continue;
    }
    struct stat st {};
    // The size is taken from the open file and not from FileInfo, whose value may be outdated if
    // the file was written to since the walk.
    if (::fstat(in, &st) != 0) {
      LOG_WARN("Stat file {} failed:{}", f.path, std::strerror(errno));
      ::close(in);
      continue;
    }
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, std::filesystem::path(f.path).filename().c_str());
    archive_entry_set_size(entry, st.st_size);
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, st.st_mode & 07777);
    archive_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (archive_write_header(a, entry) != ARCHIVE_OK) {
      LOG_WARN("write tar header for file {} failed:{}", f.path,
               archive_error_string(a) ? archive_error_string(a) : "");
      archive_entry_free(entry);
      ::close(in);
      continue;
    }
    archive_entry_free(entry);
    // A tar header fixes the entry's length before the data follows. Reading stops at that length,
    // so a log that grows meanwhile is cut there. With full reads, 70000 bytes take one of 65536
    // and one of 4464.
    off_t left = st.st_size;
    while (left > 0) {
      ssize_t n =
          ::read(in, buf.data(), static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(buf.size()))));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        LOG_WARN("add file {} to tar failed:{}", f.path, n < 0 ? std::strerror(errno) : "file shrank");
        break;
      }
      if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) < 0) {
        LOG_WARN("add file {} to tar failed:{}", f.path,
                 archive_error_string(a) ? archive_error_string(a) : "");
        break;
      }
      left -= n;
    }
    ::close(in);
  }
  // Closing the archive writes the end of the tar and gzip streams through fd, so it has to come
  // before the descriptor is closed.
  archive_write_close(a);
  archive_write_free(a);
  if (::close(fd) != 0)
    return common::Fail(std::string("close ") + archive_path + ": " + std::strerror(errno));
  return {};
}

}  // namespace pkg::utils
