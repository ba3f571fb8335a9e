/*
 * Posts one JSON record over HTTPS and gives the caller an answer within a fixed time.
 * SendMessageWith starts a detached thread that runs SendOnce, then waits on a future for its
 * result. SendOnce fills in defaults, splits the address, sets the certificate checks on the
 * client's TLS context and posts; those settings must be complete before the post, since the
 * connection is created from that context. The macro has to be defined before httplib.h is
 * included, or SSLClient does not exist.
 */
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "mpcore/utils/telvane.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/text.h"

namespace mpcore::utils {
namespace {
// The first verification failure of this thread's current exchange, for the error text.
thread_local int t_verifyError = X509_V_OK;
// OpenSSL calls this during chain verification, on the thread doing the handshake, hence the
// thread-local variable. It returns ok unchanged, so it records a failure without overruling it,
// and keeps the first one because later ones may only follow from it.
int RecordVerify(int ok, X509_STORE_CTX* store) {
  if (!ok && t_verifyError == X509_V_OK) t_verifyError = X509_STORE_CTX_get_error(store);
  return ok;
}
constexpr const char* kBuiltInAddress = "https://collect.telvane.invalid/collect";
}  // namespace

std::string TelvaneRecord(const std::string& topic, int64_t ts, const std::string& line) {
  nlohmann::ordered_json rec;
  rec["topic"] = topic;
  rec["host"] = "";
  rec["data"] = nlohmann::ordered_json::array({nlohmann::ordered_json{{"timestamp", ts}, {"message", line}}});
  // Bytes that are not valid UTF-8 are replaced by U+FFFD. The default handler would throw, and an
  // exception leaving the detached sender thread would end the process.
  return rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// One exchange: address, name lookup, TLS, post, answer.
common::Result<void> SendOnce(const TelvaneOptions& o, const std::string& topicIn, const std::string& addressIn,
                              const std::string& line) {
  const int64_t now = o.nowMillis ? o.nowMillis() : common::WallNowNanos() / 1'000'000;
  const std::string topic = topicIn.empty() ? kDefaultTelvaneTopic : topicIn;
  std::string address = addressIn;
  // The order is the argument, the option, the environment variable, then the built-in address; a
  // variable that is set but empty counts as unset.
  if (address.empty()) address = o.defaultAddress;
  if (address.empty()) {
    const char* env = std::getenv("MPS_TELVANE_URL");
    address = env && *env ? env : kBuiltInAddress;
  }
  const std::string body = TelvaneRecord(topic, now, line);

  constexpr std::string_view kScheme = "https://";
  if (address.rfind(kScheme, 0) != 0) return common::Fail("telvane address " + address + " is not https");
  const size_t slash = address.find('/', kScheme.size());
  const std::string authority =
      address.substr(kScheme.size(), slash == std::string::npos ? std::string::npos : slash - kScheme.size());
  const std::string path = slash == std::string::npos ? "/" : address.substr(slash);
  std::string host = authority;
  int port = 443;
  // A colon with a ']' after it belongs to an IPv6 literal: "[::1]" keeps port 443, while
  // "[::1]:8443" gives 8443.
  if (const size_t colon = authority.rfind(':');
      colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    host = authority.substr(0, colon);
    auto p = common::ParseInt(authority.substr(colon + 1));
    if (!p || *p <= 0 || *p > 65535)
      return common::Fail("telvane address " + address + " has an invalid port");
    port = static_cast<int>(*p);
  }
  // The brackets belong to the URL form only; inet_pton below needs the bare "::1" to recognise an
  // IP address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return common::Fail("telvane address " + address + " has no host");

  httplib::SSLClient client(host, port);
  if (!client.is_valid()) return common::Fail("telvane address " + address + " is invalid");
  // The handshake itself checks the chain (the CA file or the system roots) and the host name.
  SSL_CTX* ctx = client.ssl_context();
  if (!ctx) return common::Fail("telvane: no TLS context");
  client.enable_server_certificate_verification(false);
  // With the library's own check turned off, the verdict rests on this mode: SSL_VERIFY_PEER ends
  // the handshake when the chain or the expected host does not match.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, RecordVerify);
  t_verifyError = X509_V_OK;
  if (!o.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, o.caFile.c_str(), nullptr) != 1)
      return common::Fail("telvane: cannot load CA file " + o.caFile);
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return common::Fail("telvane: cannot load the system roots");
  }
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  in6_addr a6{};
  in_addr a4{};
  const bool isIp = inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  // An IP address is compared with the certificate's IP entries and a name with its DNS names, so
  // the wrong setter would refuse a good certificate.
  const int set = isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (set != 1) return common::Fail("telvane: cannot set the expected host " + host);

  const auto limit = std::chrono::milliseconds(o.timeoutMs);
  client.set_connection_timeout(limit);
  client.set_read_timeout(limit);
  client.set_write_timeout(limit);
  auto res = client.Post(path, body, "application/json;charset=utf-8");
  if (!res) {
    std::string why = httplib::to_string(res.error());
    // The recorded verification error is the most specific reason, so it goes before OpenSSL's
    // error queue, which is read only when no such error was recorded.
    if (t_verifyError != X509_V_OK) {
      why += std::string(": ") + X509_verify_cert_error_string(t_verifyError);
    } else if (const unsigned long e = ERR_get_error(); e != 0) {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      why += std::string(": ") + buf;
    }
    ERR_clear_error();
    return common::Fail("post " + address + ": " + why);
  }
  // A redirect such as 302 also counts as a failure.
  if (res->status < 200 || res->status > 299)
    return common::Fail("post " + address + ": status " + std::to_string(res->status));
  return {};
}

}  // namespace

common::Result<void> SendMessageWith(const TelvaneOptions& o, const std::string& topic, const std::string& address,
                                     const std::string& line) {
  // The name lookup cannot be given a time-out of its own, and each socket step has one of its
  // own: the whole exchange runs on a thread of its own and the caller waits for it at most the
  // bound. A late exchange goes on to its end meanwhile, its result unread.
  auto result = std::make_shared<std::promise<common::Result<void>>>();
  std::future<common::Result<void>> done = result->get_future();
  // Everything is captured by value and the promise is shared, so the thread can finish after the
  // caller has returned and its own strings are gone.
  std::thread([result, o, topic, address, line] { result->set_value(SendOnce(o, topic, address, line)); }).detach();
  const auto limit = std::chrono::milliseconds(o.timeoutMs);
  // The same limit applies to each socket step and to the whole: with 5000 ms, a 3 s connect and a
  // 4 s read each pass, yet the caller gets its error after 5 s. The record may therefore still be
  // delivered after a failure is returned.
  if (done.wait_for(limit) != std::future_status::ready) {
    const std::string shown = address.empty() ? "the monitoring address" : address;
    return common::Fail("post " + shown + ": no answer within " + common::FormatDuration(limit));
  }
  return done.get();
}

common::Result<void> SendMessage(const std::string& topic, const std::string& address,
                                 const std::string& line) {
  return SendMessageWith(TelvaneOptions{}, topic, address, line);
}

}  // namespace mpcore::utils
