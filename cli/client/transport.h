// The HTTP run time under every operation: turns an operation description into one HTTP/1.1
// request under a deadline, and hands the reply to the operation's reader.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async/cancel.h"
#include "common/error.h"
#include "common/json_text.h"

namespace cli::client {

// Package defaults: host, base path and the scheme list.
inline constexpr const char* kDefaultHost = "localhost";
inline constexpr const char* kDefaultBasePath = "/";
const std::vector<std::string>& DefaultSchemes();  // {"http"}

// The run time's default request time-out.
inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

// Largest reply body read; a longer one fails the request.
inline constexpr size_t kMaxReplyBodyBytes = 16u << 20;

inline constexpr const char* kJsonMime = "application/json";

// A request header name in canonical form: first letter and every letter after '-' upper case,
// the rest lower case ("all" -> "All", "content-type" -> "Content-Type").
std::string CanonicalHeaderName(std::string_view name);

// The request as an operation's parameters record writes it.
struct ClientRequest {
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, in order set
  std::optional<common::OrderedJson> body;                    // the body parameter, when set

  void SetTimeout(std::chrono::milliseconds t) { timeout = t; }
  void SetHeaderParam(std::string_view name, std::string value);
  void SetBodyParam(common::OrderedJson value) { body = std::move(value); }
};

// A reply as the reader sees it.
struct ClientResponse {
  int code = 0;
  std::string status_text;
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::optional<std::string> Header(std::string_view name) const;  // any letter case
};

// Reply-body decoder of one media type: the first JSON value of the body, nullopt for a body
// that holds none. Fails when the body cannot be decoded.
using Consumer = std::function<common::Result<std::optional<common::Json>>(std::string_view)>;
// Request-body encoder of one media type.
using Producer = std::function<std::string(const common::OrderedJson&)>;

// What an operation hands the transport.
template <typename Value, typename Error>
struct OperationDescription {
  std::string id;
  std::string method;
  std::string path_pattern;
  std::vector<std::string> produces;  // reply media types accepted
  std::vector<std::string> consumes;  // body media types
  std::vector<std::string> schemes;
  std::function<common::Result<void>(ClientRequest&)> params;
  std::function<std::expected<Value, Error>(const ClientResponse&, const Consumer&)> reader;
  // A cancellation that the operation carries in place of its time-out: cancelling it ends the
  // request, and so does its deadline when it has one. Absent: the request's time-out is its
  // deadline.
  std::optional<common::async::CancelToken> context;
};

// Settings of a transport.
struct TransportConfig {
  std::string host = kDefaultHost;  // host, or host:port
  std::string base_path = kDefaultBasePath;
  std::vector<std::string> schemes = DefaultSchemes();
};

// The JSON consumer and producer of pathctl: the first JSON value of a body; one compact JSON text
// with a final line feed and <, > and & left as they are.
Consumer JsonConsumer();
Producer JsonProducer();

// Joins a base path and an operation's path the way file paths are joined: one '/' between,
// repeated '/' collapsed, "." and ".." resolved, a trailing '/' of the pattern kept; a query part
// of the base path stays at the end.
std::string JoinUrlPath(std::string_view base_path, std::string_view pattern);

// The scheme a request goes out with (see Transport::Submit).
std::string PickScheme(const std::vector<std::string>& transport_schemes,
                       const std::vector<std::string>& operation_schemes);

// Parses a Content-Type header into its lower-case media type, dropping parameters. Fails with
// "mime: ..." on a malformed header.
[[nodiscard]] common::Result<std::string> ParseMediaType(std::string_view header);

// One transport per run. Not thread-safe to reconfigure while a request is in flight.
class Transport {
 public:
  explicit Transport(TransportConfig config);

  void SetDebug(bool on) { debug_ = on; }
  bool debug() const { return debug_; }
  void SetConsumer(const std::string& media_type, Consumer c) { consumers_[media_type] = std::move(c); }
  void SetProducer(const std::string& media_type, Producer p) { producers_[media_type] = std::move(p); }
  const TransportConfig& config() const { return config_; }

  // Sends one request and reads its reply with the operation's reader. Failures of the writer,
  // the HTTP exchange (no connection, deadline passed, oversized reply), the Content-Type
  // ("parse content type: %s", "no consumer: %q") and the reader come back as errors; the first
  // three as `Error` built from a common::Error by `wrap`.
  template <typename Value, typename Error>
  std::expected<Value, Error> Submit(const OperationDescription<Value, Error>& op) {
    ClientRequest request;
    if (auto w = op.params(request); !w) return std::unexpected(Error(w.error()));
    auto reply = Exchange(op.method, op.path_pattern, op.produces, op.consumes, op.schemes, request,
                          op.context ? &*op.context : nullptr);
    if (!reply) return std::unexpected(Error(reply.error()));
    auto consumer = ConsumerFor(*reply);
    if (!consumer) return std::unexpected(Error(consumer.error()));
    return op.reader(*reply, *consumer);
  }

 private:
  common::Result<ClientResponse> Exchange(const std::string& method, const std::string& pattern,
                                          const std::vector<std::string>& produces,
                                          const std::vector<std::string>& consumes,
                                          const std::vector<std::string>& schemes,
                                          const ClientRequest& request,
                                          const common::async::CancelToken* context);
  common::Result<Consumer> ConsumerFor(const ClientResponse& reply) const;

  TransportConfig config_;
  bool debug_ = false;
  std::map<std::string, Consumer> consumers_;
  std::map<std::string, Producer> producers_;
};

}  // namespace cli::client
