// The user-space capture stack's dialer over the client: its flow records become flow metadata
// (source and destination address and port; protocol 17 for network 1, else 6) and go to the
// client's handler. Installed as the stack's default dialer (tunstack::proxy::SetDialer).
#pragma once

#include <memory>

#include "common/async/cancel.h"
#include "common/error.h"
#include "mpcore/rule/metadata.h"
#include "mpcore/tun/handler.h"
#include "tunstack/proxy/proxy.h"

namespace mpcore::multipath {

// The metadata of a user-space stack flow: Type 0, DstType 0, the addresses as 4 bytes for IPv4
// (also when held IPv4-mapped) or 16 for IPv6, none when absent.
rule::Metadata UserspaceMetadata(const tunstack::metadata::Metadata& m);

class UserspaceDialer final : public tunstack::proxy::Proxy {
 public:
  // `instance` must outlive the dialer's calls.
  explicit UserspaceDialer(tun::Handler& instance) : instance_(instance) {}

  std::string Addr() const override { return {}; }
  tunstack::proxy::proto::Proto Proto() const override { return tunstack::proxy::proto::Proto::kDirect; }
  // The client's Dial under `cancel`.
  asio::awaitable<tunstack::proxy::StreamResult> DialContext(common::async::CancelToken cancel,
                                                            const tunstack::metadata::Metadata& m) override;
  // The client's DialUDP under a token that is never cancelled.
  asio::awaitable<tunstack::proxy::PacketResult> DialUDP(const tunstack::metadata::Metadata& m) override;

 private:
  tun::Handler& instance_;
};

}  // namespace mpcore::multipath
