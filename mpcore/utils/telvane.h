// The monitoring log sender: posts one report line to the log-collection platform over HTTPS.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace mpcore::utils {

// "sdk-" followed by the platform's topic for this daemon.
inline constexpr const char* kDefaultTelvaneTopic = "sdk-d41e7a0f6c93b25e";

struct TelvaneOptions {
  std::string defaultAddress;          // empty: MPS_TELVANE_URL, else the built-in address
  std::string caFile;                  // empty: the system roots
  int timeoutMs = 5000;                // the whole exchange, name lookup included
  std::function<int64_t()> nowMillis;  // empty: the wall clock
};

// The posted record: {"topic":..,"host":"","data":[{"timestamp":..,"message":..}]}.
std::string TelvaneRecord(const std::string& topic, int64_t timestampMillis, const std::string& line);

// Posts `line` with content type "application/json;charset=utf-8". An empty topic or address
// takes its default. The server's certificate chain and host name are always checked. Fails on
// an address that is not https://host[:port]/path, a transport failure (no connection, TLS
// failure, time-out) and an answer outside 2xx. Nothing is retried or logged.
[[nodiscard]] common::Result<void> SendMessageWith(const TelvaneOptions& options, const std::string& topic,
                                                   const std::string& address, const std::string& line);
[[nodiscard]] common::Result<void> SendMessage(const std::string& topic, const std::string& address,
                                               const std::string& line);

}  // namespace mpcore::utils
