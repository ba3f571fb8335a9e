// The gateway side of the relay: serves each stream a device's session opens. It reads the relay
// header (bounded in time), and by its command relays TCP to the target, or hands a control
// stream to the control hook; other commands close the stream.
//
// Faults mended against the plain design: the gateway never relays to itself (SelfGuard); a
// device that half-closes still gets its answer (CopyBothWays); the PROXY v2 header carries the
// right address family (mpcore/plugin/toa); obfuscated addresses are decoded before the blocked
// test (InboundOptions::decoder); a stream that sends no header in time is closed.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/conn/conn.h"
#include "mpcore/device/tables.h"
#include "mpcore/proxy/codec.h"
#include "mpcore/proxy/proxies.h"
#include "mpcore/proxy/relay_conn.h"
#include "mpcore/proxy/relay_server_copy.h"
#include "mpcore/transport/connection.h"

namespace mpcore::proxy {

// What the gateway applies to one device's flows (from the control service, or the defaults).
struct DeviceSettings {
  bool ppv2 = false;
  bool toa = false;
  std::optional<common::conn::Endpoint> realAddr;
};

struct RelayServerOptions {
  common::Duration headerTimeout = std::chrono::seconds(10);
  common::Duration idleAfterHalfClose = std::chrono::seconds(60);
  // A UDP flow ends after this long without a datagram in either direction.
  common::Duration udpIdle = std::chrono::seconds(60);
  SelfGuard guard;
  // The obfuscation sign shared with the devices (empty: clear addresses). With a sign, header
  // addresses are decoded before the blocked test and the dial, UDP frame addresses are decoded
  // on read and obfuscated on write.
  std::vector<uint8_t> sign;
  // Decodes header addresses; made from `sign` when not given.
  AddressDecoder decoder;
  // The outbound of a session; required.
  std::function<std::shared_ptr<Proxies>(uint64_t sessionId)> getProxies;
  // Takes over a control stream until it ends; none: control streams are closed.
  std::function<asio::awaitable<void>(uint64_t sessionId, std::shared_ptr<common::conn::StreamConn>)> controlHook;
  // Where flow records go; none: not recorded.
  device::Tables* tables = nullptr;
  // Unix seconds for the records.
  std::function<int64_t()> unixNow;
};

class RelayServer {
 public:
  explicit RelayServer(RelayServerOptions options);

  // Serves one accepted stream or datagram flow of session `sessionId` until its flow has ended;
  // closes it in the end. A datagram flow carries relay UDP frames without a header. Runs on the
  // connection's executor; the caller runs each call in a task of its own.
  asio::awaitable<void> HandleConn(std::unique_ptr<transport::Connection> conn, uint64_t sessionId,
                                   ConnType connType, DeviceSettings settings);

 private:
  asio::awaitable<void> HandleTCP(std::shared_ptr<InboundConn> in, uint64_t sessionId,
                                  const DeviceSettings& settings);
  asio::awaitable<void> HandleUDP(std::unique_ptr<InboundConn> in, uint64_t sessionId);
  void Record(uint64_t sessionId, std::shared_ptr<device::ConnTrack> t);

  RelayServerOptions options_;
};

}  // namespace mpcore::proxy
