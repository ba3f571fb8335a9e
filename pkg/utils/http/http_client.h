// Outgoing HTTP requests of pathwarden (customer callbacks, registration, log upload): a
// deadline on every request and a cap on the reply body.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace pkg::utils::http {

struct Reply {
  int status = 0;
  std::string body;
};

struct RequestOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  size_t max_reply_bytes = 1 << 20;
  std::string ca_file;  // https: CA bundle; empty: system roots
  bool any_status = false;  // true: every reply status is returned, not only 2xx
};

// POSTs `body` to an absolute http or https URL. Fails on a bad URL, a transport error, a reply
// body above the cap, and a reply status outside 2xx (the error names the status).
[[nodiscard]] common::Result<Reply> Post(const std::string& url, const std::string& body,
                                         const std::string& content_type, const RequestOptions& opt = {});

// The same for PUT (the log upload to a pre-signed URL).
[[nodiscard]] common::Result<Reply> Put(const std::string& url, const std::string& body,
                                        const std::string& content_type, const RequestOptions& opt = {});
// Any method; the reply status must be 2xx.
[[nodiscard]] common::Result<Reply> Send(const std::string& method, const std::string& url, const std::string& body,
                                         const std::string& content_type, const RequestOptions& opt = {});

}  // namespace pkg::utils::http
