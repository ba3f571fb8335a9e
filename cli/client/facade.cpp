/*
 * Joins the two operation clients and the facade to one shared transport; the HTTP constructors
 * make that transport from a copy of the settings and finish in New.
 */
#include "cli/client/facade.h"

namespace cli::client {

void MultipathStrandwayOpenAPI30::SetTransport(std::shared_ptr<client::Transport> t) {
  Mpclient.SetTransport(t);
  Route.SetTransport(t);
  // Moved last, because the two calls above still need the pointer.
  Transport = std::move(t);
}

MultipathStrandwayOpenAPI30 New(std::shared_ptr<Transport> transport) {
  return MultipathStrandwayOpenAPI30{mpclient::Client(transport), route::Client(transport),
                                     transport};
}

MultipathStrandwayOpenAPI30 NewHTTPClientWithConfig(const TransportConfig* config) {
  TransportConfig settings = config ? *config : DefaultTransportConfig();
  return New(std::make_shared<Transport>(std::move(settings)));
}

MultipathStrandwayOpenAPI30 NewHTTPClient() { return NewHTTPClientWithConfig(nullptr); }

TransportConfig DefaultTransportConfig() { return TransportConfig{}; }

}  // namespace cli::client
