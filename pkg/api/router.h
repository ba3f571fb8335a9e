// The REST router of pathwarden and the reply conventions every endpoint follows.
//
// Matching: an unclean path (repeated slashes, "." or "..") is answered 301 with the cleaned
// path; routes are tried in table order and match on exact path and method; a path that differs
// from a route's pattern only by one trailing slash is answered 301 with the pattern's form; a
// known path with another method gets 405 and an empty body; anything else 404
// "404 page not found".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "pkg/api/http_server.h"

namespace pkg::api {

struct EndpointEntry {
  std::string name;
  std::string method;
  std::string path;
  HttpHandler handler;
};

// The 24 endpoints: name, method and path in table order (handlers are filled by NewEndpointTable).
struct EndpointRow {
  const char* name;
  const char* method;
  const char* path;
};
const std::vector<EndpointRow>& EndpointRows();

// Handlers by endpoint name; an endpoint without one answers 501 {"message":"<name> is not
// available in this build"}.
using HandlerSet = std::map<std::string, HttpHandler, std::less<>>;
std::vector<EndpointEntry> NewEndpointTable(const HandlerSet& handlers);

using Middleware = std::function<HttpHandler(HttpHandler)>;

class Router {
 public:
  explicit Router(std::vector<EndpointEntry> table);
  // Wraps every matched handler (outermost last added).
  void Use(Middleware m);
  // A handler for every request that no route takes (after the redirects), wrong methods
  // included; replaces the 405 and 404 answers.
  void SetFallback(HttpHandler h) { fallback_ = std::move(h); }
  void Handle(const HttpRequest& req, HttpResponse& res) const;

 private:
  std::vector<EndpointEntry> routes_;
  HttpHandler fallback_;
};

// The path as the router cleans it: "." and ".." resolved, repeated slashes joined, a leading
// slash added, a trailing slash kept.
std::string CleanPath(std::string_view path);

// Reply writers: a UserError body (JSON and a line feed) with the status.
void HttpWriteErrorContent(HttpResponse& res, std::string_view text, int status);
inline void HttpWriteError(HttpResponse& res, const common::Error& e, int status) {
  HttpWriteErrorContent(res, e.message(), status);
}
void HttpWriteOK(HttpResponse& res, std::string_view message = "OK");

// The request-logging filter of the start-up: "/api/v2/" requests get an entered and a
// finished line around the handler.
HttpHandler FilterHandler(HttpHandler next);

// Refuses requests of non-loopback peers without "Authorization: Bearer <token>" (401). An empty
// token lets every peer through (the API then listens on loopback only).
HttpHandler RequireToken(HttpHandler next, std::string token);

// How an endpoint reads a boolean header switch ("All", "enable").
struct HeaderSwitch {
  size_t count = 0;   // how often the header was given
  std::string first;  // its first value
};
HeaderSwitch ReadHeaderSwitch(const HttpRequest& req, std::string_view name);

}  // namespace pkg::api
