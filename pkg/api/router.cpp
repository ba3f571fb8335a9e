/*
 * Turns endpoint rows and named handlers into a route table and sends each request through it. The
 * Router wraps every handler in an access logger at construction, and each later Use adds a layer
 * outside that. Handle cleans the path first, then looks for an exact match, then for a
 * trailing-slash redirect, and only then falls back or answers with an error. The reply writers,
 * token check and header reader at the end are shared by endpoints and start-up.
 */
#include "pkg/api/router.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

#include "common/log.h"
#include "common/text.h"
#include "pkg/model/models.h"

namespace pkg::api {

// The names are the keys that handlers register under, so renaming one here without its Register
// call turns that endpoint into a 501.
const std::vector<EndpointRow>& EndpointRows() {
  static const std::vector<EndpointRow> rows = {
      {"GetCallBack", "GET", "/api/v2/client/getCallback"},
      {"SetCallBack", "POST", "/api/v2/client/setCallback"},
      {"SetProbeAddress", "POST", "/api/v2/client/setProbeAddress"},
      {"CallBackMock", "POST", "/api/v2/client/callBackMock"},
      {"Index", "GET", "/api/v2/"},
      {"GetSystemInfo", "GET", "/api/v2/client/info"},
      {"GetPathFlowStatistics", "GET", "/api/v2/client/flowStatistics"},
      {"AddSpeedModeRules", "POST", "/api/v2/client/multi-mode"},
      {"DeleteSpeedModeRules", "DELETE", "/api/v2/client/multi-mode"},
      {"GetSpeedModeRules", "GET", "/api/v2/client/multi-mode"},
      {"GetMPStatus", "GET", "/api/v2/client/mp-strandway"},
      {"UpdateAccConfig", "POST", "/api/v2/client/mp-strandway"},
      {"StartMPClient", "POST", "/api/v2/client/mp-strandway/start"},
      {"RestartMPClient", "POST", "/api/v2/client/mp-strandway/restart"},
      {"StopMPClient", "POST", "/api/v2/client/mp-strandway/stop"},
      {"AddMPRoute", "POST", "/api/v2/route/businessRoute"},
      {"DeleteMPRoute", "DELETE", "/api/v2/route/businessRoute"},
      {"EnablePolicyRouting", "POST", "/api/v2/route/policyRouteManagment"},
      {"GetMPRoute", "GET", "/api/v2/route/businessRoute"},
      {"ReportLog", "POST", "/api/v2/diagnosis/log"},
      {"SetMasterInterface", "POST", "/api/v2/client/masterInterface"},
      {"GetMasterInterface", "GET", "/api/v2/client/masterInterface"},
      {"AddBypassRule", "POST", "/api/v2/probe/bypass/rule"},
      {"DeleteBypassRule", "DELETE", "/api/v2/probe/bypass/rule"},
  };
  return rows;
}

namespace {

// The access log line: method, request URI, route name and the time spent.
HttpHandler Logger(HttpHandler inner, std::string name) {
  return [inner = std::move(inner), name = std::move(name)](const HttpRequest& req, HttpResponse& res) {
    auto start = std::chrono::steady_clock::now();
    // The line is written after the handler returns, so it includes the handler's full time; a
    // handler that throws leaves no line.
    inner(req, res);
    auto spent = std::chrono::duration_cast<common::Duration>(std::chrono::steady_clock::now() - start);
    LOG_INFO("{} {} {} {}", req.method, req.target, name, common::FormatDuration(spent));
  };
}

HttpHandler NotAvailable(std::string name) {
  return [name = std::move(name)](const HttpRequest&, HttpResponse& res) {
    res.SetHeader("Content-Type", "application/json; charset=UTF-8");
    HttpWriteErrorContent(res, name + " is not available in this build", 501);
  };
}

// Carries the query over: "/api/v2//client/info?x=1" is sent to "/api/v2/client/info?x=1".
void Redirect(const HttpRequest& req, HttpResponse& res, const std::string& path) {
  std::string location = path;
  if (!req.query.empty()) location += "?" + req.query;
  res.SetHeader("Location", location);
  res.WriteHeader(301);
}

}  // namespace

std::vector<EndpointEntry> NewEndpointTable(const HandlerSet& handlers) {
  std::vector<EndpointEntry> table;
  for (const auto& row : EndpointRows()) {
    auto it = handlers.find(row.name);
    // The handler is copied, so the set may be destroyed once the table is built.
    table.push_back(
        {row.name, row.method, row.path, it != handlers.end() ? it->second : NotAvailable(row.name)});
  }
  return table;
}

// Splits on slashes and rebuilds from the kept segments: "/a//b/../c/" keeps a and c and gives
// "/a/c/". A ".." with nothing left to remove is dropped, so "/.." gives "/".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes path.size() so that an empty last segment is visited too; the step past the
  // end then stops the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

Router::Router(std::vector<EndpointEntry> table) : routes_(std::move(table)) {
  for (auto& r : routes_) {
    // Handle compares methods exactly, so table entries are brought to upper case once here.
    std::transform(r.method.begin(), r.method.end(), r.method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Innermost layer: a middleware that answers by itself, as RequireToken does on a 401, leaves
    // no access line.
    r.handler = Logger(std::move(r.handler), r.name);
  }
}

void Router::Use(Middleware m) {
  for (auto& r : routes_) r.handler = m(std::move(r.handler));
}

void Router::Handle(const HttpRequest& req, HttpResponse& res) const {
  std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    Redirect(req, res, clean);
    return;
  }
  const std::string& path = req.path;
  // "/a/" is also tried as "/a", and "/a" as "/a/". The size test keeps "/" from becoming an empty
  // path.
  std::string toggled = path.ends_with('/') && path.size() > 1 ? path.substr(0, path.size() - 1) : path + "/";
  bool path_known = false;
  // The methods served on this path (or, when it has none, with its final slash toggled), for
  // the Allow header of a 405 reply.
  std::string allow, allow_toggled;
  auto add_method = [](std::string& list, const std::string& method) {
    if (list.find(method) == std::string::npos) list += (list.empty() ? "" : ", ") + method;
  };
  // Remembered instead of answered at once, because an exact match further down the table must win
  // over a redirect.
  const EndpointEntry* slash_match = nullptr;
  for (const auto& r : routes_) {
    if (r.path == path) {
      path_known = true;
      // Methods gather in table order until one matches. A PUT on "/api/v2/client/multi-mode"
      // matches none and ends with "POST, DELETE, GET".
      add_method(allow, r.method);
      if (r.method == req.method) {
        r.handler(req, res);
        return;
      }
    } else if (r.path == toggled) {
      path_known = true;
      add_method(allow_toggled, r.method);
      if (r.method == req.method && !slash_match) slash_match = &r;
    }
  }
  if (slash_match) {
    Redirect(req, res, slash_match->path);
    return;
  }
  // Comes after both redirects but before the 405 and 404, which therefore apply only when no
  // fallback is set.
  if (fallback_) {
    fallback_(req, res);
    return;
  }
  if (path_known) {
    res.SetHeader("Allow", allow.empty() ? allow_toggled : allow);
    res.WriteHeader(405);
    return;
  }
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.WriteHeader(404);
  res.Write("404 page not found\n");
}

// Leaves Content-Type to the caller; without one the server sends the JSON as text/plain. A status
// that was set earlier stays, as the first one wins.
void HttpWriteErrorContent(HttpResponse& res, std::string_view text, int status) {
  res.WriteHeader(status);
  res.Write(model::Encode(model::UserError{std::string(text)}) + "\n");
}

void HttpWriteOK(HttpResponse& res, std::string_view message) {
  res.WriteHeader(200);
  res.Write(model::Encode(model::UserError{std::string(message)}) + "\n");
}

HttpHandler FilterHandler(HttpHandler next) {
  return [next = std::move(next)](const HttpRequest& req, HttpResponse& res) {
    bool api = req.target.find("/api/v2/") != std::string::npos;
    if (api) LOG_INFO(">>>>>>http {} request[{}] entered.", req.method, req.target);
    // If next throws, the finished line is missing from the log.
    next(req, res);
    if (api) LOG_INFO("------http {} request[{}] finished.", req.method, req.target);
  };
}

HttpHandler RequireToken(HttpHandler next, std::string token) {
  return [next = std::move(next), token = std::move(token)](const HttpRequest& req, HttpResponse& res) {
    if (!token.empty() && !req.peer_loopback) {
      auto values = req.HeaderValues("Authorization");
      std::string want = "Bearer " + token;
      // Exactly one Authorization header is accepted, so a repeated one is refused even if both
      // are right. Lengths are compared first because CRYPTO_memcmp reads want.size() bytes from
      // both sides; its time does not depend on where they differ.
      bool ok = values.size() == 1 && values[0].size() == want.size() &&
                CRYPTO_memcmp(values[0].data(), want.data(), want.size()) == 0;
      if (!ok) {
        LOG_WARN("refused {} {} from {}: missing or wrong API token", req.method, req.target, req.peer);
        res.SetHeader("Content-Type", "application/json; charset=UTF-8");
        res.SetHeader("WWW-Authenticate", "Bearer");
        HttpWriteErrorContent(res, "unauthorized", 401);
        return;
      }
    }
    next(req, res);
  };
}

// The count tells a missing header (0) from one given with an empty value (1), and shows repeats;
// judging the value is left to the endpoint.
HeaderSwitch ReadHeaderSwitch(const HttpRequest& req, std::string_view name) {
  auto values = req.HeaderValues(name);
  HeaderSwitch s;
  s.count = values.size();
  if (!values.empty()) s.first = values.front();
  return s;
}

}  // namespace pkg::api
