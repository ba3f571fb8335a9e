#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "mpcore/utils/telvane.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "common/clock.h"

namespace mpcore::utils {
namespace {
constexpr const char* kBuiltInAddress = "https://collect.telvane.invalid/collect";
}  // namespace

std::string TelvaneRecord(const std::string& topic, int64_t ts, const std::string& line) {
  nlohmann::ordered_json rec;
  rec["topic"] = topic;
  rec["host"] = "";
  rec["data"] = nlohmann::ordered_json::array({nlohmann::ordered_json{{"timestamp", ts}, {"message", line}}});
  return rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

common::Result<void> SendMessageWith(const TelvaneOptions& o, const std::string& topicIn, const std::string& addressIn,
                                     const std::string& line) {
  const int64_t now = o.nowMillis ? o.nowMillis() : common::WallNowNanos() / 1'000'000;
  const std::string topic = topicIn.empty() ? kDefaultTelvaneTopic : topicIn;
  std::string address = addressIn;
  if (address.empty()) address = o.defaultAddress;
  if (address.empty()) {
    const char* env = std::getenv("MPS_TELVANE_URL");
    address = env && *env ? env : kBuiltInAddress;
  }
  const std::string body = TelvaneRecord(topic, now, line);

  constexpr std::string_view kScheme = "https://";
  if (address.rfind(kScheme, 0) != 0) return common::Fail("telvane address " + address + " is not https");
  const size_t slash = address.find('/', kScheme.size());
  const std::string origin = address.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : address.substr(slash);
  if (origin.size() == kScheme.size()) return common::Fail("telvane address " + address + " has no host");

  httplib::Client client(origin);
  if (!client.is_valid()) return common::Fail("telvane address " + address + " is invalid");
  client.enable_server_certificate_verification(true);
  if (!o.caFile.empty()) client.set_ca_cert_path(o.caFile.c_str());
  const auto limit = std::chrono::milliseconds(o.timeoutMs);
  client.set_connection_timeout(limit);
  client.set_read_timeout(limit);
  client.set_write_timeout(limit);
  auto res = client.Post(path, body, "application/json;charset=utf-8");
  if (!res) return common::Fail("post " + address + ": " + httplib::to_string(res.error()));
  if (res->status < 200 || res->status > 299)
    return common::Fail("post " + address + ": status " + std::to_string(res->status));
  return {};
}

common::Result<void> SendMessage(const std::string& topic, const std::string& address, const std::string& line) {
  return SendMessageWith(TelvaneOptions{}, topic, address, line);
}

}  // namespace mpcore::utils
