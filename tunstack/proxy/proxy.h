// The far-end dialers of the flow tunnel. The flow tunnel asks the process-wide default dialer
// for each flow's far end; the acceleration client's `multipath` adapter implements Proxy (with
// an embedded Base of empty address and protocol "direct") and is installed with SetDialer
// before a user-space stack is created.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "common/async/cancel.h"
#include "common/conn/conn.h"
#include "common/error.h"
#include "tunstack/metadata/metadata.h"
#include "tunstack/proxy/proto/proto.h"

namespace tunstack::proxy {

using StreamResult = ::common::Result<std::unique_ptr<::common::conn::StreamConn>>;
using PacketResult = ::common::Result<std::unique_ptr<::common::conn::PacketConn>>;

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Dials the far end of a TCP flow. `cancel` is cancelled (and may carry a deadline) when the
  // caller gives up; the dialer must then fail promptly.
  virtual asio::awaitable<StreamResult> DialContext(::common::async::CancelToken cancel,
                                                    const metadata::Metadata& m) = 0;
  // Dials the far end of a UDP flow.
  virtual asio::awaitable<PacketResult> DialUDP(const metadata::Metadata& m) = 0;
};

class Proxy : public Dialer {
 public:
  virtual std::string Addr() const = 0;
  virtual proto::Proto Proto() const = 0;
};

// The stub dialer: both dials fail with "not supported".
class Base : public Proxy {
 public:
  Base() = default;
  Base(std::string addr, proto::Proto p) : addr_(std::move(addr)), proto_(p) {}
  std::string Addr() const override { return addr_; }
  proto::Proto Proto() const override { return proto_; }
  asio::awaitable<StreamResult> DialContext(::common::async::CancelToken cancel,
                                            const metadata::Metadata& m) override;
  asio::awaitable<PacketResult> DialUDP(const metadata::Metadata& m) override;

 private:
  std::string addr_;
  proto::Proto proto_ = proto::Proto::kDirect;
};

// Replaces the default dialer (any thread). Flows that already dialled keep their connections.
void SetDialer(std::shared_ptr<Dialer> d);
// The current default dialer; a Base of empty address and "direct" until SetDialer.
std::shared_ptr<Dialer> DefaultDialer();

// How long Dial lets the default dialer try.
inline constexpr std::chrono::seconds kTCPDialTimeout{5};

// Dials a TCP far end through the default dialer with a token that carries a deadline
// kTCPDialTimeout from now and is cancelled when the dial returns.
asio::awaitable<StreamResult> Dial(const metadata::Metadata& m);
// Dials a UDP far end through the default dialer, without a time limit.
asio::awaitable<PacketResult> DialUDP(const metadata::Metadata& m);

}  // namespace tunstack::proxy
