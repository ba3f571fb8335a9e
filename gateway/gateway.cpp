/*
 * Accepts multipath sessions on UDP sockets and hands every stream and datagram flow they open to
 * one shared relay. Start binds the sockets and then spawns the accept loop; each session gets a
 * stream loop and a flow loop, and each stream or flow a detached coroutine that ends in
 * RelayServer::HandleConn. The connection ID ties a session's table entry, its control binding and
 * its relayed connections together. The gateway's own coroutines hold a shared_ptr to it, so it
 * outlives them, and stopped_ tells the accept loops that a failed accept is the wanted end. A
 * loopback command socket passes text lines to HandleCommand, which switches the control service
 * or asks the device tables.
 */
#include "gateway/gateway.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/log.h"
#include "common/text.h"
#include "gateway/stream_connection.h"
#include "mpcore/plugin/direct/direct.h"
#include "mpcore/proxy/settings.h"
#include "rodudo/internal/crypto/cert_chain.h"

namespace gateway {

namespace {

// Caps the buffer in ServeCommand: a line that fills it without a newline ends the read with
// not_found. The log message there spells the number out, so change both together.
constexpr size_t kMaxCommandLine = 4096;

// The addresses of this host's interfaces: targets the relay never dials.
std::set<asio::ip::address> OwnAddresses(const std::vector<common::conn::Endpoint>& listen) {
  std::set<asio::ip::address> out;
  for (const auto& e : listen) {
    if (!e.address.is_unspecified()) out.insert(e.address);
  }
  ifaddrs* list = nullptr;
  // On failure the explicit listen addresses gathered so far still go to the guard, and the
  // gateway starts with those.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (i->ifa_addr == nullptr) continue;
    sockaddr_storage ss{};
    if (i->ifa_addr->sa_family == AF_INET) {
      // The entry is only as long as its family's sockaddr, so copying the size of
      // sockaddr_storage would read past its end.
      std::memcpy(&ss, i->ifa_addr, sizeof(sockaddr_in));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(&ss, i->ifa_addr, sizeof(sockaddr_in6));
    } else {
      continue;
    }
    out.insert(common::conn::FromSockaddr(ss).address);
  }
  ::freeifaddrs(list);
  return out;
}

// Sets one direction's kernel buffer: the forced option the client's sockets use (it may exceed
// the system maximum and needs CAP_NET_ADMIN), the plain one when that is refused. 0, or the
// plain option's errno.
int SetListenBuffer(int fd, bool receive) {
  if (rodudo::PconnOps::System().SetForcedBuffer(fd, receive, kListenBufferBytes)) return 0;
  const int bytes = kListenBufferBytes;
  if (::setsockopt(fd, SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &bytes, sizeof bytes) == 0) return 0;
  // Still the errno of the setsockopt just above, as no other call comes between.
  return errno;
}

// A session of the listener as the device tables see it. The gateway runs on one thread, so the
// tables read the session directly.
class SessionRef final : public mpcore::device::SessionHandle {
 public:
  // The two counters are shared with the loops that count connections up and with the relay
  // coroutines that count open ones down.
  SessionRef(const rodudo::SessionPtr& s, std::shared_ptr<std::atomic<uint64_t>> open,
             std::shared_ptr<std::atomic<uint64_t>> accepted)
      : session_(s), cid_(s->ConnectionID()), open_(std::move(open)), accepted_(std::move(accepted)) {}
  uint64_t ConnectionID() const override { return cid_; }
  // Returns before the session is closed: the work is spawned on the session's own executor, and
  // the captured pointer keeps the session alive until it is done. A session already gone is left
  // alone.
  void Close() override {
    auto s = session_.lock();
    if (!s) return;
    asio::co_spawn(
        s->Executor(), [s]() -> asio::awaitable<void> { co_await s->Close(); }, asio::detached);
  }
  void CloseWithError(const std::string& text) override {
    auto s = session_.lock();
    if (!s) return;
    asio::co_spawn(
        s->Executor(),
        [s, text]() -> asio::awaitable<void> {
          std::optional<common::Error> err = common::Error(text);
          co_await s->Close(std::move(err));
        },
        asio::detached);
  }
  std::string ExportPathInfos() const override {
    auto s = Live();
    return s ? s->ExportPathInfos() : std::string();
  }
  // The session's stream table, then the relay's connections of the session.
  std::string ExportStreamInfos() const override {
    auto s = Live();
    // The counter line is added even when the session has ended, so the result is not empty.
    // Datagram flows are counted too: ID 0x1f with 2 connections open out of 7 gives "cid 1f
    // streams open 2 accepted 7".
    return (s ? s->ExportStreamInfos() : std::string()) +
           fmt::format("cid {:x} streams open {} accepted {}\n", cid_, open_->load(), accepted_->load());
  }

