// The gateway's control-channel service "Control": authentication of devices, heartbeats,
// session reports that bind a multipath session to its device's settings, business reports,
// name lookups and status. A test and demo peer for the device side.
//
// `Serve` is the control hook: it takes over one control stream (relay command 5) of a session
// and answers its calls until the stream ends. Some answers can be switched to failures so the
// device's error paths can be tested.
//
// Threads: Serve runs on the executor of its stream; bindings, switches and Shutdown may be
// used from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/cancel.h"
#include "common/clock.h"
#include "common/conn/conn.h"
#include "common/error.h"
#include "mpcore/control/records.h"

namespace mpcore::control {

// What the gateway applies to a device's flows: the PROXY v2 header, the client-address TCP
// option, and the device's real address they carry.
struct DeviceBinding {
  bool ppv2 = false;
  bool toa = false;
  common::conn::Endpoint realAddr;
  bool operator==(const DeviceBinding&) const = default;
};

// Names and their addresses, from a hosts file.
using Hosts = std::map<std::string, std::vector<asio::ip::address>, std::less<>>;

// Reads a hosts file: per line an address and one or more names; '#' starts a comment. Fails
// with the line number on an address that does not parse, a line without a name, or more than
// 65536 lines.
[[nodiscard]] common::Result<Hosts> ParseHosts(std::string_view text);

// "192.0.2.7:40000" or "[2001:db8::7]:40000"; fails on anything else.
[[nodiscard]] common::Result<common::conn::Endpoint> ParseHostPort(std::string_view text);

struct ControlConfig {
  std::set<std::string> tokens;                // accepted by Auth and ReportNewSession
  std::optional<PrivateAuthArgs> riruzeKey;     // the key triple RiruzeAuth accepts
  Hosts hosts;                                  // LookupIP
};

class ControlService {
 public:
  enum class AuthFailure : uint8_t { kNone, kAuthFailed, kGatewayMax };

  explicit ControlService(ControlConfig config);
  ~ControlService();

  // Answers the calls of one control stream of session `sessionId` until the stream ends.
  asio::awaitable<void> Serve(uint64_t sessionId, std::shared_ptr<common::conn::StreamConn> conn);

  // The settings a session was bound to by Auth or ReportNewSession; none for an unbound session
  // (the gateway's defaults apply).
  std::optional<DeviceBinding> Binding(uint64_t sessionId) const;
  // Drops the binding of a session that has ended.
  void Forget(uint64_t sessionId);

  // Failure switches. Auth answers "auth failed" or "gateway max" whatever the token.
  void SetAuthFailure(AuthFailure f) { authFailure_ = f; }
  // Heartbeats get no answer (the call stays pending until its stream ends or Shutdown).
  void SetHeartbeatSilent(bool on) { heartbeatSilent_ = on; }
  // Every answer waits this long first (zero: none).
  void SetReplyDelay(common::Duration d) { replyDelayNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  // Business reports are answered with Status 1.
  void SetBizInfoRefused(bool on) { bizRefused_ = on; }

  // Releases held heartbeats; later silent heartbeats fail at once with "service stopped".
  void Shutdown() { stop_.Cancel(); }

 private:
  void Bind(uint64_t sessionId, bool ppv2, bool toa, std::string_view realAddr,
            const common::conn::Endpoint& remote);

  ControlConfig config_;
  mutable std::mutex mu_;
  std::map<uint64_t, DeviceBinding> bindings_;
  std::atomic<AuthFailure> authFailure_{AuthFailure::kNone};
  std::atomic<bool> heartbeatSilent_{false};
  std::atomic<int64_t> replyDelayNs_{0};
  std::atomic<bool> bizRefused_{false};
  common::async::CancelToken stop_;
};

}  // namespace mpcore::control
