/*
 * Describes each operation as a constant table row and turns each parameters record into request
 * settings. A call hands its row and its record to Invoke. The row holds the method, the path and
 * the reply codes that have a named reply, and ReadReply later uses it to decode the body and to
 * tell success from error. Several operations share a path, so there the HTTP method alone tells
 * them apart.
 */
#include "cli/client/mpclient/mpclient.h"

namespace cli::client::mpclient {
// An absent Body sets no body parameter at all, rather than an empty rule. Context is not written
// here, since it does not belong to the request's content.
common::Result<void> AddSpeedModeRulesParams::WriteToRequest(ClientRequest& r) const {
  r.SetTimeout(timeout);
  if (Body) r.SetBodyParam(models::ToJson(*Body));
  return {};
}

common::Result<void> DeleteSpeedModeRulesParams::WriteToRequest(ClientRequest& r) const {
  r.SetTimeout(timeout);
  // Absent and false differ: absent sends no header, while false is sent as the text "false".
  if (All) r.SetHeaderParam("all", BoolHeaderText(*All));
  if (Body) r.SetBodyParam(models::ToJson(*Body));
  return {};
}

common::Result<void> GetMPStatusParams::WriteToRequest(ClientRequest& r) const {
  r.SetTimeout(timeout);
  return {};
}

common::Result<void> GetSpeedModeRulesParams::WriteToRequest(ClientRequest& r) const {
  r.SetTimeout(timeout);
  if (All) r.SetHeaderParam("all", BoolHeaderText(*All));
  if (Body) r.SetBodyParam(models::ToJson(*Body));
  return {};
}

common::Result<void> StartMPClientParams::WriteToRequest(ClientRequest& r) const {
  r.SetTimeout(timeout);
  if (Body) r.SetBodyParam(models::ToJson(*Body));
  return {};
}

common::Result<void> StopMPClientParams::WriteToRequest(ClientRequest& r) const {
  r.SetTimeout(timeout);
  return {};
}

// The row is a function-local static, built once on first use, so the returned reference stays
// valid while reply values point into it. Even the 200 reply has a UserError payload, so a body
// that fails to decode fails the call despite the 200.
const OperationSpec& AddSpeedModeRulesSpec() {
  static const OperationSpec kSpec{
      "AddSpeedModeRules", "POST", "/client/multi-mode",
      {{200, "AddSpeedModeRulesOK", PayloadKind::kUserError},
       {400, "AddSpeedModeRulesBadRequest", PayloadKind::kUserError},
       {404, "AddSpeedModeRulesNotFound", PayloadKind::kNone},
       {500, "AddSpeedModeRulesInternalServerError", PayloadKind::kUserError}}};
  return kSpec;
}

const OperationSpec& DeleteSpeedModeRulesSpec() {
  static const OperationSpec kSpec{
      "DeleteSpeedModeRules", "DELETE", "/client/multi-mode",
      {{200, "DeleteSpeedModeRulesOK", PayloadKind::kUserError},
       {400, "DeleteSpeedModeRulesBadRequest", PayloadKind::kUserError},
       {404, "DeleteSpeedModeRulesNotFound", PayloadKind::kNone},
       {500, "DeleteSpeedModeRulesInternalServerError", PayloadKind::kUserError}}};
  return kSpec;
}

// The 404 and 500 replies are named but have no payload, so their bodies are not decoded. A code
// without an entry, such as 400, becomes a StatusError instead.
const OperationSpec& GetMPStatusSpec() {
  static const OperationSpec kSpec{"GetMPStatus", "GET", "/client/mp-strandway",
                                   {{200, "GetMPStatusOK", PayloadKind::kStatus},
                                    {404, "GetMPStatusNotFound", PayloadKind::kNone},
                                    {500, "GetMPStatusInternalServerError", PayloadKind::kNone}}};
  return kSpec;
}

const OperationSpec& GetSpeedModeRulesSpec() {
  static const OperationSpec kSpec{
      "GetSpeedModeRules", "GET", "/client/multi-mode",
      {{200, "GetSpeedModeRulesOK", PayloadKind::kSpeedModeRuleList},
       {400, "GetSpeedModeRulesBadRequest", PayloadKind::kUserError},
       {404, "GetSpeedModeRulesNotFound", PayloadKind::kNone},
       {500, "GetSpeedModeRulesInternalServerError", PayloadKind::kUserError}}};
  return kSpec;
}

// Unlike StopMPClientSpec, this row has no entry for 500, so that code ends as a StatusError and
// not as a named reply.
const OperationSpec& StartMPClientSpec() {
  static const OperationSpec kSpec{"StartMPClient", "POST", "/client/mp-strandway",
                                   {{200, "StartMPClientOK", PayloadKind::kNone},
                                    {405, "StartMPClientMethodNotAllowed", PayloadKind::kNone}}};
  return kSpec;
}

const OperationSpec& StopMPClientSpec() {
  static const OperationSpec kSpec{
      "StopMPClient", "DELETE", "/client/mp-strandway",
      {{200, "StopMPClientOK", PayloadKind::kNone},
       {500, "StopMPClientInternalServerError", PayloadKind::kNone}}};
  return kSpec;
}

OperationResult Client::AddSpeedModeRules(const AddSpeedModeRulesParams& p) {
  return Invoke(AddSpeedModeRulesSpec(), p);
}
OperationResult Client::DeleteSpeedModeRules(const DeleteSpeedModeRulesParams& p) {
  return Invoke(DeleteSpeedModeRulesSpec(), p);
}
OperationResult Client::GetMPStatus(const GetMPStatusParams& p) {
  return Invoke(GetMPStatusSpec(), p);
}
OperationResult Client::GetSpeedModeRules(const GetSpeedModeRulesParams& p) {
  return Invoke(GetSpeedModeRulesSpec(), p);
}
OperationResult Client::StartMPClient(const StartMPClientParams& p) {
  return Invoke(StartMPClientSpec(), p);
}
OperationResult Client::StopMPClient(const StopMPClientParams& p) {
  return Invoke(StopMPClientSpec(), p);
}

}  // namespace cli::client::mpclient
