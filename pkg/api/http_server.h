// A small HTTP/1.1 server for the REST API, behind an interface that keeps the HTTP library out
// of every other file.
//
// Connections are served by asynchronous sessions on one event loop; each request's handler runs
// on a task of its own (handlers may block: starting or stopping the core takes seconds, and a
// slow request never holds up a quick one), and the reply goes back to the session. Limits: at most `max_connections` open connections (further
// ones are closed at once), request headers of at most `header_limit` bytes (431), bodies of at
// most `body_limit` bytes (413), and a deadline on every read and write.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pkg::api {

struct HttpRequest {
  std::string method;
  std::string target;  // the request URI as sent (path and query)
  std::string path;    // target before '?'
  std::string query;   // after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;           // "address:port"
  bool peer_loopback = true;  // the peer's address is 127.0.0.0/8 or ::1

  // Every value of a header, names compared without regard to case, in arrival order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct HttpResponse {
  int status = 0;  // 0 until set; sent as 200 then
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces a header (names compared without regard to case).
  void SetHeader(std::string_view name, std::string value);
  const std::string* Header(std::string_view name) const;
  // The first status set wins; writing a body first fixes 200.
  void WriteHeader(int code);
  void Write(std::string_view bytes);
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

struct HttpServerOptions {
  size_t max_connections = 64;
  size_t header_limit = 8 * 1024;
  size_t body_limit = 1024 * 1024;
  std::chrono::milliseconds read_timeout{15000};
  std::chrono::milliseconds write_timeout{15000};
};

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // Binds and listens. `port` "0" picks a free port. Fails with the system's error text.
  [[nodiscard]] virtual common::Result<void> Listen(const std::string& ip, const std::string& port) = 0;
  virtual uint16_t port() const = 0;
  // Serves on the calling thread until Stop(); returns the failure that ended serving, if any.
  [[nodiscard]] virtual common::Result<void> Serve() = 0;
  // Ends Serve() from any thread.
  virtual void Stop() = 0;
};

std::unique_ptr<HttpServer> NewHttpServer(HttpHandler handler, HttpServerOptions options = {});

}  // namespace pkg::api
