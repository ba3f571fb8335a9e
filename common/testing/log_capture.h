// The log of a test in a file of its own: from construction until Text(), which gives what was
// logged and sends the log back to standard error.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/log.h"

namespace common::testing {

class LogCapture {
 public:
  // `name` keeps the files of tests running side by side apart.
  explicit LogCapture(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".log")) {
    std::filesystem::remove(path_);
    ok_ = common::log::Init({.file_path = path_.string()}).has_value();
  }
  ~LogCapture() { (void)Text(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // False when the file could not be opened.
  bool ok() const { return ok_; }
  // Everything logged since construction (empty after the first call).
  std::string Text() {
    if (done_) return {};
    done_ = true;
    common::log::Flush();
    std::stringstream text;
    {
      std::ifstream in(path_);
      text << in.rdbuf();
    }
    (void)common::log::Init({});
    std::filesystem::remove(path_);
    return text.str();
  }

 private:
  std::filesystem::path path_;
  bool ok_ = false;
  bool done_ = false;
};

}  // namespace common::testing
