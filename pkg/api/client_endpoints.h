// The acceleration client endpoints: status, configuration update, start, restart and stop of
// mp-strandway, system information and the index. Configuration update, start, restart and stop
// run one at a time (the API lock).
#pragma once

#include <mutex>

#include "pkg/api/router.h"
#include "pkg/client/config_store.h"
#include "pkg/client/net_view.h"
#include "pkg/client/seams.h"
#include "pkg/client/supervisor.h"

namespace pkg::api {

class ClientEndpoints {
 public:
  ClientEndpoints(client::ConfigStore& store, client::Supervisor& supervisor, client::NetView& net,
                  client::PolicyRouteService& policy);
  // Adds Index, GetMPStatus, UpdateAccConfig, StartMPClient, RestartMPClient, StopMPClient and
  // GetSystemInfo. The object must outlive the handlers.
  void Register(HandlerSet& handlers);

  void Index(const HttpRequest& req, HttpResponse& res);
  void GetMPStatus(const HttpRequest& req, HttpResponse& res);
  void UpdateAccConfig(const HttpRequest& req, HttpResponse& res);
  void StartMPClient(const HttpRequest& req, HttpResponse& res, bool restart);
  void StopMPClient(const HttpRequest& req, HttpResponse& res);
  void GetSystemInfo(const HttpRequest& req, HttpResponse& res);

 private:
  client::ConfigStore& store_;
  client::Supervisor& supervisor_;
  client::NetView& net_;
  client::PolicyRouteService& policy_;
  std::mutex api_mu_;
};

// Handlers for the endpoints whose operations live in other components: they read the header
// switches as those endpoints do (so bad switches get their 400) and then answer 501.
void RegisterPendingEndpoints(HandlerSet& handlers);

}  // namespace pkg::api
