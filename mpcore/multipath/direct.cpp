/*
 * Opens sockets that send traffic straight out of one chosen network interface. Both entry points
 * work the same way: check the network name, open an IPv4 socket, let Choose pick interface and
 * source address, then have BindSocket apply them before any traffic flows. TCP goes on to connect
 * and is a coroutine; UDP stays unconnected and returns at once. Failures come back as results,
 * and a socket that is given up closes with its local variable.
 */
#include "mpcore/multipath/direct.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "mpcore/tunnel/socket_conn.h"
#include "common/net/bind_interface.h"

namespace mpcore::multipath {

namespace {

struct Choice {
  std::string ifname;
  common::net::IpBytes addr;  // empty: bind to 0.0.0.0
};

// The interface and source address of a direct socket; `tag` prefixes the bind error and
// `none_text` is the error when no interface is usable.
common::Result<Choice> Choose(const DirectBind& bind, std::string_view tag, std::string_view none_text) {
  // A null `net` means the real system; a test can supply its own interface table instead.
  const common::net::NetSystem& net = bind.net ? *bind.net : common::net::SystemNet();
  Choice c;
  if (!bind.BindIfName.empty()) {
    auto addrs = common::net::GetBindInterfaceAddrs(bind.BindIfName, false, net);
    if (!addrs) return common::Fail(fmt::format("{} bind {} invalid, err: {}", tag, bind.BindIfName, addrs.error().message()));
    c.ifname = bind.BindIfName;
    // An interface without addresses is no error here: `addr` stays empty, and the interface
    // binding alone steers the socket.
    if (!addrs->empty()) c.addr = addrs->front();
  } else {
    auto choice = common::net::SelectBindInterface(bind.AggregatedIfaces, net);
    c.ifname = choice.name;
    if (choice.addr) c.addr.assign(choice.addr->begin(), choice.addr->end());
  }
  // Reached with an empty name only through the automatic selection, since a configured name is
  // never empty at this point.
  if (c.ifname.empty()) return common::Fail(std::string(none_text));
  return c;
}

template <typename Socket>
common::Result<void> BindSocket(Socket& s, const Choice& c) {
  // The source address is bound first and the interface second, both on the raw handle, which `s`
  // still owns. If the first step fails, the second is not tried.
  if (auto r = common::net::BindSrcAddr(s.native_handle(), c.addr); !r) return r;
  return common::net::BindToInterface(s.native_handle(), c.ifname);
}

}  // namespace

asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> DirectDialTCP(
    std::string_view network, const common::conn::Endpoint& address, const DirectBind& bind) {
  if (!network.starts_with("tcp")) co_return common::Fail(fmt::format("[TCP-Direct] {} is not supported", network));
  asio::ip::address dst = address.address;
  // A mapped address such as ::ffff:a.b.c.d is unwrapped to a.b.c.d, because the socket opened
  // below is an IPv4 one and could not connect to the IPv6 form.
  if (dst.is_v6() && dst.to_v6().is_v4_mapped()) dst = asio::ip::make_address_v4(asio::ip::v4_mapped, dst.to_v6());
  if (!dst.is_v4()) co_return common::Fail(fmt::format("[TCP-Direct] {} has no IPv4 form", address.ToString()));
  const asio::ip::tcp::endpoint to(dst, address.port);

  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  asio::error_code ec;
  s.open(asio::ip::tcp::v4(), ec);
  if (ec) co_return common::Fail(tunnel::SystemError("socket", ec));
  auto choice = Choose(bind, "[TCP-Direct]", "[TCP-Direct] no availabe interface to bind");
  if (!choice) co_return common::Fail(choice.error());  // the socket closes with `s`
  LOG_INFO("[TCP-Direct] dial {} bind local addr: {}, ifname: {}", common::conn::Endpoint(to).ToString(),
           choice->addr.empty() ? "<nil>" : common::net::IpText(choice->addr), choice->ifname);
  if (auto r = BindSocket(s, *choice); !r) co_return common::Fail(r.error());
  // With as_tuple a failed connect arrives as the value `cec` instead of an exception, so the
  // error can carry the destination.
  auto [cec] = co_await s.async_connect(to, asio::experimental::as_tuple(asio::use_awaitable));
  if (cec) co_return common::Fail(tunnel::SystemError("dial tcp " + common::conn::Endpoint(to).ToString(), cec));
  // The error code is not looked at: a connection that refuses keep-alive is still handed back.
  s.set_option(asio::socket_base::keep_alive(true), ec);
  co_return std::make_unique<tunnel::TcpConn>(std::move(s));
}

common::Result<std::unique_ptr<common::conn::PacketConn>> BindListenUDP(const asio::any_io_executor& ex,
                                                                        std::string_view network,
                                                                        const DirectBind& bind) {
  if (!network.starts_with("udp")) return common::Fail(fmt::format("listenUDP: {} is not supported", network));
  asio::ip::udp::socket s(ex);
  asio::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  if (ec) return common::Fail(tunnel::SystemError("socket", ec));
  // Unlike in the TCP case, the two texts begin differently: bind errors with "[UDP-Direct]", the
  // missing interface with "listenUDP:".
  auto choice = Choose(bind, "[UDP-Direct]", "listenUDP: no availabe interface to bind");
  if (!choice) return common::Fail(choice.error());
  LOG_INFO("[UDP-Direct] bind local addr: {}, ifname: {}", choice->addr.empty() ? "<nil>" : common::net::IpText(choice->addr),
           choice->ifname);
  if (auto r = BindSocket(s, *choice); !r) return common::Fail(r.error());
  return std::make_unique<tunnel::UdpConn>(std::move(s));
}

}  // namespace mpcore::multipath
