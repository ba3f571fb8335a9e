#include "mpcore/socks5/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <set>
#include <unordered_map>

#include "common/async/channel.h"
#include "common/log.h"
#include "mpcore/tunnel/socket_conn.h"

namespace mpcore::socks5 {

namespace {
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kMaxDatagram = 65535;
constexpr size_t kRelayQueue = 64;
// Datagrams of all relay entries waiting for their packet connection, in bytes.
constexpr size_t kQueuedBytesMax = 16u << 20;

struct Datagram {
  std::vector<uint8_t> data;
  Endpoint to;
};

struct RelayEntry {
  explicit RelayEntry(size_t cap) : queue(cap) {}
  common::async::BoundedChannel<Datagram> queue;
  common::conn::PacketConn* conn = nullptr;  // once dialled, until the entry ends
  bool closed = false;
  // Ends the entry: no more datagrams are taken and its packet connection's reads and writes fail.
  void Close() {
    closed = true;
    queue.Close();
    if (conn) conn->Close();
  }
};

// The reply code for a failed dial, from the system error number the dialler put in code().
uint8_t ReplyCodeFor(const common::Error& e) {
  switch (e.code()) {
    case ENETUNREACH: return kReplyNetworkUnreachable;
    case EHOSTUNREACH:
    case ETIMEDOUT: return kReplyHostUnreachable;
    case ECONNREFUSED: return kReplyConnectionRefused;
    default: return kReplyGeneralFailure;
  }
}
}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(asio::any_io_executor ex, std::optional<Auth> a, Handler& h, ServerOptions o)
      : executor(ex), acceptor(ex), udp(ex), auth(std::move(a)), handler(h), options(o) {}

  bool AuthRequired() const { return auth.has_value() && !auth->User.empty(); }

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> ServeConn(asio::ip::tcp::socket socket);
  asio::awaitable<Result<std::pair<Addr, uint8_t>>> Handshake(common::conn::StreamConn& c);
  asio::awaitable<void> UdpLoop();
  asio::awaitable<void> RunEntry(Endpoint source, Addr first_target, std::shared_ptr<RelayEntry> entry);

  asio::any_io_executor executor;
  asio::ip::tcp::acceptor acceptor;
  asio::ip::udp::socket udp;
  std::optional<Auth> auth;
  Handler& handler;
  ServerOptions options;
  Endpoint addr;
  bool closed = false;
  ServerCounters counters;
  std::map<asio::ip::address, int> associations;  // client IP -> open UDP ASSOCIATE connections
  std::unordered_map<std::string, std::shared_ptr<RelayEntry>> relay;  // by client source text
  size_t queued_bytes = 0;
  std::set<tunnel::TcpConn*> clients;  // live client connections, aborted by Close
  size_t tasks = 0;                    // loops, connections and relay entries still running

  // Counts a task of the server while it runs, so a shutdown can wait for every one to end.
  struct TaskScope {
    explicit TaskScope(State& s) : state(s) { ++state.tasks; }
    ~TaskScope() { --state.tasks; }
    State& state;
  };
};

Result<std::unique_ptr<Server>> Server::New(asio::any_io_executor executor, const std::string& listen,
                                            std::optional<Auth> auth, Handler& handler, ServerOptions options) {
  const auto ep = ParseAddr(listen);
  const auto udp_ep = ep ? AddrUDPAddr(*ep) : std::nullopt;
  if (!udp_ep) return common::Fail("invalid listen address " + listen);
  auto strand = asio::make_strand(executor);
  auto s = std::make_shared<State>(strand, std::move(auth), handler, options);
  asio::error_code ec;
  s->acceptor.open(udp_ep->Tcp().protocol(), ec);
  if (!ec) s->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(udp_ep->Tcp(), ec);
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Fail(tunnel::SystemError("listen tcp " + listen, ec));
  s->addr = Endpoint(s->acceptor.local_endpoint(ec));
  s->udp.open(s->addr.Udp().protocol(), ec);
  if (!ec) s->udp.bind(s->addr.Udp(), ec);
  if (ec) return common::Fail(tunnel::SystemError("listen udp " + s->addr.ToString(), ec));
  LOG_INFO("[SOCKS5] server listening at {}", s->addr.ToString());
  asio::co_spawn(strand, [s]() { return s->AcceptLoop(); }, asio::detached);
  asio::co_spawn(strand, [s]() { return s->UdpLoop(); }, asio::detached);
  return std::unique_ptr<Server>(new Server(s));
}

