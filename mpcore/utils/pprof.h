// The profiling endpoint: a small HTTP server with the process's diagnostic pages under
// /debug/pprof/. It listens on 127.0.0.1 only, like every local service of the system.
#pragma once

#include <memory>

#include "common/error.h"

namespace mpcore::utils {

class ProfilingServer {
 public:
  ProfilingServer();
  ~ProfilingServer();
  ProfilingServer(const ProfilingServer&) = delete;
  ProfilingServer& operator=(const ProfilingServer&) = delete;

  // Binds 127.0.0.1:`port` (0: the system picks one) and returns the bound port. Fails with
  // "listen tcp <address>: <reason>".
  [[nodiscard]] common::Result<int> Bind(int port);
  // Serves the pages until Stop(); call after a successful Bind(). Blocks its caller. Fails when
  // the server ends for another reason than Stop().
  [[nodiscard]] common::Result<void> Serve();
  // Ends Serve(); any thread, also before Serve() has started.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Logs "profiling server on %v" at info, serves the profiling pages on 127.0.0.1:`port` and
// returns when the server ends, after logging "profiling server on %v err: %v" at error level
// (a port that cannot be bound ends it at once). Callers run it as a task of its own.
void StartPProf(int port);

// Binds the profiling endpoint on 127.0.0.1:`port` and serves it on a thread of its own until the
// process ends; returns once bound, with the bind's error otherwise ("listen tcp ..."). An
// endpoint this call already serves on `port` counts as started.
[[nodiscard]] common::Result<void> StartProfilingTask(int port);

}  // namespace mpcore::utils
