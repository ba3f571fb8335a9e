// Shell command lines, file search and tar.gz packing (the log upload's helpers).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace pkg::utils {

// Output of a shell command line.
struct ShellOutput {
  std::string out;                   // standard output, whole
  std::optional<common::Error> err;  // start failure or "exit status N"
};
// Runs "/bin/bash -c <line>". The line reaches the shell as written: a caller that places an
// outside value in it must check or quote that value first. Standard error, when not empty, is
// logged as a warning "[line] stderr [text]".
ShellOutput ShellOut(const std::string& line);
// ShellOut after the info line "exc command:[line]".
ShellOutput ShellOutWithLog(const std::string& line);
// ShellOut's output without trailing blanks and line feeds, split at line feeds (an empty output
// gives one empty line); the error is ignored.
std::vector<std::string> LinuxCommandExc(const std::string& line);

struct FileInfo {
  std::string name;  // base name
  off_t size = 0;
  mode_t mode = 0;
  timespec mtime{};
  bool is_dir = false;
  std::string path;  // as walked
};

// Walks the tree under `root` depth first in lexical order (root included, symbolic links not
// followed) and keeps every entry that is not a folder and whose base name the regular
// expression matches anywhere. A pattern that does not compile matches nothing. The first error
// of the walk ends it and is returned.
[[nodiscard]] common::Result<std::vector<FileInfo>> MatchFiles(const std::string& root,
                                                               const std::string& pattern);

// Writes a gzip-compressed POSIX tar archive of the files (entries named by base name, cut at
// the size each header states). Files that cannot be opened, read or added are logged and
// skipped; only a failure to create the archive fails.
[[nodiscard]] common::Result<void> CompressFiles(const std::vector<FileInfo>& files,
                                                 const std::string& archive);

}  // namespace pkg::utils
