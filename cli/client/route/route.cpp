/*
 * Turns calls on business routes and policy routing into HTTP operations: a Client method pairs
 * its parameters record with a fixed operation table row and hands both to Invoke, which goes on
 * through Call to the transport. WriteToRequest runs on the way and copies the record into the
 * ClientRequest, while the row supplies the method, the path and the statuses that become typed
 * replies. The record's Context does not pass through WriteToRequest; Invoke hands it over
 * separately.
 */
#include "cli/client/route/route.h"

namespace cli::client::route {
common::Result<void> AddMPRouteParams::WriteToRequest(ClientRequest& r) const {
  r.SetTimeout(timeout);
  r.SetHeaderParam("all", BoolHeaderText(All));
  // An absent Body sends no body at all, while a present but empty list goes out as [].
  if (Body) r.SetBodyParam(models::ToJson(Body));
  return {};
}

common::Result<void> DeleteMPRouteParams::WriteToRequest(ClientRequest& r) const {
  r.SetTimeout(timeout);
  r.SetHeaderParam("all", BoolHeaderText(All));
  return {};
}

common::Result<void> EnablePolicyRoutingParams::WriteToRequest(ClientRequest& r) const {
  r.SetTimeout(timeout);
  r.SetHeaderParam("enable", BoolHeaderText(Enable));
  return {};
}

common::Result<void> GetMPRouteParams::WriteToRequest(ClientRequest& r) const {
  r.SetTimeout(timeout);
  return {};
}

const OperationSpec& AddMPRouteSpec() {
  // Static because a ReplyValue holds raw pointers to a row and to one of its reply specs, so the
  // row must outlive the results of the call.
  static const OperationSpec kSpec{"AddMPRoute", "POST", "/route/businessRoute",
                                   {{200, "AddMPRouteOK", PayloadKind::kNone},
                                    {405, "AddMPRouteMethodNotAllowed", PayloadKind::kNone}}};
  return kSpec;
}

const OperationSpec& DeleteMPRouteSpec() {
  // A 405 is not listed here, unlike for AddMPRoute, so such a reply comes back as a StatusError
  // instead of a typed reply.
  static const OperationSpec kSpec{
      "DeleteMPRoute", "DELETE", "/route/businessRoute",
      {{200, "DeleteMPRouteOK", PayloadKind::kNone},
       {500, "DeleteMPRouteInternalServerError", PayloadKind::kNone}}};
  return kSpec;
}

const OperationSpec& EnablePolicyRoutingSpec() {
  static const OperationSpec kSpec{
      "EnablePolicyRouting", "POST", "/route/policyRouteManagment",
      {{200, "EnablePolicyRoutingOK", PayloadKind::kNone},
       {500, "EnablePolicyRoutingInternalServerError", PayloadKind::kNone}}};
  return kSpec;
}

const OperationSpec& GetMPRouteSpec() {
  static const OperationSpec kSpec{
      "GetMPRoute", "GET", "/route/businessRoute",
      {{200, "GetMPRouteOK", PayloadKind::kBusinessRouteList},
       {404, "GetMPRouteNotFound", PayloadKind::kNone},
       {500, "GetMPRouteInternalServerError", PayloadKind::kNone}}};
  return kSpec;
}

OperationResult Client::AddMPRoute(const AddMPRouteParams& p) {
  return Invoke(AddMPRouteSpec(), p);
}
OperationResult Client::DeleteMPRoute(const DeleteMPRouteParams& p) {
  return Invoke(DeleteMPRouteSpec(), p);
}
OperationResult Client::EnablePolicyRouting(const EnablePolicyRoutingParams& p) {
  return Invoke(EnablePolicyRoutingSpec(), p);
}
OperationResult Client::GetMPRoute(const GetMPRouteParams& p) {
  return Invoke(GetMPRouteSpec(), p);
}

}  // namespace cli::client::route
