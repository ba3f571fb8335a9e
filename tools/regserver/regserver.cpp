/*
 * Serves scripted HTTPS replies from a background thread and logs each POST it receives. Start
 * loads the certificate and key, registers one catch-all handler and launches the thread, which
 * enters the namespace, binds, and reports its port or an error through a promise. The caller gets
 * the object once the listen loop runs or has ended. Handlers and the caller share the script and
 * the log under one mutex.
 */
#include "tools/regserver/regserver.h"


#include <httplib.h>
#include <openssl/pem.h>

#include <deque>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "tools/netns_fixture/netns.h"

namespace tools::regserver {
namespace {

class Impl final : public RegServer {
 public:
  // Stopping first lets the listen call return so that the join can finish. Start may have failed
  // before creating a server or thread, hence both checks.
  ~Impl() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  common::Result<void> Start(const Options& o) {
    BIO* cb = BIO_new_mem_buf(o.cert_pem.data(), int(o.cert_pem.size()));
    X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(o.key_pem.data(), int(o.key_pem.size()));
    EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(kb);
    if (!cert || !key) {
      X509_free(cert);
      EVP_PKEY_free(key);
      return common::Fail("regserver: bad certificate or key");
    }
    server_ = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!server_->is_valid()) return common::Fail("regserver: TLS set-up failed");
    // The chain's intermediate goes with the leaf.
    if (SSL_CTX* ctx = server_->ssl_context()) {
      BIO* chain = BIO_new_mem_buf(o.cert_pem.data(), int(o.cert_pem.size()));
      X509* first = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
      X509_free(first);
      // The leaf was read and freed above, so this adds what follows it. The context owns a
      // certificate once added; only a refused one is freed here. The read that ends the loop
      // leaves an OpenSSL error queued, which is then cleared.
      while (X509* extra = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
        if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) X509_free(extra);
      }
      ERR_clear_error();
      BIO_free(chain);
    }
    server_->Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back({req.path, req.body, req.get_header_value("Host")});
      auto it = script_.find(req.path);
      if (it == script_.end() || it->second.empty()) {
        res.status = 404;
        return;
      }
      Reply r = it->second.front();
      // The last reply stays queued and repeats: with 503 then 200 scripted, three requests get
      // 503, 200, 200.
      if (it->second.size() > 1) it->second.pop_front();
      res.status = r.status;
      res.set_content(r.body, "application/json");
    });
    std::promise<common::Result<int>> ready;
    auto fut = ready.get_future();
    // The options are copied because the thread outlives this call; `ready` can be a reference
    // because Start blocks on its future.
    thread_ = std::thread([this, o, &ready] {
      if (!o.netns.empty()) {
        if (auto r = netns::EnterNamespace(o.netns); !r) {
          ready.set_value(common::Fail(r.error()));
          return;
        }
      }
      int port = o.port;
      if (port == 0) {
        port = server_->bind_to_any_port(o.bind_ip);
      } else if (!server_->bind_to_port(o.bind_ip, port)) {
        port = -1;
      }
      if (port <= 0) {
        ready.set_value(common::Fail("regserver: cannot bind"));
        return;
      }
      ready.set_value(port);
      server_->listen_after_bind();
      listen_ended_ = true;
    });
    auto port = fut.get();
    if (!port) return std::unexpected(port.error());
    port_ = uint16_t(*port);
    // stop() only ends a loop that already runs: wait for it before handing the server out.
    while (!server_->is_running() && !listen_ended_) std::this_thread::yield();
    return {};
  }

  uint16_t port() const override { return port_; }
  void Script(const std::string& path, Reply reply) override {
    std::lock_guard lock(mu_);
    // A reply kept for repeating is still at the front, so it is served once more before this one.
    // Clear the path first to switch at once.
    script_[path].push_back(std::move(reply));
  }
  void Clear(const std::string& path) override {
    std::lock_guard lock(mu_);
    script_.erase(path);
  }
  std::vector<Request> Requests() const override {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::atomic<bool> listen_ended_{false};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Reply>> script_;
  std::vector<Request> requests_;
};

}  // namespace

common::Result<std::unique_ptr<RegServer>> StartRegServer(const Options& options) {
  auto s = std::make_unique<Impl>();
  if (auto r = s->Start(options); !r) return std::unexpected(r.error());
  return std::unique_ptr<RegServer>(std::move(s));
}

// Both strings go in unescaped, so `message` must already be valid inside JSON quotes.
std::string Envelope(int code, const std::string& message, const std::string& data) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\",\"data\":" + data + "}";
}

}  // namespace tools::regserver
