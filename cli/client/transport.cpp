/*
 * Carries one operation over HTTP. Exchange joins base path and pattern, picks the scheme, encodes
 * the body with a registered producer and sends it through httplib, while a watchdog thread
 * enforces the deadline and cancellation. What comes back is either a ClientResponse, whatever its
 * status, or an error that in most cases starts with the method and URL. ConsumerFor then chooses
 * the decoder for the reply from its content type. The consumer and producer tables are filled in
 * the constructor, so both steps depend on the types registered there.
 */
#include "cli/client/transport.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>
#include <thread>

#include "common/text.h"

namespace cli::client {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes from 0x80 up are refused whether char is signed or not: as negative values they meet the
// first bound, as positive ones the second.
bool IsTokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Counts the leading token characters; 0 means the text does not start with a token. For "json x"
// it gives 4 of 6, and ParseMediaType compares such counts with the full size to find leftover
// text.
size_t TokenLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  return n;
}

// "POST" -> "Post", as HTTP client errors name the method.
std::string MethodWord(std::string_view method) {
  std::string out = common::ToLowerAscii(method);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string ExchangeErrorText(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection: return "could not establish connection";
    case httplib::Error::BindIPAddress: return "could not bind the local address";
    case httplib::Error::Read: return "failed to read the reply";
    case httplib::Error::Write: return "failed to send the request";
    case httplib::Error::Canceled: return "request canceled";
    case httplib::Error::SSLConnection: return "TLS connection failed";
    case httplib::Error::SSLLoadingCerts: return "cannot load the trusted certificates";
    case httplib::Error::SSLServerVerification: return "server certificate verification failed";
    case httplib::Error::ConnectionTimeout: return "connection timed out";
    default: return httplib::to_string(error);
  }
}

// Stands in for a reason phrase the server left out; a code not listed gives an empty text.
std::string_view StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

Consumer TextConsumer(std::string media_type) {
  return [media_type](std::string_view body) -> common::Result<std::optional<common::Json>> {
    // A blank body counts as no value rather than an error, so an empty text/plain reply still
    // gets through. Text with content cannot fill a record and fails.
    if (TrimSpace(body).find_first_not_of("\r\n") == std::string_view::npos) {
      return std::optional<common::Json>{};
    }
    return common::Fail(media_type + " reply body cannot be decoded into a record");
  };
}

// A colon is allowed, so "host:port" passes. The refused characters would end the host part of the
// URL early or break the request's header lines.
bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  return std::none_of(host.begin(), host.end(), [](char c) {
    return c == '/' || c == '?' || c == '#' || c == '@' || std::isspace(static_cast<unsigned char>(c)) ||
           std::iscntrl(static_cast<unsigned char>(c));
  });
}

}  // namespace

const std::vector<std::string>& DefaultSchemes() {
  static const std::vector<std::string> kSchemes{"http"};
  return kSchemes;
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // The letter after a dash is raised again, so "content-TYPE" becomes "Content-Type".
    upper = (c == '-');
  }
  return out;
}

void ClientRequest::SetHeaderParam(std::string_view name, std::string value) {
  std::string canonical = CanonicalHeaderName(name);
  for (auto& [k, v] : headers) {
    if (k == canonical) {
      // A repeated name overwrites in place and keeps its position, so headers holds at most one
      // entry per name set through here.
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(canonical), std::move(value));
}

std::optional<std::string> ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Names are compared without regard to case, since servers may spell them in any case; the
    // first match wins.
    if (common::EqualFoldAscii(k, name)) return v;
  }
  return std::nullopt;
}

Consumer JsonConsumer() {
  return [](std::string_view body) { return common::ParseFirstJsonValue(body); };
}

Producer JsonProducer() {
  return [](const common::OrderedJson& value) {
    return common::DumpCompact(value, /*escape_html=*/false) + "\n";
  };
}

