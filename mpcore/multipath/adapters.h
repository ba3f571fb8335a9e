// The capture adapters: the handler contracts of the capture stacks over the client instance.
//
//  - FlowHandler: the kernel-socket stack's handler, calling the flow dispatch over the
//    instance's FlowEnv.
//  - Socks5Handler: the SOCKS5 server's handler; it turns the client's address and the SOCKS5
//    destination into flow metadata and calls the instance's handler.
#pragma once

#include "mpcore/multipath/dispatch.h"
#include "mpcore/socks5/handler.h"
#include "mpcore/tun/handler.h"

namespace mpcore::multipath {

class FlowHandler final : public tun::Handler {
 public:
  explicit FlowHandler(FlowEnv& env) : env_(env) {}
  // A cancelled `cancel` fails at once with kind kCanceled.
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(
      const common::async::CancelToken& cancel, const rule::Metadata& metadata) override;
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> DialUDP(
      const common::async::CancelToken& cancel, const rule::Metadata& metadata) override;

 private:
  FlowEnv& env_;
};

// The metadata of a SOCKS5 flow: Type 0, DstType the address type (1, 3 or 4), DstIP the 4 or 16
// address bytes or the name's bytes, the port big-endian from the last two bytes, the client's
// address as source, Protocol 6 (TCP) or 17 (UDP). A malformed address (unknown type, wrong
// length, empty name) fails with "malformed SOCKS5 address".
common::Result<rule::Metadata> Socks5Metadata(const common::conn::Endpoint& client, const socks5::Addr& destination,
                                              rule::IPProto proto);

class Socks5Handler final : public socks5::Handler {
 public:
  // `cancel` is the context the instance's calls run under.
  Socks5Handler(tun::Handler& instance, common::async::CancelToken cancel)
      : instance_(instance), cancel_(std::move(cancel)) {}
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(
      const common::conn::Endpoint& client, const socks5::Addr& destination) override;
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> DialUDP(
      const common::conn::Endpoint& client, const socks5::Addr& destination) override;

 private:
  tun::Handler& instance_;
  common::async::CancelToken cancel_;
};

}  // namespace mpcore::multipath