Server::~Server() { Close(); }

Endpoint Server::ListenAddr() const { return s_->addr; }
const ServerCounters& Server::counters() const { return s_->counters; }

void Server::Close() {
  // Dispatched: on the event loop's own thread it runs at once, so the clients are reset before
  // a stopping process goes on (and may end, which would end their streams as if complete).
  asio::dispatch(s_->executor, [s = s_] {
    if (s->closed) return;
    s->closed = true;
    asio::error_code ec;
    s->acceptor.close(ec);
    LOG_WARN("[Socks5] Stop listening TCP");
    s->udp.close(ec);
    LOG_WARN("[Socks5] Stop listening UDP");
    // A relayed flow cut by the stop is incomplete: its client gets a reset, not an end of stream.
    const auto live = s->clients;
    for (auto* c : live) c->Abort();
    // Every relay entry ends too, direct or relayed: a read parked on its packet connection
    // would otherwise hold the entry's task until the idle time-out, past the end of the loop.
    const auto entries = s->relay;
    for (const auto& [key, e] : entries) e->Close();
  });
}

asio::awaitable<void> Server::Shutdown(common::Duration bound) {
  Close();
  // The strand runs in order: once this no-op has run on it, so has the close.
  co_await asio::post(s_->executor, asio::use_awaitable);
  // Then the tasks the close ended finish on the strand; none may stay suspended once the
  // event loop stops. A dial still in progress is waited for up to `bound`.
  asio::steady_timer timer(s_->executor);
  const auto until = std::chrono::steady_clock::now() + bound;
  while (s_->tasks > 0 && std::chrono::steady_clock::now() < until) {
    timer.expires_after(std::chrono::milliseconds(5));
    (void)co_await timer.async_wait(kTok);
  }
  if (s_->tasks > 0) LOG_WARN("[Socks5] {} tasks still running after the stop", s_->tasks);
}

asio::awaitable<void> Server::State::AcceptLoop() {
  auto self = shared_from_this();
  TaskScope task(*this);
  while (!closed) {
    auto [ec, sock] = co_await acceptor.async_accept(kTok);
    if (ec) {
      if (closed || ec == asio::error::operation_aborted) break;
      continue;
    }
    asio::co_spawn(executor, [self, s = std::move(sock)]() mutable { return self->ServeConn(std::move(s)); },
                   asio::detached);
  }
}

asio::awaitable<Result<std::pair<Addr, uint8_t>>> Server::State::Handshake(common::conn::StreamConn& c) {
  using R = Result<std::pair<Addr, uint8_t>>;
  auto send = [&c](std::vector<uint8_t> b) -> asio::awaitable<Result<void>> {
    auto w = co_await c.Write(b);
    if (!w.ok()) co_return common::Fail(*w.error);
    co_return Result<void>{};
  };
  std::vector<uint8_t> buf(kMaxAddrLen);
  if (auto r = co_await ReadFull(c, std::span(buf).first(2)); !r) co_return R(common::Fail(r.error()));
  if (buf[0] != kVersion) co_return R(common::Fail("socks version " + std::to_string(buf[0]) + " not supported"));
  if (auto r = co_await ReadFull(c, std::span(buf).first(buf[1])); !r) co_return R(common::Fail(r.error()));
  if (AuthRequired()) {
    if (auto r = co_await send(Bytes(kVersion, kMethodUserPass)); !r) co_return R(common::Fail(r.error()));
    if (auto r = co_await ReadFull(c, std::span(buf).first(2)); !r) co_return R(common::Fail(r.error()));
    std::string user(buf[1], '\0'), pass;
    if (auto r = co_await ReadFull(c, std::span(reinterpret_cast<uint8_t*>(user.data()), user.size())); !r)
      co_return R(common::Fail(r.error()));
    if (auto r = co_await ReadFull(c, std::span(buf).first(1)); !r) co_return R(common::Fail(r.error()));
    pass.resize(buf[0]);
    if (auto r = co_await ReadFull(c, std::span(reinterpret_cast<uint8_t*>(pass.data()), pass.size())); !r)
      co_return R(common::Fail(r.error()));
    if (!auth->Verify(user, pass)) {
      (void)co_await send(Bytes(1, 1));
      co_return R(common::Fail("auth failed"));
    }
    if (auto r = co_await send(Bytes(1, 0)); !r) co_return R(common::Fail(r.error()));
  } else {
    if (auto r = co_await send(Bytes(kVersion, kMethodNoAuth)); !r) co_return R(common::Fail(r.error()));
  }
  if (auto r = co_await ReadFull(c, std::span(buf).first(3)); !r) co_return R(common::Fail(r.error()));
  const uint8_t cmd = buf[1];
  auto target = co_await ReadAddr(c, buf);
  if (!target) co_return R(common::Fail(target.error()));
  if (cmd != kCmdConnect && cmd != kCmdUDPAssociate) co_return R(common::Fail(SocksError(kReplyCommandNotSupported)));
  co_return std::make_pair(std::move(*target), cmd);
}

