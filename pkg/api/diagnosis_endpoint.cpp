/*
 * Serves one request in two ways, chosen by whether it has a body. Settings pass through decoding,
 * validation and the file update in that order, and the first step that fails writes a 400 reply
 * and returns. Without a body the reporter runs, and its error code picks the status.
 */
#include "pkg/api/diagnosis_endpoint.h"

#include "common/log.h"
#include "pkg/model/models.h"
#include "pkg/utils/utils.h"

namespace pkg::api {

void DiagnosisEndpoint::Register(HandlerSet& h) {
  h["ReportLog"] = [this](const HttpRequest& q, HttpResponse& r) { ReportLog(q, r); };
}

void DiagnosisEndpoint::ReportLog(const HttpRequest& req, HttpResponse& res) {
  res.SetHeader("Content-Type", "application/json; charset=UTF-8");
  if (!req.body.empty()) {
    LOG_INFO("modify report log config request");
    // A failed check does not refuse the request; Decode then judges the body.
    auto empty = utils::PayloadIsEmpty(req.body);
    if (empty && *empty) {
      HttpWriteErrorContent(res, "payload is empty", 400);
      return;
    }
    auto c = model::Decode<model::ReportLogConfig>(req.body);
    if (!c) {
      HttpWriteError(res, c.error(), 400);
      return;
    }
    // Must come before UpdateLogConfig, so that refused parameters leave the file as it was.
    if (auto v = diagnosis::ValidateClientParam(*c); !v) {
      HttpWriteErrorContent(res, "param invalid: " + v.error().message(), 400);
      return;
    }
    if (auto r = diagnosis::UpdateLogConfig(file_, *c); !r) {
      LOG_WARN("update log config fail err: {}", r.error().message());
      HttpWriteError(res, r.error(), 400);
      return;
    }
    res.WriteHeader(200);
    return;
  }
  auto r = reporter_.Report("manual");
  if (r) {
    res.WriteHeader(200);
    return;
  }
  // The two known refusals become 403; other errors fall through to the 500.
  if (r.error().code() == diagnosis::kNoDataKey) {
    LOG_WARN("reportLog canceled: dataKey is empty");
    HttpWriteErrorContent(res, "operation denied: dataKey is empty,please set a dataKey first", 403);
    return;
  }
  if (r.error().code() == diagnosis::kReportingDisabled) {
    HttpWriteErrorContent(res, "operation denied: log reporting is disabled", 403);
    return;
  }
  LOG_ERROR("diagnosis log failed:{}", r.error().message());
  HttpWriteErrorContent(res, "report log failed:" + r.error().message(), 500);
}

}  // namespace pkg::api
