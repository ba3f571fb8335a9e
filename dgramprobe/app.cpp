/*
 * Runs the probe tool from start to exit. Main reads the options, opens a UDP socket on the chosen
 * interface and runs the probes on a second thread, while the main thread waits for a stop signal
 * or the end of the run. Either way it then stops the connection, joins the thread and flushes the
 * log.
 */
#include "dgramprobe/app.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "dgramprobe/bind/bind.h"
#include "dgramprobe/connection.h"

namespace dgramprobe {

const mpcore::utils::ProbeToolSpec kProbeTool{.program = "dgramprobe",
                                              .default_length = 0,
                                              .log_max_size_bytes = 32ULL << 20,
                                              .shell_applies_level = true};

int Main(int argc, char** argv) {
  auto opts = mpcore::utils::StartProbeTool(argc, argv, kProbeTool);
  if (!opts) return opts.error();
  LOG_INFO("create conn probe addr {} from {}", opts->probe_addr, opts->iface);

  auto listened = bind::ListenLinuxUDP(opts->iface);
  if (!listened) {
    LOG_ERROR("create conn err: {}", listened.error().message());
    common::log::Flush();
    return 0;
  }

  // A signalfd reports only signals that are blocked from normal delivery.
  const int sfd = ::signalfd(-1, &opts->stop_signals, SFD_CLOEXEC);
  if (sfd < 0) {
    LOG_ERROR("create conn err: signalfd: {}", std::strerror(errno));
    common::log::Flush();
    return 0;  // a failed set-up ends the tool with status 0, like every other one
  }

  Connection conn(std::move(listened->fd), listened->ifname, opts->timeout, opts->length);
  std::thread runner([&] { conn.Start(opts->probe_addr, opts->count, opts->interval); });

  // The first of a signal or the end of the probe count.
  pollfd fds[2] = {{sfd, POLLIN, 0}, {conn.Done().Fd(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  // After a signal the runner may still be inside Start, so Stop has to come before the join; the
  // join must precede the destruction of conn, which the thread uses.
  conn.Stop();
  runner.join();
  ::close(sfd);
  common::log::Flush();
  return 0;
}

}  // namespace dgramprobe