asio::awaitable<void> Server::State::ServeConn(asio::ip::tcp::socket socket) {
  auto self = shared_from_this();
  TaskScope task(*this);
  asio::error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  auto client = std::make_unique<tunnel::TcpConn>(std::move(socket));
  if (closed) co_return;
  clients.insert(client.get());
  struct Untrack {
    std::set<tunnel::TcpConn*>& set;
    tunnel::TcpConn* c;
    ~Untrack() { set.erase(c); }
  } untrack{clients, client.get()};
  const Endpoint peer = client->RemoteAddr();
  // A client that stalls inside the greeting or the request must not hold its task for ever.
  client->SetReadDeadline(common::MonoTime::now() + options.handshake_timeout);
  auto hs = co_await Handshake(*client);
  client->SetReadDeadline(common::TimePoint{});
  if (!hs) {
    ++counters.handshakes_failed;
    LOG_WARN("[Socks5] {}: {}", peer.ToString(), hs.error().message());
    client->Close();
    co_return;
  }
  auto& [target, cmd] = *hs;
  const Addr bound = ParseAddrToSocksAddr(client->LocalAddr());
  auto reply = [&](uint8_t code, const Addr& a) -> asio::awaitable<bool> {
    auto r = Bytes(kVersion, code, 0);
    r.insert(r.end(), a.bytes.begin(), a.bytes.end());
    co_return (co_await client->Write(r)).ok();
  };

  if (cmd == kCmdConnect) {
    auto remote = co_await handler.Dial(peer, target);
    if (!remote) {
      LOG_ERROR("[TCP] {} <-> {}: {}", peer.ToString(), AddrString(target), remote.error().message());
      (void)co_await reply(ReplyCodeFor(remote.error()), AddrFromStdAddrPort(asio::ip::address_v4::any(), 0));
      client->Close();
      co_return;
    }
    if (!co_await reply(0, bound)) {
      (*remote)->Close();
      client->Close();
      co_return;
    }
    LOG_INFO("[TCP] {} <-> {}", peer.ToString(), AddrString(target));
    co_await tunnel::Pipe(*client, **remote, options.pipe);
    co_return;
  }

  // UDP ASSOCIATE: the client's IP may use the relay while this connection stays open.
  if (!co_await reply(0, bound)) {
    client->Close();
    co_return;
  }
  ++associations[peer.address];
  std::vector<uint8_t> sink(512);
  while (co_await client->Read(sink)) {
  }
  if (--associations[peer.address] <= 0) associations.erase(peer.address);
  client->Close();
}

