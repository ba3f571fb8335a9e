/*
 * Runs the probe from start-up to exit: it reads the options, resolves and connects to the target,
 * then probes on a second thread while the calling thread waits for a stop signal. A failure to
 * resolve or connect is logged, flushed and ends with status 0, while a start-up failure returns
 * its own code.
 */
#include "synprobe/app.h"

#include <signal.h>
#include <sys/socket.h>

#include <thread>

#include "common/log.h"
#include "synprobe/bind/bind.h"
#include "synprobe/metric_conn.h"

namespace synprobe {

const mpcore::utils::ProbeToolSpec kProbeTool{.program = "synprobe",
                                              .default_length = 1000,
                                              .log_max_size_bytes = 50ULL << 20,
                                              .shell_applies_level = false};

int Main(int argc, char** argv) {
  auto opts = mpcore::utils::StartProbeTool(argc, argv, kProbeTool);
  if (!opts) return opts.error();

  auto target = mpcore::utils::ResolveIpv4(opts->probe_addr, SOCK_STREAM);
  if (!target) {
    LOG_ERROR("create conn err: {}", target.error().message());
    common::log::Flush();
    return 0;
  }
  auto dialed = bind::DialLinuxTCP(opts->iface, *target);
  if (!dialed) {
    LOG_ERROR("create conn err: {}", dialed.error().message());
    common::log::Flush();
    return 0;
  }
  LOG_INFO("create conn probe addr {} from {}, length {}", opts->probe_addr, dialed->ifname, opts->length);

  MetricConn conn(std::move(dialed->fd), {.name = dialed->ifname,
                                          .probe_addr = opts->probe_addr,
                                          .timeout = opts->timeout,
                                          .length = opts->length});
  std::thread runner([&] { conn.Start(opts->count, opts->interval); });

  int sig = 0;
  // sigwait returns an error number instead of a signal on failure, so a nonzero result waits
  // again.
  while (::sigwait(&opts->stop_signals, &sig) != 0) {
  }
  // Stop must come before the join, since Start returns only once the run is cancelled. It does no
  // harm if the reader already ended it.
  conn.Stop();
  runner.join();
  common::log::Flush();
  return 0;
}

}  // namespace synprobe
