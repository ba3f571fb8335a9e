// The log upload: the device identity, the upload configuration from the registration service,
// the archive of the daemon's and the core's logs, its PUT to the pre-signed URL, the emptying of
// the logs afterwards and the automatic upload loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/error.h"
#include "pkg/model/models.h"

namespace pkg::diagnosis {

// The data key and the device UUID: the UUID of the acceleration configuration, else the one of
// the UUID file. Errors: the configuration's read error, "datakey is empty" (code kNoDataKey),
// the UUID file's read error, "diagnosis task canceled:uuid is empty".
struct IdentityDeps {
  std::function<common::Result<model::Client>()> get_client_config;
  std::function<common::Result<std::string>()> read_client_uuid;
};
[[nodiscard]] common::Result<std::pair<std::string, std::string>> GetDataAndUUID(const IdentityDeps& d);

// The upload configuration the registration service hands out.
struct LogUploadConfig {
  bool ReportLog = false;
  int32_t LogLevel = 0;
  std::string PresignedURL;
  int64_t ExpireTime = 0;
  bool operator==(const LogUploadConfig&) const = default;
};

// The reply used instead of the service when the daemon's "env" is "dev".
extern const char kDevLogConfigReply[];

struct LogUploadOptions {
  std::string log_dir = "/var/log";  // "/var/log" when empty
  std::string reg_center_url;        // base URL of the registration service; empty: none
  std::string env;                   // "dev": the canned reply, no request
  std::string ca_file;               // extra CA bundle for the service (empty: system roots)
  // Deadlines of the configuration request and of the upload.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds upload_timeout{std::chrono::minutes(5)};
  size_t max_reply_bytes = 1 << 20;
  // Unix seconds for the archive name.
  std::function<int64_t()> unix_now;
};

class LogUploader {
 public:
  explicit LogUploader(LogUploadOptions options);

  std::string DaemonLog() const { return dir_ + "/pathwarden.log"; }
  std::string CoreLog() const { return dir_ + "/mp-strandway.log"; }
  std::string Archive() const { return dir_ + "/tmp/fernwell.log.tar.gz"; }

  // Everything of a report after the identity: sync, upload, clear. Errors: "sync log config
  // from RegCenter failed", "reporting is disabled" (code kReportingDisabled), "upload log file
  // failed", or the error of the clearing.
  [[nodiscard]] common::Result<void> SyncAndUpload(const std::string& data_key, const std::string& uuid);

  // Fetches the upload configuration and makes it the current one.
  [[nodiscard]] common::Result<void> SyncLogConfig(const std::string& data_key, const std::string& uuid);
  // Builds the archive of the matching log files and PUTs it to the current pre-signed URL.
  [[nodiscard]] common::Result<void> UploadLogFile();
  // PUTs the file's content to `url`; only status 200 succeeds.
  [[nodiscard]] common::Result<void> UploadFileByPreUrl(const std::string& path, const std::string& url);
  // Empties both logs and removes their compressed backups in the log folder.
  [[nodiscard]] common::Result<void> ClearLogFile();

  // "fernwell_<first 10 bytes of the data key>_<unix seconds>.log.tar.gz".
  std::string TargetFileName(const std::string& data_key) const;
  std::optional<LogUploadConfig> Current();

 private:
  common::Result<std::string> FetchReply(const std::string& body);

  LogUploadOptions o_;
  std::string dir_;
  std::mutex mu_;
  std::optional<LogUploadConfig> current_;
};

// The automatic upload loop: one report every `interval` (the first one interval after Start)
// until Stop, which wakes the wait at once.
class AutoUploader {
 public:
  AutoUploader(std::chrono::milliseconds interval, std::function<void()> report)
      : interval_(interval), report_(std::move(report)) {}
  ~AutoUploader() { Stop(); }
  AutoUploader(const AutoUploader&) = delete;
  AutoUploader& operator=(const AutoUploader&) = delete;

  // Starts the loop when `auto_upload` is set and a registration base URL is known; logs why
  // not otherwise. True when it started.
  bool Start(bool auto_upload, const std::string& reg_center_url);
  void Stop();

 private:
  std::chrono::milliseconds interval_;
  std::function<void()> report_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

// The loop's period: `minutes` of the log settings, at least one minute.
std::chrono::milliseconds UploadPeriod(int32_t minutes);

}  // namespace pkg::diagnosis
