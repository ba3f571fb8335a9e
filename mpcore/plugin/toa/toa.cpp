/*
 * Opens a TCP socket, attaches the client's address as an IP option and only then connects.
 * Addresses pass through V4Form first, so IPv4-mapped ones count as IPv4 throughout. Each failing
 * step ends the coroutine with its own message, and success moves the socket out to the caller.
 */
#include "mpcore/plugin/toa/toa.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

namespace mpcore::plugin::toa {

using common::Fail;
using common::Result;

std::optional<asio::ip::address_v4> V4Form(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

std::optional<std::array<uint8_t, 8>> BuildOption(const common::conn::Endpoint& client) {
  const auto v4 = V4Form(client.address);
  if (!v4) return std::nullopt;
  const auto b = v4->to_bytes();
  // The port goes high byte first: 40000 becomes 9C 40.
  return std::array<uint8_t, 8>{kOptionType, kOptionLength, static_cast<uint8_t>(client.port >> 8),
                                static_cast<uint8_t>(client.port & 0xff), b[0], b[1], b[2], b[3]};
}

asio::awaitable<Result<asio::ip::tcp::socket>> DialTCPWithTOA(common::conn::Endpoint client,
                                                              common::conn::Endpoint target) {
  const auto target4 = V4Form(target.address);
  if (!target4) co_return Fail("only IPv4 is supported");
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  asio::error_code ec;
  sock.open(asio::ip::tcp::v4(), ec);
  if (ec) co_return Fail("create socket failed: " + ec.message());
  // From here on the socket closes with `sock` on every failure.
  const auto option = BuildOption(client);
  if (!option) co_return Fail("real client address must be IPv4");
  // This must come before the connect: options set later would miss the SYN.
  if (::setsockopt(sock.native_handle(), IPPROTO_IP, IP_OPTIONS, option->data(), option->size()) != 0) {
    co_return Fail(std::string("set IP_OPTIONS failed: ") + std::strerror(errno));
  }
  // as_tuple returns a failed or cancelled connect as `cec`, so it becomes a Result error like the
  // others instead of an exception.
  auto [cec] = co_await sock.async_connect(asio::ip::tcp::endpoint(*target4, target.port),
                                           asio::experimental::as_tuple(asio::use_awaitable));
  if (cec) co_return Fail("connect failed: " + cec.message());
  co_return std::move(sock);
}

}  // namespace mpcore::plugin::toa
