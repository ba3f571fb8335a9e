/*
 * Obtains the log upload settings from the registration service, packs the matching log files,
 * sends them to a pre-signed URL and then clears the logs; a second class repeats a supplied
 * callback at an interval on its own thread. SyncAndUpload ties the steps together: settings
 * first, then the reporting switch, then upload, then clearing, so logs are cleared only after a
 * successful upload. The settings last decoded are kept in current_ under a mutex and are read
 * back as copies. The lookup of the data key and UUID that identify the device stands apart from
 * both classes.
 */
#include "pkg/diagnosis/log_upload.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/log.h"
#include "pkg/diagnosis/diagnosis.h"
#include "pkg/model/json_codec.h"
#include "pkg/utils/files.h"
#include "pkg/utils/http/http_client.h"

namespace pkg::diagnosis {

namespace fs = std::filesystem;

// Has the same envelope as a real reply and passes through the same decoding, so the dev
// environment needs no service for this step.
const char kDevLogConfigReply[] =
    R"({"code":0,"message":"get config success","data":{"data_key":"wemb-quix-3","log_config":)"
    R"({"report_log":true,"log_level":0,"presigned_url":"","file_name":"","expire_time":0}}})";

// The UUID in the client configuration wins; the UUID file is read only when that one is empty.
// The key is checked first, so a missing key gives kNoDataKey whatever the state of the UUID.
common::Result<std::pair<std::string, std::string>> GetDataAndUUID(const IdentityDeps& d) {
  auto c = d.get_client_config ? d.get_client_config()
                               : common::Result<model::Client>(common::Fail("no acceleration configuration"));
  if (!c) {
    LOG_ERROR("get client config failed:{}", c.error().message());
    return std::unexpected(c.error());
  }
  if (c->DataKey.empty()) {
    LOG_WARN("datakey is empty");
    return std::unexpected(common::Error("datakey is empty", common::ErrorKind::kGeneric, kNoDataKey));
  }
  if (!c->UUID.empty()) return std::pair{c->DataKey, c->UUID};
  auto uuid =
      d.read_client_uuid ? d.read_client_uuid() : common::Result<std::string>(common::Fail("no UUID file"));
  if (!uuid) {
    LOG_ERROR("read uuid failed:{}", uuid.error().message());
    return std::unexpected(uuid.error());
  }
  if (uuid->empty()) {
    LOG_WARN("diagnosis task canceled:uuid is empty");
    return common::Fail("diagnosis task canceled:uuid is empty");
  }
  return std::pair{c->DataKey, *uuid};
}

namespace {

std::string Describe(const LogUploadConfig& c) {
  // The URL is pre-signed: its query is a credential and stays out of the log.
  std::string url = c.PresignedURL.substr(0, c.PresignedURL.find('?'));
  return "{ReportLog:" + std::string(c.ReportLog ? "true" : "false") +
         " LogLevel:" + std::to_string(c.LogLevel) + " PresignedURL:" + url +
         " ExpireTime:" + std::to_string(c.ExpireTime) + "}";
}

// Truncates in place instead of removing, so a process that has the log open goes on writing to
// the same file. A missing file is created empty.
common::Result<void> EmptyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::Fail("open " + path + ": " + std::strerror(errno));
  if (::close(fd) != 0) return common::Fail("close " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace

// Normalises the directory so that names can be appended with one slash: "/var/log//" becomes
// "/var/log", while "/" stays as it is. A clock is filled in only if the caller gave none.
LogUploader::LogUploader(LogUploadOptions options) : o_(std::move(options)) {
  dir_ = o_.log_dir.empty() ? "/var/log" : o_.log_dir;
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  if (!o_.unix_now) {
    o_.unix_now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

// Uses at most the first 10 characters of the key: "abcdefghijkl" at time 1700000000 gives
// "fernwell_abcdefghij_1700000000.log.tar.gz". A shorter key is used whole.
std::string LogUploader::TargetFileName(const std::string& data_key) const {
  return "fernwell_" + data_key.substr(0, 10) + "_" + std::to_string(o_.unix_now()) + ".log.tar.gz";
}

// Returns a copy made under the lock, so the caller can use it while another sync replaces the
// original. It is empty until a sync has succeeded.
std::optional<LogUploadConfig> LogUploader::Current() {
  std::lock_guard l(mu_);
  return current_;
}

common::Result<std::string> LogUploader::FetchReply(const std::string& body) {
  if (o_.env == "dev") return std::string(kDevLogConfigReply);
  const std::string url = o_.reg_center_url + "/mp/getLogConfig";
  utils::http::RequestOptions ro;
  ro.timeout = o_.request_timeout;
  ro.max_reply_bytes = o_.max_reply_bytes;
  ro.ca_file = o_.ca_file;
  // The status is judged here instead, so that the start of an error body, at most 512 bytes, can
  // go into the log.
  ro.any_status = true;
  auto r = utils::http::Post(url, body, "application/json", ro);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) {
    LOG_ERROR("error http response for {}, status:{},resp body:{}", url, r->status, r->body.substr(0, 512));
    return common::Fail("error http response for " + url + ", status:" + std::to_string(r->status));
  }
  // The body is a member of the result, not a local variable, so without the move it would be
  // copied.
  return std::move(r->body);
}

// Decodes the reply in three layers: the envelope, its data, and the log_config inside. current_
// is assigned at the very end, so any failure on the way leaves the previous settings in place.
common::Result<void> LogUploader::SyncLogConfig(const std::string& data_key, const std::string& uuid) {
  // The dev environment is exempt because FetchReply answers it without using the URL.
  if (o_.reg_center_url.empty() && o_.env != "dev") {
    LOG_WARN("RegCenterUrl is not configed");
    return common::Fail("RegCenterUrl is not configed");
  }
  model::OrderedJson req;
  req["data_key"] = data_key;
  req["uuid"] = uuid;
  req["file_name"] = TargetFileName(data_key);
  const std::string body = model::Marshal(req);
  // The data key and the archive name (which starts with the key) stay out of the log.
  LOG_DEBUG("GetLogConfig req:{{\"uuid\":\"{}\"}}", uuid);
  auto reply = FetchReply(body);
  if (!reply) {
    LOG_ERROR("call GetLogConfig failed:{}", reply.error().message());
    return std::unexpected(reply.error());
  }
  auto j = model::ParseJson(*reply);
  if (!j || !j->is_object()) {
    std::string why = j ? "not a JSON object" : j.error().message();
    LOG_ERROR("Unmarshal MprResponse failed:{}", why);
    return common::Fail("Unmarshal MprResponse failed:" + why);
  }
  // Starts as an error value, so a reply whose code was never filled in does not pass for a
  // success.
  int64_t code = -1;
  std::string message;
  model::Json data;
  const model::FieldSpec envelope[] = {
      {"code", model::I64(code)},
      {"message", model::Str(message)},
      {"data",
       [&data](const model::Json& v, std::string_view) -> common::Result<void> {
         // Kept as raw JSON and decoded only once the code is known to be 0, so an error reply may
         // carry any kind of data and still have its code and message logged.
         data = v;
         return {};
       }},
  };
  if (auto r = model::DecodeObject(*j, "MprResponse", envelope); !r) {
    LOG_ERROR("Unmarshal MprResponse failed:{}", r.error().message());
    return std::unexpected(r.error());
  }
  if (code != 0) {
    LOG_ERROR("GetLogConfig return error,code:{},message:{}", code, message);
    return common::Fail("GetLogConfig return error");
  }
  LogUploadConfig cfg;
  model::Json log_config;
  std::string reply_key;
  const model::FieldSpec response[] = {
      {"data_key", model::Str(reply_key)},
      {"log_config",
       [&log_config](const model::Json& v, std::string_view) -> common::Result<void> {
         log_config = v;
         return {};
       }},
  };
  const model::FieldSpec fields[] = {
      {"report_log", model::Bool(cfg.ReportLog)},
      {"log_level", model::I32(cfg.LogLevel)},
      {"presigned_url", model::Str(cfg.PresignedURL)},
      {"expire_time", model::I64(cfg.ExpireTime)},
  };
  auto decoded = data.is_object() ? model::DecodeObject(data, "LogConfigResponse", response)
                                  : common::Result<void>(common::Fail("data is not a JSON object"));
  // A missing or null log_config is accepted and leaves cfg at its default values; any other value
  // that is not an object is an error.
  if (decoded && !log_config.is_null()) {
    decoded = log_config.is_object() ? model::DecodeObject(log_config, "LogConfigData", fields)
                                     : common::Result<void>(common::Fail("log_config is not a JSON object"));
  }
  if (!decoded) {
    LOG_ERROR("Unmarshal LogConfigResponse failed:{}", decoded.error().message());
    return std::unexpected(decoded.error());
  }
  LOG_INFO("LogConfig:{}", Describe(cfg));
  // Taken only for the assignment, so Current does not have to wait for the network call.
  std::lock_guard l(mu_);
  current_ = cfg;
  return {};
}

// Reads the whole archive into memory and sends it as the request body. Any status other than 200
// counts as a failure.
common::Result<void> LogUploader::UploadFileByPreUrl(const std::string& path, const std::string& url) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return common::Fail("read " + path + ": " + std::strerror(errno));
  utils::http::RequestOptions ro;
  ro.timeout = o_.upload_timeout;
  ro.max_reply_bytes = o_.max_reply_bytes;
  ro.ca_file = o_.ca_file;
  ro.any_status = true;
  auto r = utils::http::Put(url, buf.str(), "multipart/form-data", ro);
  // The cut URL is used in the log line and in the returned errors, since callers log the error
  // text as well.
  const std::string shown = url.substr(0, url.find('?'));
  if (!r) return common::Fail("no http response for " + shown + ": " + r.error().message());
  if (r->status != 200) {
    LOG_ERROR("error http response for {}, status:{},resp body:{}", shown, r->status, r->body.substr(0, 512));
    return common::Fail("error http response for " + shown + ", status:" + std::to_string(r->status));
  }
  return {};
}

// Builds a new archive on each call and sends it with the settings of the last successful sync, so
// SyncLogConfig has to come first.
common::Result<void> LogUploader::UploadLogFile() {
  std::error_code ec;
  // Keeps an archive from an earlier run from being taken for this one. The error code is not
  // examined, because usually there may be nothing to remove.
  fs::remove(Archive(), ec);
  // Takes live and rotated logs alike: "pathwarden.log" and "mp-strandway-1.log.gz" match,
  // "pathwarden.txt" does not.
  auto files = utils::MatchFiles(dir_, R"(^(pathwarden|mp-strandway).*\.log.*$)");
  if (!files) {
    LOG_ERROR("match log files failed:{}", files.error().message());
    return std::unexpected(files.error());
  }
  if (auto r = utils::CompressFiles(*files, Archive()); !r) {
    LOG_ERROR("compress log files failed:{}", r.error().message());
    return r;
  }
  auto cfg = Current();
  if (auto r = UploadFileByPreUrl(Archive(), cfg ? cfg->PresignedURL : std::string()); !r) {
    LOG_ERROR("upload log file to object storage failed:{}", r.error().message());
    return r;
  }
  return {};
}

// Empties the two current logs and deletes the compressed ones. A log that cannot be emptied is
// only reported, whereas a failure to list or delete ends the call with an error.
common::Result<void> LogUploader::ClearLogFile() {
  LOG_INFO("start clear log file");
  for (const std::string& f : {DaemonLog(), CoreLog()}) {
    if (auto r = EmptyFile(f); !r) LOG_ERROR("clear log file failed:{}", r.error().message());
  }
  std::vector<std::string> doomed;
  // These patterns are narrower than the upload's: "pathwarden-1.log.gz" is deleted, while
  // "pathwarden.log.1" is uploaded but stays.
  for (const char* pattern : {"mp-strandway*.log.gz", "pathwarden*.log.gz"}) {
    std::vector<std::string> found;
    std::error_code ec;
    // The names are collected first and deleted afterwards, so the directory does not change under
    // the iterator. The error_code forms do not throw on a listing error; they end the loop, and
    // ec is checked after it.
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (::fnmatch(pattern, name.c_str(), 0) == 0) found.push_back(it->path().string());
    }
    if (ec) {
      LOG_ERROR("list log folder failed:{}", ec.message());
      return common::Fail("list " + dir_ + ": " + ec.message());
    }
    std::sort(found.begin(), found.end());
    doomed.insert(doomed.end(), found.begin(), found.end());
  }
  for (const auto& p : doomed) {
    std::error_code ec;
    // remove returns false without an error when the file is already gone, and that is not treated
    // as a failure.
    if (!fs::remove(p, ec) && ec) {
      LOG_ERROR("remove {} failed:{}", p, ec.message());
      return common::Fail("remove " + p + ": " + ec.message());
    }
    LOG_INFO("removed {}", p);
  }
  return {};
}

common::Result<void> LogUploader::SyncAndUpload(const std::string& data_key, const std::string& uuid) {
  if (auto r = SyncLogConfig(data_key, uuid); !r) {
    LOG_ERROR("sync log config from RegCenter failed:{}", r.error().message());
    return common::Fail("sync log config from RegCenter failed");
  }
  auto cfg = Current();
  LOG_INFO("sync log config finished,logConfig:{}", cfg ? Describe(*cfg) : std::string("<nil>"));
  // Checked before anything is packed, so with reporting disabled the logs stay untouched. The
  // code lets the caller tell this from a real failure.
  if (!cfg || !cfg->ReportLog) {
    return std::unexpected(
        common::Error("reporting is disabled", common::ErrorKind::kGeneric, kReportingDisabled));
  }
  LOG_INFO("reporting is enabled, start uploading logs to object storage");
  if (auto r = UploadLogFile(); !r) {
    LOG_ERROR("upload log file failed:{}", r.error().message());
    return common::Fail("upload log file failed");
  }
  // Reached only after the upload succeeded; a failed upload returns above and keeps the logs for
  // another attempt.
  if (auto r = ClearLogFile(); !r) {
    LOG_ERROR("upload log success bug clear log file failed:{}", r.error().message());
    return r;
  }
  return {};
}

std::chrono::milliseconds UploadPeriod(int32_t minutes) {
  // 0 and -5 both give one minute, 30 gives 1,800,000 ms. The floor keeps a loop that waits for
  // this period from running without a pause.
  return std::chrono::minutes(std::max<int32_t>(minutes, 1));
}

// Returns true only if this call started the thread. A second call, or one after Stop, returns
// false, since stopped_ is not reset.
bool AutoUploader::Start(bool auto_upload, const std::string& reg_center_url) {
  if (!auto_upload) {
    LOG_INFO("AutoUpload is false");
    return false;
  }
  LOG_INFO("AutoUpload is true,start running logReporter");
  if (reg_center_url.empty()) {
    LOG_WARN("RegCenterUrl is not configed, cancel runing logReporter");
    return false;
  }
  std::lock_guard l(mu_);
  if (thread_.joinable() || stopped_) return false;
  thread_ = std::thread([this] {
    std::unique_lock lk(mu_);
    while (!stopped_) {
      // Waits before reporting, so the first report comes one interval after the start. A true
      // result means that Stop was called, not that the time ran out.
      if (cv_.wait_for(lk, interval_, [this] { return stopped_; })) break;
      // The callback runs without the lock, so Stop can set its flag during a long report instead
      // of blocking on the mutex.
      lk.unlock();
      report_();
      lk.lock();
    }
  });
  return true;
}

// The flag is set under the lock so that the waiting thread cannot miss it, and the lock is
// released before the join because the thread needs it to leave its loop. A report in progress is
// waited for. The id check covers a call made from within the callback, where a thread joining
// itself would fail.
void AutoUploader::Stop() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace pkg::diagnosis
