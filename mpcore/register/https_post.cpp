/*
 * Sends one JSON POST over TLS on a socket the caller supplies and returns the body of the
 * HTTP/1.x reply. HttpsPost makes the socket non-blocking, sets up certificate and peer checks,
 * then runs handshake, write and read loops that wait in WaitFor against one shared deadline.
 * Reply bytes collect in a single string, and after each successful read the parsing helpers start
 * again from its first byte, so no parser state is kept between reads. HttpReplyBody applies the
 * same parsing to a reply already held in full.
 */
#include "mpcore/register/https_post.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <charconv>
#include <cctype>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace mpcore::reg {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Takes the oldest entry of OpenSSL's per-thread error queue for the text and drops the rest, so
// stale entries don't colour a later report. With an empty queue the result reads like "tls write:
// failed".
std::string SslError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return fmt::format("{}: {}", what, e != 0 ? buf : "failed");
}

// Waits until `fd` is ready for what OpenSSL asked; false at the deadline.
bool WaitFor(int fd, int ssl_err, SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  // The cast drops fractions, so less than one millisecond left already counts as expired.
  if (left.count() <= 0) return false;
  pollfd p{fd, short(ssl_err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  // The clamp keeps a far-off deadline within poll's int argument.
  return ::poll(&p, 1, int(std::min<long long>(left.count(), 1 << 30))) > 0;
}

std::string Lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// The whole trimmed text must be digits of `base`: "1a" in base 16 gives 26, while "12x" in base
// 10, a sign, an empty text or a value too big for size_t fails.
bool ParseSize(std::string_view s, int base, size_t& out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// Result of reading the head: where the body starts and how it is framed.
struct Head {
  size_t body_at = 0;
  bool chunked = false;
  bool has_length = false;
  size_t length = 0;
};

// Parses the status line and headers once the blank line is in `raw`; nullopt while incomplete.
common::Result<std::optional<Head>> ParseHead(std::string_view raw) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const auto bad = [] { return common::Fail("malformed http reply"); };
  if (!raw.starts_with("HTTP/1.")) return bad();
  Head h;
  h.body_at = end + 4;
  // Skips the status line. In "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" pos becomes 17, end
  // is 34 and the body starts at 38. With no headers pos is already past end and the loop doesn't
  // run.
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    // This search can't miss, because the last header line ends at the CRLF that begins the
    // blank-line marker.
    size_t eol = raw.find("\r\n", pos);
    const std::string_view line = raw.substr(pos, eol - pos);
    pos = eol + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bad();
    const std::string name = Lower(line.substr(0, colon));
    const std::string_view value = line.substr(colon + 1);
    if (name == "content-length") {
      if (!ParseSize(value, 10, h.length)) return bad();
      h.has_length = true;
    } else if (name == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos) {
      h.chunked = true;
    }
  }
  return h;
}

// Decodes a chunked body; nullopt while incomplete.
common::Result<std::optional<std::string>> Dechunk(std::string_view b) {
  // For "5\r\nhello\r\n0\r\n\r\n" the first size line gives n = 5 and pos = 3, "hello" is copied,
  // pos moves to 10, and the zero size there ends the body.
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t eol = b.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view size_text = b.substr(pos, eol - pos);
    // Drops a chunk extension, so "1a;name=value" is read as size 1a.
    if (size_t semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
    size_t n = 0;
    if (!ParseSize(size_text, 16, n) || n > b.size()) return common::Fail("malformed http reply");
    pos = eol + 2;
    if (n == 0) return out;  // trailers are not needed
    if (pos + n + 2 > b.size()) return std::nullopt;
    out.append(b.substr(pos, n));
    if (b.substr(pos + n, 2) != "\r\n") return common::Fail("malformed http reply");
    pos += n + 2;
  }
}

// The body once `raw` holds all of it; nullopt while more is needed (`eof`: the peer closed).
common::Result<std::optional<std::string>> BodyIfComplete(std::string_view raw, bool eof) {
  auto head = ParseHead(raw);
  if (!head) return std::unexpected(head.error());
  if (!*head) {
    if (eof) return common::Fail("malformed http reply");
    return std::nullopt;
  }
  const std::string_view body = raw.substr((*head)->body_at);
  // Chunked framing is tested first, so a Content-Length sent along with it is ignored.
  if ((*head)->chunked) {
    auto d = Dechunk(body);
    if (d && !*d && eof) return common::Fail("malformed http reply");
    return d;
  }
  if ((*head)->has_length) {
    // Bytes beyond the announced length are left out of the result.
    if (body.size() >= (*head)->length) return std::string(body.substr(0, (*head)->length));
    if (eof) return common::Fail("malformed http reply");
    return std::nullopt;
  }
  // Without either framing header the body's end is marked by the close alone, so nothing is
  // returned before eof.
  if (eof) return std::string(body);
  return std::nullopt;
}

}  // namespace

