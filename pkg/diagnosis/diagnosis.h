// Log settings written through the REST API and the manual log report.
#pragma once

#include <functional>
#include <mutex>
#include <string>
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
