// One HTTP/1.1 POST over TLS on a socket the caller has connected, with one deadline for the
// whole exchange and a bounded reply. The server's certificate is checked against a CA file (or
// the system roots when none is given) and the host name of the URL.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace mpcore::reg {

struct HttpsPostRequest {
  std::string host;  // the URL's host: SNI and the name the certificate must carry
  std::string host_header;  // "Host:" value (host, or host:port)
  std::string path;
  std::string body;  // sent with "Content-Type: application/json"
  std::string ca_file;  // PEM roots; empty: the system's roots
  size_t max_reply_bytes = 1 << 20;  // headers and body together
  std::chrono::steady_clock::time_point deadline;
};

// Sends the request on `fd` (connected; made non-blocking here; not closed) and returns the
// reply body whatever its status. Fails on a TLS or certificate failure, a reply that is not
// HTTP/1.x, one larger than max_reply_bytes ("http reply too large"), a bad chunked body, or the
// deadline ("i/o timeout", kind kTimeout).
[[nodiscard]] common::Result<std::string> HttpsPost(int fd, const HttpsPostRequest& request);

// The body of a complete HTTP/1.x reply `raw` (headers and body; Content-Length, chunked, or up
// to the end). Fails with "malformed http reply" when it cannot be read as one.
[[nodiscard]] common::Result<std::string> HttpReplyBody(std::string_view raw);

}  // namespace mpcore::reg