common::Result<std::string> HttpReplyBody(std::string_view raw) {
  // With eof set, an incomplete reply becomes an error instead of nullopt, which is why the double
  // dereference below always finds a string.
  auto r = BodyIfComplete(raw, true);
  if (!r) return std::unexpected(r.error());
  return std::move(**r);
}

// `fd` must already be connected. It stays open and non-blocking afterwards, since SSL_set_fd
// doesn't hand ownership to the SSL object; closing it is left to the caller.
common::Result<std::string> HttpsPost(int fd, const HttpsPostRequest& req) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return common::Fail("cannot make the socket non-blocking");

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return common::Fail(SslError("tls context"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return common::Fail(SslError("tls version"));
  if (req.ca_file.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return common::Fail(SslError("system roots"));
  } else if (SSL_CTX_load_verify_locations(ctx.get(), req.ca_file.c_str(), nullptr) != 1) {
    return common::Fail(SslError(fmt::format("CA file {}", req.ca_file)));
  }
  // This makes a bad chain fail the handshake. It doesn't tie the certificate to the host; the
  // parameters set below do that, so they must be in place before SSL_connect.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return common::Fail(SslError("tls session"));
  if (SSL_set_fd(ssl.get(), fd) != 1) return common::Fail(SslError("tls socket"));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  in6_addr probe6;
  in_addr probe4;
  const bool is_ip = ::inet_pton(AF_INET, req.host.c_str(), &probe4) == 1 ||
                     ::inet_pton(AF_INET6, req.host.c_str(), &probe6) == 1;
  // An address literal is matched against the certificate's IP entries and sent without a server
  // name, because SNI carries DNS names only.
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, req.host.c_str()) != 1) return common::Fail(SslError("tls peer address"));
  } else {
    if (SSL_set_tlsext_host_name(ssl.get(), req.host.c_str()) != 1) return common::Fail(SslError("tls server name"));
    // Refuses wildcards inside a label, such as "w*.example.com"; "*.example.com" still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, req.host.c_str(), req.host.size()) != 1)
      return common::Fail(SslError("tls peer name"));
  }

  const auto timeout = [] { return common::Fail(common::Error::Timeout()); };
  while (true) {
    // SSL_get_error consults the thread's error queue, so a leftover entry could make a plain
    // want-read look like a failure. The write and read loops clear it for the same reason.
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(fd, err, req.deadline)) return timeout();
      continue;
    }
    // A failed certificate check gets its own message, as the general handshake error wouldn't
    // give the precise reason.
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK)
      return common::Fail(fmt::format("tls: certificate check failed: {}", X509_verify_cert_error_string(verify)));
    return common::Fail(SslError("tls handshake"));
  }

  // Asking for close lets a reply without framing headers come to an end, and identity encoding is
  // requested because nothing here decompresses a body.
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\nAccept-Encoding: identity\r\n\r\n{}",
      req.path, req.host_header, req.body.size(), req.body);
  size_t sent = 0;
  while (sent < request.size()) {
    ERR_clear_error();
    size_t n = 0;
    // `sent` moves only on success, so a retry passes the same pointer and length, as OpenSSL
    // requires of a repeated write.
    const int rc = SSL_write_ex(ssl.get(), request.data() + sent, request.size() - sent, &n);
    if (rc == 1) {
      sent += n;
      continue;
    }
    const int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(fd, err, req.deadline)) return timeout();
      continue;
    }
    return common::Fail(SslError("tls write"));
  }

  std::string raw;
  char buf[16384];
  while (true) {
    ERR_clear_error();
    size_t n = 0;
    const int rc = SSL_read_ex(ssl.get(), buf, sizeof(buf), &n);
    bool eof = false;
    if (rc == 1) {
      raw.append(buf, n);
      // The limit covers head and chunk framing as well as the body, and is tested after the
      // append, so raw can briefly exceed it by up to one buffer.
      if (raw.size() > req.max_reply_bytes) return common::Fail("http reply too large");
    } else {
      const int err = SSL_get_error(ssl.get(), rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (!WaitFor(fd, err, req.deadline)) return timeout();
        continue;
      }
      // A peer that closes without close_notify still ends the reply; the framing check below
      // tells a complete body from a cut one.
      if (err != SSL_ERROR_ZERO_RETURN && err != SSL_ERROR_SYSCALL && err != SSL_ERROR_SSL)
        return common::Fail(SslError("tls read"));
      eof = true;
    }
    // Checking after each read lets a framed reply return as soon as it is whole, without waiting
    // for the peer to close.
    auto body = BodyIfComplete(raw, eof);
    if (!body) return std::unexpected(body.error());
    if (*body) {
      // Sends close_notify without waiting for the peer's; the body is already complete, so the
      // outcome is ignored.
      SSL_shutdown(ssl.get());
      return std::move(**body);
    }
    if (eof) return common::Fail("malformed http reply");
  }
}

}  // namespace mpcore::reg
