/*
 * Serves a few pages read from /proc/self over a loopback HTTP server. Binding and serving are
 * separate steps, so a port that cannot be had is reported before anything blocks: Bind records
 * the port, and Serve refuses to run without one. Serve and Stop meet through two flags under one
 * mutex. StartPProf runs both steps on the caller's thread, while StartProfilingTask binds there
 * and serves on a detached thread.
 */
#include "mpcore/utils/pprof.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/log.h"

namespace mpcore::utils {
namespace {

constexpr const char* kHost = "127.0.0.1";

std::string ReadProcFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Address(int port) { return std::string(kHost) + ":" + std::to_string(port); }

}  // namespace

struct ProfilingServer::Impl {
  httplib::Server server;
  int port = -1;
  // Guards stopped and serving. Bind writes port without it, so Bind has to finish before another
  // thread calls Serve.
  std::mutex mu;
  std::condition_variable served;
  bool stopped = false;
  bool serving = false;
};

ProfilingServer::ProfilingServer() : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->server;
  s.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "/debug/pprof/cmdline: the command line, arguments separated by NUL bytes\n"
        "/debug/pprof/status: the process's status (threads, memory)\n"
        "/debug/pprof/maps: the process's memory mappings\n",
        "text/plain; charset=utf-8");
  });
  s.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ReadProcFile("/proc/self/cmdline"), "text/plain; charset=utf-8");
  });
  s.Get("/debug/pprof/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ReadProcFile("/proc/self/status"), "text/plain; charset=utf-8");
  });
  s.Get("/debug/pprof/maps", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ReadProcFile("/proc/self/maps"), "text/plain; charset=utf-8");
  });
}

ProfilingServer::~ProfilingServer() { Stop(); }

common::Result<int> ProfilingServer::Bind(int port) {
  if (port < 0 || port > 65535) return common::Fail("listen tcp " + Address(port) + ": invalid port");
  int bound = port;
  if (port == 0) {
    bound = impl_->server.bind_to_any_port(kHost);
  } else if (!impl_->server.bind_to_port(kHost, port)) {
    bound = -1;
  }
  // Both ways of binding report failure as a value that is not positive. The text names the
  // requested port, so a failed pick by the system shows port 0.
  if (bound <= 0) return common::Fail("listen tcp " + Address(port) + ": address cannot be bound");
  impl_->port = bound;
  return bound;
}

common::Result<void> ProfilingServer::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->port <= 0) return common::Fail("profiling server is not bound");
    // A Stop that came first is noticed here and the loop is never entered; stopped is not cleared
    // again, so a stopped server cannot be served anew.
    if (impl_->stopped) return common::Fail("server closed");
    impl_->serving = true;
  }
  // Runs without the mutex, as it blocks for as long as the server lives and Stop needs the mutex
  // meanwhile.
  const bool ok = impl_->server.listen_after_bind();
  std::lock_guard lock(impl_->mu);
  impl_->serving = false;
  impl_->served.notify_all();
  if (impl_->stopped) return common::Fail("server closed");
  if (!ok) return common::Fail("accept failed");
  return {};
}

void ProfilingServer::Stop() {
  std::unique_lock lock(impl_->mu);
  impl_->stopped = true;
  // The server only takes a stop once its loop runs; ask again until Serve has returned.
  while (impl_->serving) {
    impl_->server.stop();
    // The wait releases the mutex, which Serve must take to clear serving; holding it here would
    // leave both waiting.
    impl_->served.wait_for(lock, std::chrono::milliseconds(10));
  }
}

common::Result<void> StartProfilingTask(int port) {
  static std::mutex mu;
  static std::map<int, ProfilingServer*> serving;  // never freed: each serves until the end
  std::lock_guard lock(mu);
  if (serving.count(port)) return {};
  auto server = std::make_unique<ProfilingServer>();
  auto bound = server->Bind(port);
  if (!bound) {
    LOG_ERROR("profiling server on {} err: {}", Address(port), bound.error().message());
    // Nothing has been recorded yet and the server is freed on return, so a later call can try the
    // same port again.
    return common::Fail(bound.error());
  }
  ProfilingServer* s = server.release();
  serving[*bound] = s;
  // With port 0 and, say, 40000 bound, both 0 and 40000 lead to this server, so a second request
  // for either starts nothing new.
  if (port != *bound) serving[port] = s;
  LOG_INFO("profiling server on {}", Address(*bound));
  // The thread outlives this call and holds a bare pointer, which stays valid because the released
  // server is not deleted.
  std::thread([s, addr = Address(*bound)] {
    auto r = s->Serve();
    LOG_ERROR("profiling server on {} err: {}", addr, r ? std::string("server closed") : r.error().message());
  }).detach();
  return {};
}

void StartPProf(int port) {
  const std::string addr = Address(port);
  LOG_INFO("profiling server on {}", addr);
  ProfilingServer server;
  common::Result<void> r;
  if (auto bound = server.Bind(port); !bound) {
    r = common::Fail(bound.error());
  } else {
    r = server.Serve();
  }
  LOG_ERROR("profiling server on {} err: {}", addr, r ? std::string("server closed") : r.error().message());
}

}  // namespace mpcore::utils
