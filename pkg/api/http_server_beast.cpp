// The HttpServer over Boost.Beast: the only file that includes the HTTP library.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "pkg/api/http_server.h"

namespace pkg::api {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The casts matter: std::tolower is undefined for negative values, which bytes above 0x7f become
// where char is signed.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

class BeastServer;

// One connection, which reads, runs the handler and writes in turn, so two requests never overlap.
// No list holds it: the callback of the pending operation or the request task keeps a shared_ptr,
// and when the last one goes the session ends and gives back its place in the count.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, BeastServer& server);
  ~Session();
  void Start() { DoRead(); }

 private:
  void DoRead();
  void OnRead(beast::error_code ec);
  void SendPlain(unsigned status, std::string body, bool close);
  void Send(HttpResponse response, bool keep_alive);
  void OnWrite(bool close, beast::error_code ec);
  void Close();

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // A member because the asynchronous write reads from it until OnWrite is called.
  http::response<http::string_body> res_;
  BeastServer& server_;
  std::string peer_;
  bool loopback_ = false;
};

class BeastServer final : public HttpServer {
 public:
  BeastServer(HttpHandler handler, HttpServerOptions options)
      : handler_(std::move(handler)),
        opt_(options),
        acceptor_(io_),
        retry_timer_(io_) {}
  // Request tasks use this server and its event loop, so destruction blocks until the last one has
  // let go of its session.
  ~BeastServer() override {
    Stop();
    std::unique_lock l(tasks_mu_);
    tasks_cv_.wait(l, [&] { return tasks_ == 0; });
  }

  common::Result<void> Listen(const std::string& ip, const std::string& port) override {
    beast::error_code ec;
    auto addr = net::ip::make_address(ip, ec);
    if (ec) return common::Fail("listen tcp " + ip + ":" + port + ": invalid address");
    unsigned value = 0;
    auto [p, perr] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number in range: "80x" stops before the end and "70000" exceeds
    // 65535, so both are refused.
    if (port.empty() || perr != std::errc() || p != port.data() + port.size() || value > 65535) {
      return common::Fail("listen tcp " + ip + ":" + port + ": invalid port");
    }
    tcp::endpoint ep(addr, static_cast<uint16_t>(value));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      return common::Fail("listen tcp " + ip + ":" + port + ": bind: " + ec.message());
    }
    // Read back from the socket, because a requested port of 0 becomes a real number only on
    // binding.
    port_ = acceptor_.local_endpoint(ec).port();
    return {};
  }

  uint16_t port() const override { return port_; }

  common::Result<void> Serve() override {
    if (!acceptor_.is_open()) return common::Fail("http: server is not listening");
    // Queued before run(), which returns at once when the loop has no work.
    DoAccept();
    io_.run();
    return {};
  }

  void Stop() override {
    // Later calls do nothing, so the destructor may call Stop again after the owner did.
    if (stopped_.exchange(true)) return;
    // The acceptor must not be used from two threads, so closing it is left to the loop. When Stop
    // comes before Serve, this step waits in the queue and ends the loop once it runs.
    net::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      io_.stop();
    });
  }

  const HttpServerOptions& options() const { return opt_; }
  // Runs one request's handler on a task of its own, so a slow request never holds up another
  // (each connection has at most one request in flight, so `max_connections` bounds the
  // tasks). False when no thread could be made.
  bool RunTask(std::function<void()> task) {
    {
      // Counted before the thread exists, so the destructor cannot see zero while a task is still
      // starting.
      std::lock_guard l(tasks_mu_);
      ++tasks_;
    }
    try {
      std::thread([this, task = std::move(task)]() mutable {
        {
          // The inner scope destroys the task, and the session reference it holds, before the
          // count drops. Once the count is zero the server may be gone, and ~Session still needs
          // it.
          auto run = std::move(task);
          run();
        }
        std::lock_guard l(tasks_mu_);
        // Notified under the lock, so the waiting destructor cannot destroy the condition variable
        // during the call.
        if (--tasks_ == 0) tasks_cv_.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      LOG_ERROR("http: no task for the request: {}", e.what());
      // The thread never started, so its place in the count is taken back here.
      std::lock_guard l(tasks_mu_);
      if (--tasks_ == 0) tasks_cv_.notify_all();
      return false;
    }
    return true;
  }
  const HttpHandler& handler() const { return handler_; }
  std::atomic<size_t>& sessions() { return sessions_; }

 private:
  void DoAccept() {
    acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
      // Ends the accept chain, also when a completion was already queued as the acceptor closed.
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: log, back off, go on.
        LOG_WARN("http: accept failed: {}", ec.message());
        retry_timer_.expires_after(std::chrono::milliseconds(50));
        retry_timer_.async_wait([this](beast::error_code) { DoAccept(); });
        return;
      }
      // With a limit of 64, a connection arriving at 63 live sessions is served and one arriving
      // at 64 is closed. Accepting goes on in both cases.
      if (sessions_.load() >= opt_.max_connections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(std::move(socket), *this)->Start();
      }
      DoAccept();
    });
  }

  HttpHandler handler_;
  HttpServerOptions opt_;
  // Declared before the event loop: sessions still queued there end after it is torn down.
  std::atomic<size_t> sessions_{0};
  std::atomic<bool> stopped_{false};
  uint16_t port_ = 0;
  net::io_context io_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_timer_;
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  size_t tasks_ = 0;  // request tasks still running
};