std::string JoinUrlPath(std::string_view base_path, std::string_view pattern) {
  std::string query;
  // The query is cut off first so that its text is not split into path segments, and goes back on
  // at the end: "/api?x=1" with "/a" gives "/api/a?x=1".
  if (auto q = base_path.find('?'); q != std::string_view::npos) {
    query = std::string(base_path.substr(q));
    base_path = base_path.substr(0, q);
  }
  // The added slashes may double existing ones; the loop drops the empty segments. The parts are
  // views into this string, so it must stay unchanged until out is built.
  std::string joined = "/" + std::string(base_path) + "/" + std::string(pattern);
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // ".." removes the segment before it and does nothing at the root: "/api/./x/../v2" leaves api
    // and v2, and "/../.." leaves nothing.
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  // Splitting loses a trailing slash, so it is restored when the pattern had one. One on the base
  // path alone never comes back.
  if (!pattern.empty() && pattern.back() == '/' && out.back() != '/') out += '/';
  return out + query;
}

std::string PickScheme(const std::vector<std::string>& transport_schemes,
                       const std::vector<std::string>& operation_schemes) {
  auto pick = [](const std::vector<std::string>& list) {
    if (list.size() > 1 && std::find(list.begin(), list.end(), "https") != list.end()) {
      return std::string("https");
    }
    // front() needs a non-empty list, which both calls below check first. A list with https as its
    // one entry also gets its answer here.
    return list.front();
  };
  if (!transport_schemes.empty()) return pick(transport_schemes);
  if (!operation_schemes.empty()) return pick(operation_schemes);
  return "http";
}

// Checks the whole header but returns just the type in lower case: "Application/JSON;
// charset=UTF-8" gives "application/json". The parameters must be well formed even though they are
// dropped, so a malformed one fails the header.
common::Result<std::string> ParseMediaType(std::string_view header) {
  std::string_view v = TrimSpace(header);
  size_t semi = v.find(';');
  std::string_view type = TrimSpace(v.substr(0, semi));
  if (type.empty()) return common::Fail("mime: no media type");
  size_t first = TokenLength(type);
  if (first == 0) return common::Fail("mime: expected token");
  if (first < type.size()) {
    if (type[first] != '/') return common::Fail("mime: expected slash after first token");
    std::string_view sub = type.substr(first + 1);
    size_t second = TokenLength(sub);
    if (second == 0) return common::Fail("mime: expected token after slash");
    if (second != sub.size()) return common::Fail("mime: unexpected content after media subtype");
  }
  std::string_view params = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (!params.empty()) {
    // The first character is a semicolon on each pass: the cut above starts at one, and the check
    // at the end of the loop lets nothing else through.
    params.remove_prefix(1);  // ';'
    params = TrimSpace(params);
    // A semicolon with nothing after it is accepted.
    if (params.empty()) break;
    size_t key = TokenLength(params);
    if (key == 0 || key >= params.size() || params[key] != '=') {
      return common::Fail("mime: invalid media parameter");
    }
    params.remove_prefix(key + 1);
    if (!params.empty() && params.front() == '"') {
      size_t i = 1;
      for (; i < params.size() && params[i] != '"'; ++i) {
        // Skips the character after a backslash, so an escaped quote does not end the value. A
        // backslash at the very end pushes i past the size, which the check below reports as an
        // unclosed value.
        if (params[i] == '\\') ++i;
      }
      if (i >= params.size()) return common::Fail("mime: invalid media parameter");
      params.remove_prefix(i + 1);
    } else {
      size_t value = TokenLength(params);
      if (value == 0) return common::Fail("mime: invalid media parameter");
      params.remove_prefix(value);
    }
    params = TrimSpace(params);
    if (!params.empty() && params.front() != ';') return common::Fail("mime: invalid media parameter");
  }
  return common::ToLowerAscii(type);
}

Transport::Transport(TransportConfig config) : config_(std::move(config)) {
  // An empty base path becomes "/".
  if (config_.base_path.empty() || config_.base_path.front() != '/') {
    config_.base_path = "/" + config_.base_path;
  }
  consumers_[kJsonMime] = JsonConsumer();
  // JSON is the one type with a producer here, so a request body under another media type fails in
  // Exchange.
  producers_[kJsonMime] = JsonProducer();
  for (const char* mt : {"application/x-yaml", "application/xml", "text/plain", "text/html",
                         "text/csv", "application/octet-stream"}) {
    consumers_[mt] = TextConsumer(mt);
  }
}

