// Log settings written through the REST API and the manual log report.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "pkg/model/models.h"

namespace pkg::diagnosis {

// Codes of the report failures the REST API answers with 403.
inline constexpr uint32_t kNoDataKey = 1;
inline constexpr uint32_t kReportingDisabled = 2;

// The level must be "info", "debug" or "warn"; the interval above 0.
[[nodiscard]] common::Result<void> ValidateClientParam(const model::ReportLogConfig& c);

// Writes the log settings file as one compact JSON line with "logLevel", "autoUpload" and
// "uploadInterval" (an interval below 1 is written as 1), keeping the "logDir" the file held.
[[nodiscard]] common::Result<void> UpdateLogConfig(const std::string& file, const model::ReportLogConfig& c);

class Reporter {
 public:
  struct Deps {
    // The acceleration configuration's data key and the device UUID.
    std::function<common::Result<std::pair<std::string, std::string>>()> data_and_uuid;
    // Fetches the upload configuration and uploads the logs; fails with code kReportingDisabled
    // when the registration service disabled reporting. Empty: uploads are not available.
    std::function<common::Result<void>(const std::string& data_key, const std::string& uuid)> sync_and_upload;
  };
  explicit Reporter(Deps deps) : d_(std::move(deps)) {}
  // One report at a time. Without a data key: code kNoDataKey.
  [[nodiscard]] common::Result<void> Report(const std::string& trigger);

 private:
  Deps d_;
  std::mutex mu_;
};

}  // namespace pkg::diagnosis

namespace pkg::diagnosis {

// True when the CPU description (the text of /proc/cpuinfo) names AES support: the word "aes" in
// a "flags" line (x86), or "aes" or "pmull" in a "Features" line (ARM). Whole words only, in any
// letter case ("vaes" alone does not count).
bool CpuHasAes(std::string_view cpuinfo);

// One socket-buffer check: the line logged for the kernel parameter `key` (read from
// `proc_sys`), and whether it is a warning (true) or an error (false, unreadable).
struct SysctlCheck {
  bool warning = true;
  std::string line;
};
SysctlCheck CheckSysctlParam(const std::string& proc_sys, const std::string& key, const std::string& description);

// The start-up check: AES support and the four socket-buffer limits; logs only.
void CheckBasicSystemParameters(const std::string& cpuinfo_file = "/proc/cpuinfo",
                                const std::string& proc_sys = "/proc/sys");

}  // namespace pkg::diagnosis