 private:
  // The session while it runs; null once it has ended or gone.
  rodudo::SessionPtr Live() const {
    // Locking alone is not enough: ServeSession or a relay coroutine can hold the object for a
    // while after the session has ended.
    auto s = session_.lock();
    return s && !s->Ended() ? s : nullptr;
  }

  // Weak, so that an entry in the device tables does not keep a finished session in memory.
  std::weak_ptr<rodudo::Session> session_;
  // Copied at construction, so the ID can be given after the session is gone.
  uint64_t cid_;
  std::shared_ptr<std::atomic<uint64_t>> open_, accepted_;
};

// Matches exact lower-case words. An empty or unknown word gives nullopt, so the caller can refuse
// it and not take it for "off".
std::optional<bool> OnOff(std::string_view v) {
  if (v == "on" || v == "true" || v == "1") return true;
  if (v == "off" || v == "false" || v == "0") return false;
  return std::nullopt;
}

// Wall-clock time in whole seconds, used both for a session's creation time and as the relay's
// clock.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

common::Result<std::shared_ptr<asio::ip::udp::socket>> OpenListenSocket(asio::any_io_executor executor,
                                                                        const common::conn::Endpoint& ep) {
  auto s = std::make_shared<asio::ip::udp::socket>(executor);
  asio::error_code ec;
  s->open(ep.address.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (!ec) {
    // The buffers need an open descriptor, and they are set before the bind so that the first
    // datagrams already meet the larger size. A refusal is logged and does not stop the socket
    // from being used.
    for (const bool receive : {true, false}) {
      if (const int e = SetListenBuffer(s->native_handle(), receive); e != 0) {
        LOG_WARN("gateway listen {}: {} buffer of {} bytes refused: {}", ep.ToString(),
                 receive ? "receive" : "send", kListenBufferBytes, std::strerror(e));
      }
    }
    s->bind(ep.Udp(), ec);
  }
  // Covers both steps: the bind is skipped when the open failed, so ec still holds the first
  // error.
  if (ec) return common::Fail("listen " + ep.ToString() + ": " + ec.message());
  return s;
}

Gateway::Gateway(asio::any_io_executor executor, Settings settings)
    : executor_(std::move(executor)), settings_(std::move(settings)) {
  // Made before the relay options, because the control hook below captures a copy of this pointer.
  control_ = std::make_shared<mpcore::control::ControlService>(settings_.control);
  mpcore::proxy::RelayServerOptions o;
  o.headerTimeout = settings_.headerTimeout;
  o.udpIdle = settings_.udpIdle;
  // The interface addresses are read once, here; one added to the host later is not in the guard.
  o.guard = mpcore::proxy::SelfGuard(OwnAddresses(settings_.listen));
  o.sign = settings_.sign;
  auto direct = std::make_shared<mpcore::plugin::direct::Direct>();
  // All sessions share the one Direct instance, and the ID passed in is ignored.
  o.getProxies = [direct](uint64_t) -> std::shared_ptr<mpcore::proxy::Proxies> { return direct; };
  o.controlHook = [control = control_](uint64_t sessionId,
                                       std::shared_ptr<common::conn::StreamConn> c) -> asio::awaitable<void> {
    co_await control->Serve(sessionId, std::move(c));
  };
  // A raw pointer: tables_ is declared before relay_ in the class, so it is destroyed after the
  // relay that uses it. Keep that order.
  o.tables = &tables_;
  o.unixNow = UnixNow;
  relay_ = std::make_unique<mpcore::proxy::RelayServer>(std::move(o));
}

common::Result<std::shared_ptr<Gateway>> Gateway::Start(asio::any_io_executor executor, Settings settings) {
  // Takes no gateway, so the setting is not kept per instance. It is read here because the next
  // line moves settings away.
  mpcore::proxy::SetBlockPrivate(settings.blockPrivate);
  auto g = std::make_shared<Gateway>(executor, std::move(settings));
  // The certificate and key are checked before any port is bound.
  auto chain = rodudo::crypto::NewStaticCertChain(g->settings_.chainDer, g->settings_.keyPem);
  if (!chain) return common::Fail("certificate chain: " + chain.error().Text());
  std::vector<std::shared_ptr<asio::ip::udp::socket>> sockets;
  for (const auto& ep : g->settings_.listen) {
    auto s = OpenListenSocket(executor, ep);
    // Returning here drops the vector, which closes the sockets bound by earlier rounds.
    if (!s) return common::Fail(s.error());
    sockets.push_back(std::move(*s));
  }
  rodudo::ListenerOptions listen_options;
  if (g->settings_.tlsVariant) {
    rodudo::crypto::TLSConfig tls;
    tls.certificates = {rodudo::crypto::TLSCertificate{g->settings_.chainDer, g->settings_.keyPem}};
    listen_options.tls_variant = std::move(tls);
  }
  // The listener is given the address of the gateway's own config_, which is why the gateway
  // object is created first.
  auto l = rodudo::Listener::Listen(executor, std::move(sockets), *chain, &g->config_, std::move(listen_options));
  if (!l) return common::Fail("listen: " + l.error().Text());
  g->listener_ = *l;
  for (size_t i = 0; i < g->settings_.listen.size(); ++i) {
    LOG_INFO("gateway listen on udp {}", g->listener_->LocalAddr(i).ToString());
  }

  if (g->settings_.commandPort) {
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), *g->settings_.commandPort);
    auto a = std::make_unique<asio::ip::tcp::acceptor>(executor);
    asio::error_code ec;
    // Each step runs only if the one before succeeded, so ec names the first failure. Nothing has
    // been spawned by this function yet, so a failure leaves no loop of its own behind.
    a->open(ep.protocol(), ec);
    // Lets a restarted gateway bind the port while connections of the last run are still in
    // TIME_WAIT.
    if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return common::Fail("command socket 127.0.0.1:" + std::to_string(ep.port()) + ": " + ec.message());
    // Asked of the socket, because port 0 makes the system choose one.
    g->commandPort_ = a->local_endpoint().port();
    g->commandAcceptor_ = std::move(a);
    LOG_INFO("CLI socket listen on 127.0.0.1:{}", g->commandPort_);
    asio::co_spawn(executor, [g]() { return g->CommandLoop(); }, asio::detached);
  }
  asio::co_spawn(executor, [g]() { return g->AcceptLoop(); }, asio::detached);
  g->heapTrimmer_ = std::make_unique<common::async::HeapTrimmer>(executor, common::async::HeapTrimmer::kPeriod);
  return g;
}

