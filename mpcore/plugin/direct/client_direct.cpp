/*
 * Opens TCP connections and UDP sockets straight from text or endpoint arguments, after checking
 * the network's prefix. Dial parses the address with the rimgate splitter, so it takes IP literals
 * and does no name lookup. ListenUDP opens and binds its socket itself and reports failures as
 * results.
 */
#include "mpcore/plugin/direct/client_direct.h"

// g++ 12 reports the frames of these coroutines as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <string>

#include "mpcore/plugin/rimgate/rimgate.h"
#include "mpcore/tunnel/socket_conn.h"

namespace mpcore::plugin::direct {

asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Direct::Dial(std::string_view network,
                                                                                       std::string_view address) {
  // Just the prefix counts: "tcp4" passes too, and the address alone decides the family.
  if (!network.starts_with("tcp")) co_return common::Fail("dial " + std::string(network) + ": unknown network");
  auto to = rimgate::SplitDestination(address);
  if (!to) co_return common::Fail(to.error());
  const common::async::CancelToken never;
  co_return co_await tunnel::DialTcp(*to, never);
}

asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> Direct::ListenUDP(
    std::string_view network, std::optional<common::conn::Endpoint> local) {
  if (!network.starts_with("udp")) co_return common::Fail("listen " + std::string(network) + ": unknown network");
  // The family to open comes from this endpoint, so the socket and the bind agree.
  const asio::ip::udp::endpoint at = local ? local->Udp() : asio::ip::udp::endpoint(asio::ip::udp::v4(), 0);
  asio::ip::udp::socket s(co_await asio::this_coro::executor);
  asio::error_code ec;
  s.open(at.protocol(), ec);
  if (!ec) s.bind(at, ec);
  // One test covers both steps: bind is skipped after a failed open, so `ec` still holds the first
  // error.
  if (ec) co_return common::Fail(tunnel::SystemError("listen udp", ec));
  co_return std::make_unique<tunnel::UdpConn>(std::move(s));
}

}  // namespace mpcore::plugin::direct
