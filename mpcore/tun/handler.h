// What the TUN capture stacks hand their flows to.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "common/async/cancel.h"
#include "common/conn/conn.h"
#include "common/error.h"
#include "mpcore/rule/metadata.h"

namespace mpcore::tun {

// Implemented by the acceleration client. The kernel-socket capture stack calls Dial once per
// accepted TCP connection and DialUDP once per UDP source, with a Metadata that carries source
// and destination address and port and the protocol (6 or 17) and leaves Type and DstType at 0.
// The returned connection belongs to the executor of the calling coroutine; `cancel` ends a dial
// still in progress.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(
      const common::async::CancelToken& cancel, const rule::Metadata& metadata) = 0;
  virtual asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> DialUDP(
      const common::async::CancelToken& cancel, const rule::Metadata& metadata) = 0;
};

}  // namespace mpcore::tun
