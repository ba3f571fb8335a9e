/*
 * Forwards each call to the tunnel socket helpers and returns their result unchanged, with a token
 * nobody cancels for Dial, so nothing here can cut a connect short.
 */
#include "mpcore/plugin/direct/direct.h"

#include "common/async/cancel.h"
#include "mpcore/tunnel/socket_conn.h"

namespace mpcore::plugin::direct {

asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Direct::Dial(common::conn::Endpoint target) {
  const common::async::CancelToken never;
  co_return co_await tunnel::DialTcp(target, never);
}

asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> Direct::ListenUDP(asio::ip::address family) {
  co_return co_await tunnel::ListenUdpFor(family);
}

}  // namespace mpcore::plugin::direct
