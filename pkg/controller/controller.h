// The control stream to the cloud controller: one long-lived bidirectional gRPC stream
// (ControlChannel of MpRegisterService) over TLS. The controller sends heartbeats and orders to
// add, delete or update L3 WireGuard configurations; every request gets one response with its
// reqID. Three threads keep it going: receive (carries out one request at a time), send (drains
// the reply queue) and the watchdog (reconnects when heartbeats stop).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/error.h"
#include "device/device-mpgw/src/main/resources/proto/mpgw_register.grpc.pb.h"
#include "device/device-mpgw/src/main/resources/proto/mpgw_register.pb.h"
#include "pkg/wireguard/wireguard.h"

namespace pkg::controller {

using Request = mpgw_register::ControlChannelRequest;
using Response = mpgw_register::ControlChannelResponse;

// The device identity, from the local control link; an error while either part is missing.
class IdentitySource {
 public:
  virtual ~IdentitySource() = default;
  [[nodiscard]] virtual common::Result<std::pair<std::string, std::string>> GetDataAndUUID() = 0;
};

// The three WireGuard operations the orders call.
class L3Service {
 public:
  virtual ~L3Service() = default;
  virtual wireguard::OpResult Create(const mpgw_register::WireGuardConfig* c) = 0;
  virtual wireguard::OpResult Delete(const mpgw_register::WireGuardConfig* c) = 0;
  virtual wireguard::OpResult Update(const mpgw_register::WireGuardConfig* c) = 0;
};

class WireGuardL3 final : public L3Service {
 public:
  explicit WireGuardL3(wireguard::WireGuardManager& m) : m_(m) {}
  wireguard::OpResult Create(const mpgw_register::WireGuardConfig* c) override { return m_.CreateWireguardIntf(c); }
  wireguard::OpResult Delete(const mpgw_register::WireGuardConfig* c) override { return m_.DeleteWireguardIntf(c); }
  wireguard::OpResult Update(const mpgw_register::WireGuardConfig* c) override { return m_.UpdateWireguardIntf(c); }

 private:
  wireguard::WireGuardManager& m_;
};

// Settings of the link. The endpoints are host:port texts (port 9300 in deployments); an empty
// endpoint means no connection is attempted.
struct Options {
  std::string endpoint_prod;
  std::string endpoint_test;
  std::string endpoint_pre;
  std::string endpoint_intl;
  // System roots, plus the CA bundle of the "caFile" setting.
  std::string system_roots_file = "/etc/ssl/certs/ca-certificates.crt";
  std::string ca_file;
  std::chrono::milliseconds heartbeat_limit{30'000};
  std::chrono::milliseconds identity_poll{5'000};
  std::chrono::milliseconds retry{1'000};
  std::chrono::milliseconds watchdog_tick{1'000};
  std::chrono::milliseconds connect_timeout{10'000};
  size_t queue_capacity = 1000;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Observer of failed connection attempts (the error's text); may be empty.
  std::function<void(const std::string&)> on_connect_failure;
};

// The endpoint that registerEnv selects and the line logged for it.
std::pair<std::string, std::string> SelectEndpoint(int32_t register_env, const Options& o);

// The request as it is logged: its text form without the private key.
std::string DescribeRequest(const Request& r);

// First in, first out, bounded.
class ReplyQueue {
 public:
  explicit ReplyQueue(size_t capacity) : capacity_(capacity) {}
  // Appends unless full; false when full.
  bool TryPush(Response r);
  // Waits for room; false when stopped first.
  bool PushWait(Response r, std::stop_token st);
  // Waits for an entry; nothing when stopped first.
  std::optional<Response> Pop(std::stop_token st);
  size_t Size();

 private:
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Response> q_;
};

class ControlStream {
 public:
  ControlStream(Options options, IdentitySource& identity, L3Service& l3);
  ~ControlStream();

  // Waits for the identity, connects and starts the three threads; returns once the first
  // stream is open (or when Stop was called first). `register_env` is read after the identity
  // wait.
  void Start(const std::function<int32_t()>& register_env);
  // Ends the threads (tests and shutdown).
  void Stop();

  // One watchdog check: reconnects when strictly more than the limit passed since the last
  // heartbeat. True when it reconnected.
  bool CheckWatchdog();
  // Carries out one request and queues its response (the receive thread's step).
  void Handle(const Request& req, std::stop_token st);
  ReplyQueue& queue() { return queue_; }

 private:
  struct Session;
  // Blocks until a stream is open (or stopped). With `failed`, nothing happens when the current
  // stream is no longer that one.
  void Connect(std::stop_token st, const Session* failed = nullptr);
  common::Result<std::shared_ptr<Session>> OpenSession();
  std::shared_ptr<Session> Current();
  void ReceiveLoop(std::stop_token st);
  void SendLoop(std::stop_token st);
  void WatchdogLoop(std::stop_token st);
  // Waits `d` unless stopped; false when stopped.
  bool Wait(std::stop_token st, std::chrono::milliseconds d);

  Options options_;
  IdentitySource& identity_;
  L3Service& l3_;
  ReplyQueue queue_;
  std::string endpoint_;
  std::string data_key_;
  std::string uuid_;

  std::mutex conn_mu_;  // held for a whole reconnection
  std::shared_ptr<Session> session_;
  std::chrono::steady_clock::time_point last_heartbeat_{};

  std::stop_source stop_;
  std::mutex wait_mu_;
  std::condition_variable_any wait_cv_;
  std::jthread recv_, send_, watchdog_;
};

}  // namespace pkg::controller
