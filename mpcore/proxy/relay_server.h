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
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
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

// Addresses that second-tier acceleration sends direct: an address's text to a name. Bounded;
// any thread.
class IPBlacklist {
 public:
  static constexpr size_t kMaxEntries = 65536;
  // Adds or replaces an entry; false (nothing added) when the list is full.
  bool Set(std::string addr, std::string name);
  void Remove(std::string_view addr);
  std::optional<std::string> Lookup(std::string_view addr) const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_;
};

// Told once about every relayed flow: its session, network ("tcp" or "udp"), the device end's
// remote address, the destination and the domain sniffed from its first bytes (empty for UDP
// and when nothing was found). Called from many tasks at once.
using ReportFn = std::function<void(uint64_t sessionId, std::string_view network, const common::conn::Endpoint& src,
                                    const common::conn::Endpoint& dst, std::string_view domain)>;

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
  // None: flows are not reported.
  ReportFn report;
  // Second tier: while DNS sniffing is on and the session's outbound is of type 2, a TCP target
  // whose text up to the first colon is in this list is dialled through `direct` instead.
  std::shared_ptr<const IPBlacklist> t2Blacklist;
  std::shared_ptr<Proxies> direct;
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
