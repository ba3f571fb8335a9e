// The endpoints of the customer callback registration, the stand-in callback receiver, the
// probe addresses of the core's metric service and the master interface.
#pragma once

#include "pkg/api/router.h"
#include "pkg/callback/callback_store.h"

namespace pkg::api {

class CallbackEndpoints {
 public:
  explicit CallbackEndpoints(callback::CallbackStore& store) : store_(store) {}
  // Adds GetCallBack, SetCallBack, SetProbeAddress, CallBackMock, SetMasterInterface and
  // GetMasterInterface. The object must outlive the handlers.
  void Register(HandlerSet& handlers);

  void GetCallBack(const HttpRequest& req, HttpResponse& res);
  // An explicitly empty "callback_url" removes the registration.
  void SetCallBack(const HttpRequest& req, HttpResponse& res);
  void SetProbeAddress(const HttpRequest& req, HttpResponse& res);
  void CallBackMock(const HttpRequest& req, HttpResponse& res);
  void SetMasterInterface(const HttpRequest& req, HttpResponse& res);
  void GetMasterInterface(const HttpRequest& req, HttpResponse& res);

 private:
  callback::CallbackStore& store_;
};

}  // namespace pkg::api