// Called for each new stream and flow, not once per session, so a binding that arrives in
// mid-session applies to connections opened after it. Without a binding the gateway-wide flags are
// used and realAddr keeps its default.
mpcore::proxy::DeviceSettings Gateway::SettingsFor(uint64_t cid) const {
  mpcore::proxy::DeviceSettings d;
  if (auto b = control_->Binding(cid)) {
    d.ppv2 = b->ppv2;
    d.toa = b->toa;
    d.realAddr = b->realAddr;
  } else {
    d.ppv2 = settings_.ppv2;
    d.toa = settings_.toa;
  }
  return d;
}

asio::awaitable<void> Gateway::AcceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await listener_->Accept();
    if (!s) {
      // An accept error ends the loop for good; it is logged only when Stop did not cause it.
      if (!stopped_) LOG_ERROR("accept session error: {}", s.error().Text());
      co_return;
    }
    rodudo::SessionPtr session = *s;
    asio::co_spawn(session->Executor(), [self, session]() { return self->ServeSession(session); }, asio::detached);
  }
}

asio::awaitable<void> Gateway::ServeSession(rodudo::SessionPtr session) {
  auto self = shared_from_this();
  const uint64_t cid = session->ConnectionID();
  auto open = std::make_shared<std::atomic<uint64_t>>(0);
  auto accepted = std::make_shared<std::atomic<uint64_t>>(0);
  mpcore::device::Session entry;
  entry.ppv2 = settings_.ppv2;
  entry.toa = settings_.toa;
  entry.realAddr = session->RemoteAddr();
  entry.session = std::make_shared<SessionRef>(session, open, accepted);
  entry.createTime = UnixNow();
  // Registered before the first stream is accepted, so the relay and the commands can find the
  // session from its first connection on.
  tables_.AddSession(cid, std::move(entry));
  LOG_INFO("session {:x} from {} accepted", cid, session->RemoteAddr().ToString());
  // Flows need a coroutine of their own, since this one spends its time waiting for streams.
  asio::co_spawn(session->Executor(), [self, session, open, accepted]() {
    return self->ServeFlows(session, open, accepted);
  }, asio::detached);
  for (;;) {
    auto st = co_await session->AcceptStream();
    if (!st) {
      LOG_INFO("session {:x} ended: {}", cid, st.error().Text());
      break;
    }
    // Counted before the relay coroutine is spawned, so a dump also includes a connection whose
    // relay has yet to run.
    ++*accepted;
    ++*open;
    auto conn = std::make_unique<StreamConnection>(*st, cid);
    const auto settings = SettingsFor(cid);
    // The coroutine owns the connection and its own copy of the settings, so the loop can go
    // straight back to accepting.
    asio::co_spawn(
        session->Executor(),
        [self, c = std::move(conn), cid, settings, open]() mutable -> asio::awaitable<void> {
          co_await self->relay_->HandleConn(std::move(c), cid, mpcore::proxy::ConnType::kStream, settings);
          --*open;
        },
        asio::detached);
  }
  // Reached once AcceptStream fails. Relay coroutines may still be finishing then; they hold their
  // own share of the open counter.
  tables_.RemoveSession(cid);
  control_->Forget(cid);
}

