/*
 * Turns the two JSON settings files into records that are ready to use. Both loaders take the same
 * path: read and parse the file, decode it into a record whose non-zero defaults were cleared,
 * then put defaults where the file gave nothing usable. Any failure before that last step returns
 * a fully default record. The daemon settings must be loaded first, because the log settings
 * derive the registration URL from them.
 */
#include "pkg/settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "common/text.h"
#include "pkg/model/json_codec.h"

namespace pkg::settings {
namespace {

using pkg::model::FieldSpec;

// The cast matters: std::tolower is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An empty string counts as blank, since all_of is true for an empty range.
bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Both loaders act only on kOk and treat the other two alike; the difference is whether a warning
// was logged.
enum class ReadStatus { kMissing, kFailed, kOk };

// Reads a settings file: missing (silent), failed (warned with the three texts), or decoded.
ReadStatus ReadSettingsFile(const std::string& path, const char* open_msg, const char* read_msg,
                            const char* decode_msg, pkg::model::Json& out) {
  std::error_code ec;
  // This overload does not throw. When the path cannot be checked it returns false, which is then
  // treated as a missing file.
  if (!std::filesystem::exists(path, ec)) return ReadStatus::kMissing;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LOG_WARN("{}: open {}: {}", open_msg, path, std::strerror(errno));
    return ReadStatus::kFailed;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    LOG_WARN("{}: read {}: {}", read_msg, path, std::strerror(errno));
    return ReadStatus::kFailed;
  }
  auto j = pkg::model::ParseJson(buf.str());
  if (!j) {
    LOG_WARN("{}: {}", decode_msg, j.error().message());
    return ReadStatus::kFailed;
  }
  // out is written only on success, so the caller's value is untouched on each earlier return.
  out = std::move(*j);
  return ReadStatus::kOk;
}

}  // namespace

bool IsLogLevelName(std::string_view level) {
  static const char* kNames[] = {"panic", "fatal", "error", "warn", "warning", "info", "debug", "trace"};
  // Only the comparison ignores case. LoadLogConfig keeps the text as written, so "INFO" is
  // accepted and stays "INFO".
  std::string l = Lower(level);
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return l == n; });
}

SdkConfig LoadSdkConfig(const std::string& path) {
  pkg::model::Json j;
  auto status = ReadSettingsFile(path, "open sdk config file failed", "read sdk config file failed",
                                 "Unmarshal sdk config json failed", j);
  if (status != ReadStatus::kOk) return SdkConfig{};
  SdkConfig c;
  // Absent keys are zero in the decoded record; the defaults below fill what the text leaves.
  c.Env.clear();
  c.IP.clear();
  c.Port.clear();
  c.ProgRetryInterval = 0;
  c.CoreProgram.clear();
  // Zero is a legal drain time, so -1 marks an absent key. Members whose default is already false
  // or empty need no clearing.
  c.StopDrainSeconds = -1;
  c.ControllerHeartbeatSeconds = 0;
  c.WgProgram.clear();
  c.WgQuickProgram.clear();
  using namespace pkg::model;
  // Ties each JSON key to the member of c that it fills. A new setting needs an entry here, and a
  // fallback below if its default is not zero or empty.
  const FieldSpec fields[] = {
      {"env", Str(c.Env)},
      {"ENABLE_MOCK_ROUTES", Bool(c.EnableMockRoutes)},
      {"ENABLE_TEST_WEB", Bool(c.EnableTestWeb)},
      {"PROG_RETRY_INTERVAL", I64(c.ProgRetryInterval)},
      {"ip", Str(c.IP)},
      {"port", Str(c.Port)},
      {"apiTokenFile", Str(c.ApiTokenFile)},
      {"coreProgram", Str(c.CoreProgram)},
      {"regHostProd", Str(c.RegHostProd)},
      {"regHostPre", Str(c.RegHostPre)},
      {"regHostTest", Str(c.RegHostTest)},
      {"testProbeAddr", Str(c.TestProbeAddr)},
      {"caFile", Str(c.CaFile)},
      {"stopDrainSeconds", I64(c.StopDrainSeconds)},
      {"controllerProd", Str(c.ControllerProd)},
      {"controllerTest", Str(c.ControllerTest)},
      {"controllerPre", Str(c.ControllerPre)},
      {"controllerIntl", Str(c.ControllerIntl)},
      {"controllerHeartbeatSeconds", I64(c.ControllerHeartbeatSeconds)},
      {"wgProgram", Str(c.WgProgram)},
      {"wgQuickProgram", Str(c.WgQuickProgram)},
  };
  // c may be half filled by now and its cleared members have no defaults yet, so a new record is
  // returned instead.
  if (auto r = DecodeObject(j, "SdkConfig", fields); !r) {
    LOG_WARN("Unmarshal sdk config json failed: {}", r.error().message());
    return SdkConfig{};
  }
  const SdkConfig defaults;
  // Only zero is replaced here; a negative interval passes through unchanged.
  if (c.ProgRetryInterval == 0) c.ProgRetryInterval = defaults.ProgRetryInterval;
  if (Blank(c.IP)) c.IP = defaults.IP;
  if (Blank(c.Port)) c.Port = defaults.Port;
  if (Blank(c.Env)) c.Env = defaults.Env;
  if (Blank(c.CoreProgram)) c.CoreProgram = defaults.CoreProgram;
  // Zero stays zero, while an absent key (-1) or any other negative value gives the default of 10.
  if (c.StopDrainSeconds < 0) c.StopDrainSeconds = defaults.StopDrainSeconds;
  if (c.ControllerHeartbeatSeconds < 1) c.ControllerHeartbeatSeconds = defaults.ControllerHeartbeatSeconds;
  if (Blank(c.WgProgram)) c.WgProgram = defaults.WgProgram;
  if (Blank(c.WgQuickProgram)) c.WgQuickProgram = defaults.WgQuickProgram;
  return c;
}

