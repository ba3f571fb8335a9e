// POST /api/v2/diagnosis/log: a body changes the log settings file, an empty body uploads the
// logs now.
#pragma once

#include <string>

#include "pkg/api/router.h"
#include "pkg/diagnosis/diagnosis.h"

namespace pkg::api {

class DiagnosisEndpoint {
 public:
  DiagnosisEndpoint(std::string log_config_file, diagnosis::Reporter& reporter)
      : file_(std::move(log_config_file)), reporter_(reporter) {}
  // Adds ReportLog. The object must outlive the handler.
  void Register(HandlerSet& handlers);
  void ReportLog(const HttpRequest& req, HttpResponse& res);

 private:
  std::string file_;
  diagnosis::Reporter& reporter_;
};

}  // namespace pkg::api