asio::awaitable<void> Gateway::ServeFlows(rodudo::SessionPtr session, std::shared_ptr<std::atomic<uint64_t>> open,
                                          std::shared_ptr<std::atomic<uint64_t>> accepted) {
  auto self = shared_from_this();
  const uint64_t cid = session->ConnectionID();
  for (;;) {
    auto flow = co_await session->AcceptDatagramFlow();
    // A successful result that holds a null flow is taken as the end too.
    if (!flow || !*flow) co_return;  // the session ended; ServeSession logs it
    ++*accepted;
    ++*open;
    LOG_DEBUG("session {:x} datagram flow {} accepted", cid, (*flow)->FlowID());
    auto conn = std::make_unique<FlowConnection>(*flow, cid, session->LocalAddr(), session->RemoteAddr());
    const auto settings = SettingsFor(cid);
    // A datagram flow carries the relay UDP frames of one flow, with no relay header.
    asio::co_spawn(
        session->Executor(),
        [self, c = std::move(conn), cid, settings, open]() mutable -> asio::awaitable<void> {
          co_await self->relay_->HandleConn(std::move(c), cid, mpcore::proxy::ConnType::kDatagram, settings);
          --*open;
        },
        asio::detached);
  }
}

std::string Gateway::HandleCommand(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // Only the first space splits, so the argument may contain spaces: "setAuthFailure auth failed"
  // gives the argument "auth failed". Without a space the whole line is the command.
  const size_t sp = line.find(' ');
  const std::string_view cmd = line.substr(0, sp);
  const std::string_view arg = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  using AF = mpcore::control::ControlService::AuthFailure;
  if (cmd == "setAuthFailure") {
    if (arg == "none") {
      control_->SetAuthFailure(AF::kNone);
    } else if (arg == "auth failed") {
      control_->SetAuthFailure(AF::kAuthFailed);
    } else if (arg == "gateway max") {
      control_->SetAuthFailure(AF::kGatewayMax);
    } else {
      return fmt::format("setAuthFailure wants none, auth failed or gateway max, not \"{}\"\n", arg);
    }
    return "OK\n";
  }
  if (cmd == "setHeartbeatSilent" || cmd == "setBizInfoRefused") {
    const auto on = OnOff(arg);
    if (!on) return fmt::format("{} wants on or off, not \"{}\"\n", cmd, arg);
    if (cmd == "setHeartbeatSilent") {
      control_->SetHeartbeatSilent(*on);
    } else {
      control_->SetBizInfoRefused(*on);
    }
    return "OK\n";
  }
  if (cmd == "closeCIDWithError") {
    // "closeCIDWithError ID TEXT": a controller's close of one device session with its reason.
    const size_t sp2 = arg.find(' ');
    const std::string_view id = arg.substr(0, sp2);
    const std::string_view text = sp2 == std::string_view::npos ? std::string_view() : arg.substr(sp2 + 1);
    uint64_t cid = 0;
    // The whole ID must be consumed: "1f" gives 31, while "0x1f" stops at the x and is refused. A
    // value beyond 64 bits is refused through ec.
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), cid, 16);
    if (id.empty() || ec != std::errc() || end != id.data() + id.size() || text.empty())
      return fmt::format("closeCIDWithError wants a hexadecimal ID and a text, not \"{}\"\n", arg);
    auto r = tables_.CloseSessionWithError(cid, std::string(text));
    return r ? std::string("OK\n") : r.error().Text() + "\n";
  }
  if (cmd == "setReplyDelay") {
    auto d = common::ParseDuration(arg);
    // Zero is accepted; only negative or unreadable durations are refused.
    if (!d || *d < common::Duration::zero()) return fmt::format("setReplyDelay wants a duration, not \"{}\"\n", arg);
    control_->SetReplyDelay(*d);
    return "OK\n";
  }
  // A command not matched above goes to the tables as the full line, without its trailing
  // newlines.
  return tables_.HandleCommand(line);
}