asio::awaitable<void> Server::State::UdpLoop() {
  auto self = shared_from_this();
  TaskScope task(*this);
  std::vector<uint8_t> buf(kMaxDatagram);
  while (!closed) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await udp.async_receive_from(asio::buffer(buf), from, kTok);
    if (ec) {
      if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    auto pkt = DecodeUDPPacket(std::span<const uint8_t>(buf.data(), n));
    if (!pkt) {
      ++counters.udp_malformed;
      continue;
    }
    const Endpoint source(from);
    if (!associations.contains(source.address)) {
      ++counters.udp_unassociated;
      continue;
    }
    const std::string key = source.ToString();
    auto it = relay.find(key);
    if (it == relay.end()) {
      if (relay.size() >= options.max_relay_entries) {
        ++counters.udp_over_limit;
        LOG_WARN("[UDP] {}: relay table full ({} sources), datagram dropped", key, relay.size());
        continue;
      }
      auto entry = std::make_shared<RelayEntry>(kRelayQueue);
      it = relay.emplace(key, entry).first;
      asio::co_spawn(executor, [self, source, t = pkt->addr, entry]() { return self->RunEntry(source, t, entry); },
                     asio::detached);
    }
    auto to = AddrUDPAddr(pkt->addr);
    Datagram d{std::vector<uint8_t>(pkt->data.begin(), pkt->data.end()), to.value_or(Endpoint{})};
    if (!to) {
      LOG_ERROR("[UDP] {} <-> {}: {}", key, AddrString(pkt->addr), "address is not an IP address");
      continue;
    }
    const size_t bytes = d.data.size();
    if (queued_bytes + bytes > kQueuedBytesMax || it->second->queue.TryOffer(d) != common::async::OfferResult::kOk) {
      LOG_DEBUG("[UDP] {}: relay queue full, datagram dropped", key);
      continue;
    }
    queued_bytes += bytes;
  }
}

asio::awaitable<void> Server::State::RunEntry(Endpoint source, Addr first_target, std::shared_ptr<RelayEntry> entry) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  TaskScope task(*this);
  const std::string key = source.ToString();
  auto conn = co_await handler.DialUDP(source, first_target);
  if (conn && entry->closed) {
    // The server stopped during the dial.
    (*conn)->Close();
    while (auto d = entry->queue.TryTake()) queued_bytes -= d->data.size();
    co_return;
  }
  if (!conn) {
    LOG_ERROR("[UDP] {} <-> {}: {}", key, AddrString(first_target), conn.error().message());
    if (auto it = relay.find(key); it != relay.end() && it->second == entry) relay.erase(it);
    entry->queue.Close();
    while (auto d = entry->queue.TryTake()) queued_bytes -= d->data.size();
    co_return;
  }
  LOG_INFO("[UDP] {} <-> {}", key, AddrString(first_target));
  common::conn::PacketConn& pc = **conn;
  entry->conn = &pc;
  struct Forget {
    RelayEntry& e;
    ~Forget() { e.conn = nullptr; }
  } forget{*entry};
  pc.SetReadDeadline(common::MonoTime::now() + options.relay_timeout);

  auto forward = [&]() -> asio::awaitable<void> {
    while (auto d = co_await entry->queue.Receive()) {
      queued_bytes -= d->data.size();
      auto w = co_await pc.WriteTo(d->data, d->to);
      if (!w) LOG_ERROR("[UDP] {} <-> {}: {}", key, d->to.ToString(), w.error().message());
      // Whether or not the write went out, the entry lives on from now.
      pc.SetReadDeadline(common::MonoTime::now() + options.relay_timeout);
    }
  };
  auto replies = [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(kMaxDatagram);
    for (;;) {
      auto r = co_await pc.ReadFrom(buf);
      if (!r) break;
      pc.SetReadDeadline(common::MonoTime::now() + options.relay_timeout);
      auto out = EncodeUDPPacket(ParseAddrToSocksAddr(r->from), std::span<const uint8_t>(buf.data(), r->bytes));
      if (!out) continue;
      auto [ec, n] = co_await udp.async_send_to(asio::buffer(*out), source.Udp(), kTok);
      if (ec) break;
    }
    // Ends the forward loop: no more datagrams are taken for this source.
    if (auto it = relay.find(key); it != relay.end() && it->second == entry) relay.erase(it);
    entry->Close();
    while (auto d = entry->queue.TryTake()) queued_bytes -= d->data.size();
  };
  co_await (forward() && replies());
}

}  // namespace mpcore::socks5
