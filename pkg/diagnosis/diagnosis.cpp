/*
 * Checks and rewrites the log settings file, runs a log report on request, and logs start-up
 * checks of AES support and socket buffer sizes. These parts share no state: the settings file has
 * a process-wide mutex and each Reporter has its own. Validation is not part of the rewrite, so a
 * caller that wants bad values refused must call it first; the rewrite itself only raises a low
 * interval. A report passes the key and UUID from one supplied callback to the other and stops at
 * the first failure. The start-up check splits into text parsing, one check per parameter, and the
 * function that logs the results.
 */
#include "pkg/diagnosis/diagnosis.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/log.h"
#include "pkg/model/json_codec.h"

namespace pkg::diagnosis {

namespace {
// Held over the whole read and rewrite of the settings file, so two updates in this process cannot
// interleave.
std::mutex g_log_config_mu;
}

common::Result<void> ValidateClientParam(const model::ReportLogConfig& c) {
  LOG_INFO("client param is {{LogLevel:{} AutoUpload:{} UploadInterval:{}}}", c.LogLevel, c.AutoUpload,
           c.UploadInterval);
  // The comparison is exact, so "INFO" is refused.
  if (c.LogLevel != "info" && c.LogLevel != "debug" && c.LogLevel != "warn") {
    return common::Fail(R"(log level must in {"info", "debug", "warn"})");
  }
  if (c.UploadInterval <= 0) return common::Fail("upload interval must be greater than 0");
  return {};
}

common::Result<void> UpdateLogConfig(const std::string& file, const model::ReportLogConfig& c) {
  std::lock_guard lock(g_log_config_mu);
  std::string log_dir;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::string text(64 * 1024, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      // At most 64 KiB is read; the buffer is cut to the bytes that arrived so that no padding
      // zeros reach the parser. A missing or unparsable file is not an error, it just leaves no
      // log directory to keep.
      text.resize(static_cast<size_t>(in.gcount()));
      auto j = model::ParseJson(text, true);
      if (j && j->is_object()) {
        for (const auto& [k, v] : j->items()) {
          // The key matches in any letter case, so "LogDir" is kept too and is written back as
          // "logDir". If several keys match, the last string visited wins.
          std::string lower = k;
          for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (lower == "logdir" && v.is_string()) log_dir = v.get<std::string>();
        }
      }
    }
  }
  model::ReportLogConfig out = c;
  if (out.UploadInterval < 1) out.UploadInterval = 1;
  model::OrderedJson j = model::ToJson(out);
  if (!log_dir.empty()) j["logDir"] = log_dir;
  std::string text = model::Marshal(j) + "\n";
  // O_TRUNC empties the file as it is opened, which is why the old log directory has to be read
  // before this point.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return common::Fail("open " + file + ": " + std::strerror(errno));
  ssize_t n = ::write(fd, text.data(), text.size());
  // Saved at once because close may overwrite errno before the write result is reported.
  int werr = errno;
  if (::close(fd) != 0) return common::Fail("close " + file + ": " + std::strerror(errno));
  if (n != static_cast<ssize_t>(text.size())) {
    return common::Fail("write " + file + ": " + (n < 0 ? std::strerror(werr) : "short write"));
  }
  return {};
}

// The lock is held until the upload ends, so a second caller waits and then runs a full report of
// its own.
common::Result<void> Reporter::Report(const std::string& trigger) {
  std::lock_guard lock(mu_);
  LOG_INFO("diagnosis task[{}] start", trigger);
  // A callback that was not set becomes a failed result; calling an empty std::function would
  // throw.
  auto ids = d_.data_and_uuid
                 ? d_.data_and_uuid()
                 : common::Result<std::pair<std::string, std::string>>(common::Fail("no configuration"));
  if (!ids) {
    LOG_WARN("diagnosis task[{}] canceled:{}", trigger, ids.error().message());
    return std::unexpected(ids.error());
  }
  if (ids->first.empty()) {
    LOG_WARN("diagnosis task[{}] canceled:datakey is empty", trigger);
    // The code lets a caller tell a missing key from other failures. An error from data_and_uuid
    // is passed on above with whatever code it has.
    return std::unexpected(common::Error("datakey is empty", common::ErrorKind::kGeneric, kNoDataKey));
  }
  if (ids->second.empty()) return common::Fail("diagnosis task canceled:uuid is empty");
  if (!d_.sync_and_upload) return common::Fail("log upload is not available");
  if (auto r = d_.sync_and_upload(ids->first, ids->second); !r) return r;
  LOG_INFO("diagnosis task[{}] finished", trigger);
  return {};
}

}  // namespace pkg::diagnosis

