/*
 * Opens a SOCKS5 UDP association and presents it as a packet connection. ListenUDP resolves and
 * dials the proxy, binds a local UDP socket, runs ClientHandshake over TCP, and hands the
 * resulting relay address to SocksPacketConn, which adds and strips the UDP header on each
 * datagram. The TCP and UDP connections sit in one shared Assoc, held by the packet connection and
 * by a background reader that watches the control connection. Closing from either side closes both
 * sockets.
 */
#include "mpcore/socks5/client.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mpcore/tunnel/socket_conn.h"

namespace mpcore::socks5 {

namespace {
// Makes an awaited operation return its error code as the first tuple element instead of throwing.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

// The bytes are held by reference across the suspension, so a temporary from Bytes is fine only
// when the call is awaited in the same expression.
asio::awaitable<Result<void>> Send(common::conn::StreamConn& c, const std::vector<uint8_t>& b) {
  auto w = co_await c.Write(b);
  if (!w.ok()) co_return common::Fail(*w.error);
  co_return Result<void>{};
}

// What the association's connection and its control-connection reader share.
struct Assoc {
  std::unique_ptr<common::conn::StreamConn> tcp;
  std::unique_ptr<common::conn::PacketConn> udp;
  bool closed = false;
  // Both pointers must be set before the first call. The flag makes repeated calls harmless, since
  // the destructor, an explicit Close and the control reader can each get here.
  void Close() {
    if (closed) return;
    closed = true;
    tcp->Close();
    udp->Close();
  }
};

class SocksPacketConn final : public common::conn::PacketConn {
 public:
  SocksPacketConn(std::shared_ptr<Assoc> a, Endpoint relay) : a_(std::move(a)), relay_(relay) {}
  // The control reader holds its own reference to the Assoc, so dropping a_ alone would leave the
  // sockets open; closing them ends that reader's pending read.
  ~SocksPacketConn() override { a_->Close(); }

  // The datagram is received with its header into the caller's buffer, so buf needs room for both:
  // 10 extra bytes for an IPv4 source, 22 for IPv6. Datagrams from other senders are skipped, but
  // a malformed one from the relay fails the read.
  asio::awaitable<Result<common::conn::PacketRead>> ReadFrom(std::span<uint8_t> buf) override {
    for (;;) {
      auto r = co_await a_->udp->ReadFrom(buf);
      if (!r) co_return common::Fail(r.error());
      if (!(r->from == relay_)) continue;  // only the proxy's relay speaks here
      auto p = DecodeUDPPacket(std::span<const uint8_t>(buf.data(), r->bytes));
      if (!p) co_return common::Fail(p.error());
      auto from = AddrUDPAddr(p->addr);
      if (!from) co_return common::Fail("parse udp addr error");
      const size_t offset = static_cast<size_t>(p->data.data() - buf.data());
      const size_t n = p->data.size();
      // The payload lies further along in the same buffer and may overlap its new place, hence
      // memmove.
      std::memmove(buf.data(), buf.data() + offset, n);
      co_return common::conn::PacketRead{n, *from};
    }
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> packet, Endpoint to) override {
    auto d = EncodeUDPPacket(ParseAddrToSocksAddr(to), packet);
    if (!d) co_return common::Fail(d.error());
    co_return co_await a_->udp->WriteTo(*d, relay_);
  }
  void Close() override { a_->Close(); }
  void SetReadDeadline(common::TimePoint t) override { a_->udp->SetReadDeadline(t); }
  void SetWriteDeadline(common::TimePoint t) override { a_->udp->SetWriteDeadline(t); }
  Endpoint LocalAddr() const override { return a_->udp->LocalAddr(); }

