// The REST client facade: one operation client per group over one shared transport.
#pragma once

#include <memory>

#include "cli/client/mpclient/mpclient.h"
#include "cli/client/route/route.h"
#include "cli/client/transport.h"

namespace cli::client {

struct MultipathStrandwayOpenAPI30 {
  mpclient::Client Mpclient;
  route::Client Route;
  std::shared_ptr<client::Transport> Transport;

  // Replaces the transport of the facade and of both operation clients.
  void SetTransport(std::shared_ptr<client::Transport> t);
};

// The facade over `transport`.
MultipathStrandwayOpenAPI30 New(std::shared_ptr<Transport> transport);
// A facade over a new transport made from `config` (DefaultTransportConfig() when absent).
MultipathStrandwayOpenAPI30 NewHTTPClientWithConfig(const TransportConfig* config);
MultipathStrandwayOpenAPI30 NewHTTPClient();
// Host "localhost", base path "/", schemes {"http"}.
TransportConfig DefaultTransportConfig();

}  // namespace cli::client