common::Result<ClientResponse> Transport::Exchange(const std::string& method,
                                                   const std::string& pattern,
                                                   const std::vector<std::string>& produces,
                                                   const std::vector<std::string>& consumes,
                                                   const std::vector<std::string>& schemes,
                                                   const ClientRequest& request,
                                                   const common::async::CancelToken* given_context) {
  const std::string path = JoinUrlPath(config_.base_path, pattern);
  const std::string scheme = PickScheme(config_.schemes, schemes);
  const std::string url = scheme + "://" + config_.host + path;
  const std::string context = MethodWord(method) + " " + common::Quote(url);
  if (scheme != "http" && scheme != "https") {
    return common::Fail(context + ": unsupported protocol scheme " + common::Quote(scheme));
  }
  if (!ValidHost(config_.host)) {
    return common::Fail(context + ": invalid host " + common::Quote(config_.host));
  }

  httplib::Headers headers;
  std::vector<std::pair<std::string, std::string>> shown;  // for the debug dump, in order
  std::string accept;
  for (const auto& mt : produces) accept += (accept.empty() ? "" : ", ") + mt;
  if (!accept.empty()) shown.emplace_back("Accept", accept);
  for (const auto& h : request.headers) shown.push_back(h);
  std::string body;
  if (request.body) {
    // The first non-empty entry of consumes names the body's type; JSON is used when there is
    // none.
    std::string media = kJsonMime;
    for (const auto& mt : consumes) {
      if (!mt.empty()) {
        media = mt;
        break;
      }
    }
    auto producer = producers_.find(media);
    if (producer == producers_.end()) {
      // Fails before a connection is opened.
      return common::Fail("no producer: " + common::Quote(media));
    }
    body = producer->second(*request.body);
    shown.emplace_back("Content-Type", media);
  }
  for (const auto& [k, v] : shown) headers.emplace(k, v);

  // The dump is written before the cancellation check, so it also shows a request that is then not
  // sent. The body is printed here because it is moved into the request later.
  if (debug_) {
    std::string dump = method + " " + path + " HTTP/1.1\r\nHost: " + config_.host + "\r\n";
    for (const auto& [k, v] : shown) dump += k + ": " + v + "\r\n";
    if (request.body) dump += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    dump += "\r\n" + body;
    std::cerr << common::MaskSecrets(dump) << "\n";
  }

  // Without a context of the operation's own, the request runs under one whose deadline is the
  // request's time-out.
  const auto timeout = request.timeout;
  // With a context given, the request's time-out plays no part, even when that context has no
  // deadline.
  const common::async::CancelToken ctx = given_context != nullptr
                                             ? *given_context
                                             : common::async::CancelToken::WithDeadline(Clock::now() + timeout);
  const std::optional<Clock::time_point> deadline = ctx.Deadline();
  // Socket time-outs: a second past the time left before the deadline, or a day when there is
  // none. The watchdog below ends the exchange at the deadline or when the context is cancelled;
  // the socket time-outs only back it up, so they must not fire first.
  const auto socket_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline ? std::max(*deadline - Clock::now(), Clock::duration::zero()) + std::chrono::seconds(1)
               : Clock::duration(std::chrono::hours(24)));
  // httplib takes whole seconds plus microseconds: 1200 ms becomes 1 s and 200000 microseconds.
  const auto seconds = static_cast<time_t>(socket_timeout.count() / 1000);
  const auto micros = static_cast<time_t>((socket_timeout.count() % 1000) * 1000);
  auto past_deadline = [&] { return deadline && Clock::now() >= *deadline; };
  // Must come before the client is used, so that a context cancelled beforehand sends nothing.
  if (ctx.Cancelled()) return common::Fail(context + ": context canceled");

  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = std::move(headers);
  req.body = std::move(body);
  std::string reply_body;
  bool too_large = false;
  // Atomic because both the watchdog and the receiver may set it from different threads.
  std::atomic<bool> expired = false;
  // Returning false makes httplib abort the exchange, so send reports failure; the flags record
  // the real reason for the checks after it.
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    if (past_deadline()) {
      expired = true;
      return false;
    }
    // Tested before the append, so reply_body never grows past the limit; a body of exactly the
    // limit is accepted.
    if (reply_body.size() + n > kMaxReplyBodyBytes) {
      too_large = true;
      return false;
    }
    reply_body.append(data, n);
    return true;
  };

  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  bool sent = false;
  try {
    httplib::Client http(scheme + "://" + config_.host);
    if (!http.is_valid()) {
      return common::Fail(context + ": invalid host " + common::Quote(config_.host));
    }
    http.set_connection_timeout(seconds, micros);
    http.set_read_timeout(seconds, micros);
    http.set_write_timeout(seconds, micros);
    http.set_keep_alive(false);
    http.set_decompress(false);
    // A redirect is handed back as an ordinary reply with its own status.
    http.set_follow_location(false);
    if (scheme == "https") http.enable_server_certificate_verification(true);
    // The socket time-outs bound each connect, send and receive; this watchdog bounds the
    // whole exchange (a server trickling its headers cannot hold the run past the deadline).
    const common::async::CancelToken finished;     // the exchange has ended
    const common::async::CancelToken wake = ctx.Child();  // cancelled with ctx or at the end
    std::thread watchdog([&] {
      if (deadline) {
        wake.WaitUntil(*deadline);
      } else {
        wake.Wait();
      }
      // Stop until the exchange ends: a stop that comes before the socket is open does nothing.
      while (!finished.Cancelled()) {
        expired = true;
        http.stop();
        finished.WaitUntil(Clock::now() + std::chrono::milliseconds(20));
      }
    });
    sent = http.send(req, res, error);
    // The order matters: finished is set before the watchdog is woken. The other way round, it
    // could wake, find the exchange unfinished and mark a completed one as expired.
    finished.Cancel();
    wake.Cancel();
    // The thread uses http, wake and finished by reference, so it must end before they go out of
    // scope.
    watchdog.join();
  } catch (const std::exception& e) {
    return common::Fail(context + ": " + e.what());
  }
  if (too_large) {
    return common::Fail(context + ": reply body larger than " +
                        std::to_string(kMaxReplyBodyBytes) + " bytes");
  }
  // Cancellation is tested before the deadline, so a request hit by both reports "context
  // canceled". A reply that came in whole without the watchdog stepping in is kept even if the
  // context is cancelled by now.
  if ((expired || !sent) && ctx.Cancelled()) return common::Fail(context + ": context canceled");
  if (expired || (!sent && past_deadline())) {
    // The wording tells the two deadlines apart: the caller's context has no time-out to quote,
    // while the request's own is given in milliseconds. Both are of kind kTimeout.
    if (given_context != nullptr) {
      return common::Fail(context + ": context deadline exceeded", common::ErrorKind::kTimeout);
    }
    return common::Fail(context + ": deadline of " + std::to_string(timeout.count()) +
                            "ms exceeded",
                        common::ErrorKind::kTimeout);
  }
  if (!sent) {
    // Of httplib's errors only the connection time-out counts as kTimeout; the others are generic.
    auto kind = error == httplib::Error::ConnectionTimeout ? common::ErrorKind::kTimeout
                                                           : common::ErrorKind::kGeneric;
    return common::Fail(common::Error(context + ": " + ExchangeErrorText(error), kind));
  }

  ClientResponse reply;
  reply.code = res.status;
  reply.status_text = res.reason.empty() ? std::string(StatusText(res.status)) : res.reason;
  for (const auto& [k, v] : res.headers) reply.headers.emplace(k, v);
  reply.body = std::move(reply_body);

  if (debug_) {
    std::string dump = "HTTP/1.1 " + std::to_string(reply.code) + " " + reply.status_text + "\r\n";
    for (const auto& [k, v] : reply.headers) dump += k + ": " + v + "\r\n";
    dump += "\r\n";
    // Binary bodies stay out of the dump; a reply without a content type has its body printed.
    if (reply.Header("Content-Type").value_or("") != "application/octet-stream") {
      dump += reply.body;
    }
    std::cerr << common::MaskSecrets(dump) << "\n";
  }
  return reply;
}

common::Result<Consumer> Transport::ConsumerFor(const ClientResponse& reply) const {
  auto given = reply.Header("Content-Type");
  // A missing or empty content type is read as JSON.
  std::string header = given && !given->empty() ? *given : std::string(kJsonMime);
  auto media = ParseMediaType(header);
  if (!media) return common::Fail("parse content type: " + media.error().Text());
  if (auto it = consumers_.find(*media); it != consumers_.end()) return it->second;
  if (auto it = consumers_.find("*/*"); it != consumers_.end()) return it->second;
  return common::Fail("no consumer: " + common::Quote(header));
}

}  // namespace cli::client
