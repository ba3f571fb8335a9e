/*
 * Serves many connections over shared UDP sockets. One coroutine per socket reads datagrams in
 * batches and passes each to a single dispatch routine, which hands it to a known session, answers
 * it without keeping state, drops it, or sets up a new session. The session table, accept queue
 * and handshake count are changed in work run on the listener's strand. Sessions run on strands of
 * their own and report completion and end through callbacks that post back to the listener's
 * strand; Accept and Close also post there before they touch this state.
 */
#include "rodudo/listener.h"

#include "rodudo/internal/handshake/crypto_setup_tls.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/random.h"
#include "rodudo/internal/wire/public_reset.h"
#include "rodudo/internal/handshake/crypto_setup_server.h"
#include "rodudo/qerr/errorcodes.h"
#include "rodudo/internal/utils/strand.h"

namespace rodudo {
namespace {

// Errors come back as a value to unpack instead of an exception, so a cancelled wait ends a loop
// normally.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

// Gives 4 bytes for IPv4 and 16 for IPv6, in network order. An IPv4-mapped IPv6 address stays 16
// bytes long.
std::vector<uint8_t> IpBytes(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  auto b = a.to_v6().to_bytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

}  // namespace

common::Result<std::shared_ptr<Listener>> Listener::Listen(asio::any_io_executor executor,
                                                           std::vector<std::shared_ptr<asio::ip::udp::socket>> sockets,
                                                           std::shared_ptr<crypto::CertChain> chain,
                                                           const Config* config, ListenerOptions options) {
  if (sockets.empty()) return common::Fail("listen: no socket");
  auto scfg = handshake::ServerConfig::New(std::move(chain));
  if (!scfg) return std::unexpected(scfg.error().Wrap("listen"));
  Config c = PopulateClientConfig(config);
  // The cookie hook is carried over by hand after the defaults are filled in; `config` may be
  // null, hence the check.
  if (config) c.AcceptCookie = config->AcceptCookie;
  auto l = std::make_shared<Listener>(executor, std::move(sockets), *scfg, std::move(c), options);
  // Reading starts here and not in the constructor because each loop captures a shared pointer to
  // the finished listener. That capture keeps the listener alive until its loops end, even if the
  // caller drops its own pointer.
  for (auto& s : l->sockets_) {
    asio::co_spawn(
        l->strand_, [l, s]() -> asio::awaitable<void> { co_await l->ReadLoop(s); }, asio::detached);
  }
  return l;
}

// The plain executor is kept beside the strand so that NewSession can build a separate strand for
// each session.
Listener::Listener(asio::any_io_executor executor, std::vector<std::shared_ptr<asio::ip::udp::socket>> sockets,
                   std::shared_ptr<handshake::ServerConfig> scfg, Config config, ListenerOptions options)
    : base_(executor), strand_(utils::MakeStrand(executor)),
      sockets_(std::move(sockets)),
      scfg_(std::move(scfg)),
      config_(std::move(config)),
      options_(options),
      reset_limiter_(options.public_resets_per_second, options.public_reset_burst) {}

// An index out of range throws from at(). A failed address lookup does not throw: it gives an
// unspecified address with port 0.
Endpoint Listener::LocalAddr(size_t socket) const {
  asio::error_code ec;
  auto ep = sockets_.at(socket)->local_endpoint(ec);
  return Endpoint(ep);
}

asio::awaitable<void> Listener::ReadLoop(std::shared_ptr<asio::ip::udp::socket> socket) {
  // Everything that waits is read in batches: a session gets a batch queued before its loop runs.
  // The wait reads the batch itself (common/async/read_ready.h): after a short batch it parks
  // with no system call; after a full one its completion goes through the strand's queue, so the
  // sessions (and the listener's other work) run before the next batch and a socket that never
  // runs dry does not keep the thread to itself.
  UdpBatchReader reader;
  (void)UdpBatchReader::EnableCoalescing(socket->native_handle());
  int n = 0;
  const int fd = socket->native_handle();
  // Runs inside the wait below and leaves its result in `n`, so when the wait completes the batch
  // has already been read. `reader` and `n` must outlive the wait.
  const auto read = [&reader, &n, fd] {
    n = reader.Read(fd);
    return reader.StepOf(n);
  };
  while (!closed_) {
    auto [ec] = co_await common::async::AsyncReadReady(*socket, read, kTok);
    if (ec || !socket->is_open()) break;
    if (n < 0) continue;  // a failed read (an ICMP error): the next wait reads again
    // One timestamp serves the whole batch.
    const common::TimePoint now = common::MonoTime::now();
    for (int i = 0; i < n && !closed_; ++i) {
      const auto data = reader.Data(static_cast<size_t>(i));
      SessionEvent ev;
      ev.data.assign(data.begin(), data.end());
      ev.from = reader.From(static_cast<size_t>(i));
      ev.rcv_time = now;
      HandleDatagram(socket, std::move(ev));
    }
  }
}

void Listener::Receive(size_t socket, std::vector<uint8_t> data, Endpoint from) {
  // The index and the closed flag are checked inside the posted work, since the listener may close
  // between the call and its turn on the strand.
  asio::post(strand_, [self = shared_from_this(), socket, data = std::move(data), from]() mutable {
    if (socket >= self->sockets_.size() || self->closed_) return;
    SessionEvent ev;
    ev.data = std::move(data);
    ev.from = from;
    ev.rcv_time = common::MonoTime::now();
    self->HandleDatagram(self->sockets_[socket], std::move(ev));
  });
}

// The send result is ignored, so the reply counters count attempts, not deliveries.
void Listener::Reply(const std::shared_ptr<asio::ip::udp::socket>& socket, std::span<const uint8_t> packet,
                     const Endpoint& to) {
  // A reply that does not fit into the socket's buffer now is not worth waiting for.
  const asio::ip::udp::endpoint ep(to.address, to.port);
  (void)::sendto(socket->native_handle(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL, ep.data(),
                 static_cast<socklen_t>(ep.size()));
}

void Listener::HandleDatagram(const std::shared_ptr<asio::ip::udp::socket>& socket, SessionEvent ev) {
  // A packet without the version flag parses only with its session's version: find the
  // connection ID with each version we speak. Flags with neither the version nor the reset bit
  // skip the parse that could only fail.
  const bool versionless = !ev.data.empty() && (ev.data[0] & 0x03) == 0;
  std::optional<wire::PublicHeader> hdr;
  if (!versionless) {
    utils::ByteReader r(ev.data);
    if (auto h = wire::ParsePublicHeader(r, protocol::PerspectiveClient, protocol::VersionUnknown)) hdr = std::move(*h);
  }
  // The first version that parses wins. Each try gets a fresh reader, because a failed parse may
  // have moved the old one.
  for (auto v : Versions()) {
    if (hdr) break;
    utils::ByteReader again(ev.data);
    if (auto h = wire::ParsePublicHeader(again, protocol::PerspectiveClient, v)) hdr = std::move(*h);
  }
  // Incoming resets stop here and never reach the reply code below, so two endpoints cannot keep
  // answering each other's resets.
  if (!hdr || hdr->TruncateConnectionID || hdr->ResetFlag) {
    ++counters_.unparsable;
    return;
  }
  ev.socket = socket;  // a path the client makes on this address is answered through it
  // Known connections are looked up before the version check and the limits, so a full listener
  // still serves the sessions it has.
  if (auto it = sessions_.find(hdr->ConnectionID); it != sessions_.end()) {
    it->second->Deliver(std::move(ev));
    return;
  }
  if (!hdr->VersionFlag) {
    // An unknown connection (a session that ended, or a server that restarted): tell the client.
    switch (reset_limiter_.Allow(ev.data.size(), ev.rcv_time)) {
      case PublicResetLimiter::Verdict::kSend: {
        // The client's packet number is echoed as the rejected one; the nonce is just a random
        // value.
        const auto reset = wire::WritePublicReset(hdr->ConnectionID, hdr->PacketNumber, common::ProcessRandom().Uint64());
        Reply(socket, reset, ev.from);
        ++counters_.public_resets;
        break;
      }
      case PublicResetLimiter::Verdict::kTriggerTooShort:
        ++counters_.resets_too_short;
        break;
      case PublicResetLimiter::Verdict::kRateLimited:
        ++counters_.resets_rate_limited;
        break;
    }
    return;
  }
  const auto& supported = Versions();
  // Checked before the limits, so a client with an unsupported version gets its answer even when
  // no session could be opened.
  if (std::find(supported.begin(), supported.end(), hdr->VersionNumber) == supported.end()) {
    const auto vn = ComposeVersionNegotiation(hdr->ConnectionID, supported);
    Reply(socket, vn, ev.from);
    ++counters_.version_negotiations;
    return;
  }
  // Both bounds are inclusive: with max_sessions at 1000, the 1000th session is made and the next
  // is dropped without a reply.
  if (sessions_.size() >= options_.max_sessions) {
    ++counters_.session_limit;
    return;
  }
  if (handshaking_ >= options_.max_handshakes) {
    ++counters_.handshake_limit;
    return;
  }
  auto s = NewSession(socket, hdr->ConnectionID, hdr->VersionNumber, ev.from);
  if (!s) {
    ++counters_.session_failed;
    return;
  }
  s->Deliver(std::move(ev));
}

const std::vector<protocol::VersionNumber>& Listener::Versions() const {
  if (!options_.tls_variant) return protocol::SupportedVersions();
  // Built once, on first use, and shared by listeners with the TLS variant. It is static because
  // callers receive a reference. The TLS version comes last, so it is also the last one tried when
  // parsing.
  static const std::vector<protocol::VersionNumber> with_tls = [] {
    std::vector<protocol::VersionNumber> v = protocol::SupportedVersions();
    v.push_back(protocol::VersionTLS);
    return v;
  }();
  return with_tls;
}

SessionPtr Listener::NewSession(const std::shared_ptr<asio::ip::udp::socket>& socket, protocol::ConnectionID cid,
                                protocol::VersionNumber version, const Endpoint& from) {
  Session::Setup s;
  s.perspective = protocol::PerspectiveServer;
  s.cid = cid;
  s.version = version;
  s.socket = socket;
  s.remote = from;
  s.config = config_;
  // The hook is used by the handshake callback below, so the session's own copy of the
  // configuration goes without it.
  s.config.AcceptCookie = nullptr;
  s.params = NewConnectionParameters(protocol::PerspectiveServer, version, config_);
  const std::string peer_ip = from.address.to_string();
  AcceptCookieFn accept = config_.AcceptCookie;
  // The TLS options are dereferenced only for a TLS version, which Versions() offers only when
  // they are set; HandleDatagram has checked the version against that list.
  auto crypto =
      protocol::UsesTLS(version)
          ? handshake::NewCryptoSetupTLS("", protocol::PerspectiveServer, version, &*options_.tls_variant)
          : handshake::NewCryptoSetup(
                cid, handshake::RemoteAddress{true, IpBytes(from.address), ""}, version, scfg_, s.params, Versions(),
                [accept, peer_ip](const handshake::RemoteAddress&, const std::optional<handshake::Cookie>& c) {
                  // The hook gets a null pointer when the client sent no cookie. Without a hook, a
                  // missing cookie is refused and a present one must carry the same address text
                  // as the sender.
                  if (accept) return accept(peer_ip, c ? &*c : nullptr);
                  return c.has_value() && c->RemoteAddr == peer_ip;
                });
  if (!crypto) {
    LOG_WARN("server: crypto setup for CID {:x} failed: {}", cid, crypto.error().message());
    return nullptr;
  }
  s.crypto = std::move(*crypto);
  auto session = std::make_shared<Session>(utils::MakeStrand(base_), std::move(s));
  // The table owns the sessions, so their callbacks hold the listener weakly; a strong pointer
  // would form a cycle.
  std::weak_ptr<Listener> weak = weak_from_this();
  ++handshaking_;
  session->on_handshake_complete = [weak](Session& done) {
    auto self = weak.lock();
    if (!self) return;
    // A strong pointer keeps the session alive until the posted work has run.
    SessionPtr sp = done.shared_from_this();
    asio::post(self->strand_, [self, sp] {
      if (self->handshaking_ > 0) --self->handshaking_;
      if (self->closed_ || self->accept_queue_.size() >= self->options_.max_accept_queue) {
        ++self->counters_.accept_queue_full;
        // The coroutine holds the session: the table lets go of it as soon as it has ended.
        asio::co_spawn(sp->Executor(), [sp]() -> asio::awaitable<void> { co_await sp->Close(); }, asio::detached);
        return;
      }
      // Queued before the wake, so a woken Accept finds it.
      self->accept_queue_.push_back(sp);
      self->accept_waiters_.WakeAll();
    });
  };
  session->on_ended = [weak, cid](Session& done) {
    auto self = weak.lock();
    if (!self) return;
    // Read now, while `done` is valid. A session whose handshake completed was already taken off
    // the count by the other callback, so only an unfinished one is subtracted here.
    const bool was_handshaking = !done.HandshakeComplete();
    asio::post(self->strand_, [self, cid, was_handshaking] {
      self->sessions_.erase(cid);
      if (was_handshaking && self->handshaking_ > 0) --self->handshaking_;
    });
  };
  // The callbacks and the table entry are in place before Start, so nothing the session reports
  // finds them missing.
  sessions_[cid] = session;
  session->Start();
  return session;
}

asio::awaitable<common::Result<SessionPtr>> Listener::Accept() {
  co_await asio::post(strand_, asio::use_awaitable);
  for (;;) {
    // The queue is looked at before the closed flag, so sessions already waiting are still handed
    // out after Close.
    if (!accept_queue_.empty()) {
      auto s = accept_queue_.front();
      accept_queue_.pop_front();
      co_return s;
    }
    if (closed_) co_return common::Fail("server closed");
    // A wake reaches every waiting Accept but may bring just one session; the others find the
    // queue empty and park again.
    co_await common::async::detail::AsyncPark(accept_waiters_, [] { return false; }, kTok);
    co_await asio::post(strand_, asio::use_awaitable);
  }
}

asio::awaitable<void> Listener::Close() {
  co_await asio::post(strand_, asio::use_awaitable);
  if (closed_) co_return;
  // Set before anything is awaited: later datagrams are ignored, handshakes that complete now are
  // closed instead of queued, and a second Close returns at once without waiting for the first.
  closed_ = true;
  accept_waiters_.WakeAll();
  for (auto& s : sockets_) {
    asio::error_code ec;
    // Cancelling ends the pending reads but leaves the sockets open, as the sessions share them;
    // they are closed after the last session.
    s->cancel(ec);
  }
  // Works on a copy because an ending session erases itself from the table while this coroutine is
  // suspended, which would invalidate an iterator into it.
  std::vector<SessionPtr> all;
  for (auto& [_, s] : sessions_) all.push_back(s);
  for (auto& s : all) co_await s->Close();
  co_await asio::post(strand_, asio::use_awaitable);
  for (auto& s : sockets_) {
    asio::error_code ec;
    s->close(ec);
  }
}

}  // namespace rodudo
