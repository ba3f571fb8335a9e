/*
 * Runs an HTTP server on its own thread and keeps the posted bodies for a test to read. Start
 * launches the thread, which enters the namespace, binds and reports its port or an error through
 * a promise before it serves. The handler appends under `mu_` and signals `cv_`, on which
 * WaitBodies waits.
 */
#include "tools/monitorsink/monitorsink.h"

#include <httplib.h>

#include <condition_variable>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "tools/netns_fixture/netns.h"

namespace tools::monitorsink {
namespace {

class Impl final : public MonitorSink {
 public:
  ~Impl() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  common::Result<void> Start(const Options& o) {
    // `status` is copied, since the handler outlives the caller's options.
    server_.Post("/collect", [this, status = o.status](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        bodies_.push_back(req.body);
      }
      cv_.notify_all();
      res.status = status;
      res.set_content("{}", "application/json");
    });
    std::promise<common::Result<int>> ready;
    auto fut = ready.get_future();
    // `ready` may be captured by reference because Start blocks on the future until it is set.
    thread_ = std::thread([this, o, &ready] {
      if (!o.netns.empty()) {
        // Entered on the serving thread and before binding, so the listening socket belongs to
        // that namespace.
        if (auto r = netns::EnterNamespace(o.netns); !r) {
          ready.set_value(common::Fail(r.error()));
          return;
        }
      }
      int port = o.port == 0 ? server_.bind_to_any_port(o.bind_ip) : (server_.bind_to_port(o.bind_ip, o.port) ? o.port : -1);
      if (port <= 0) {
        ready.set_value(common::Fail("monitorsink: cannot bind"));
        return;
      }
      ready.set_value(port);
      server_.listen_after_bind();
      // Ends the wait in Start even if listening stops before is_running was seen true.
      listen_ended_ = true;
    });
    auto port = fut.get();
    if (!port) return std::unexpected(port.error());
    port_ = uint16_t(*port);
    // stop() only ends a loop that already runs: wait for it before handing the server out.
    while (!server_.is_running() && !listen_ended_) std::this_thread::yield();
    return {};
  }

  uint16_t port() const override { return port_; }
  std::vector<std::string> Bodies() const override {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  bool WaitBodies(size_t n, std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return bodies_.size() >= n; });
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> listen_ended_{false};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
};

}  // namespace

common::Result<std::unique_ptr<MonitorSink>> StartMonitorSink(const Options& options) {
  auto s = std::make_unique<Impl>();
  if (auto r = s->Start(options); !r) return std::unexpected(r.error());
  return std::unique_ptr<MonitorSink>(std::move(s));
}

}  // namespace tools::monitorsink
