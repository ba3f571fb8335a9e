// A probe socket through a SOCKS5 proxy: the UDP association of the SOCKS5 client, served by a
// thread of its own, with the replies handed to the probe connection through a bounded queue and
// an event descriptor it can poll.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "mpcore/speedtest/probe_socket.h"

namespace mpcore::speedtest {

struct SocksProbeOptions {
  std::string server;  // the proxy's "host:port"
  std::string user;    // the credentials go to the proxy only, never to a log
  std::string pass;
  std::chrono::milliseconds open_timeout{5000};  // a proxy that completes no association by then fails
  size_t max_queued = 64;                         // replies waiting for the connection; more are dropped
};

// Opens a UDP association on 0.0.0.0, any port. Errors are those of the SOCKS5 client, or
// "<server> connect error: timeout" when the association is not complete within `open_timeout`.
[[nodiscard]] common::Result<std::unique_ptr<ProbeSocket>> OpenSocksProbeSocket(const SocksProbeOptions& options);

}  // namespace mpcore::speedtest