 private:
  std::shared_ptr<Assoc> a_;
  Endpoint relay_;
};

}  // namespace

asio::awaitable<Result<Addr>> ClientHandshake(common::conn::StreamConn& c, const Addr& addr, uint8_t command,
                                              const Auth* auth) {
  if (auth) {
    if (auto r = co_await Send(c, Bytes(kVersion, 2, kMethodNoAuth, kMethodUserPass)); !r) co_return common::Fail(r.error());
  } else {
    if (auto r = co_await Send(c, Bytes(kVersion, 1, kMethodNoAuth)); !r) co_return common::Fail(r.error());
  }
  // ReadAddr refuses a buffer smaller than this, and the shorter replies reuse it.
  std::vector<uint8_t> b(kMaxAddrLen);
  if (auto r = co_await ReadFull(c, std::span(b).first(2)); !r) co_return common::Fail(r.error());
  if (b[0] != kVersion) co_return common::Fail("SOCKS version error");
  if (b[1] == kMethodUserPass) {
    // The proxy picked a method that was not offered.
    if (!auth) co_return common::Fail("auth failed");
    if (auth->User.size() > 255 || auth->Pass.size() > 255) co_return common::Fail("auth failed");
    // User "ab" with password "xyz" is sent as 1, 2, 'a', 'b', 3, 'x', 'y', 'z'. Each length has
    // one byte, hence the limit of 255 above.
    auto m = Bytes(1, auth->User.size());
    m.insert(m.end(), auth->User.begin(), auth->User.end());
    m.push_back(static_cast<uint8_t>(auth->Pass.size()));
    m.insert(m.end(), auth->Pass.begin(), auth->Pass.end());
    if (auto r = co_await Send(c, m); !r) co_return common::Fail(r.error());
    if (auto r = co_await ReadFull(c, std::span(b).first(2)); !r) co_return common::Fail(r.error());
    if (b[1] != 0) co_return common::Fail("rejected username/password");
  } else if (b[1] != kMethodNoAuth) {
    co_return common::Fail("SOCKS need auth");
  }
  auto req = Bytes(kVersion, command, 0);
  req.insert(req.end(), addr.bytes.begin(), addr.bytes.end());
  if (auto r = co_await Send(c, req); !r) co_return common::Fail(r.error());
  // Only version, code and the reserved byte are read here, because ReadAddr expects the address
  // type as its next byte. On a non-zero code the rest of the reply stays unread, so the
  // connection should then be closed, as ListenUDP does.
  if (auto r = co_await ReadFull(c, std::span(b).first(3)); !r) co_return common::Fail(r.error());
  const uint8_t code = b[1];
  if (code != 0) co_return common::Fail(SocksError(code));
  co_return co_await ReadAddr(c, std::span(b));
}

asio::awaitable<Result<Endpoint>> ResolveUDPAddr(const std::string& host_port) {
  auto a = ParseAddr(host_port);
  if (!a) co_return common::Fail("invalid address " + host_port);
  // An IP literal needs no lookup; only names reach the resolver, and its first result is used.
  if (auto e = AddrUDPAddr(*a)) co_return *e;
  auto ip = AddrIP(*a);
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(std::string(ip.begin(), ip.end()),
                                                       std::to_string(AddrPort(*a)), kTok);
  if (ec || results.empty()) co_return common::Fail(tunnel::SystemError("lookup " + host_port, ec));
  co_return Endpoint(*results.begin());
}

asio::awaitable<Result<std::unique_ptr<common::conn::PacketConn>>> Client::ListenUDP(Endpoint local) {
  using R = Result<std::unique_ptr<common::conn::PacketConn>>;
  auto server = co_await ResolveUDPAddr(server_);
  if (!server) co_return R(common::Fail(server_ + " connect error: " + server.error().message()));
  auto tcp = co_await tunnel::DialTcp(*server, common::async::CancelToken());
  if (!tcp) co_return R(common::Fail(server_ + " connect error: " + tcp.error().message()));
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket us(ex);
  asio::error_code ec;
  us.open(local.Udp().protocol(), ec);
  if (!ec) us.bind(local.Udp(), ec);
  if (ec) {
    (*tcp)->Close();
    co_return R(common::Fail(local.ToString() + " listen error: " + ec.message()));
  }
  auto assoc = std::make_shared<Assoc>();
  assoc->tcp = std::move(*tcp);
  assoc->udp = std::make_unique<tunnel::UdpConn>(std::move(us));
  // Points into this Client, which must therefore outlive the handshake.
  const Auth* auth = auth_ ? &*auth_ : nullptr;
  auto bound = co_await ClientHandshake(*assoc->tcp, ParseAddrToSocksAddr(assoc->udp->LocalAddr()), kCmdUDPAssociate, auth);
  if (!bound) {
    assoc->Close();
    co_return R(common::Fail(server_ + " handshake error: " + bound.error().message()));
  }
  auto relay = AddrUDPAddr(*bound);
  if (!relay) {
    assoc->Close();
    co_return R(common::Fail("invalid UDP bind address"));
  }
  // An unspecified address means the relay is on the proxy's own host, so only the port of the
  // reply is kept. This must precede building the connection, since ReadFrom compares senders with
  // the relay.
  if (relay->address.is_unspecified()) relay->address = server->address;
  // The association lives while the proxy keeps the control connection open.
  asio::co_spawn(ex, [assoc]() -> asio::awaitable<void> {
    std::vector<uint8_t> sink(512);
    // What arrives is thrown away; the read serves to notice the end of the connection. Closing
    // the Assoc then ends the UDP side as well.
    while (!assoc->closed && co_await assoc->tcp->Read(sink)) {
    }
    assoc->Close();
  }, asio::detached);
  co_return std::make_unique<SocksPacketConn>(assoc, *relay);
}

}  // namespace mpcore::socks5