namespace pkg::diagnosis {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the argument, so the text behind it must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The words after the ':' of a "<key> : words" line whose key is `key`; nothing for other lines.
std::vector<std::string> WordsOf(std::string_view line, std::string_view key) {
  // Splits at the first colon. With key "flags", the line "Flags : fpu AES" gives "fpu" and "aes".
  // The key passed in must be lower case, because only the line's key is lowered.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || Lower(Trim(line.substr(0, colon))) != key) return {};
  std::vector<std::string> words;
  std::istringstream in{std::string(line.substr(colon + 1))};
  for (std::string w; in >> w;) words.push_back(Lower(w));
  return words;
}

}  // namespace

// One matching line is enough, so a machine whose processors differ counts as having AES if any of
// them lists it.
bool CpuHasAes(std::string_view cpuinfo) {
  std::istringstream in{std::string(cpuinfo)};
  for (std::string line; std::getline(in, line);) {
    for (const auto& w : WordsOf(line, "flags")) {
      if (w == "aes") return true;
    }
    for (const auto& w : WordsOf(line, "features")) {
      if (w == "aes" || w == "pmull") return true;
    }
  }
  return false;
}

SysctlCheck CheckSysctlParam(const std::string& proc_sys, const std::string& key,
                             const std::string& description) {
  std::string rel = key;
  // Turns the dotted name into a path: "net.core.rmem_max" is read from proc_sys +
  // "/net/core/rmem_max".
  std::replace(rel.begin(), rel.end(), '.', '/');
  std::ifstream in(proc_sys + "/" + rel);
  std::string text;
  // With a null byte as the delimiter, getline takes in the whole text, line breaks included.
  std::getline(in, text, '\0');
  const std::string_view v = Trim(text);
  int64_t value = 0;
  const char* end = v.data() + v.size();
  auto [p, ec] = std::from_chars(v.data(), end, value);
  // Reading to the end sets eofbit, so a stream that is neither good nor at its end was not opened
  // or failed to read. An empty file does reach its end and is reported below as an invalid
  // number.
  if (!in.good() && !in.eof()) {
    return {false, "Unable to read " + description + " (" + key + "): " + std::strerror(errno)};
  }
  // The number must fill the trimmed text: "212992" passes, while "4096 8192" stops at the space
  // and is refused.
  if (v.empty() || ec != std::errc() || p != end) {
    return {false, "Unable to read " + description + " (" + key + "): invalid number \"" +
                       std::string(v.substr(0, 32)) + "\""};
  }
  // 524288 takes this branch and 524287 the "too low" line. Both count as warnings; false is kept
  // for a value that could not be read as a number.
  if (value >= 524288)
    return {true, " " + description + " (" + key + "): " + std::to_string(value) + " bytes"};
  return {true, " " + description + " (" + key + ") Setting too low: " + std::to_string(value) +
                    " bytes (suggestion ≥ 1048576)"};
}

// A CPU file that cannot be opened is logged and the parameters are still checked.
void CheckBasicSystemParameters(const std::string& cpuinfo_file, const std::string& proc_sys) {
  LOG_INFO("start check socket buffer and aes");
  std::ifstream cpu(cpuinfo_file);
  if (!cpu) {
    LOG_ERROR("open {}: {}", cpuinfo_file, std::strerror(errno));
  } else {
    std::string text;
    std::getline(cpu, text, '\0');
    if (!CpuHasAes(text)) LOG_WARN("cpu not support aes");
  }
  const std::pair<const char*, const char*> params[] = {
      {"net.core.rmem_max", "Maximum receive buffer size"},
      {"net.core.wmem_max", "Send buffer maximum size"},
      {"net.core.rmem_default", "Default receive buffer"},
      {"net.core.wmem_default", "Default send buffer"},
  };
  for (const auto& [key, description] : params) {
    const SysctlCheck c = CheckSysctlParam(proc_sys, key, description);
    if (c.warning) {
      LOG_WARN("{}", c.line);
    } else {
      LOG_ERROR("{}", c.line);
    }
  }
}

}  // namespace pkg::diagnosis
