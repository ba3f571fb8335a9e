/*
 * Sends one HTTP or HTTPS request per call and returns the reply, or an error for a bad URL, a
 * transport failure, an oversized body or an unwanted status. Post and Put fix the method and hand
 * over to Send, which splits the URL, sets up a new client and collects the body under a cap. The
 * OpenSSL macro must be defined before httplib.h is included, since it switches on that library's
 * https support.
 */
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "pkg/utils/http/http_client.h"

#include <httplib.h>

#include <string_view>

namespace pkg::utils::http {

namespace {

struct Url {
  std::string scheme_host_port;
  std::string path;
};

common::Result<Url> SplitUrl(const std::string& url) {
  std::string_view v(url);
  size_t scheme_end = v.find("://");
  if (scheme_end == std::string_view::npos) return common::Fail("invalid url: " + url);
  std::string_view scheme = v.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return common::Fail("invalid url scheme: " + url);
  // Starts behind "://" so that its own slashes are not taken for the path.
  size_t path_start = v.find('/', scheme_end + 3);
  Url u;
  u.scheme_host_port = std::string(v.substr(0, path_start));
  u.path = path_start == std::string_view::npos ? "/" : std::string(v.substr(path_start));
  if (u.scheme_host_port.size() <= scheme_end + 3) return common::Fail("invalid url host: " + url);
  return u;
}

}  // namespace

common::Result<Reply> Send(const std::string& method, const std::string& url, const std::string& body,
                           const std::string& content_type, const RequestOptions& opt) {
  auto u = SplitUrl(url);
  if (!u) return std::unexpected(u.error());
  httplib::Client cli(u->scheme_host_port);
  if (!cli.is_valid()) return common::Fail("invalid url: " + url);
  // A redirect comes back as its own 3xx status and fails the status check unless any_status is
  // set.
  cli.set_follow_location(false);
  // httplib takes whole seconds plus microseconds: 1500 ms becomes 1 and 500000. The same limit is
  // set separately for connecting, reading and writing.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(opt.timeout);
  auto usecs = std::chrono::duration_cast<std::chrono::microseconds>(opt.timeout - secs);
  cli.set_connection_timeout(secs.count(), usecs.count());
  cli.set_read_timeout(secs.count(), usecs.count());
  cli.set_write_timeout(secs.count(), usecs.count());
  cli.enable_server_certificate_verification(true);
  if (!opt.ca_file.empty()) cli.set_ca_cert_path(opt.ca_file.c_str());
  std::string reply;
  bool too_big = false;
  // The request is built by hand to attach a content receiver. The body then arrives here in
  // pieces and is not stored in the response, so the result is made from reply.
  httplib::Request req;
  req.method = method;
  req.path = u->path;
  req.set_header("Content-Type", content_type);
  req.body = body;
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    // Checked before appending, so reply never grows past the cap; a body of exactly the cap is
    // accepted.
    if (reply.size() + n > opt.max_reply_bytes) {
      too_big = true;
      return false;
    }
    reply.append(data, n);
    return true;
  };
  auto res = cli.send(req);
  // Must precede the check of res: stopping the receiver also makes the request fail, and the size
  // message would be lost behind a general transport error.
  if (too_big)
    return common::Fail("reply body larger than " + std::to_string(opt.max_reply_bytes) + " bytes");
  if (!res) return common::Fail("request error: " + httplib::to_string(res.error()));
  if (!opt.any_status && (res->status < 200 || res->status > 299)) {
    return common::Fail("reply status " + std::to_string(res->status));
  }
  return Reply{res->status, std::move(reply)};
}

}  // namespace pkg::utils::http

namespace pkg::utils::http {

common::Result<Reply> Post(const std::string& url, const std::string& body, const std::string& content_type,
                           const RequestOptions& opt) {
  return Send("POST", url, body, content_type, opt);
}

common::Result<Reply> Put(const std::string& url, const std::string& body, const std::string& content_type,
                          const RequestOptions& opt) {
  return Send("PUT", url, body, content_type, opt);
}

}  // namespace pkg::utils::http