Session::Session(tcp::socket socket, BeastServer& server) : stream_(std::move(socket)), server_(server) {
  ++server_.sessions();
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  // If the peer's address cannot be read, loopback_ stays false and RequireToken treats the peer
  // as remote.
  if (!ec) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    loopback_ = a.is_loopback();
    peer_ = (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
  }
}

Session::~Session() { --server_.sessions(); }

void Session::DoRead() {
  // A parser takes a single message, so each request needs a new one. buffer_ is kept instead, as
  // it may already hold the first bytes of the next request.
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(server_.options().header_limit));
  parser_->body_limit(server_.options().body_limit);
  stream_.expires_after(server_.options().read_timeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
}

void Session::OnRead(beast::error_code ec) {
  // The peer has gone or took too long, so the connection closes without a reply.
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
      ec == net::error::connection_reset || ec == net::error::operation_aborted) {
    Close();
    return;
  }
  if (ec == http::error::body_limit) {
    SendPlain(413, "{\"message\":\"request body too large\"}\n", true);
    return;
  }
  if (ec == http::error::header_limit) {
    SendPlain(431, "431 Request Header Fields Too Large", true);
    return;
  }
  if (ec) {
    // Comparing categories covers the parser's errors as a group: a malformed message gets a 400,
    // while a transport failure just closes.
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
      SendPlain(400, "400 Bad Request", true);
    } else {
      Close();
    }
    return;
  }
  auto req = parser_->release();
  HttpRequest in;
  in.method = std::string(req.method_string());
  in.target = std::string(req.target());
  // "/a?x=1" gives path "/a" and query "x=1"; without a '?' the whole target is the path.
  auto q = in.target.find('?');
  in.path = in.target.substr(0, q);
  if (q != std::string::npos) in.query = in.target.substr(q + 1);
  for (const auto& f : req) in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  in.body = std::move(req.body());
  in.peer = peer_;
  in.peer_loopback = loopback_;
  bool keep_alive = req.keep_alive();
  // Lifts the read deadline, since the handler may block for longer than that; Send sets a new one
  // for the write.
  stream_.expires_never();
  auto self = shared_from_this();
  bool running = server_.RunTask([self, in = std::move(in), keep_alive]() mutable {
    HttpResponse out;
    try {
      self->server_.handler()(in, out);
    } catch (const std::exception& e) {
      LOG_ERROR("http: handler of {} {} failed: {}", in.method, in.target, e.what());
      // Drops whatever the handler had written. Without this a status it had already set would win
      // over the 500.
      out = HttpResponse{};
      out.WriteHeader(500);
    }
    // The executor is fetched first because self is moved into the posted lambda. Posting returns
    // the reply to the loop thread, where the stream's reads and writes are started.
    auto ex = self->stream_.get_executor();
    net::post(ex, [self = std::move(self), out = std::move(out), keep_alive]() mutable {
      self->Send(std::move(out), keep_alive);
    });
  });
  // The local self still holds the session here, although the task that was to own it is gone.
  if (!running) SendPlain(503, "503 Service Unavailable", true);
}

void Session::SendPlain(unsigned status, std::string body, bool close) {
  HttpResponse r;
  r.WriteHeader(static_cast<int>(status));
  if (body.starts_with("{")) r.SetHeader("Content-Type", "application/json; charset=UTF-8");
  r.Write(body);
  Send(std::move(r), !close);
}

void Session::Send(HttpResponse response, bool keep_alive) {
  res_ = {};
  res_.version(11);
  res_.result(static_cast<unsigned>(response.status == 0 ? 200 : response.status));
  for (auto& [k, v] : response.headers) res_.insert(k, v);
  if (!response.body.empty() && !response.Header("Content-Type")) {
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  res_.body() = std::move(response.body);
  res_.keep_alive(keep_alive);
  // Derives the length header from the body, so it has to follow the body assignment.
  res_.prepare_payload();
  stream_.expires_after(server_.options().write_timeout);
  bool close = !keep_alive;
  http::async_write(stream_, res_, [self = shared_from_this(), close](beast::error_code ec, size_t) {
    self->OnWrite(close, ec);
  });
}

void Session::OnWrite(bool close, beast::error_code ec) {
  if (ec || close) {
    Close();
    return;
  }
  // A kept-alive connection starts over with the next request; this is the only way back to
  // reading.
  DoRead();
}

void Session::Close() {
  beast::error_code ignored;
  // Tells the peer that no more data follows; an error is ignored, as the peer may have left
  // already.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.close();
}

}  // namespace

// Repeated headers stay separate entries, which lets RequireToken and ReadHeaderSwitch count them.
std::vector<std::string> HttpRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) out.push_back(v);
  }
  return out;
}

void HttpResponse::SetHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string* HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return &v;
  }
  return nullptr;
}

void HttpResponse::WriteHeader(int code) {
  if (status == 0) status = code;
}

void HttpResponse::Write(std::string_view bytes) {
  if (status == 0) status = 200;
  body.append(bytes);
}

std::unique_ptr<HttpServer> NewHttpServer(HttpHandler handler, HttpServerOptions options) {
  return std::make_unique<BeastServer>(std::move(handler), options);
}

}  // namespace pkg::api