// Works in order: the path must be absolute, is created if missing, must be a directory, and must
// accept a new file. Checking can therefore change the disk, and a folder it created stays even if
// a later step fails.
common::Result<void> ValidateLogDir(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') return common::Fail("must be an absolute path");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // Only a missing path leads to creation; other errors, such as a parent that may not be
    // searched, are reported.
    if (errno != ENOENT)
      return common::Fail(std::string("failed to stat directory: ") + std::strerror(errno));
    std::error_code ec;
    // Creation is subject to the umask, so the mode is set explicitly afterwards. That covers the
    // last folder only; parents created on the way keep what the umask left.
    std::filesystem::create_directories(dir, ec);
    if (ec) return common::Fail("failed to create directory: " + ec.message());
    ::chmod(dir.c_str(), 0755);
    // The first stat failed and left st without data, and the directory test below needs it.
    if (::stat(dir.c_str(), &st) != 0) {
      return common::Fail(std::string("failed to stat directory after creation: ") + std::strerror(errno));
    }
  }
  if (!S_ISDIR(st.st_mode)) return common::Fail("not a directory");
  // Creating a file tests what mode bits alone do not show, such as a read-only mount. The probe
  // is removed again at once.
  std::string probe = dir + "/.mp_write_test";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return common::Fail(std::string("no write permission: ") + std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

LogConfig LoadLogConfig(const std::string& path, const SdkConfig& sdk) {
  pkg::model::Json j;
  auto status = ReadSettingsFile(path, "open sdk log config file failed", "read sdk log config file failed",
                                 "Unmarshal sdk log config json failed", j);
  if (status != ReadStatus::kOk) return LogConfig{};
  LogConfig c;
  // An absent level stays empty, which is not an accepted name, so it is warned about and replaced
  // just like a misspelled one.
  c.LogLevel.clear();
  c.UploadInterval = 0;
  c.LogDir.clear();
  using namespace pkg::model;
  const FieldSpec fields[] = {
      {"logLevel", Str(c.LogLevel)},
      {"autoUpload", Bool(c.AutoUpload)},
      {"uploadInterval", I32(c.UploadInterval)},
      {"logDir", Str(c.LogDir)},
  };
  if (auto r = DecodeObject(j, "LogConfig", fields); !r) {
    LOG_WARN("Unmarshal sdk log config json failed: {}", r.error().message());
    return LogConfig{};
  }
  const LogConfig defaults;
  if (!IsLogLevelName(c.LogLevel)) {
    LOG_WARN("defaultLogLevel[{}] in config file is invalid, use {}", c.LogLevel, defaults.LogLevel);
    c.LogLevel = defaults.LogLevel;
  }
  if (c.UploadInterval == 0) c.UploadInterval = defaults.UploadInterval;
  // An empty folder takes the default without a warning. The default itself is not checked, here
  // or after a failed check.
  if (c.LogDir.empty()) {
    c.LogDir = defaults.LogDir;
  } else if (auto v = ValidateLogDir(c.LogDir); !v) {
    LOG_WARN("logDir '{}' is invalid: {}, fallback to {}", c.LogDir, v.error().message(), defaults.LogDir);
    c.LogDir = defaults.LogDir;
  }
  const std::string* host = &sdk.RegHostProd;
  if (sdk.Env == "pre") host = &sdk.RegHostPre;
  if (sdk.Env == "test") host = &sdk.RegHostTest;
  c.RegCenterUrl = host->empty() ? std::string() : "https://" + *host;
  return c;
}

// The members are listed by hand, so a new setting shows up in the start-up log only once it is
// added here. For the API token the text holds the file's path, not its content.
std::string Describe(const SdkConfig& c) {
  common::RecordText r;
  r.Field("Env", c.Env)
      .Field("EnableMockRoutes", common::V(c.EnableMockRoutes))
      .Field("EnableTestWeb", common::V(c.EnableTestWeb))
      .Field("ProgRetryInterval", common::V(c.ProgRetryInterval))
      .Field("IP", c.IP)
      .Field("Port", c.Port)
      .Field("ApiTokenFile", c.ApiTokenFile)
      .Field("CoreProgram", c.CoreProgram)
      .Field("RegHostProd", c.RegHostProd)
      .Field("RegHostPre", c.RegHostPre)
      .Field("RegHostTest", c.RegHostTest)
      .Field("TestProbeAddr", c.TestProbeAddr)
      .Field("CaFile", c.CaFile)
      .Field("StopDrainSeconds", common::V(c.StopDrainSeconds))
      .Field("ControllerProd", c.ControllerProd)
      .Field("ControllerTest", c.ControllerTest)
      .Field("ControllerPre", c.ControllerPre)
      .Field("ControllerIntl", c.ControllerIntl)
      .Field("ControllerHeartbeatSeconds", common::V(c.ControllerHeartbeatSeconds))
      .Field("WgProgram", c.WgProgram)
      .Field("WgQuickProgram", c.WgQuickProgram);
  return r.PlusV();
}

}  // namespace pkg::settings
