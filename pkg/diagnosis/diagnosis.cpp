#include "pkg/diagnosis/diagnosis.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "pkg/model/json_codec.h"

namespace pkg::diagnosis {

namespace {
std::mutex g_log_config_mu;
}

common::Result<void> ValidateClientParam(const model::ReportLogConfig& c) {
  LOG_INFO("client param is {{LogLevel:{} AutoUpload:{} UploadInterval:{}}}", c.LogLevel, c.AutoUpload,
           c.UploadInterval);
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
      text.resize(static_cast<size_t>(in.gcount()));
      auto j = model::ParseJson(text, true);
      if (j && j->is_object()) {
        for (const auto& [k, v] : j->items()) {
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
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return common::Fail("open " + file + ": " + std::strerror(errno));
  ssize_t n = ::write(fd, text.data(), text.size());
  int werr = errno;
  if (::close(fd) != 0) return common::Fail("close " + file + ": " + std::strerror(errno));
  if (n != static_cast<ssize_t>(text.size())) {
    return common::Fail("write " + file + ": " + (n < 0 ? std::strerror(werr) : "short write"));
  }
  return {};
}

common::Result<void> Reporter::Report(const std::string& trigger) {
  std::lock_guard lock(mu_);
  LOG_INFO("diagnosis task[{}] start", trigger);
  auto ids = d_.data_and_uuid
                 ? d_.data_and_uuid()
                 : common::Result<std::pair<std::string, std::string>>(common::Fail("no configuration"));
  if (!ids) {
    LOG_WARN("diagnosis task[{}] canceled:{}", trigger, ids.error().message());
    return std::unexpected(ids.error());
  }
  if (ids->first.empty()) {
    LOG_WARN("diagnosis task[{}] canceled:datakey is empty", trigger);
    return std::unexpected(common::Error("datakey is empty", common::ErrorKind::kGeneric, kNoDataKey));
  }
  if (ids->second.empty()) return common::Fail("diagnosis task canceled:uuid is empty");
  if (!d_.sync_and_upload) return common::Fail("log upload is not available");
  if (auto r = d_.sync_and_upload(ids->first, ids->second); !r) return r;
  LOG_INFO("diagnosis task[{}] finished", trigger);
  return {};
}

}  // namespace pkg::diagnosis