asio::awaitable<void> Gateway::CommandLoop() {
  auto self = shared_from_this();
  for (;;) {
    asio::error_code ec;
    auto s = std::make_shared<asio::ip::tcp::socket>(executor_);
    co_await commandAcceptor_->async_accept(*s, asio::redirect_error(asio::use_awaitable, ec));
    // Tested before ec, because Stop closes the acceptor and that completes the pending accept
    // with an error.
    if (stopped_) co_return;
    if (ec) {
      LOG_ERROR("cli socket accept err: {}", ec.message());
      // Without the pause, an error that persists, such as running out of descriptors, would make
      // this loop spin and fill the log.
      asio::steady_timer t(executor_, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopped_) co_return;
      continue;
    }
    asio::co_spawn(executor_, [self, s]() { return self->ServeCommand(s); }, asio::detached);
  }
}

asio::awaitable<void> Gateway::ServeCommand(std::shared_ptr<asio::ip::tcp::socket> s) {
  auto self = shared_from_this();
  asio::ip::tcp::socket& socket = *s;
  asio::streambuf buf(kMaxCommandLine);
  asio::error_code ec;
  const size_t n = co_await asio::async_read_until(socket, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
  std::string line;
  // End of file is accepted, so a client may send its command without a newline and shut down its
  // side.
  if (ec && ec != asio::error::eof) {
    if (ec == asio::error::not_found) {
      LOG_ERROR("read string err {}", "line longer than 4096 bytes");
    } else {
      LOG_ERROR("read string err {}", ec.message());
    }
    co_return;
  }
  // The buffer can hold more than the line: for "dumpCIDs\nxx" it has 11 bytes while n is 9,
  // newline included. At end of file n is 0, so everything received is taken.
  line.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(ec ? buf.size() : n));
  while (!line.empty() && line.back() == '\n') line.pop_back();
  LOG_INFO("recv msg {}", line);
  const std::string reply = HandleCommand(line);
  if (!reply.empty()) {
    co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) LOG_ERROR("write {} to client err: {}", reply, ec.message());
  }
  // One command per connection; the reply ends with the close.
  socket.close(ec);
}

asio::awaitable<void> Gateway::Stop() {
  // Set before anything is closed, so the loops woken by the closing see it and leave quietly.
  stopped_ = true;
  if (heapTrimmer_) heapTrimmer_->Stop();
  // Null when the settings ask for no command socket.
  if (commandAcceptor_) {
    asio::error_code ec;
    commandAcceptor_->close(ec);
  }
  if (listener_) co_await listener_->Close();
}

}  // namespace gateway
