/*
 * Relays TCP connections and UDP flows between a client and a far end opened through the proxy
 * dialer. Both handlers describe the flow in metadata, dial with it, add the far end's local
 * address, and then hand the far connection and the metadata to a statistics tracker that carries
 * the traffic from there on. TCP copying is left to Pipe, while UDP runs one coroutine per
 * direction. Those two share the origin and the tracker and coordinate through read deadlines: a
 * datagram relayed one way postpones the other way's timeout.
 */
#include "tunstack/tunnel/tunnel.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "mpcore/tunnel/pipe.h"
#include "tunstack/log/log.h"
#include "tunstack/proxy/proxy.h"
#include "tunstack/tunnel/statistic/statistic.h"

namespace tunstack::tunnel {

using ::common::conn::Endpoint;
using ::common::conn::PacketConn;

void SetAddress(const Endpoint& e, std::optional<asio::ip::address>& ip, uint16_t& port) {
  if (e.address.is_unspecified()) {
    ip.reset();
  } else {
    ip = e.address;
  }
  port = e.port;
}

asio::awaitable<void> HandleTCP(std::unique_ptr<::common::conn::StreamConn> origin, TunnelOptions options) {
  metadata::Metadata m;
  m.network = metadata::Network::kTCP;
  SetAddress(origin->RemoteAddr(), m.src_ip, m.src_port);
  SetAddress(origin->LocalAddr(), m.dst_ip, m.dst_port);

  auto far = co_await proxy::Dial(m);
  if (!far) {
    log::Warnf("[TCP] dial {}: {}", m.DestinationAddress(), far.error().message());
    origin->Close();
    co_return;
  }
  // Has to come before the tracker is made, because that moves *far away and takes m with the mid
  // address filled in.
  SetAddress((*far)->LocalAddr(), m.mid_ip, m.mid_port);
  auto tracker = statistic::DefaultTCPTracker(std::move(*far), m);
  log::Infof("[TCP] {} <-> {}", m.SourceAddress(), m.DestinationAddress());
  // The pipe closes the far end (leaving the statistics) and then the origin.
  co_await mpcore::tunnel::Pipe(*origin, *tracker, {.half_close_grace = options.tcp_half_close_wait});
}

namespace {

// Reads only the datagrams whose sender is the flow's destination.
class SymmetricNATPacketConn {
 public:
  // Keeps only a reference, so conn must outlive the filter.
  SymmetricNATPacketConn(PacketConn& conn, std::string src, std::string dst)
      : conn_(conn), src_(std::move(src)), dst_(std::move(dst)) {}

  asio::awaitable<::common::Result<::common::conn::PacketRead>> ReadFrom(std::span<uint8_t> buf) {
    // Dropping a datagram does not renew the read deadline, so packets from other senders do not
    // prolong an idle flow.
    for (;;) {
      auto r = co_await conn_.ReadFrom(buf);
      if (!r) co_return r;
      std::string from = r->from.ToString();
      // Compares text, so dst_ must be spelled exactly as ToString writes the sender.
      if (from == dst_) co_return r;
      log::Warnf("[UDP] symmetric NAT {}->{}: drop packet from {}", src_, dst_, from);
    }
  }

 private:
  PacketConn& conn_;
  std::string src_;
  std::string dst_;
};

asio::awaitable<void> OriginToRemote(UDPFlow& origin, PacketConn& remote, Endpoint target,
                                     const TunnelOptions& o) {
  std::vector<uint8_t> buf(o.udp_buffer_bytes);
  for (;;) {
    origin.conn->SetReadDeadline(::common::MonoTime::now() + o.udp_timeout);
    auto r = co_await origin.conn->ReadFrom(buf);
    if (!r) {
      // A timeout or end of input is the normal end of a flow and is not logged.
      if (!::common::conn::IsTimeout(r.error()) && !r.error().Is(::common::ErrorKind::kEndOfInput)) {
        log::Debugf("[UDP] copy data for {}: {}", "origin->remote", r.error().message());
      }
      break;
    }
    // An empty datagram is forwarded too, as zero bytes do not end the loop.
    auto w = co_await remote.WriteTo(std::span(buf).first(r->bytes), target);
    if (!w) {
      log::Debugf("[UDP] copy data for {}: {}", "origin->remote", w.error().message());
      break;
    }
    // With a 30 s timeout, client datagrams at 0 s and 20 s move the remote deadline to 50 s even
    // if no reply comes.
    remote.SetReadDeadline(::common::MonoTime::now() + o.udp_timeout);
  }
  // The other direction ends at its next read.
  remote.SetReadDeadline(::common::MonoTime::now());
}

asio::awaitable<void> RemoteToOrigin(UDPFlow& origin, PacketConn& remote, SymmetricNATPacketConn& filter,
                                     const TunnelOptions& o) {
  std::vector<uint8_t> buf(o.udp_buffer_bytes);
  for (;;) {
    remote.SetReadDeadline(::common::MonoTime::now() + o.udp_timeout);
    auto r = co_await filter.ReadFrom(buf);
    if (!r) {
      if (!::common::conn::IsTimeout(r.error()) && !r.error().Is(::common::ErrorKind::kEndOfInput)) {
        log::Debugf("[UDP] copy data for {}: {}", "remote->origin", r.error().message());
      }
      break;
    }
    auto w = co_await origin.conn->WriteTo(std::span(buf).first(r->bytes), origin.client);
    if (!w) {
      log::Debugf("[UDP] copy data for {}: {}", "remote->origin", w.error().message());
      break;
    }
    // Keeps a client that only receives from timing out while replies still flow.
    origin.conn->SetReadDeadline(::common::MonoTime::now() + o.udp_timeout);
  }
  origin.conn->SetReadDeadline(::common::MonoTime::now());
}

}  // namespace

asio::awaitable<void> HandleUDP(UDPFlow origin, TunnelOptions options) {
  metadata::Metadata m;
  m.network = metadata::Network::kUDP;
  SetAddress(origin.client, m.src_ip, m.src_port);
  SetAddress(origin.destination, m.dst_ip, m.dst_port);

  auto far = co_await proxy::DialUDP(m);
  if (!far) {
    log::Warnf("[UDP] dial {}: {}", m.DestinationAddress(), far.error().message());
    origin.conn->Close();
    co_return;
  }
  SetAddress((*far)->LocalAddr(), m.mid_ip, m.mid_port);
  auto tracker = statistic::DefaultUDPTracker(std::move(*far), m);
  Endpoint target = m.UDPAddr().value_or(origin.destination);
  SymmetricNATPacketConn filter(*tracker, m.SourceAddress(), m.DestinationAddress());
  log::Infof("[UDP] {} <-> {}", m.SourceAddress(), m.DestinationAddress());

  using namespace asio::experimental::awaitable_operators;
  // Waits for both directions, since each borrows origin and the tracker; closing comes only
  // afterwards.
  co_await (OriginToRemote(origin, *tracker, target, options) &&
            RemoteToOrigin(origin, *tracker, filter, options));
  tracker->Close();
  origin.conn->Close();
}

}  // namespace tunstack::tunnel
